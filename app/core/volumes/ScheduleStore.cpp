#include "app/core/volumes/ScheduleStore.hpp"

#include <QPointer>

#include <algorithm>

#include "app/core/common/Task.hpp"
#include "app/core/controller/HelperTrackers.hpp"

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

bool ScheduleStore::isWriting(const std::string& volumeUUID) const {
    auto it = entries_.find(key(volumeUUID));
    return it != entries_.end() && it->second.writing;
}

bool ScheduleStore::isOn(const std::string& volumeUUID) const {
    const auto read = policy(volumeUUID);
    if (!read) return false;
    if (!listed_) return read->enabled;
    return read->enabled && scheduleIsOn(*listed_, volumeUUID);
}

bool ScheduleStore::prunesOnLowSpace(const std::string& volumeUUID) const {
    const auto read = policy(volumeUUID);
    if (!read || !read->pruneOnLowSpace || !read->isTracked()) return false;
    // The helper prunes only volumes it stores a policy for.
    if (!listed_) return true;
    const std::string k = key(volumeUUID);
    return std::any_of(listed_->begin(), listed_->end(), [&k](const auto& entry) { return key(entry.first) == k; });
}

void ScheduleStore::storeListed(const std::string& k, const SchedulePolicy& policy) {
    if (!listed_) return;
    std::erase_if(*listed_, [&k](const auto& entry) { return key(entry.first) == k; });
    (*listed_)[entries_[k].volumeUUID] = policy;
}

void ScheduleStore::store(const std::string& k, std::optional<SchedulePolicy> policy, bool known, bool quiet) {
    auto& e = entries_[k];
    const bool nextKnown = known && policy.has_value();
    const bool same = e.policy == policy && e.known == nextKnown;
    e.known = nextKnown;
    e.policy = std::move(policy);
    if (quiet && same) return;
    emit policyChanged(QString::fromStdString(k));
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
            store(k, r.ok() ? std::optional(r.value()) : std::nullopt, true, quiet);
        }
        if (done) done(std::move(r));
    });
}

void ScheduleStore::loadListed(const std::string& volumeUUID) { readListed(volumeUUID, false); }

void ScheduleStore::readListed(const std::string& volumeUUID, bool quiet) {
    const std::string k = key(volumeUUID);
    QPointer<ScheduleStore> self(this);
    // finishWrite keeps the list in step with this store's own writes, so
    // only an answer older than another list is dropped.
    const uint64_t list = ++listsIssued_;
    helper_.listSchedules([this, self, k, list, quiet](Result<std::map<std::string, SchedulePolicy>> r) {
        if (!self || list != listsIssued_) return;
        auto next = r.ok() ? std::optional(std::move(r.value())) : std::nullopt;
        if (quiet && next == listed_) return;
        listed_ = std::move(next);
        // Whether a schedule runs may change for any volume in the list.
        if (quiet)
            for (const auto& [entryKey, entry] : entries_) emit policyChanged(QString::fromStdString(entryKey));
        else
            emit policyChanged(QString::fromStdString(k));
    });
}

void ScheduleStore::reloadAll() {
    if (entries_.empty()) return;
    std::vector<std::string> volumes;
    for (const auto& [k, entry] : entries_) volumes.push_back(entry.volumeUUID);
    for (const auto& volume : volumes) read(volume, {}, true);
    readListed(volumes.front(), true);
}

void ScheduleStore::follow(runtime::Clock& clock, runtime::Duration interval, ScheduleEventLog& events) {
    connect(&events, &ScheduleEventLog::entriesChanged, this, &ScheduleStore::reloadAll);
    followAgain(clock, interval);
}

void ScheduleStore::followAgain(runtime::Clock& clock, runtime::Duration interval) {
    auto task = Task::make();
    follow_ = task;
    task->pause(clock, interval, this, [this, task, &clock, interval] {
        if (task->isCancelled()) return;
        reloadAll();
        followAgain(clock, interval);
    });
}

void ScheduleStore::change(const std::string& volumeUUID, Change change, Done done) {
    const std::string k = key(volumeUUID);
    entry(volumeUUID).queue.push_back({std::move(change), std::move(done)});
    runNext(k);
}

void ScheduleStore::runNext(const std::string& k) {
    auto& entry = entries_[k];
    if (entry.writing || entry.queue.empty()) return;
    Pending pending = std::move(entry.queue.front());
    entry.queue.pop_front();
    entry.writing = true;
    ++entry.writes;
    if (entry.known) {
        write(k, std::move(pending));
        return;
    }
    // Nothing known to change: read first, and never write defaults.
    QPointer<ScheduleStore> self(this);
    helper_.getSchedule(entry.volumeUUID, [this, self, k, pending = std::move(pending)](Result<SchedulePolicy> r) mutable {
        if (!self) return;
        if (!r.ok()) {
            finishWrite(k, std::move(pending.done), r.takeError());
            return;
        }
        entries_[k].policy = r.value();
        entries_[k].known = true;
        write(k, std::move(pending));
    });
}

void ScheduleStore::write(const std::string& k, Pending pending) {
    SchedulePolicy next = *entries_[k].policy;
    pending.change(next);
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
        store(k, result.value(), true);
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
