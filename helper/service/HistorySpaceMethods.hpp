// The usage total of a volume's snapshots and the report of the file
// versions they keep alive. Each body takes what it reaches outside itself,
// so refusals the socket never produces can be tried without it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "helper/apfs/APFSManager.hpp"
#include "helper/service/HistoryQueryMethods.hpp"
#include "shared/core/Result.hpp"
#include "shared/protocol/HistoryRecords.hpp"

namespace tr::apfs {
class SnapshotSizeCache;
}

namespace tr::service {

struct ServiceContext;

struct UsageSources {
    std::function<Result<apfs::VolumeInfo>(const std::string& uuid)> resolveVolume;
    std::function<Result<std::vector<protocol::SnapshotRecord>>(const apfs::VolumeInfo&)> listSnapshots;
    std::function<bool()> measuring;  // the settings' measureSnapshotSizes
    apfs::SnapshotSizeCache* sizeCache = nullptr;
};

// Needs no history: it answers while the history is unavailable.
Result<protocol::VolumeSnapshotUsage> usageTotalForVolume(const std::string& volumeUUID, bool forceRefresh,
                                                          const UsageSources& sources);

// The report, its rows and folder rollups filtered for the caller; the
// totals and the cut name no path and stay volume-wide. XID 0: no snapshot.
Result<protocol::HostageReport> spaceReportForCaller(const std::string& volumeUUID, uint64_t xid,
                                                     const HistoryQuerySources& sources);

void registerHistorySpaceMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);

}  // namespace tr::service
