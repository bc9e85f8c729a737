// Rebuilds of whole volumes, one after the other, giving way to a newer
// rebuild between volumes; and the erase of all history.
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/HistoryMessages.hpp"

namespace tr::history {

namespace msg = HelperLog::history;

// Each rebuild takes its own number here. A rebuild that holds 4 finds 5 at its next check and
// stops, so the latest request wins.
uint64_t SnapshotHistoryManager::bumpRebuildGeneration() {
    std::lock_guard lock(rebuildGenerationLock);
    return ++rebuildGeneration;
}

uint64_t SnapshotHistoryManager::currentRebuildGeneration() {
    std::lock_guard lock(rebuildGenerationLock);
    return rebuildGeneration;
}

// Returns once the work is queued. The number is taken on the caller's thread, so an older rebuild
// still waiting in the queue is already outdated when it starts. An empty list completes with
// true.
void SnapshotHistoryManager::rebuildVolumes(std::vector<apfs::VolumeInfo> volumes, bool force,
                                            std::function<void(bool)> completion) {
    const uint64_t generation = bumpRebuildGeneration();
    auto complete = [completion](bool ok) {
        if (completion) completion(ok);
    };
    rebuildQueue->async([weak = weak_from_this(), volumes = std::move(volumes), force, complete, generation] {
        bool succeeded = true;
        for (const auto& volume : volumes) {
            // Locked anew for each volume, so a waiting rebuild does not keep the manager alive.
            auto self = weak.lock();
            if (!self) return complete(false);
            if (self->currentRebuildGeneration() != generation) {
                HelperLog::info(msg::rebuildSuperseded(volume.name));
                return complete(false);
            }
            // Read before the step drops these rows; reindexStep uses it to tell a failed rebuild
            // from a volume with nothing to lose.
            bool hadHistory = !self->store().readyXIDs(volume.uuid).empty();
            if (!hadHistory) {
                std::vector<SnapshotHistoryStore::StoredSnapshot> pending;
                if (captureFailure([&] { pending = self->store().pendingSnapshots(volume.uuid); }).ok())
                    hadHistory = !pending.empty();
            }
            // Waits for the step, which writes to the local flag by reference.
            self->globalIndexQueue->sync(
                [&] { self->reindexStep(volume, generation, force, hadHistory, succeeded); });
            // Reports false even after the last volume if a newer rebuild came in during the step.
            if (self->currentRebuildGeneration() != generation) return complete(false);
        }
        complete(succeeded);
    });
}

Status SnapshotHistoryManager::eraseAllHistory() {
    auto erased = captureFailure([&] { store_->eraseAllHistory(); });
    if (!erased.ok()) return erased;
    // Reached only when the store was erased; after a failure the cached comparisons stay with
    // their rows.
    std::lock_guard lock(cacheLock);
    comparisonCache.clear();
    comparisonCacheOrder.clear();
    return {};
}

}  // namespace tr::history
