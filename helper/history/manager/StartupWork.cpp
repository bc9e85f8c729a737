// The background work that keeps the history in step with the disks: the
// start-up work, the repair and reconcile timers, the reconcile after
// volume events, and the sweep of restore staging. All of it runs on
// timerQueue; timer state is touched only there.
#include <chrono>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/HistoryMessages.hpp"

namespace tr::history {

namespace msg = HelperLog::history;
using namespace std::chrono_literals;

namespace {

constexpr auto kRepairFirst = 60s;
constexpr auto kRepairInterval = 300s;
constexpr auto kReconcileInterval = 3600s;
constexpr auto kVolumeEventDelay = 10s;

}  // namespace

void SnapshotHistoryManager::scheduleStartupWork() {
    timerQueue->async(weakBlock([](SnapshotHistoryManager& self) { self.performStartupRecovery(); }));
}

void SnapshotHistoryManager::performStartupRecovery() {
    if (repairTimer) return;
    sweepRestoreOrphans();
    if (!store_->needsExistingSnapshotBootstrap()) reconcileTrackedVolumes();
    std::weak_ptr<SnapshotHistoryManager> weak = weak_from_this();
    repairTimer = runtime::Timer::repeating(
        timerQueue, kRepairInterval,
        [weak] {
            if (auto self = weak.lock()) self->runRepairPass();
        },
        clock(), kRepairFirst);
    if (!reconcileTimer)
        reconcileTimer = runtime::Timer::repeating(
            timerQueue, kReconcileInterval,
            [weak] {
                if (auto self = weak.lock()) self->runReconcilePass();
            },
            clock(), kReconcileInterval);
}

void SnapshotHistoryManager::stopTimers() {
    timerQueue->async(weakBlock([](SnapshotHistoryManager& self) {
        if (self.repairTimer) self.repairTimer->cancel();
        self.repairTimer.reset();
        if (self.reconcileTimer) self.reconcileTimer->cancel();
        self.reconcileTimer.reset();
    }));
}

bool SnapshotHistoryManager::timersRunningForTesting() {
    return timerQueue->sync([this] { return repairTimer != nullptr && reconcileTimer != nullptr; });
}

void SnapshotHistoryManager::volumesDidChange() {
    timerQueue->async(weakBlock([](SnapshotHistoryManager& self) {
        if (self.ownedReconcileScheduled) return;
        self.ownedReconcileScheduled = true;
        self.timerQueue->asyncAfter(kVolumeEventDelay, self.weakBlock([](SnapshotHistoryManager& again) {
            again.ownedReconcileScheduled = false;
            again.reconcileTrackedVolumes();
        }));
    }));
}

void SnapshotHistoryManager::runRepairPass() {
    if (!indexOnBattery() && !isOnACPower()) return;
    std::vector<std::string> volumes;
    if (auto listed = captureFailure([&] { volumes = store_->volumesWithPendingSnapshots(); }); !listed.ok()) {
        HelperLog::error(msg::repairEnumerationFailed(listed.error().description));
        return;
    }
    for (const auto& uuid : volumes) {
        globalIndexQueue->async(weakBlock([uuid](SnapshotHistoryManager& self) {
            auto volume = self.resolve(uuid);
            Status done = volume.ok() ? self.indexOnVolumeQueue(*volume, false) : Status(volume.error());
            if (!done.ok()) HelperLog::warn(msg::deferredRepairFailed(uuid, done.error().description));
        }));
    }
}

void SnapshotHistoryManager::runReconcilePass() {
    sweepStaleIndexMounts();
    sweepRestoreOrphans();
    reconcileTrackedVolumes();
}

void SnapshotHistoryManager::sweepStaleIndexMounts() {
    // Readers register under readMountLock_: the set read here is then
    // every mount in use until the sweep ends.
    std::lock_guard decisions(readMountLock_);
    const auto inUse = activeIndexMountPaths();
    if (options_.beforeStaleMountSweep) options_.beforeStaleMountSweep();
    apfs.removeStaleIndexingMounts(inUse);
}

void SnapshotHistoryManager::sweepRestoreOrphans() {
    std::vector<std::string> candidates;
    std::function<bool(const std::string&)> remove;
    {
        std::lock_guard lock(restoreOrphanLock);
        remove = restoreHooks_.removeRestoreOrphan;
        for (const auto& path : restoreOrphans)
            if (!restoreActiveStaging.contains(path)) candidates.push_back(path);
    }
    // Removing is the restore's own, through SafeFS; without it nothing is swept.
    if (!remove || candidates.empty()) return;
    // One removal per path: what it could not remove is reported, never
    // swept again (it may be a mount, or what someone put there later).
    std::vector<std::pair<std::string, bool>> swept;
    for (const auto& path : candidates) swept.emplace_back(path, remove(path));
    std::lock_guard lock(restoreOrphanLock);
    for (const auto& [path, removed] : swept) {
        restoreOrphans.erase(path);
        if (removed) restoreCleanupPending.erase(path);
        else restoreCleanupPending.try_emplace(path);
    }
    if (restoreHooks_.saveRestoreOrphans)
        if (auto saved = restoreHooks_.saveRestoreOrphans(); !saved.ok())
            HelperLog::error(msg::restoreRegistryNotPersisted(saved.error().description));
}

}  // namespace tr::history
