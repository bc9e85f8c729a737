// What a full re-index removes before it rebuilds: the history of the
// volumes it will rebuild, and only theirs. A volume that did not resolve
// (a disk not mounted now), a backup volume or an untracked one keeps its
// index; erasing everything is the shortcut when every volume with history
// is rebuilt anyway.
#include <set>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "shared/diff/DiffResult.hpp"

namespace tr::history {

namespace {

// Lower-case UUIDs of every volume that has a row of any kind.
std::set<std::string> volumesWithHistory(SnapshotHistoryStore& store) {
    std::lock_guard lock(store.lock());
    Statement s = store.prepare("SELECT uuid FROM volumes UNION SELECT volume_uuid FROM snapshots");
    std::set<std::string> out;
    store.stepRows(s.get(), "read volumes with history",
                   [&](sqlite3_stmt* row) { out.insert(SnapshotHistoryStore::volumeKey(columnText(row, 0))); });
    return out;
}

}  // namespace

Status SnapshotHistoryManager::dropHistoryForRebuild(const std::vector<apfs::VolumeInfo>& candidates) {
    Status outcome;
    // Exclusive: waits for every block inside the epoch and keeps new ones out.
    historyEpochQueue->syncBarrier([&] {
        outcome = captureFailure([&] {
            std::set<std::string> rebuilt;
            for (const auto& v : candidates) rebuilt.insert(SnapshotHistoryStore::volumeKey(v.uuid));
            bool everyVolume = true;
            for (const auto& key : volumesWithHistory(*store_)) everyVolume = everyVolume && rebuilt.contains(key);
            if (everyVolume) {
                auto erased = eraseAllHistory();
                if (!erased.ok()) raise(erased.takeError());
                return;
            }
            for (const auto& volume : candidates) {
                store_->dropVolumeHistory(volume.uuid);
                forgetComparisons(volume.uuid);
            }
        });
    });
    return outcome;
}

}  // namespace tr::history
