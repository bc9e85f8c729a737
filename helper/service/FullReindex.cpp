// The full re-index: every mounted volume that is tracked and not a backup
// target loses its history and is rebuilt from its snapshots. The reply comes
// once the rebuild is queued; a rebuild of every volume outlasts any client
// time-out.
#include <fmt/format.h>

#include "helper/daemon/HelperEnvironment.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/log/ComparisonMessages.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/service/ComparisonMethods.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::service {

namespace {

namespace cmsg = HelperLog::comparison;

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

}  // namespace

Status reindexAllVolumesBody(daemon::HelperEnvironment& environment) {
    return reindexAllVolumesBody(environment.history, [&environment](const std::string& volumeUUID) {
        return environment.persistence.policy(volumeUUID).isTracked();
    });
}

Status reindexAllVolumesBody(const std::shared_ptr<history::SnapshotHistoryManager>& history,
                             const std::function<bool(const std::string& volumeUUID)>& tracked) {
    if (!history) return internalError("Snapshot history is unavailable");
    std::vector<std::string> failures;
    std::vector<apfs::VolumeInfo> candidates;
    for (const auto& listed : history->inventory()) {
        auto volume = history->resolve(listed.uuid);
        if (!volume.ok()) {
            failures.push_back(listed.name + ": " + volume.error().description);
            continue;
        }
        if (volumes::isBackupRole(volume->role)) continue;
        if (!tracked(listed.uuid)) continue;
        candidates.push_back(*volume);
    }
    if (candidates.empty()) {
        if (!failures.empty())
            return internalError("No volume could be resolved (" + joined(failures) + "); history was not modified.");
        return internalError("Volume inventory returned no mounted btrfs volumes; history was not modified.");
    }
    (void)history->bumpRebuildGeneration();
    // Only what is rebuilt is dropped: a volume left out keeps its index.
    if (auto dropped = history->dropHistoryForRebuild(candidates); !dropped.ok()) return dropped;
    for (const auto& volume : candidates) DiffResult::removeTemporaryArtifacts(volume.uuid);
    if (!failures.empty()) HelperLog::error(cmsg::skippingUnresolvable(joined(failures)));
    const bool complete = failures.empty();
    history->rebuildVolumes(candidates, true, [weak = std::weak_ptr(history), complete](bool succeeded) {
        auto self = weak.lock();
        if (!self || !succeeded || !complete) return;
        auto marked = history::captureFailure([&] { self->store().markExistingSnapshotBootstrapComplete(); });
        if (!marked.ok()) HelperLog::error(cmsg::completionNotPersisted(marked.error().description));
    });
    return {};
}

}  // namespace tr::service
