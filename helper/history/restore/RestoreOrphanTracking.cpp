// The manager's three sets of restore staging paths and their file; every
// change happens under restoreOrphanLock, and the file is written from
// restoreOrphans while it is held.
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/history/restore/RestoreErrors.hpp"
#include "helper/history/restore/RestoreOrphans.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/RestoreMessages.hpp"

namespace tr::history {

namespace rmsg = HelperLog::restore;

bool SnapshotHistoryManager::isValidRestoreCleanupPath(const std::string& path) {
    return history::isValidRestoreCleanupPath(path);
}

Status SnapshotHistoryManager::saveRestoreOrphans() { return saveRestoreOrphanFile(restoreOrphans); }

Status SnapshotHistoryManager::trackRestoreOrphan(const std::string& path, bool markActive) {
    if (!isValidRestoreCleanupPath(path)) return historyError("Refused to track an invalid restore cleanup path");
    std::lock_guard lock(restoreOrphanLock);
    const bool wasActive = restoreActiveStaging.contains(path);
    if (markActive) restoreActiveStaging.insert(path);
    if (!restoreOrphans.insert(path).second) return {};
    if (auto saved = saveRestoreOrphans(); !saved) {
        restoreOrphans.erase(path);
        if (markActive && !wasActive) restoreActiveStaging.erase(path);
        return saved;
    }
    return {};
}

void SnapshotHistoryManager::untrackRestoreOrphan(const std::string& path) {
    std::lock_guard lock(restoreOrphanLock);
    restoreActiveStaging.erase(path);
    restoreCleanupPending.erase(path);
    if (restoreOrphans.erase(path) == 0) return;
    if (auto saved = saveRestoreOrphans(); !saved) HelperLog::error(rmsg::registryNotUpdated(saved.error().description));
}

// The removal ran and left something (a mount, a nested subvolume, an
// immutable file): the path leaves the registry, so no later sweep deletes
// whatever comes to lie there, and stays in the health report until the
// helper restarts.
void SnapshotHistoryManager::markRestoreCleanupPending(const std::string& path, std::optional<uint32_t> starter) {
    std::lock_guard lock(restoreOrphanLock);
    restoreActiveStaging.erase(path);
    if (restoreOrphans.erase(path) == 0) return;
    restoreCleanupPending[path] = starter;
    if (auto saved = saveRestoreOrphans(); !saved) HelperLog::error(rmsg::registryNotUpdated(saved.error().description));
}

SnapshotHistoryManager::RestoreHooks SnapshotHistoryManager::standardRestoreHooks() {
    RestoreHooks hooks;
    hooks.loadRestoreOrphans = [] { return loadRestoreOrphanFile(); };
    hooks.removeRestoreOrphan = [](const std::string& path) {
        auto removed = removeRestoreStaging(path);
        if (!removed) HelperLog::warn(rmsg::cleanupRetryFailed(path, removed.error().description));
        return removed.ok();
    };
    // Called with restoreOrphanLock held.
    hooks.saveRestoreOrphans = [this] { return saveRestoreOrphans(); };
    return hooks;
}

}  // namespace tr::history
