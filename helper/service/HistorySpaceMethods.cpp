// snapshotUsageTotal and spaceHostageReport on the connection's query queue.
#include "helper/service/HistorySpaceMethods.hpp"

#include <algorithm>
#include <limits>

#include "helper/apfs/SnapshotSizeCache.hpp"
#include "helper/daemon/HelperEnvironment.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/service/HelperService.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::service {

namespace {

// Caps at the largest int64 before the cast, so a huge size cannot come out negative: 4096 stays
// 4096, while 2^63 becomes 2^63 - 1.
int64_t clamped(uint64_t bytes) {
    return static_cast<int64_t>(std::min<uint64_t>(bytes, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// A rollup names a folder: it is shown when a file directly inside it would be.
std::string insideFolder(const std::string& key) { return key == "/" ? key : key + "/"; }

template <class T>
nlohmann::ordered_json spaceAnswerJSON(const T& value) {
    nlohmann::ordered_json j;
    protocol::to_json(j, value);
    return j;
}

}  // namespace

// Works out one volume's figures from its snapshot list and the size cache. The caller's
// visibility is not asked: the answer carries the volume's uuid, a byte total, a count and one
// xid, but no paths.
Result<protocol::VolumeSnapshotUsage> usageTotalForVolume(const std::string& volumeUUID, bool forceRefresh,
                                                          const UsageSources& sources) {
    if (!isValidVolumeUUID(volumeUUID)) return malformedVolumeUUIDError();
    auto volume = sources.resolveVolume(volumeUUID);
    if (!volume.ok()) return volume.takeError();
    auto snapshots = sources.listSnapshots(*volume);
    if (!snapshots.ok()) return snapshots.takeError();
    // The cache gets both lists: every snapshot, and those that are not system ones. Count and
    // newest come from the second alone: with 10 a system snapshot beside 12 and 15, the lists are
    // {10, 12, 15} and {12, 15}, the count is 2 and the newest 15.
    std::vector<uint64_t> allXIDs, measuredXIDs;
    for (const auto& s : *snapshots) {
        allXIDs.push_back(s.xid);
        if (!isSystemSnapshotName(s.name)) measuredXIDs.push_back(s.xid);
    }
    // Asked once, so both arguments below agree even if the setting changes meanwhile. With
    // measuring off, a forced refresh is dropped.
    const bool measuring = sources.measuring();
    auto total = sources.sizeCache->totalReclaimableBytes(*volume, allXIDs, measuredXIDs, forceRefresh && measuring,
                                                          measuring);
    protocol::VolumeSnapshotUsage usage;
    usage.volumeUUID = volume->uuid;
    // Without a total from the cache the field keeps its default; the count and newest xid are
    // still answered.
    if (total) usage.totalBytes = clamped(*total);
    // The guard is needed: on an empty list max_element returns end(), which must not be
    // dereferenced. The list need not be sorted.
    if (!measuredXIDs.empty()) usage.newestXID = *std::max_element(measuredXIDs.begin(), measuredXIDs.end());
    usage.snapshotCount = static_cast<int64_t>(measuredXIDs.size());
    return usage;
}

Result<protocol::HostageReport> spaceReportForCaller(const std::string& volumeUUID, uint64_t xid,
                                                     const HistoryQuerySources& sources) {
    if (!isValidVolumeUUID(volumeUUID)) return internalError("Malformed volume UUID");
    if (!sources.history) return internalError("Snapshot history is unavailable");
    auto volume = sources.resolveVolume(volumeUUID);
    if (!volume.ok()) return volume.takeError();
    // Before the report: a caller without a known uid gets nothing at all.
    auto visibility = sources.visibility(*volume);
    if (!visibility.ok()) return visibility.takeError();
    // An xid of 0 stands for no chosen snapshot and reaches the manager as an empty optional.
    const auto chosen = xid == 0 ? std::optional<uint64_t>() : std::optional<uint64_t>(xid);
    if (visibility->seesEverything()) return sources.history->spaceHostageReport(*volume, chosen);
    // Filtered first, then summed and limited: hidden versions neither take
    // a visible row's place nor count in the total, the rollups or the cut.
    using Manager = history::SnapshotHistoryManager;
    const Manager::PathsShown visible = [&](const std::vector<std::string_view>& paths) {
        return visibility->visible(paths);
    };
    // Both limits are lifted here and applied after the rollups are judged below; a cut made
    // earlier could spend places on folders the caller may not see. The manager applies `visible`
    // while it builds the report, so the rollups are what remains to be judged.
    auto report = sources.history->spaceHostageReport(*volume, chosen, SIZE_MAX, SIZE_MAX, &visible);
    if (!report.ok()) return report;

    std::vector<std::string> folders;
    folders.reserve(report->folderRollups.size());
    for (const auto& r : report->folderRollups) folders.push_back(insideFolder(r.path));
    // These views point into the strings of `folders`, which must stay alive and unchanged until
    // the verdicts are in. A rollup "/a/b" is judged as "/a/b/", and "/" as itself.
    std::vector<std::string_view> paths(folders.begin(), folders.end());
    auto keep = visibility->visible(paths);
    // A failed judgement refuses the whole report; nothing unjudged is returned.
    if (!keep.ok()) return keep.error();
    std::vector<protocol::HostageRow> rows = std::move(report->rows);
    std::vector<protocol::PathSize> rollups;
    // Verdicts match rollups by position, so `folders` must hold one entry for each rollup, in the
    // same order.
    for (size_t at = 0; at < report->folderRollups.size(); ++at)
        if ((*keep)[at]) rollups.push_back(std::move(report->folderRollups[at]));
    // Keeps the first rows in the manager's order. The size check matters, since resize would
    // otherwise pad a short list with empty rows.
    if (rows.size() > Manager::kHostageRowLimit) rows.resize(Manager::kHostageRowLimit);
    if (rollups.size() > Manager::kHostageRollupLimit) rollups.resize(Manager::kHostageRollupLimit);
    report->rows = std::move(rows);
    report->folderRollups = std::move(rollups);
    return report;
}

// The handlers hold the environment by reference, so it must outlive the dispatcher's use of them.
void registerHistorySpaceMethods(daemon::Dispatcher& dispatcher, ServiceContext& context) {
    auto& environment = context.environment;
    serveQueued(dispatcher, protocol::sel::snapshotUsageTotal, {.queue = WorkQueue::query},
                [&environment](MethodCall& c) {
                    const auto& service = *c.service;
                    UsageSources sources;
                    sources.resolveVolume = [](const std::string& uuid) { return apfs::APFSManager::volumeInfo(uuid); };
                    sources.listSnapshots = [&service](const apfs::VolumeInfo& v) {
                        return service.apfs.listSnapshots(v);
                    };
                    // Reads the setting at each call, so a change takes effect without registering
                    // again.
                    sources.measuring = [&environment] {
                        return environment.settings.current().measuresSnapshotSizes();
                    };
                    sources.sizeCache = &apfs::SnapshotSizeCache::shared();
                    auto answer = usageTotalForVolume(c.text(0), c.boolean(1), sources);
                    if (!answer.ok()) return c.responder.fail(answer.error());
                    replyJSON(c.responder, spaceAnswerJSON(*answer));
                });
    // Shares its per-user gate with the history queries; the usage total above runs without one.
    serveQueued(dispatcher, protocol::sel::spaceHostageReport,
                {.queue = WorkQueue::query, .perUser = &historyReadGate()},
                [&environment](MethodCall& c) {
                    auto sources = historyQuerySources(*c.service, environment);
                    auto answer = spaceReportForCaller(c.text(0), c.uint64(1), sources);
                    if (!answer.ok()) return c.responder.fail(answer.error());
                    replyJSON(c.responder, spaceAnswerJSON(*answer));
                });
}

}  // namespace tr::service
