// Which old file versions the volume's snapshots keep alive, per file and
// per folder, and which age cut frees most of them. Read from the index
// alone; the snapshot layer's figure is asked on the size cache's queue so
// that it never measures beside the cache.
#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "helper/apfs/SnapshotSizeCache.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/runtime/CallerPresence.hpp"

namespace tr::history {

namespace {

using protocol::HostageRow;

// Past its read the report sorts and sums every dead version of the volume,
// most of a call's time on a large one: none of it for a caller who went.
constexpr size_t kVersionsBetweenAsks = 4096;
constexpr size_t kComparisonsBetweenAsks = 16384;

void stopIfCallerGone(size_t done, size_t every) {
    if (done % every == 0 && helper::callerGone()) throw HistoryQueryCancelled();
}

}  // namespace

std::string SnapshotHistoryManager::hostageFolderKey(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    if (!parts.empty()) parts.pop_back();  // the item itself
    if (parts.size() > kHostageFolderDepth) parts.resize(kHostageFolderDepth);
    std::string key;
    for (auto p : parts) {
        key += '/';
        key += p;
    }
    return key.empty() ? "/" : key;
}

protocol::HostageReport SnapshotHistoryManager::hostageReport(
    std::vector<std::pair<std::string, Candidate>> candidates,
    const std::vector<SnapshotHistoryStore::StoredSnapshot>& ready, bool withCut, size_t rowLimit,
    size_t rollupLimit) {
    std::map<uint64_t, Date> createdAt;
    for (const auto& s : ready) createdAt.emplace(s.xid, s.createdAt);
    size_t compared = 0;
    std::sort(candidates.begin(), candidates.end(), [&compared](const auto& a, const auto& b) {
        stopIfCallerGone(++compared, kComparisonsBetweenAsks);
        return a.second.heldBytes > b.second.heldBytes;
    });

    protocol::HostageReport report;
    std::unordered_map<std::string, int64_t> rollups;
    std::vector<std::pair<Date, int64_t>> dated;
    size_t summed = 0;
    for (auto& [path, candidate] : candidates) {
        stopIfCallerGone(++summed, kVersionsBetweenAsks);
        report.totalHeldEstimate += candidate.heldBytes;
        rollups[hostageFolderKey(path)] += candidate.heldBytes;
        // The snapshot of the change, or the next one still indexed.
        std::optional<Date> since;
        auto next = createdAt.lower_bound(candidate.sinceXID);
        if (next != createdAt.end()) since = next->second;
        // The indexed snapshots older than the change hold the version.
        const auto holders = static_cast<int64_t>(std::distance(createdAt.begin(), next));
        if (since) dated.emplace_back(*since, candidate.heldBytes);
        if (report.rows.size() < rowLimit)
            report.rows.push_back({std::move(path), candidate.heldBytes, candidate.reason, since,
                                   std::max<int64_t>(holders, 1)});
    }

    // Deleting every snapshot older than D frees the versions retired at or
    // before D: walk the retirements oldest first, larger first on a tie.
    if (withCut && report.totalHeldEstimate >= 1) {
        const int64_t threshold = report.totalHeldEstimate * 8 / 10;
        std::sort(dated.begin(), dated.end(), [&compared](const auto& a, const auto& b) {
            stopIfCallerGone(++compared, kComparisonsBetweenAsks);
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        int64_t running = 0;
        for (const auto& [date, bytes] : dated) {
            running += bytes;
            if (running >= threshold) {
                report.reclaimCutoff = date;
                report.reclaimEstimate = running;
                break;
            }
        }
    }

    std::vector<protocol::PathSize> folders;
    folders.reserve(rollups.size());
    for (auto& [key, bytes] : rollups) folders.push_back({key, bytes});
    const size_t kept = std::min(folders.size(), rollupLimit);
    std::partial_sort(folders.begin(), folders.begin() + static_cast<std::ptrdiff_t>(kept), folders.end(),
                      [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
    folders.resize(kept);
    report.folderRollups = std::move(folders);
    return report;
}

Result<protocol::HostageReport> SnapshotHistoryManager::spaceHostageReport(const apfs::VolumeInfo& volume,
                                                                           std::optional<uint64_t> xid,
                                                                           size_t rowLimit, size_t rollupLimit,
                                                                           const PathsShown* visible) {
    std::vector<SnapshotHistoryStore::StoredSnapshot> ready;
    std::optional<SnapshotHistoryStore::NetChange> change;
    std::vector<SnapshotHistoryStore::DeadVersion> dead;
    // One read: the snapshots and the rows of the same moment, and a user's
    // call waits for one reader. The rows are sorted out after it.
    auto read = captureFailure([&] {
        store().withConsistentRead({}, [&](sqlite3* connection) {
            ready = store().readySnapshots(volume.uuid, connection);
            if (ready.empty()) raise(historyError("No indexed snapshots yet, so there is nothing to analyze"));
            if (!xid) {
                dead = store().deadVersions(connection, volume.uuid);
                return;
            }
            // From any other XID the net change would still answer, as
            // though that point of the volume had been indexed.
            const bool known = std::any_of(ready.begin(), ready.end(), [&](const auto& s) { return s.xid == *xid; });
            if (!known) raise(historyError("Snapshot history does not contain the chosen snapshot"));
            change = store().netChange(connection, volume.uuid, *xid, ready.back().xid);
        });
    });
    if (!read.ok()) return read.error();
    std::optional<protocol::HostageReport> made;
    auto summed = captureFailure([&] {
        std::vector<std::pair<std::string, Candidate>> candidates;
        size_t seen = 0;
        if (change) {
            for (auto& [path, before] : change->before) {
                stopIfCallerGone(++seen, kVersionsBetweenAsks);
                if (before.type != SnapshotIndex::EntryType::file || before.size < 1) continue;
                auto after = change->after.find(path);
                if (after == change->after.end()) {
                    candidates.push_back({path, {before.size, HostageRow::Reason::deleted, *xid}});
                    continue;
                }
                // Only metadata changed: the same blocks are still in use.
                if (after->second.inode == before.inode && after->second.size == before.size &&
                    after->second.mtimeNS == before.mtimeNS)
                    continue;
                candidates.push_back({path, {before.size, HostageRow::Reason::replaced, *xid}});
            }
            change.reset();
        } else {
            candidates.reserve(dead.size());
            for (auto& d : dead) {
                stopIfCallerGone(++seen, kVersionsBetweenAsks);
                candidates.push_back({std::move(d.path),
                                      {d.heldBytes,
                                       d.presentAtHead ? HostageRow::Reason::replaced : HostageRow::Reason::deleted,
                                       d.sinceXID}});
            }
            dead = {};
        }
        if (visible) {
            std::vector<std::string_view> paths;
            paths.reserve(candidates.size());
            for (const auto& [path, candidate] : candidates) paths.push_back(path);
            auto keep = (*visible)(paths);
            if (!keep.ok()) raise(keep.takeError());
            std::vector<std::pair<std::string, Candidate>> kept;
            for (size_t i = 0; i < candidates.size(); ++i)
                if ((*keep)[i]) kept.push_back(std::move(candidates[i]));
            candidates = std::move(kept);
        }
        made = hostageReport(std::move(candidates), ready, !xid, rowLimit, rollupLimit);
        // Nor is the figure asked on the size cache's queue, beside its measurements.
        if (helper::callerGone()) throw HistoryQueryCancelled();
    });
    if (!summed.ok()) return summed.error();
    auto& report = *made;
    const uint64_t from = xid ? *xid : ready.front().xid;
    const uint64_t to = xid ? *xid : ready.back().xid;
    std::optional<uint64_t> bytes;
    apfs::SnapshotSizeCache::shared().runOnWorker([&] { bytes = apfs.snapshotSpaceBytes(volume, from, to); });
    if (bytes)
        report.fsctlTotalBytes = static_cast<int64_t>(
            std::min<uint64_t>(*bytes, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    return report;
}

}  // namespace tr::history
