// The comparison and re-index methods: the four selectors, and their bodies
// with what they reach outside themselves passed in, so the refusals that
// btrfs and the socket never produce (a backup volume, a peer without a
// uid) can be tried without them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/apfs/APFSManager.hpp"
#include "helper/service/HistoryVisibility.hpp"
#include "shared/core/Result.hpp"
#include "shared/diff/DiffResult.hpp"

namespace tr::history {
class SnapshotHistoryManager;
}

namespace tr::daemon {
class Dispatcher;
class HelperEnvironment;
}  // namespace tr::daemon

namespace tr::service {

struct ServiceContext;

struct ComparisonRequest {
    std::string volumeUUID;
    uint64_t xidA = 0;
    std::string nameA;
    uint64_t xidB = 0;
    std::string nameB;
    bool includeTree = false;
    bool ignoreExclusions = false;
};

struct ComparisonSources {
    std::function<Result<apfs::VolumeInfo>(const std::string& uuid)> resolveVolume;
    std::function<Result<std::vector<apfs::SnapshotRecord>>(const apfs::VolumeInfo&,
                                                      const std::vector<std::pair<std::string, uint64_t>>&)>
        requireSnapshots;
    std::shared_ptr<history::SnapshotHistoryManager> history;
    std::function<Result<HistoryVisibility>(const apfs::VolumeInfo&)> visibility;
};

struct ComparisonOutcome {
    std::string artifactPath;
    std::optional<DiffResult> result;  // none when an earlier artifact answered
};

// Steps of the comparison from the argument checks to the written artifact;
// `resolved` receives the volume once it resolved (the audit record names it).
Result<ComparisonOutcome> compareForCaller(const ComparisonRequest& request, std::optional<uint32_t> peerUID,
                                           const ComparisonSources& sources,
                                           std::optional<apfs::VolumeInfo>& resolved);

// "[Full scan (exclusions ignored) · ]<n> change(s): +a -d ~m ↻r"
std::string comparisonSummary(const DiffResult& result, bool fullScan);

using VolumeResolver = std::function<Result<apfs::VolumeInfo>(const std::string& uuid)>;
Status reindexVolumeRequest(const std::string& volumeUUID, const std::shared_ptr<history::SnapshotHistoryManager>& history,
                            const VolumeResolver& resolve);
Status reindexSnapshotRequest(const std::string& volumeUUID, uint64_t xid,
                              const std::shared_ptr<history::SnapshotHistoryManager>& history,
                              const VolumeResolver& resolve);

// The full re-index (FullReindex.cpp): drops the history of every tracked,
// mounted, non-backup volume and starts its rebuild; answers once queued.
Status reindexAllVolumesBody(daemon::HelperEnvironment& environment);
// The same with the volumes' tracking given; the manager lists and resolves them.
Status reindexAllVolumesBody(const std::shared_ptr<history::SnapshotHistoryManager>& history,
                             const std::function<bool(const std::string& volumeUUID)>& tracked);

void registerComparisonMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);

}  // namespace tr::service
