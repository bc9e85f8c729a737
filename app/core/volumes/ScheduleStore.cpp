#include "app/core/volumes/ScheduleStore.hpp"

#include <QPointer>

#include <algorithm>
#include <utility>

#include "app/core/common/Task.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/helper/HelperManager.hpp"
#include "app/core/volumes/VolumeHost.hpp"
#include "shared/protocol/ScheduleEvents.hpp"
#include "shared/rules/PolicyInForce.hpp"

namespace tr::app {

ScheduleStore::ScheduleStore(VolumeEndpoint& helper, QObject* parent) : QObject(parent), helper_(helper) {}

ScheduleStore::~ScheduleStore() {
    if (follow_) follow_->cancel();
}

std::string ScheduleStore::key(const std::string& volumeUUID) { return lowerCased(volumeUUID); }

ScheduleStore::Entry& ScheduleStore::entry(const std::string& volumeUUID) {
    auto& e = entries_[key(volumeUUID)];
    e.volumeUUID = volumeUUID;
    return e;
}

std::optional<SchedulePolicy> ScheduleStore::policy(const std::string& volumeUUID) const {
    auto it = entries_.find(key(volumeUUID));
    if (it == entries_.end()) return std::nullopt;
    return it->second.policy;
}

SchedulePolicy ScheduleStore::shownPolicy(const std::string& volumeUUID) const {
    return policy(volumeUUID).value_or(SchedulePolicy::defaults());
}

ScheduleStore::Knowledge ScheduleStore::knowledge(const std::string& volumeUUID) const {
    auto it = entries_.find(key(volumeUUID));
    if (listFailed_ || (it != entries_.end() && it->second.readFailed)) return Knowledge::unreadable;
    if (it == entries_.end() || !it->second.policy || !listed_) return Knowledge::reading;
    return Knowledge::known;
}

std::optional<SchedulePolicy> ScheduleStore::currentPolicy(const std::string& volumeUUID) const {
    if (knowledge(volumeUUID) != Knowledge::known) return std::nullopt;
    return policy(volumeUUID);
}

std::optional<SchedulePolicy> ScheduleStore::editablePolicy(const std::string& volumeUUID) const {
    auto read = policy(volumeUUID);
    if (!read || !listed_) return std::nullopt;
    return policyInForce(std::move(*read), *listed_, volumeUUID);
}

bool ScheduleStore::isWriting(const std::string& volumeUUID) const {
    auto it = entries_.find(key(volumeUUID));
    return it != entries_.end() && it->second.writing;
}

bool ScheduleStore::isOn(const std::string& volumeUUID) const {
    const auto read = currentPolicy(volumeUUID);
    return read && read->enabled && scheduleIsOn(*listed_, volumeUUID);
}

bool ScheduleStore::prunesOnLowSpace(const std::string& volumeUUID) const {
    const auto read = currentPolicy(volumeUUID);
    if (!read || !read->pruneOnLowSpace || !read->isTracked()) return false;
    // The helper prunes only volumes it stores a policy for.
    return hasStoredPolicy(volumeUUID);
}

bool ScheduleStore::hasStoredPolicy(const std::string& volumeUUID) const {
    if (!listed_) return false;
    const std::string k = key(volumeUUID);
    return std::any_of(listed_->begin(), listed_->end(), [&k](const auto& entry) { return key(entry.first) == k; });
}

void ScheduleStore::storeListed(const std::string& k, const SchedulePolicy& policy) {
    if (!listed_) return;
    std::erase_if(*listed_, [&k](const auto& entry) { return key(entry.first) == k; });
    (*listed_)[entries_[k].volumeUUID] = policy;
}

void ScheduleStore::store(const std::string& k, SchedulePolicy policy, bool quiet) {
    auto& e = entries_[k];
    const bool same = e.policy == policy && e.known && !e.readFailed;
    e.known = true;
    e.readFailed = false;
    e.policy = std::move(policy);
    if (quiet && same) return;
    emit policyChanged(QString::fromStdString(k));
}

void ScheduleStore::failRead(const std::string& k, bool quiet) {
    auto& e = entries_[k];
    const bool same = e.readFailed;
    // Unknown, not off: the policy last read stays for the views and the
    // sheet, and a write reads again first.
    e.known = false;
    e.readFailed = true;
    if (quiet && same) return;
    emit policyChanged(QString::fromStdString(k));
}

void ScheduleStore::redrawAll() {
    for (const auto& [entryKey, entry] : entries_) emit policyChanged(QString::fromStdString(entryKey));
}

void ScheduleStore::load(const std::string& volumeUUID, Done done) { read(volumeUUID, std::move(done), false); }

void ScheduleStore::read(const std::string& volumeUUID, Done done, bool quiet) {
    const std::string k = key(volumeUUID);
    auto& e0 = entry(volumeUUID);
    const uint64_t read = ++e0.readsIssued;
    const uint64_t writesBefore = e0.writes;
    QPointer<ScheduleStore> self(this);
    helper_.getSchedule(volumeUUID, [this, self, k, read, writesBefore, quiet, done = std::move(done)](Result<SchedulePolicy> r) {
        if (!self) return;
        auto& e = entries_[k];
        // A write started since, or a newer read already answered: this
        // answer may predate what the helper now stores.
        const bool current = !e.writing && e.writes == writesBefore && read > e.readApplied;
        if (current) {
            e.readApplied = read;
            if (r.ok()) store(k, r.value(), quiet);
            else failRead(k, quiet);
        }
        if (done) done(std::move(r));
    });
}

void ScheduleStore::loadListed(const std::string& volumeUUID) { readListed(volumeUUID, false); }

void ScheduleStore::readListed(const std::string& volumeUUID, bool quiet, bool readDifferingAfter) {
    const std::string k = key(volumeUUID);
    QPointer<ScheduleStore> self(this);
    // finishWrite keeps the list in step with this store's own writes, so
    // only an answer older than another list is dropped.
    const uint64_t list = ++listsIssued_;
    helper_.listSchedules([this, self, k, list, quiet, readDifferingAfter](Result<std::map<std::string, SchedulePolicy>> r) {
        if (!self) return;
        if (readDifferingAfter) followListing_ = false;
        if (list != listsIssued_) return;
        const bool wasFailed = listFailed_;
        listFailed_ = !r.ok();
        if (!r.ok()) {
            // The list last read stays, as policies do.
            if (quiet && wasFailed) return;
        } else {
            auto before = std::exchange(listed_, std::move(r.value()));
            if (readDifferingAfter) readDiffering(before);
            if (quiet && !wasFailed && before == listed_) return;
        }
        // Whether a schedule runs may change for any volume in the list.
        if (quiet) redrawAll();
        else emit policyChanged(QString::fromStdString(k));
    });
}

void ScheduleStore::readDiffering(const std::optional<std::map<std::string, SchedulePolicy>>& before) {
    auto listedIn = [](const std::optional<std::map<std::string, SchedulePolicy>>& list,
                       const std::string& k) -> std::optional<SchedulePolicy> {
        if (list)
            for (const auto& [uuid, policy] : *list)
                if (key(uuid) == k) return policy;
        return std::nullopt;
    };
    std::vector<std::string> volumes;
    for (const auto& [k, e] : entries_) {
        if (!isFollowed(k)) continue;
        const auto now = listedIn(listed_, k);
        if (!e.policy || e.readFailed || now != listedIn(before, k) || (now && now != e.policy))
            volumes.push_back(e.volumeUUID);
    }
    for (const auto& volume : volumes) read(volume, {}, true);
}

bool ScheduleStore::isFollowed(const std::string& k) const {
    if (!followed_) return true;
    // Only volumes that can hold snapshots have a schedule; the helper
    // refuses other file systems' identifiers, and a retry of each refusal
    // would fill its log.
    const auto& listed = followed_->volumes();
    return std::any_of(listed.begin(), listed.end(),
                       [&k](const auto& v) { return v.supportsSnapshots() && key(v.id) == k; });
}

void ScheduleStore::reloadAll() {
    std::vector<std::string> volumes;
    for (const auto& [k, entry] : entries_)
        if (isFollowed(k)) volumes.push_back(entry.volumeUUID);
    if (volumes.empty()) return;
    for (const auto& volume : volumes) read(volume, {}, true);
    readListed(volumes.front(), true);
}

void ScheduleStore::scheduleStored(const std::string& volumeUUID) {
    const std::string k = key(volumeUUID);
    if (!entries_.count(k) || !isFollowed(k)) return;
    read(entries_[k].volumeUUID, {}, true);
    readListed(entries_[k].volumeUUID, true);
}

void ScheduleStore::helperConnectionChanged(bool online) {
    if (helperOnline_ == online) return;
    const bool wasOffline = helperOnline_ == false;
    helperOnline_ = online;
    if (!online) {
        // Unknown until read again, as after a failed read of each.
        for (auto& [k, e] : entries_) {
            e.known = false;
            e.readFailed = true;
        }
        listFailed_ = true;
        redrawAll();
        return;
    }
    // Pushes sent while the connection was down are lost.
    if (wasOffline) reloadAll();
}

void ScheduleStore::eventChannelReopened() {
    // Offline, the way back online reads everything anyway.
    if (helperOnline_ == false) return;
    reloadAll();
}

void ScheduleStore::follow(runtime::Clock& clock, runtime::Duration interval, ScheduleEventLog& events,
                           VolumeHost& host) {
    followed_ = &host;
    connect(&events, &ScheduleEventLog::entriesChanged, this, [this, &events] {
        if (events.entries().empty()) return;
        const auto& last = events.entries().back();
        if (last.event == protocol::kScheduleChangedEvent) scheduleStored(last.volumeUUID);
    });
    if (auto* manager = host.helperManager()) {
        QPointer<HelperManager> watched(manager);
        connect(manager, &HelperManager::connectionChanged, this, [this, watched] {
            if (!watched) return;
            const auto& connection = watched->connection();
            if (connection.kind == ConnectionState::Kind::unknown) return;
            helperConnectionChanged(connection.isOnline());
        });
    }
    listedAt_ = clock.bootTime();
    followAgain(clock, interval);
}

void ScheduleStore::followAgain(runtime::Clock& clock, runtime::Duration interval) {
    auto task = Task::make();
    follow_ = task;
    task->pause(clock, std::min<runtime::Duration>(kRetryInterval, interval), this, [this, task, &clock, interval] {
        if (task->isCancelled()) return;
        // A failed answer is retried soon: one time-out must not leave a
        // schedule unknown for a whole interval.
        // One list at a time: a helper that does not answer gets no pile of
        // calls waiting out their time-outs.
        const bool due = clock.bootTime() - listedAt_ >= interval;
        if (!entries_.empty() && !followListing_ && (due || anyFollowedUnreadable())) {
            listedAt_ = clock.bootTime();
            followListing_ = true;
            readListed(entries_.begin()->second.volumeUUID, true, true);
        }
        followAgain(clock, interval);
    });
}

bool ScheduleStore::anyFollowedUnreadable() const {
    if (listFailed_) return true;
    return std::any_of(entries_.begin(), entries_.end(),
                       [this](const auto& entry) { return entry.second.readFailed && isFollowed(entry.first); });
}

void ScheduleStore::change(const std::string& volumeUUID, Change change, Done done) {
    const std::string k = key(volumeUUID);
    Edit edit = [change = std::move(change)](SchedulePolicy& p) -> std::optional<Error> {
        change(p);
        return std::nullopt;
    };
    entry(volumeUUID).queue.push_back({std::move(edit), std::move(done), false});
    runNext(k);
}

void ScheduleStore::edit(const std::string& volumeUUID, Edit edit, Done done) {
    const std::string k = key(volumeUUID);
    entry(volumeUUID).queue.push_back({std::move(edit), std::move(done), true});
    runNext(k);
}

void ScheduleStore::runNext(const std::string& k) {
    auto& entry = entries_[k];
    if (entry.writing || entry.queue.empty()) return;
    Pending pending = std::move(entry.queue.front());
    entry.queue.pop_front();
    entry.writing = true;
    ++entry.writes;
    // Read in the write's own turn, known or not: a change stored elsewhere
    // whose push has not been read yet (or was lost) is not written over,
    // and nothing unknown is written as defaults.
    QPointer<ScheduleStore> self(this);
    helper_.getSchedule(entry.volumeUUID, [this, self, k, pending = std::move(pending)](Result<SchedulePolicy> r) mutable {
        if (!self) return;
        if (!r.ok()) {
            finishWrite(k, std::move(pending.done), r.takeError());
            return;
        }
        store(k, r.value(), true);
        listThenWrite(k, std::move(pending));
    });
}

void ScheduleStore::listThenWrite(const std::string& k, Pending pending) {
    // Whether a schedule is stored at all decides what is in force; read in
    // the write's turn, as the policy is.
    if (!pending.inForce) {
        write(k, std::move(pending), std::nullopt);
        return;
    }
    QPointer<ScheduleStore> self(this);
    const uint64_t list = ++listsIssued_;
    helper_.listSchedules(
        [this, self, k, list, pending = std::move(pending)](Result<std::map<std::string, SchedulePolicy>> r) mutable {
            if (!self) return;
            if (!r.ok()) {
                if (list == listsIssued_) listFailed_ = true;
                finishWrite(k, std::move(pending.done), r.takeError());
                return;
            }
            // The write goes by the list read in its own turn: a list asked
            // after it (on a push) may still be on its way, and the list
            // last kept may be older than the policy just read.
            std::map<std::string, SchedulePolicy> inTurn = r.value();
            // An older answer still stands in for none at all.
            if (list == listsIssued_ || !listed_) {
                if (list == listsIssued_) listFailed_ = false;
                listed_ = std::move(r.value());
                redrawAll();
            }
            write(k, std::move(pending), std::move(inTurn));
        });
}

void ScheduleStore::write(const std::string& k, Pending pending,
                          std::optional<std::map<std::string, SchedulePolicy>> listedInTurn) {
    auto& entry = entries_[k];
    SchedulePolicy next = *entry.policy;
    if (pending.inForce && listedInTurn) next = policyInForce(std::move(next), *listedInTurn, entry.volumeUUID);
    if (auto refused = pending.edit(next)) {
        // Nothing was sent: what the store knows stands.
        entry.writing = false;
        if (pending.done) pending.done(std::move(*refused));
        runNext(k);
        return;
    }
    QPointer<ScheduleStore> self(this);
    helper_.setSchedule(entries_[k].volumeUUID, next,
                        [this, self, k, done = std::move(pending.done)](Result<SchedulePolicy> r) mutable {
                            if (self) finishWrite(k, std::move(done), std::move(r));
                        });
}

void ScheduleStore::finishWrite(const std::string& k, Done done, Result<SchedulePolicy> result) {
    auto& entry = entries_[k];
    entry.writing = false;
    const bool ok = result.ok();
    if (ok) {
        storeListed(k, result.value());
        store(k, result.value());
    }
    // A failed or timed-out write may still have landed: what the helper
    // stores is unknown until read again.
    else entry.known = false;
    if (done) done(std::move(result));
    // Show what the helper holds; a queued change reads it anyway.
    if (!ok && entries_[k].queue.empty()) load(entries_[k].volumeUUID);
    runNext(k);
}

}  // namespace tr::app
