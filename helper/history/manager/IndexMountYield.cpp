// User requests that meet the helper's own index mount of a snapshot. The
// platform allows one mount of a snapshot and refuses to delete a mounted
// one, so a deletion first withdraws the snapshot from indexing (its scan
// is cancelled, no reader mounts it again) and a mount waits for the index
// run to end; both wait, bounded, for the index mount to go. A mount held
// by a user is not touched: the busy answer stands for it.
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/HistoryMessages.hpp"

namespace tr::history {

namespace msg = HelperLog::history;

bool SnapshotHistoryManager::waitForIndexMountRelease(const apfs::VolumeInfo& volume, uint64_t xid,
                                                      const std::function<void()>& whileReadersWait) {
    const std::string path = indexMountPath(volume, xid);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kIndexMountYieldLimit;
    for (;;) {
        {
            std::unique_lock lock(activeMountsLock);
            if (!indexMountReleased.wait_until(lock, deadline, [&] { return !activeIndexMounts.contains(path); })) {
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
                HelperLog::info(msg::indexMountStillHeld(path, waited.count()));
                return false;
            }
        }
        // The last reader unmounts while it holds readMountLock_, and a new
        // reader mounts while it holds it: once it is free, the path is
        // either released and unmounted or counted again.
        std::lock_guard decisions(readMountLock_);
        bool released = false;
        {
            std::lock_guard lock(activeMountsLock);
            released = !activeIndexMounts.contains(path);
        }
        if (!released) continue;
        // Still under readMountLock_: an index run cannot mount the snapshot
        // between this answer and the caller's own mount.
        if (whileReadersWait) whileReadersWait();
        return true;
    }
}

IndexWithdrawal SnapshotHistoryManager::withdrawFromIndexing(const apfs::VolumeInfo& volume, uint64_t xid) {
    std::string path = indexMountPath(volume, xid);
    {
        std::lock_guard lock(activeMountsLock);
        ++withdrawnIndexMounts[path].holders;
        ++withdrawals;
    }
    IndexWithdrawal held(weak_from_this(), volume, path);
    (void)waitForIndexMountRelease(volume, xid);
    return held;
}

bool SnapshotHistoryManager::isWithdrawnFromIndexing(const std::string& indexPath) {
    if (withdrawals.load() == 0) return false;
    std::lock_guard lock(activeMountsLock);
    return withdrawnIndexMounts.contains(indexPath);
}

bool SnapshotHistoryManager::noteInterruptedRun(const std::string& indexPath) {
    std::lock_guard lock(activeMountsLock);
    auto it = withdrawnIndexMounts.find(indexPath);
    if (it == withdrawnIndexMounts.end()) return false;
    it->second.interruptedRun = true;
    return true;
}

void SnapshotHistoryManager::liftWithdrawal(const apfs::VolumeInfo& volume, const std::string& indexPath) {
    bool rerun = false;
    {
        std::lock_guard lock(activeMountsLock);
        auto it = withdrawnIndexMounts.find(indexPath);
        if (it == withdrawnIndexMounts.end()) return;
        --withdrawals;
        if (--it->second.holders > 0) return;
        rerun = it->second.interruptedRun;
        withdrawnIndexMounts.erase(it);
    }
    if (!rerun) return;
    // Queued behind the deletion's own clean-up on the volume's queue.
    asyncOnVolumeQueue(volume.uuid, [volume](SnapshotHistoryManager& self) {
        auto indexed = captureFailure([&] { self.enqueueIndexing(volume, false); });
        if (!indexed.ok()) HelperLog::error(msg::processingFailed(indexed.error().description));
    });
}

IndexWithdrawal& IndexWithdrawal::operator=(IndexWithdrawal&& other) noexcept {
    if (this == &other) return *this;
    lift();
    manager_ = std::move(other.manager_);
    volume_ = std::move(other.volume_);
    path_ = std::move(other.path_);
    other.manager_.reset();
    other.path_.clear();
    return *this;
}

void IndexWithdrawal::lift() {
    if (path_.empty()) return;
    if (auto manager = manager_.lock()) manager->liftWithdrawal(volume_, path_);
    manager_.reset();
    path_.clear();
}

}  // namespace tr::history
