/*
 * Shares snapshot mounts among holders and puts the helper calls for each snapshot in order.
 * acquire joins an existing lease or enters a new one and queues its mount; mounted then queues
 * the pin, starts the renewals and answers the waiters; release queues the unpin and, for an owned
 * mount, the unmount once the last holder leaves. leases_ tells what is in use, while calls_ keeps
 * each snapshot's queue and pin token, which can outlive the lease. A queued operation has to call
 * its finish, since the queue stays busy until then. All this state belongs to the GUI thread and
 * has no lock.
 */
#include "app/core/versions/SnapshotMountLeases.hpp"

#include <QCoreApplication>

#include <chrono>

#include "shared/client/HelperClient.hpp"
#include "shared/core/Cancellation.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::app {

namespace {

constexpr auto kRenewEvery =
    std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(TessaruneXPC::mountPinRenewInterval));

// The helper's answer to a pin an administrator's unmount ended: the path
// is no longer mounted, so pinning it again protects nothing.
bool pinWasRevoked(const Error& error) {
    return error.tessaruneCode() == TessaruneErrorCode::snapshotInUse;
}

}  // namespace

ClientMountLeaseEndpoint::ClientMountLeaseEndpoint(QObject* context, client::HelperClient& client,
                                                   Offloader& offloader)
    : context_(context), client_(client), offloader_(offloader) {}

void ClientMountLeaseEndpoint::mount(const std::string& volumeName, const std::string& volumeUUID, uint64_t xid,
                                     const std::string& snapshotName, std::function<void(Result<LeaseMount>)> done) {
    // The work runs later and on another thread, so it captures the client by reference and copies
    // of the arguments, not this endpoint. The client has to outlive the call.
    auto& c = client_;
    offloader_.call<Result<LeaseMount>>(
        context_,
        [&c, volumeName, volumeUUID, xid, snapshotName]() -> Result<LeaseMount> {
            // Read before the mount, on this thread: statfs of a mount point
            // may wait on its file system.
            const bool before =
                TessaruneXPC::isMountedSnapshotPath(TessaruneXPC::mountPath(volumeName, volumeUUID, xid));
            auto path = c.mountSnapshot(snapshotName, volumeUUID, xid);
            if (!path) return path.takeError();
            // A mount point found mounted beforehand is not owned: the last release then unpins it
            // but leaves it mounted.
            return LeaseMount{std::move(*path), !before};
        },
        std::move(done));
}

void ClientMountLeaseEndpoint::pin(const std::string& path, const std::string& reason,
                                   const std::optional<std::string>& token,
                                   std::function<void(Result<std::string>)> done) {
    auto& c = client_;
    offloader_.call<Result<std::string>>(
        context_, [&c, path, reason, token] { return c.pinSnapshotMounts({path}, reason, token); }, std::move(done));
}

void ClientMountLeaseEndpoint::unpin(const std::string& token, std::function<void(Status)> done) {
    auto& c = client_;
    offloader_.call<Status>(context_, [&c, token] { return c.unpinSnapshotMounts(token); }, std::move(done));
}

void ClientMountLeaseEndpoint::unmount(const std::string& path, std::function<void(Status)> done) {
    auto& c = client_;
    offloader_.call<Status>(
        context_,
        [&c, path]() -> Status {
            auto outcomes = c.unmountSnapshots({path});
            if (!outcomes) return outcomes.takeError();
            // The call as a whole can succeed while a path was refused. The first refusal becomes
            // the error, with the helper's text and code 0.
            for (const auto& outcome : *outcomes)
                if (outcome.error) return Error{kTessaruneErrorDomain, 0, *outcome.error, {}, {}, {}};
            return {};
        },
        std::move(done));
}

SnapshotMountLeases::SnapshotMountLeases(MountLeaseEndpoint& endpoint, runtime::Clock& clock, Log log,
                                         QObject* parent)
    : QObject(parent), endpoint_(endpoint), clock_(clock), log_(std::move(log)) {
    // Calling an empty std::function throws, so a missing log is replaced here and the callers
    // need no check.
    if (!log_)
        log_ = [](const std::string& line) {
            oslog::write("com.brambleoak.tessarune", "versioncontrol", oslog::Level::error, line);
        };
}

SnapshotMountLeases::~SnapshotMountLeases() {
    if (renewal_) renewal_->cancel();
}

// The application object must exist before the first call: it is the context of the endpoint and
// the parent of the registry.
SnapshotMountLeases& SnapshotMountLeases::shared() {
    static auto* endpoint = new ClientMountLeaseEndpoint(QCoreApplication::instance(), client::HelperClient::shared());
    static auto* leases = new SnapshotMountLeases(*endpoint, runtime::Clock::system(), {},
                                                  QCoreApplication::instance());
    return *leases;
}

void SnapshotMountLeases::acquire(const Request& request, const std::string& holder, Answer done) {
    const Key key = request.key();
    if (auto it = leases_.find(key); it != leases_.end()) {
        // Holders form a set: one that acquires the same snapshot twice counts once, and a single
        // release lets go of it.
        it->second.holders.insert(holder);
        if (it->second.mounted) {
            // Copied before the signal, since a slot may release the lease and leave the iterator
            // dangling.
            const std::string path = it->second.path;
            emit leasesChanged();
            return done(path);
        }
        it->second.waiters.emplace_back(holder, std::move(done));
        return;
    }
    Lease lease;
    lease.holders.insert(holder);
    lease.waiters.emplace_back(holder, std::move(done));
    // Entered before the mount is queued, so a second acquisition meanwhile finds the lease and
    // joins it instead of mounting again.
    leases_.emplace(key, std::move(lease));
    QPointer<SnapshotMountLeases> self(this);
    // Queued behind the unmount of an earlier lease of the snapshot, if any.
    enqueue(key, [self, key, request](std::function<void()> finish) {
        // Operations start only from runNext on a live registry, so self is not checked here; the
        // answer may come after its end and is checked.
        self->endpoint_.mount(request.volumeName, request.volumeUUID, request.xid, request.snapshotName,
                              [self, key, finish](Result<LeaseMount> answer) {
                                  if (!self) return;
                                  self->mounted(key, std::move(answer));
                                  finish();
                              });
    });
}

void SnapshotMountLeases::mounted(const Key& key, Result<LeaseMount> answer) {
    auto it = leases_.find(key);
    if (it == leases_.end()) return;
    // Taken out first, because the lease may be erased below and an answer may call acquire or
    // release again.
    auto waiters = std::move(it->second.waiters);
    it->second.waiters.clear();
    if (!answer) {
        // A failed mount leaves no lease behind, so the next acquisition tries afresh.
        leases_.erase(it);
        emit leasesChanged();
        for (auto& [holder, done] : waiters) done(answer.error());
        return;
    }
    if (it->second.holders.empty()) {
        // Every holder went while the mount ran: nobody uses it.
        leases_.erase(it);
        // Waits behind the mount call, which keeps the queue busy until its finish. This lease was
        // never pinned, so no unpin is needed.
        if (answer->owned) enqueueUnmount(key, answer->path);
        return;
    }
    // The lease is complete before the signal and the answers go out, as both may call back into
    // the registry.
    it->second.mounted = true;
    it->second.path = answer->path;
    it->second.owned = answer->owned;
    enqueuePin(key);
    scheduleRenewal();
    emit leasesChanged();
    for (auto& [holder, done] : waiters) done(answer->path);
}

void SnapshotMountLeases::release(const std::string& holder) {
    bool changed = false;
    std::vector<Answer> dropped;
    for (auto it = leases_.begin(); it != leases_.end();) {
        auto& lease = it->second;
        // Answers are only collected here; calling one inside the loop could change leases_ under
        // the iterator.
        std::erase_if(lease.waiters, [&](auto& waiter) {
            if (waiter.first != holder) return false;
            dropped.push_back(std::move(waiter.second));
            return true;
        });
        if (!lease.holders.erase(holder)) {
            ++it;
            continue;
        }
        changed = true;
        // A lease still mounting stays until its answer, which drops it.
        if (!lease.holders.empty() || !lease.mounted) {
            ++it;
            continue;
        }
        // Copied because the erase ends the lease they are read from. With holders A and B,
        // releasing A stops above and only releasing B gets here.
        const Key key = it->first;
        const std::string path = lease.path;
        const bool owned = lease.owned;
        it = leases_.erase(it);
        enqueueUnpin(key);
        if (owned) enqueueUnmount(key, path);
    }
    if (changed) emit leasesChanged();
    // Answered last: a caller may acquire again from its answer.
    for (auto& done : dropped) done(cancelledOperationError());
}

std::optional<std::string> SnapshotMountLeases::leasedPath(const Key& key) const {
    auto it = leases_.find(key);
    if (it == leases_.end() || !it->second.mounted) return std::nullopt;
    return it->second.path;
}

std::set<std::string> SnapshotMountLeases::holders(const Key& key) const {
    auto it = leases_.find(key);
    return it == leases_.end() ? std::set<std::string>{} : it->second.holders;
}

bool SnapshotMountLeases::isPinned(const Key& key) const {
    auto calls = calls_.find(key);
    // The token alone is not enough: it stays after a release until the queued unpin takes it.
    return leasedPath(key) && calls != calls_.end() && calls->second->token;
}

// op gets a finish callback, and the next operation of the snapshot starts only when it is called.
// With an idle queue op runs before this returns.
void SnapshotMountLeases::enqueue(const Key& key, std::function<void(std::function<void()>)> op) {
    auto& calls = calls_[key];
    if (!calls) calls = std::make_shared<Calls>();
    calls->queued.push_back(std::move(op));
    runNext(key);
}

void SnapshotMountLeases::runNext(const Key& key) {
    auto it = calls_.find(key);
    if (it == calls_.end()) return;
    auto calls = it->second;
    // The running operation's finish calls back here, so nothing queued is forgotten.
    if (calls->busy) return;
    if (calls->queued.empty()) {
        // The entry goes only with no lease, no token and nothing queued; dropping it sooner would
        // lose the token to unpin with.
        if (!leases_.count(key) && !calls->token) calls_.erase(it);
        return;
    }
    // Taken off the queue and marked busy before it runs: an operation that finishes at once
    // re-enters this method.
    auto op = std::move(calls->queued.front());
    calls->queued.pop_front();
    calls->busy = true;
    QPointer<SnapshotMountLeases> self(this);
    op([self, key, calls] {
        calls->busy = false;
        if (self) self->runNext(key);
    });
}

void SnapshotMountLeases::enqueuePin(const Key& key) {
    auto found = calls_.find(key);
    // One waiting pin is enough, as it reads the path and token at its turn; renewals do not pile
    // up behind a slow call.
    if (found == calls_.end() || found->second->pinQueued) return;
    auto calls = found->second;
    calls->pinQueued = true;
    QPointer<SnapshotMountLeases> self(this);
    enqueue(key, [self, key, calls](std::function<void()> finish) {
        // Cleared at the start, not at the answer, so a renewal that falls due while this pin runs
        // can still queue the next.
        calls->pinQueued = false;
        auto it = self->leases_.find(key);
        // Released or dropped before its turn: the calls after this one end it.
        if (it == self->leases_.end() || !it->second.mounted) return finish();
        // Without a token this asks for a new pin, with one it renews the pin held.
        self->endpoint_.pin(it->second.path, kPinReason, calls->token,
                            [self, key, calls, finish](Result<std::string> answer) {
                                if (!self) return;
                                self->pinned(key, calls, std::move(answer));
                                finish();
                            });
    });
}

void SnapshotMountLeases::pinned(const Key& key, const std::shared_ptr<Calls>& calls, Result<std::string> answer) {
    if (answer) {
        // A renewal after a lapse (a suspend) gets a new token: keep it.
        calls->token = std::move(*answer);
        return;
    }
    log_(kPinFailedPrefix + answer.error().localizedDescription());
    // After another failure the lease and its token stay, and the next renewal pass tries again.
    if (!pinWasRevoked(answer.error())) return;
    // The mount is gone: forget it, so the next acquisition mounts again.
    calls->token.reset();
    if (leases_.erase(key)) emit leasesChanged();
}

void SnapshotMountLeases::enqueueUnpin(const Key& key) {
    QPointer<SnapshotMountLeases> self(this);
    auto found = calls_.find(key);
    if (found == calls_.end()) return;
    auto calls = found->second;
    enqueue(key, [self, calls](std::function<void()> finish) {
        // The token is read at this operation's turn, so it includes the answer of a pin that was
        // running at release. There is none when no pin succeeded.
        if (!calls->token) return finish();
        const std::string token = *calls->token;
        // Given up before the call: a failed unpin is only logged, and a later pin starts without
        // the old token.
        calls->token.reset();
        self->endpoint_.unpin(token, [self, finish](Status status) {
            if (!self) return;
            if (!status) self->log_("Version Control mount unpin failed: " + status.error().localizedDescription());
            finish();
        });
    });
}

// Takes the path by value, as the lease is already erased. A failure is logged and the queue moves
// on, so a waiting mount still gets its turn.
void SnapshotMountLeases::enqueueUnmount(const Key& key, const std::string& path) {
    QPointer<SnapshotMountLeases> self(this);
    enqueue(key, [self, path](std::function<void()> finish) {
        self->endpoint_.unmount(path, [self, path, finish](Status status) {
            if (!self) return;
            if (!status)
                self->log_("Version Control could not unmount " + path + ": " + status.error().localizedDescription());
            finish();
        });
    });
}

void SnapshotMountLeases::scheduleRenewal() {
    // One alarm serves all leases; a lease mounted later joins the pass already scheduled.
    if (renewal_) return;
    const uint64_t generation = ++renewalGeneration_;
    QPointer<SnapshotMountLeases> self(this);
    renewal_ = clock_.afterBootDelay(kRenewEvery, [self, generation] {
        postToGui(QCoreApplication::instance(), [self, generation] {
            // A call posted by an earlier alarm is dropped once a newer alarm has been set.
            if (self && self->renewalGeneration_ == generation) self->renew();
        });
    });
}

void SnapshotMountLeases::renew() {
    // Has to be empty before scheduleRenewal, which does nothing while an alarm is held.
    renewal_.reset();
    // Keys first: a pin that answers at once may drop its lease.
    std::vector<Key> keys;
    for (const auto& [key, lease] : leases_)
        if (lease.mounted) keys.push_back(key);
    // With nothing mounted the renewals stop here; the next successful mount starts them again.
    if (keys.empty()) return;
    scheduleRenewal();
    for (const auto& key : keys) enqueuePin(key);
}

}  // namespace tr::app
