/*
 * Turns a path from the file manager into a badge identifier, sharing one lookup among requests
 * for the same item. A request is refused, served from the cache, or parked while a lookup takes a
 * permit, passes the enabled and index gates and asks for the item's versions. Helper calls run
 * without the lock; their completions take it and carry the chain on. A lookup reaches its waiters
 * only while its number is the key's current one, so cancelling simply forgets it. A lookup that
 * has begun must end in exactly one finish, which returns the permit.
 */
#include "findersync/host/BadgeService.hpp"

#include "findersync/core/BadgeNames.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/safefs/Utf8Lossy.hpp"

namespace tr::findersync {

using volumes::FinderLiveMetadata;

std::string badgeKey(const ItemContext& context) {
    return toLower(context.root.volumeUUID) + "|" + context.relativePath;
}

// Counts of 3 and 2 give a total of 5, hence historyIdentifier(5), unless the live state differs
// from the first version listed. Without a live state nothing is compared and the history badge
// stands. A total of at least 1 also means the list is not empty, so front() is valid.
std::string badgeFor(const FileVersionsPayload& payload, const std::optional<FinderLiveMetadata>& live) {
    if (payload.status != FileVersionsPayload::Status::ok) return {};
    int64_t total = 0;
    for (const auto& v : payload.versions) total += v.snapshotCount;
    if (total < 1) return {};
    if (live) {
        const auto& first = payload.versions.front();
        bool changed = live->mtimeNS != first.mtimeNS;
        // For a kind other than file only the mtime counts. With equal mtimes, a file of 12 bytes
        // against a recorded 10 is modified; a recorded generation of 0 is left out of the
        // comparison.
        if (live->kind == FinderLiveMetadata::Kind::file)
            changed = changed || live->size != first.size ||
                      (first.generation != 0 && first.generation != live->generation);
        if (changed) return "modified";
    }
    return historyIdentifier(total);
}

// A failed read stays an error instead of turning into false, so a caller can tell it from badges
// being switched off.
Result<bool> badgesShown(const Result<HelperSettings>& settings) {
    if (!settings) return settings.error();
    return settings->showsFinderBadges();
}

// The roots, diagnostics and clock are held by reference and must outlive the service.
BadgeService::BadgeService(BadgeHelperCalls calls, const RootTable& roots, FinderDiagnostics& diagnostics,
                           runtime::Clock& clock, std::function<void(const std::string&)> log)
    : calls_(std::move(calls)), roots_(roots), diagnostics_(diagnostics), clock_(clock), log_(std::move(log)) {}

// Waits for a completion that holds the lock. Later ones find `alive` false and return before
// touching a member; replies still waiting are destroyed without being run.
BadgeService::~BadgeService() {
    std::lock_guard guard(shared_->lock);
    shared_->alive = false;
}

size_t BadgeService::waitingRequests() const {
    std::lock_guard guard(shared_->lock);
    return replies_.size();
}

// Includes lookups still queued for a permit, so it can exceed kPermits; an abandoned lookup that
// is still running is not counted.
size_t BadgeService::lookupsInFlight() const {
    std::lock_guard guard(shared_->lock);
    return lookups_.size();
}

// Expired answers count too: they stay until overwritten or until the whole cache is cleared.
size_t BadgeService::cachedAnswers() const {
    std::lock_guard guard(shared_->lock);
    return cache_.size();
}

void BadgeService::log(const std::string& line) {
    if (log_) log_(line);
    else oslog::write("com.brambleoak.tessarune.findersync", "sync", oslog::Level::error, line);
}

// The caller holds the lock. The id leaves both maps before the reply runs, so a reply cannot run
// twice, and an id already gone is ignored.
void BadgeService::answer(const BadgeRequestId& id, const std::string& identifier) {
    auto it = replies_.find(id);
    if (it == replies_.end()) return;
    Reply reply = std::move(it->second);
    replies_.erase(it);
    waiting_.erase(id);
    reply(identifier);
}

// A refused claim leaves `last` alone, so steady calls cannot stretch the window: after a report
// at 0 s, claims at 10 s and 29 s are refused and one at 30 s passes.
bool BadgeService::claimWindow(std::optional<runtime::Uptime>& last) {
    auto now = clock_.uptime();
    if (last && now - *last < kReportWindow) return false;
    last = now;
    return true;
}

void BadgeService::saturated(const char* reason) {
    if (!claimWindow(lastSaturationReport_)) return;
    diagnostics_.record("badge-queue-saturated", {{"keyCapacity", std::to_string(kKeyCapacity)},
                                                  {"waiterCapacity", std::to_string(kWaiterCapacity)},
                                                  {"reason", reason}});
}

void BadgeService::request(const BadgeRequestId& id, const std::string& path, Reply reply) {
    std::lock_guard guard(shared_->lock);
    // A second request under a waiting id cannot be told apart: answer it alone.
    if (replies_.count(id)) return reply({});
    // The helper's frames are JSON text: a name that is not UTF-8 has no history to ask for.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || !isValidUTF8(path))
        return reply({});
    auto context = roots_.itemContext(path);
    // The check above covers the path as sent; relativePath is what goes to the helper, so it is
    // checked as well.
    if (!context || !isValidUTF8(context->relativePath)) return reply({});
    const std::string key = badgeKey(*context);

    if (auto hit = cache_.find(key); hit != cache_.end() && clock_.uptime() - hit->second.at < kAnswerLifetime)
        return reply(hit->second.identifier);

    auto entry = waiters_.find(key);
    if (entry != waiters_.end()) {
        auto& byPath = entry->second;
        // The limit counts distinct paths under a key, not requests: with 64 paths waiting a 65th
        // is refused, while another request for one of the 64 still joins.
        if (!byPath.count(path) && byPath.size() >= kWaiterCapacity) {
            reply({});
            return saturated("waiters");
        }
        byPath[path].push_back(id);
    } else {
        if (waiters_.size() >= kKeyCapacity) {
            reply({});
            return saturated("keys");
        }
        waiters_[key][path].push_back(id);
    }
    // Both records must exist before startLookup: with a fresh gate saying no, the lookup finishes
    // inside that call and looks for the reply here.
    waiting_[id] = {key, path};
    replies_[id] = std::move(reply);
    // Inserting into a map leaves its iterators valid, so `entry` still tells whether the key was
    // new; a known key already has its lookup.
    if (entry == waiters_.end()) startLookup(key, *context);
}

void BadgeService::cancel(const std::vector<BadgeRequestId>& ids) {
    std::lock_guard guard(shared_->lock);
    for (const auto& id : ids) cancelLocked(id);
}

void BadgeService::dropPeer(const std::string& peer) {
    std::lock_guard guard(shared_->lock);
    std::vector<BadgeRequestId> ids;
    // Ids sort by peer first, so one peer's requests are adjacent. They are collected before
    // cancelling because cancelLocked erases from this map.
    for (auto it = waiting_.lower_bound({peer, 0}); it != waiting_.end() && it->first.peer == peer; ++it)
        ids.push_back(it->first);
    for (const auto& id : ids) cancelLocked(id);
}

void BadgeService::cancelLocked(const BadgeRequestId& id) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    // Copied, since the erase below destroys the pair.
    auto [key, path] = it->second;
    waiting_.erase(it);
    replies_.erase(id);
    auto entry = waiters_.find(key);
    if (entry == waiters_.end()) return;
    auto& list = entry->second[path];
    std::erase(list, id);
    if (list.empty()) entry->second.erase(path);
    // With its last waiter gone the key is forgotten; a running lookup keeps its permit until it
    // reaches finish.
    if (entry->second.empty()) dropKey(key);
}

void BadgeService::dropKey(const std::string& key) {
    waiters_.erase(key);
    // A lookup still queued is skipped; a running one finds itself replaced.
    lookups_.erase(key);
}

void BadgeService::endObserving(const std::string& folder) {
    std::lock_guard guard(shared_->lock);
    // The closing slash keeps "/a/b" from matching "/a/bc"; a folder of "/" is not given a second
    // one.
    const std::string prefix = !folder.empty() && folder.back() == '/' ? folder : folder + "/";
    std::vector<BadgeRequestId> dropped;
    for (auto entry = waiters_.begin(); entry != waiters_.end();) {
        auto& byPath = entry->second;
        for (auto p = byPath.begin(); p != byPath.end();) {
            if (p->first == folder || p->first.starts_with(prefix)) {
                dropped.insert(dropped.end(), p->second.begin(), p->second.end());
                p = byPath.erase(p);
            } else {
                ++p;
            }
        }
        if (byPath.empty()) {
            // Only a key with no path left loses its lookup; waiters that asked by a path outside
            // the folder keep it going.
            lookups_.erase(entry->first);
            entry = waiters_.erase(entry);
        } else {
            ++entry;
        }
    }
    for (const auto& id : dropped) answer(id, {});
}

// Queued and running lookups are not stopped, but with lookups_ empty none is current, so they end
// without answering or caching. Index gates are kept. `askAgain` runs even if the new question
// fails, and under the lock, so it must not call back into the service directly.
void BadgeService::settingsChanged(std::function<void()> askAgain) {
    std::lock_guard guard(shared_->lock);
    enabled_.reset();
    enabledCall_.reset();
    ++generation_;
    cache_.clear();
    lookups_.clear();
    waiters_.clear();
    std::vector<BadgeRequestId> dropped;
    // The ids are copied first because answer erases from replies_.
    for (const auto& [id, reply] : replies_) dropped.push_back(id);
    for (const auto& id : dropped) answer(id, {});
    askEnabled([askAgain = std::move(askAgain)](const Result<bool>&) {
        if (askAgain) askAgain();
    });
}

void BadgeService::startLookup(const std::string& key, const ItemContext& context) {
    const uint64_t id = ++nextLookup_;
    // Recorded before begin, which checks it and takes the context from it.
    lookups_.insert_or_assign(key, Lookup{id, context});
    if (permits_ > 0) {
        --permits_;
        begin(key, id);
    } else {
        queued_.emplace_back(key, id);
    }
}

// The number matters as well as the key: if lookup 7 is dropped and the item is asked for again as
// 8, the late 7 must not pass for 8.
bool BadgeService::current(const std::string& key, uint64_t lookup) const {
    auto it = lookups_.find(key);
    return it != lookups_.end() && it->second.id == lookup;
}

void BadgeService::releasePermit() {
    ++permits_;
    // Forgotten entries are skipped without using a permit. The count is tested again each time
    // because begin may finish at once and change both the permits and the queue.
    while (permits_ > 0 && !queued_.empty()) {
        auto [key, id] = queued_.front();
        queued_.pop_front();
        if (!current(key, id)) continue;
        --permits_;
        begin(key, id);
    }
}

void BadgeService::begin(const std::string& key, uint64_t lookup) {
    askEnabled([this, key, lookup](const Result<bool>& enabled) {
        // Requests may be cancelled while a gate is being asked, so currency is checked again
        // after each one; that also makes the at() calls below valid.
        if (!current(key, lookup)) return finish(key, lookup, std::nullopt);
        if (!enabled) return failed(key, lookup, enabled.error());
        // An empty identifier is a real answer and is cached; an absent one marks a failure and is
        // not.
        if (!*enabled) return finish(key, lookup, std::string());
        askIndex(lookups_.at(key).context.root.volumeUUID, [this, key, lookup](const Result<bool>& indexed) {
            if (!current(key, lookup)) return finish(key, lookup, std::nullopt);
            if (!indexed) return failed(key, lookup, indexed.error());
            if (!*indexed) return finish(key, lookup, std::string());
            askVersions(key, lookup);
        });
    });
}

void BadgeService::askVersions(const std::string& key, uint64_t lookup) {
    // Copied because the worker reads it without the lock, when the entry may already be erased.
    const ItemContext context = lookups_.at(key).context;
    struct Outcome {
        Result<FileVersionsPayload> payload = Error{};
        std::optional<FinderLiveMetadata> live;
    };
    auto outcome = std::make_shared<Outcome>();
    auto calls = calls_;
    auto shared = shared_;
    calls_.run(
        [calls, context, outcome] {
            // Read while the helper answers; used only where the answer has
            // versions to compare with. A failed read compares nothing.
            bool liveRead = false;
            outcome->payload = calls.fileVersions(context.root.volumeUUID, context.relativePath, [&] {
                outcome->live = calls.readLive(context.resolvedPath);
                liveRead = true;
            });
            // Covers a fileVersions that never ran the callback; badgeFor ignores the live state
            // unless the status is ok.
            if (!liveRead && outcome->payload && outcome->payload->status == FileVersionsPayload::Status::ok)
                outcome->live = calls.readLive(context.resolvedPath);
        },
        [this, shared, key, lookup, outcome] {
            std::lock_guard guard(shared->lock);
            if (!shared->alive) return;
            if (!outcome->payload) return failed(key, lookup, outcome->payload.error());
            finish(key, lookup, badgeFor(*outcome->payload, outcome->live));
        });
}

void BadgeService::failed(const std::string& key, uint64_t lookup, const Error& error) {
    // Missing privileges count as a plain "no badge": cached like any answer and not reported.
    if (error.domain == kTessaruneErrorDomain && error.code == int64_t(TessaruneErrorCode::insufficientPrivileges))
        return finish(key, lookup, std::string());
    // Currency is tested first so that an abandoned lookup does not use up the report window.
    if (current(key, lookup) && claimWindow(lastFailureReport_)) {
        log("badge query unavailable: " + error.localizedDescription());
        diagnostics_.record("badge-query-failed", {{"stage", "xpc"}, {"error", diagnosticErrorName(error)}});
    }
    finish(key, lookup, std::nullopt);
}

void BadgeService::finish(const std::string& key, uint64_t lookup, const std::optional<std::string>& identifier) {
    // Only the key's current lookup may answer: an abandoned one that ends
    // late must leave the waiters and the cache of its successor alone.
    if (current(key, lookup)) {
        lookups_.erase(key);
        std::vector<BadgeRequestId> ids;
        if (auto entry = waiters_.find(key); entry != waiters_.end()) {
            for (const auto& [path, list] : entry->second) ids.insert(ids.end(), list.begin(), list.end());
            waiters_.erase(entry);
        }
        if (identifier && !ids.empty()) {
            // A full cache is emptied outright rather than trimmed entry by entry.
            if (cache_.size() >= kCacheLimit) cache_.clear();
            cache_.insert_or_assign(key, Answer{*identifier, clock_.uptime()});
        }
        for (const auto& id : ids) answer(id, identifier.value_or(std::string()));
    }
    // Runs for abandoned lookups too, since they took a permit when they began.
    releasePermit();
}

void BadgeService::askEnabled(std::function<void(const Result<bool>&)> then) {
    // `then` may run before this returns, or later on a worker; the lock is held either way.
    if (enabled_ && clock_.uptime() - enabled_->at < kEnabledLifetime) return then(enabled_->value);
    if (!enabledCall_) {
        auto call = std::make_shared<GateCall>();
        call->generation = generation_;
        enabledCall_ = call;
        auto result = std::make_shared<Result<bool>>(Error{});
        auto ask = calls_.badgesEnabled;
        auto shared = shared_;
        call->waiters.push_back(std::move(then));
        calls_.run([ask, result] { *result = ask(); },
                   [this, shared, call, result] {
                       std::lock_guard guard(shared->lock);
                       if (!shared->alive) return;
                       // Cleared before the waiters run: one of them may free a permit and start a
                       // lookup that asks again, which must not add to the list being walked.
                       // After a settings change the newer call is left in place.
                       if (enabledCall_ == call) enabledCall_.reset();
                       // An answer read before the user's switch is not kept.
                       if (*result && call->generation == generation_) enabled_ = Gate{**result, clock_.uptime()};
                       for (auto& waiter : call->waiters) waiter(*result);
                   });
        return;
    }
    enabledCall_->waiters.push_back(std::move(then));
}

void BadgeService::askIndex(const std::string& volumeUUID, std::function<void(const Result<bool>&)> then) {
    const std::string key = toLower(volumeUUID);
    if (auto gate = indexGates_.find(key);
        gate != indexGates_.end() && clock_.uptime() - gate->second.at < kIndexLifetime)
        return then(gate->second.value);
    // Creates an empty slot for a new volume, filled just below; later askers join the call found
    // there.
    auto& slot = indexCalls_[key];
    if (slot) return slot->waiters.push_back(std::move(then));
    auto call = std::make_shared<GateCall>();
    slot = call;
    call->waiters.push_back(std::move(then));
    auto result = std::make_shared<Result<bool>>(Error{});
    auto ask = calls_.indexedXIDs;
    auto shared = shared_;
    calls_.run(
        [ask, result, volumeUUID] {
            auto xids = ask(volumeUUID);
            // A volume with no indexed XIDs counts as not indexed.
            if (xids) *result = !xids->empty();
            else *result = xids.error();
        },
        [this, shared, call, result, key] {
            std::lock_guard guard(shared->lock);
            if (!shared->alive) return;
            if (auto it = indexCalls_.find(key); it != indexCalls_.end() && it->second == call) indexCalls_.erase(it);
            // An error is passed to the waiters but not kept, so the next lookup asks again.
            if (*result) indexGates_[key] = Gate{**result, clock_.uptime()};
            for (auto& waiter : call->waiters) waiter(*result);
        });
}

}  // namespace tr::findersync
