// The worker of one restore job: finds the snapshot, reads the version
// through a read mount (checked as the requesting user), copies it into a
// recorded staging folder beside the destination and commits it with one
// rename: an exchange with the original, or an exclusive rename for a copy.
// It reports only through the job and the activity log.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/apfs/APFSManager.hpp"
#include "helper/history/restore/RestoreJob.hpp"
#include "helper/history/restore/SafetySnapshotPacing.hpp"
#include "helper/history/restore/TreeCopy.hpp"
#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::history {

// What a run asks of the helper around the manager: the checks as the
// requesting user (code 1040 on refusal) and the volume's temporary folder.
struct RestoreChecks {
    std::function<Status(const SafeFS::Directory& root, const std::string& relative, bool folder, uid_t uid,
                         const std::string& keyPath, const std::string& shownPath)>
        authorizeRead;
    std::function<Status(const SafeFS::Directory& folder, const std::string& path, uid_t uid,
                         const std::string& operation)>
        authorizeWrite;
    std::function<Error(const std::string& operation, const std::string& path)> permissionDenied;
    // May the user remove entries from a folder the run holds open (write
    // and search, as that user); code 1040 naming the path otherwise.
    std::function<Status(const SafeFS::Directory& folder, const std::string& path, uid_t uid)> authorizeRemoval;
    std::function<std::optional<gid_t>(uid_t)> primaryGroup;
    // Removes the volume's ".tessarune-tmp" folder, wherever found.
    std::function<void(const std::string& mountPoint)> removeTemporaryFolder;
    TreeCopyHooks copyHooks;
    // Runs once a replace has its safety snapshot (taken or shared) and
    // before the copy (tests change the original there).
    std::function<void()> afterSafetySnapshot;
    // Runs after the last reading of the original, right before the
    // exchange (tests change the original there).
    std::function<void()> beforeExchange;
    // Adjusts these checks' hooks at the start of each run.
    std::function<void(RestoreChecks&)> prepareRun;
};

// What a run needs of the manager.
struct RestoreServices {
    struct ReadMount {
        std::string path;
        std::function<void()> release;  // called exactly once
    };
    std::function<Result<std::vector<protocol::SnapshotRecord>>(const apfs::VolumeInfo&)> listSnapshots;
    std::function<Result<ReadMount>(const apfs::VolumeInfo&, const protocol::SnapshotRecord&)> mountForReading;
    // Creates the safety snapshot and registers it with the history in the
    // volume's creation order (APFSManager::createSnapshotInOrder); answers
    // its record, or the creation's or the registration's error.
    std::function<Result<protocol::SnapshotRecord>(const apfs::VolumeInfo&, std::string_view label, Date)>
        createSafetySnapshot;
    // The root of a snapshot as the store holds it (a shared safety snapshot
    // is judged by its copy of the item); unset, none is shared.
    std::function<Result<UniqueFd>(const apfs::VolumeInfo&, const std::string& name)> openSnapshotRoot;
    std::function<std::optional<Error>(const HelperEvent&)> appendEvent;
    // Paces the safety snapshots of users who are not administrators; unset,
    // every restore takes its own.
    std::shared_ptr<SafetySnapshotPacing> safetyPacing;
    // The requester's own copy with the paths; the shared one names none.
    std::function<std::optional<Error>(uid_t, const HelperEvent&)> appendUserEvent;

    // The cleanup registry.
    std::function<Status(const std::string& path, bool markActive)> trackStaging;
    std::function<void(const std::string& path)> untrackStaging;
    std::function<void(const std::string& path)> markStagingPending;

    RestoreChecks checks;
};

void runRestore(RestoreJob& job, const RestoreServices& services);

// "<rest> (from yyyy-MM-dd HH.mm)[ n][.<extension>]": the first such name
// that nothing in `folder` holds.
std::string restoredCopyName(const SafeFS::Directory& folder, const std::string& itemName, Date createdAt);

}  // namespace tr::history
