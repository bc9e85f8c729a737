// Volumes, the selected volume's snapshots with their pushed sizes, usage
// totals, indexed XIDs and the auto-refresh of the selection.
#include <QDir>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "app/core/controller/AppController.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/protocol/HomeDirectories.hpp"
#include "shared/rules/CadenceCalendar.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kSizesTimeout = 10s;
constexpr double kAutoRefreshDelaySeconds = 75;
constexpr double kAutoRefreshShortestSeconds = 5;
constexpr auto kAutoRefreshRetry = 300s;
constexpr auto kFreshVolumeScan = 2s;
constexpr auto kQuotaFiguresSpacing = 60s;

std::set<std::string> keySet(const std::vector<APFSVolume>& list) {
    std::set<std::string> keys;
    for (const auto& v : list) keys.insert(AppController::volumeKey(v));
    return keys;
}

}  // namespace

std::string AppController::volumeKey(const APFSVolume& volume) {
    return volume.id + "|" + volume.mountPath.value_or("");
}

std::optional<std::string> AppController::homeVolumeMount() const {
    if (services_.homeMount) return services_.homeMount();
    auto location = HomeDirectories::mountLocation(QDir::homePath().toStdString());
    if (!location) return std::nullopt;
    return location->first;
}

std::optional<APFSVolume> AppController::defaultVolume(const std::vector<APFSVolume>& list,
                                                       const std::optional<std::string>& homeMount) {
    using Test = std::function<bool(const APFSVolume&)>;
    const Test tests[] = {
        [&](const APFSVolume& v) { return homeMount && v.mountPath && *v.mountPath == *homeMount; },
        [](const APFSVolume& v) { return v.mountPath && *v.mountPath == "/"; },
        [](const APFSVolume& v) { return v.isInternal && v.isAPFSData; },
        [](const APFSVolume& v) { return v.isInternal; },
    };
    for (const auto& test : tests)
        for (const auto& v : list)
            if (test(v)) return v;
    if (list.empty()) return std::nullopt;
    return list.front();
}

void AppController::refreshVolumes(bool force) {
    // Every disk event on the machine asks: a listing held up by a mount
    // that does not answer would otherwise take one more worker per event
    // until none is left for any volume's figures. What is asked meanwhile
    // is one listing after this one.
    if (volumeListingRunning_) {
        volumeListingAgain_ = volumeListingAgain_.value_or(false) || force;
        return;
    }
    volumeListingRunning_ = true;
    uint64_t generation = ++volumeRefreshGeneration_;
    setLoadingVolumes(true);
    auto list = services_.listVolumes;
    services_.volumeScans.call<std::vector<APFSVolume>>(
        this, [list, force] { return list ? list(true, force) : std::vector<APFSVolume>{}; },
        [this, generation, force](std::vector<APFSVolume> scanned) {
            volumeListingRunning_ = false;
            // A newer refresh applies its own result.
            if (generation == volumeRefreshGeneration_) applyVolumes(scanned, force, true);
            if (auto again = std::exchange(volumeListingAgain_, std::nullopt)) refreshVolumes(*again);
        });
}

void AppController::applyVolumes(const std::vector<APFSVolume>& list, bool forceChange, bool relistSelection) {
    setLoadingVolumes(false);
    lastVolumeScanAt_ = services_.clock.uptime();
    bool changed = forceChange || keySet(volumes_) != keySet(list);
    setVolumes(list);
    if (changed && services_.syncSpotlight) services_.syncSpotlight(volumes_);

    std::optional<std::string> previousID;
    if (selected_) previousID = selected_->id;
    std::optional<APFSVolume> next;
    if (selected_) {
        auto same = std::find_if(list.begin(), list.end(), [&](const APFSVolume& v) { return v.id == selected_->id; });
        if (same != list.end()) next = *same;
    }
    if (!next) next = defaultVolume(list, homeVolumeMount());
    setSelected(next);

    if (!selected_) {
        setSnapshots({});
        if (snapshotAutoRefreshTask_) snapshotAutoRefreshTask_->cancel();
        snapshotAutoRefreshTask_.reset();
        return;
    }
    auto volume = *selected_;
    if (!relistSelection ||
        (!changed && previousID == volume.id && lastListedVolumeID_ && *lastListedVolumeID_ == volume.id)) {
        startSnapshotAutoRefresh(volume);
        return;
    }
    later([this] { refreshSnapshotUsageTotals(false); });
    later([this, volume] { refreshSnapshots(volume, false); });
    startSnapshotAutoRefresh(volume);
}

void AppController::reloadVolumesThenSnapshots(bool forceSizeRefresh, Done done) {
    uint64_t generation = ++volumeRefreshGeneration_;
    setLoadingVolumes(true);
    auto list = services_.listVolumes;
    services_.volumeScans.call<std::vector<APFSVolume>>(
        this, [list] { return list ? list(true, true) : std::vector<APFSVolume>{}; },
        [this, generation, forceSizeRefresh, done](std::vector<APFSVolume> scanned) {
            if (generation == volumeRefreshGeneration_) applyVolumes(scanned, false, false);
            auto end = [this, done] {
                bumpRefreshTick();
                if (done) done();
            };
            if (!selected_) return end();
            refreshSnapshots(*selected_, forceSizeRefresh, end);
        });
}

void AppController::refreshVolumeFigures() {
    if (figuresScanRunning_) {
        figuresScanAgain_ = true;
        return;
    }
    figuresScanRunning_ = true;
    const uint64_t generation = volumeRefreshGeneration_;
    auto list = services_.listVolumes;
    // Forced: the per-volume usage of the container facts is otherwise a
    // minute old, and these figures are read after a write.
    services_.volumeScans.call<std::vector<APFSVolume>>(
        this, [list] { return list ? list(true, true) : std::vector<APFSVolume>{}; },
        [this, generation](std::vector<APFSVolume> scanned) {
            figuresScanRunning_ = false;
            // A full refresh started meanwhile brings figures of its own; a
            // list that differs is its business too.
            if (generation == volumeRefreshGeneration_ && keySet(scanned) == keySet(volumes_)) {
                lastVolumeScanAt_ = services_.clock.uptime();
                if (scanned != volumes_) setVolumes(scanned);
                if (selected_) {
                    auto same = std::find_if(scanned.begin(), scanned.end(),
                                             [&](const APFSVolume& v) { return v.id == selected_->id; });
                    if (same != scanned.end() && !(*same == *selected_)) setSelected(*same);
                }
            }
            if (figuresScanAgain_) {
                figuresScanAgain_ = false;
                refreshVolumeFigures();
            }
        });
}

namespace {
// Records of one file system: the statistics and the quota figures of one
// reading belong to each of them.
bool onFileSystemOf(const APFSVolume& v, const APFSVolume& volume) {
    if (v.id == volume.id && v.mountPath == volume.mountPath) return true;
    return !volume.container.empty() && v.container == volume.container && v.fileSystemKind == volume.fileSystemKind;
}
}  // namespace

void AppController::refreshSelectedVolumeSpace() {
    if (!selected_ || !selected_->mountPath) return;
    // What the read is for, captured now: the answer applies only while no
    // newer volume record or selection came meanwhile.
    const APFSVolume volume = *selected_;
    const std::string mountPath = *volume.mountPath;
    // One read per volume at a time: a read that never returns (a hung
    // mount) holds up its own volume's figures, no other's.
    const auto key = std::make_pair(volume.id, mountPath);
    if (!spaceReadsRunning_.insert(key).second) return;
    const uint64_t generation = volumeRecordsGeneration_;
    // Every volume of the file system gets its quota figure from this same
    // reading, so no figure is worked out from parts read at other times.
    std::vector<std::string> quotaVolumes;
    for (const auto& v : volumes_)
        if (v.supportsSnapshots() && onFileSystemOf(v, volume)) quotaVolumes.push_back(v.bsdName);
    auto measure = services_.measureSpace;
    if (!measure) measure = &volumes::VolumeService::spaceFigures;
    services_.volumeScans.call<std::optional<volumes::SpaceFigures>>(
        this, [measure, mountPath, quotaVolumes] { return measure(mountPath, quotaVolumes); },
        [this, volume, key, generation](std::optional<volumes::SpaceFigures> space) {
            spaceReadsRunning_.erase(key);
            if (!space || generation != volumeRecordsGeneration_) return;
            // A folder that is no longer the volume's mount measures the file
            // system below it.
            if (volume.fileSystemID && space->fileSystemID != volume.fileSystemID) return;
            int64_t quotaTotal = 0;
            for (const auto& [_, bytes] : space->quotaUsedBytes) quotaTotal += bytes;
            auto apply = [&](APFSVolume& v) {
                if (!onFileSystemOf(v, volume)) return;
                v.totalBytes = space->totalBytes;
                v.availableBytes = space->availableBytes;
                v.usedBytes = space->usedBytes;
                v.figuresLate = false;
                v.figuresUnread = false;
                if (auto own = space->quotaUsedBytes.find(v.bsdName); own != space->quotaUsedBytes.end()) {
                    v.ownUsedBytes = own->second;
                    v.otherVolumesUsedBytes = std::max<int64_t>(quotaTotal - own->second, 0);
                }
            };
            auto list = volumes_;
            for (auto& v : list) apply(v);
            auto selected = volume;
            apply(selected);
            if (list != volumes_) setVolumes(list);
            if (!(selected == volume)) {
                setSelected(selected);
                // Quota figures this reading could not give come with a scan.
                if (selected.ownUsedBytes && !space->quotaUsedBytes.count(volume.bsdName))
                    quotaFiguresMovedOn_ = volume.id;
            }
            refreshQuotaFiguresWhenDue();
        });
}

void AppController::refreshQuotaStates() {
    auto read = services_.quotasOff;
    if (!read) read = &volumes::VolumeService::quotasOff;
    const uint64_t generation = volumeRefreshGeneration_;
    for (const auto& volume : volumes_) {
        if (!volume.supportsSnapshots() || !volume.mountPath) continue;
        // One look per volume at a time: a hung mount holds up only its own.
        const auto key = std::make_pair(volume.id, *volume.mountPath);
        if (!quotaReadsRunning_.insert(key).second) continue;
        services_.volumeScans.call<std::optional<bool>>(
            this, [read, mountPath = key.second] { return read(mountPath); },
            [this, key, generation](std::optional<bool> off) {
                quotaReadsRunning_.erase(key);
                // A listing started since brings its own, newer answer.
                if (!off || generation != volumeRefreshGeneration_) return;
                auto list = volumes_;
                bool changed = false;
                for (auto& v : list)
                    if (v.id == key.first && v.mountPath == key.second && v.quotasOff != *off) {
                        v.quotasOff = *off;
                        changed = true;
                    }
                if (!changed) return;
                setVolumes(list);
                if (selected_ && selected_->id == key.first && selected_->mountPath == key.second &&
                    selected_->quotasOff != *off) {
                    auto selected = *selected_;
                    selected.quotasOff = *off;
                    setSelected(selected);
                }
            });
    }
}

// The per-volume use of quota groups has no statistic of its own: only a
// full scan (diskutil's listing and a look at each device) reads it. On a
// live volume the figures move at almost every poll, while btrfs updates
// the quota figures only at its commits (~30 s): a scan at most once a
// minute, and the last move still read within one.
void AppController::refreshQuotaFiguresWhenDue() {
    if (!quotaFiguresMovedOn_) return;
    if (!selected_ || selected_->id != *quotaFiguresMovedOn_ || !selected_->ownUsedBytes) {
        quotaFiguresMovedOn_.reset();
        return;
    }
    if (lastVolumeScanAt_ && services_.clock.uptime() - *lastVolumeScanAt_ < kQuotaFiguresSpacing) return;
    quotaFiguresMovedOn_.reset();
    refreshVolumeFigures();
}

void AppController::selectedVolumeDidChange(const std::optional<APFSVolume>& old) {
    if (old.has_value() == selected_.has_value() && (!old || old->id == selected_->id)) return;
    ++snapshotRefreshGeneration_;
    setSnapshots({});
    setLoadingSnapshots(selected_.has_value());
    if (snapshotAutoRefreshTask_) snapshotAutoRefreshTask_->cancel();
    snapshotAutoRefreshTask_.reset();
}

// ---- Snapshot listing ----

void AppController::refreshSnapshots(const APFSVolume& volume, bool forceSizeRefresh, Done done) {
    auto finish = [done] {
        if (done) done();
    };
    if (!selected_ || selected_->id != volume.id) return finish();
    if (listingsInFlight_.count(volume.id)) {
        auto& pending = relistRequested_[volume.id];
        pending = pending || forceSizeRefresh;
        return finish();
    }
    listingsInFlight_.insert(volume.id);
    uint64_t generation = ++snapshotRefreshGeneration_;
    beginBusy();
    setLoadingSnapshots(true);
    later([this] { ingestActivity(false); });

    auto& client = services_.client;
    bool sizes = measureSnapshotSizes();
    std::string id = volume.id;
    const uint64_t sentAt = ++indexStateCalls_;
    call<Result<std::vector<SnapshotRecord>>>(
        [&client, id, sizes, forceSizeRefresh] { return client.listSnapshots(id, sizes, forceSizeRefresh); },
        [this, volume, generation, finish, sentAt](Result<std::vector<SnapshotRecord>> records) {
            lastListedVolumeID_ = volume.id;
            bool current = generation == snapshotRefreshGeneration_ && selected_ && selected_->id == volume.id;
            if (records) {
                if (current) {
                    publishListing(volume, std::move(records.value()), sentAt);
                    // Whatever the listing followed (a snapshot, a deletion,
                    // the user's selection) may have moved the space figures;
                    // a scan of a moment ago (the one that led to this
                    // listing) already has them.
                    if (!lastVolumeScanAt_ || services_.clock.uptime() - *lastVolumeScanAt_ >= kFreshVolumeScan)
                        refreshVolumeFigures();
                }
            } else if (current) {
                setStatusMessage("List failed: " + records.error().localizedDescription());
            }
            if (generation == snapshotRefreshGeneration_) setLoadingSnapshots(false);
            // Every listing holds the busy count while it runs, stale or not.
            endBusy();
            finishListing(volume);
            finish();
        });
}

void AppController::publishListing(const APFSVolume& volume, std::vector<SnapshotRecord> records, uint64_t sentAt) {
    if (sentAt == 0) sentAt = ++indexStateCalls_;
    shownIndexStateSentAt_ = sentAt;
    // An indexed-XID read sent after this listing knows better.
    if (latestIndexedXIDs_ && latestIndexedXIDs_->volumeUUID == volume.id && latestIndexedXIDs_->sentAt > sentAt) {
        for (auto& r : records) r.isIndexed = latestIndexedXIDs_->xids.count(r.xid) > 0;
        shownIndexStateSentAt_ = latestIndexedXIDs_->sentAt;
    }
    bool measure = measureSnapshotSizes();
    std::string key = lowerCased(volume.id);
    static const std::map<uint64_t, SnapshotSizeUpdate> kNone;
    const std::map<uint64_t, SnapshotSizeUpdate>* pushes = &kNone;
    if (measure)
        if (auto found = latestSizePushes_.find(key); found != latestSizePushes_.end()) pushes = &found->second;

    // The sizes shown so far, indexed only when a record needs one.
    std::unordered_map<uint64_t, const SnapshotRecord*> previous;
    bool indexed = false;
    for (auto& r : records) {
        auto u = pushes->find(r.xid);
        if (u != pushes->end() && u->second.reclaimSizeBytes && r.sizeGeneration < u->second.generation) {
            r.reclaimSizeBytes = u->second.reclaimSizeBytes;
            r.sizeGeneration = u->second.generation;
            continue;
        }
        if (!measure || r.reclaimSizeBytes) continue;
        if (!indexed) {
            previous.reserve(snapshots_.size());
            for (const auto& s : snapshots_) previous[s.xid] = &s;
            indexed = true;
        }
        auto p = previous.find(r.xid);
        if (p != previous.end() && p->second->reclaimSizeBytes) {
            r.reclaimSizeBytes = p->second->reclaimSizeBytes;
            r.sizeGeneration = p->second->sizeGeneration;
        }
    }
    previous.clear();

    // Pushes of snapshots that are gone are dropped; with sizes off none are kept.
    std::vector<uint64_t> listed;
    listed.reserve(records.size());
    for (const auto& r : records) listed.push_back(r.xid);
    std::sort(listed.begin(), listed.end());
    auto& kept = latestSizePushes_[key];
    if (!measure) kept.clear();
    for (auto it = kept.begin(); it != kept.end();)
        it = std::binary_search(listed.begin(), listed.end(), it->first) ? std::next(it) : kept.erase(it);

    setSnapshots(std::move(records));
    bool missing = measure && std::any_of(snapshots_.begin(), snapshots_.end(),
                                          [](const SnapshotRecord& s) { return !s.reclaimSizeBytes; });
    setRefreshingSizes(missing);
    if (statusMessage_.rfind("List failed", 0) == 0) setStatusMessage("");
    std::string id = volume.id;
    later([this, id] { refreshSnapshotUsage(id, false); });
}

void AppController::applySnapshotSizeUpdate(const std::string& volumeUUID,
                                             const std::vector<SnapshotSizeUpdate>& updates) {
    std::string key = lowerCased(volumeUUID);
    auto& pushes = latestSizePushes_[key];
    for (const auto& u : updates) {
        if (!u.reclaimSizeBytes) continue;
        auto [held, inserted] = pushes.try_emplace(u.xid, u);
        if (!inserted && held->second.generation < u.generation) held->second = u;
    }
    if (!selected_ || lowerCased(selected_->id) != key) return;
    if (isRefreshingSizes_) setRefreshingSizes(false);

    std::unordered_map<uint64_t, const SnapshotSizeUpdate*> byXID;
    byXID.reserve(updates.size());
    for (const auto& u : updates) byXID[u.xid] = &u;
    // Changed in place: only a push that changes a record notifies, and the
    // list is not copied for it.
    bool changed = false;
    for (auto& r : snapshots_) {
        auto found = byXID.find(r.xid);
        if (found == byXID.end()) continue;
        const auto& u = *found->second;
        if (u.reclaimSizeBytes && r.sizeGeneration < u.generation && r.reclaimSizeBytes != u.reclaimSizeBytes) {
            r.reclaimSizeBytes = u.reclaimSizeBytes;
            r.sizeGeneration = u.generation;
            changed = true;
        }
    }
    if (changed) emit snapshotsChanged();
}

void AppController::setRefreshingSizes(bool value) {
    if (refreshingSizesTimeout_) refreshingSizesTimeout_->cancel();
    refreshingSizesTimeout_.reset();
    if (value != isRefreshingSizes_) {
        isRefreshingSizes_ = value;
        emit isRefreshingSizesChanged();
    }
    if (!value) return;
    auto task = Task::make();
    refreshingSizesTimeout_ = task;
    sleep(task, kSizesTimeout, [this, task] {
        task->finish();
        if (task->isCancelled() || !isRefreshingSizes_) return;
        isRefreshingSizes_ = false;
        emit isRefreshingSizesChanged();
    });
}

void AppController::finishListing(const APFSVolume& volume) {
    listingsInFlight_.erase(volume.id);
    auto pending = relistRequested_.find(volume.id);
    if (pending == relistRequested_.end()) return;
    bool force = pending->second;
    relistRequested_.erase(pending);
    later([this, volume, force] { refreshSnapshots(volume, force); });
}

void AppController::sortByXIDDescending(std::vector<SnapshotRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const SnapshotRecord& a, const SnapshotRecord& b) { return a.xid > b.xid; });
}

void AppController::refreshIndexedXIDs(const std::string& volumeUUID, Done done) {
    auto finish = [done] {
        if (done) done();
    };
    if (!selected_ || selected_->id != volumeUUID) return finish();
    auto& client = services_.client;
    const uint64_t sentAt = ++indexStateCalls_;
    call<Result<std::set<uint64_t>>>([&client, volumeUUID] { return client.indexedXIDs(volumeUUID); },
                                     [this, volumeUUID, finish, sentAt](Result<std::set<uint64_t>> xids) {
                                         if (!xids || !selected_ || selected_->id != volumeUUID) return finish();
                                         if (!latestIndexedXIDs_ || latestIndexedXIDs_->sentAt < sentAt)
                                             latestIndexedXIDs_ = IndexedXIDsAnswer{volumeUUID, sentAt, xids.value()};
                                         // A listing sent after this read shows newer seals.
                                         if (sentAt < shownIndexStateSentAt_) return finish();
                                         shownIndexStateSentAt_ = sentAt;
                                         bool changed = false;
                                         auto next = snapshots_;
                                         for (auto& r : next) {
                                             bool indexed = xids.value().count(r.xid) > 0;
                                             if (r.isIndexed != indexed) {
                                                 r.isIndexed = indexed;
                                                 changed = true;
                                             }
                                         }
                                         if (changed) setSnapshots(std::move(next));
                                         finish();
                                     });
}

// ---- Usage totals ----

void AppController::setUsage(const std::string& volumeUUID, int64_t bytes) {
    snapshotUsageByVolume_[lowerCased(volumeUUID)] = bytes;
    emit snapshotUsageByVolumeChanged();
}

std::optional<int64_t> AppController::snapshotUsage(const std::string& volumeUUID) const {
    auto found = snapshotUsageByVolume_.find(lowerCased(volumeUUID));
    if (found == snapshotUsageByVolume_.end()) return std::nullopt;
    return found->second;
}

void AppController::refreshSnapshotUsageTotals(bool force, Done done) {
    auto order = volumes_;
    std::string selectedID = selected_ ? selected_->id : std::string();
    std::stable_partition(order.begin(), order.end(),
                          [&](const APFSVolume& v) { return selected_ && v.id == selectedID; });
    auto ids = std::make_shared<std::vector<std::string>>();
    // Volumes that cannot hold snapshots have nothing to total.
    for (const auto& v : order)
        if (!volumes::isBackupRole(v.role) && v.supportsSnapshots()) ids->push_back(v.id);
    usageWalk(ids, 0, force, std::move(done));
}

void AppController::usageWalk(std::shared_ptr<std::vector<std::string>> ids, size_t index, bool force, Done done) {
    if (index >= ids->size()) {
        if (done) done();
        return;
    }
    refreshSnapshotUsage((*ids)[index], force,
                         [this, ids, index, force, done] { usageWalk(ids, index + 1, force, done); });
}

void AppController::refreshSnapshotUsage(const std::string& volumeUUID, bool force, Done done) {
    auto& client = services_.client;
    call<Result<protocol::VolumeSnapshotUsage>>(
        [&client, volumeUUID, force] { return client.snapshotUsageTotal(volumeUUID, force); },
        [this, done](Result<protocol::VolumeSnapshotUsage> usage) {
            if (usage && usage.value().totalBytes) setUsage(usage.value().volumeUUID, *usage.value().totalBytes);
            if (done) done();
        });
}

// ---- Auto-refresh ----

void AppController::startSnapshotAutoRefresh(const APFSVolume& volume) {
    if (snapshotAutoRefreshTask_) snapshotAutoRefreshTask_->cancel();
    auto task = Task::make();
    snapshotAutoRefreshTask_ = task;
    autoRefreshPass(task, volume);
}

void AppController::restartSnapshotAutoRefresh() {
    if (!selected_) return;
    startSnapshotAutoRefresh(*selected_);
    bumpRefreshTick();
}

void AppController::followSchedules(ScheduleStore& store) {
    schedules_ = &store;
    connect(&store, &ScheduleStore::policyChanged, this, [this](const QString& volumeUUID) {
        if (selected_ && lowerCased(selected_->id) == lowerCased(volumeUUID.toStdString()) &&
            snapshotAutoRefreshTask_)
            startSnapshotAutoRefresh(*selected_);
    });
}

void AppController::autoRefreshPass(std::shared_ptr<Task> task, APFSVolume volume) {
    auto end = [this, task] {
        task->finish();
        if (snapshotAutoRefreshTask_ == task) snapshotAutoRefreshTask_.reset();
    };
    if (task->isCancelled() || !selected_ || selected_->id != volume.id) return end();
    auto retry = [this, task, volume] { autoRefreshPass(task, volume); };
    // The store's policy, not a call of our own: every volume refresh (each
    // disk event on the machine) starts a pass, and each call is a line in
    // the helper's log. A change of the policy starts a new pass.
    Date now = Date::fromTimePoint(services_.clock.now());
    std::optional<Date> next;
    if (schedules_ && schedules_->isOn(volume.id))
        if (auto policy = schedules_->policy(volume.id)) next = CadenceCalendar::nextScheduled(*policy, now);
    if (!next) return sleep(task, kAutoRefreshRetry, retry);
    double seconds =
        std::max(next->sinceReferenceDate - now.sinceReferenceDate + kAutoRefreshDelaySeconds, kAutoRefreshShortestSeconds);
    auto delay = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds));
    sleep(task, delay, [this, task, volume] {
        if (task->isCancelled()) {
            task->finish();
            return;
        }
        if (!selected_ || selected_->id != volume.id) {
            task->finish();
            if (snapshotAutoRefreshTask_ == task) snapshotAutoRefreshTask_.reset();
            return;
        }
        refreshSnapshots(volume, false, [this, task, volume] { autoRefreshPass(task, volume); });
    });
}

}  // namespace tr::app
