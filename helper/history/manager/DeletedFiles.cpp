// The catalogue of deleted files, each dated by the first indexed snapshot
// that no longer held it.
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "shared/rules/IndexPaths.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace tr::history {

namespace {
// Folder lookups above this read through the bounded page cache.
constexpr size_t kMappedLookupsAtMost = 4096;
}  // namespace

Result<std::vector<protocol::DeletedFileEntry>> SnapshotHistoryManager::deletedFilesCatalog(
    const apfs::VolumeInfo& volume, int64_t limit) {
    std::vector<SnapshotHistoryStore::StoredSnapshot> ready;
    std::vector<SnapshotHistoryStore::DeletedFile> deleted;
    auto read = captureFailure([&] {
        store().withConsistentRead({}, [&](sqlite3* connection) {
            ready = store().readySnapshots(volume.uuid, connection);
            deleted = store().deletedFiles(connection, volume.uuid, limit);
        });
    });
    if (!read.ok()) return read.error();
    std::map<uint64_t, Date> createdAt;
    for (const auto& s : ready) createdAt.emplace(s.xid, s.createdAt);

    std::vector<protocol::DeletedFileEntry> out;
    out.reserve(deleted.size());
    for (const auto& d : deleted) {
        protocol::DeletedFileEntry entry{d.path, d.size, std::nullopt};
        // The snapshot of the deletion, or the next one still indexed.
        if (auto it = createdAt.lower_bound(d.xid); it != createdAt.end()) entry.deletedAt = it->second;
        out.push_back(std::move(entry));
    }
    return out;
}

Result<std::map<std::string, uint64_t>> SnapshotHistoryManager::indexedFolderInodes(
    const std::string& volumeUUID, const std::vector<std::string>& paths, FolderReplacements* replacementsAhead) {
    std::map<std::string, uint64_t> inodes;
    std::vector<std::string> ahead;
    if (replacementsAhead) ahead = levelsNotKnown(paths, *replacementsAhead);
    if (ahead.size() > kReplacementsReadAheadAtMost) ahead.clear();
    auto read = captureFailure([&] {
        // A tree's folders are thousands of lookups spread over the whole
        // head: through the map, every page they touch would stay resident.
        // A few hundred (a search's batch) touch few pages, and turning the
        // map off and on again would cost the read around them its mapped
        // pages, faulted in again.
        inodes = store().withConsistentRead({}, [&](sqlite3* connection) {
            std::optional<SnapshotHistoryStore::PagedReads> paged;
            if (paths.size() > kMappedLookupsAtMost) paged.emplace(connection);
            auto found = store().headFolderInodes(connection, volumeUUID, paths);
            if (!ahead.empty()) readFolderReplacements(connection, volumeUUID, ahead, *replacementsAhead);
            return found;
        });
    });
    if (!read.ok()) return read.error();
    return inodes;
}

Result<std::optional<std::vector<std::pair<std::string, uint64_t>>>> SnapshotHistoryManager::headFoldersBelow(
    const std::string& volumeUUID, const std::string& folder, size_t atMost) {
    std::optional<std::vector<std::pair<std::string, uint64_t>>> folders;
    auto read = captureFailure([&] {
        folders = store().withConsistentRead(
            {}, [&](sqlite3* connection) { return store().headFoldersBelow(connection, volumeUUID, folder, atMost); });
    });
    if (!read.ok()) return read.error();
    return folders;
}

Result<std::vector<std::optional<SnapshotHistoryStore::StoredSnapshot>>>
SnapshotHistoryManager::newestSnapshotsHoldingFolders(const std::string& volumeUUID,
                                                      const std::vector<std::string>& paths) {
    std::vector<std::optional<SnapshotHistoryStore::StoredSnapshot>> found(paths.size());
    if (paths.empty()) return found;
    auto read = captureFailure([&] {
        store().withConsistentRead({}, [&](sqlite3* connection) {
            std::optional<std::vector<SnapshotHistoryStore::StoredSnapshot>> ready;
            for (size_t p = 0; p < paths.size(); ++p) {
                const auto held = store().lastHeldAsFolder(connection, volumeUUID, paths[p]);
                if (!held) continue;
                if (!ready) ready = store().readySnapshots(volumeUUID, connection);
                for (const auto& s : *ready)
                    if (held->inHead || s.xid < *held->goneAt)
                        if (!found[p] || s.xid > found[p]->xid) found[p] = s;
            }
        });
    });
    if (!read.ok()) return read.error();
    return found;
}

Result<std::vector<std::optional<std::vector<SnapshotHistoryStore::StoredSnapshot>>>>
SnapshotHistoryManager::snapshotsJudgingFolderTrees(const std::string& volumeUUID,
                                                    const std::vector<std::string>& paths, size_t atMost) {
    std::vector<std::optional<std::vector<SnapshotHistoryStore::StoredSnapshot>>> out(paths.size());
    if (paths.empty()) return out;
    auto read = captureFailure([&] {
        store().withConsistentRead({}, [&](sqlite3* connection) {
            const auto ready = store().readySnapshots(volumeUUID, connection);
            std::vector<uint64_t> xids;
            xids.reserve(ready.size());
            for (const auto& s : ready) xids.push_back(s.xid);
            for (size_t p = 0; p < paths.size(); ++p) {
                const std::string& path = paths[p];
                const auto held = store().heldAsFolderAt(connection, volumeUUID, path, xids);
                if (!held) continue;
                // A folder below it is shown as the newest ready snapshot
                // before its change away had it (or as the newest of all
                // while the head holds it): a holder followed by no folder
                // changed away below the path before the next ready snapshot
                // judges none of them. A file written there ends no folder.
                // (Other snapshots that judge its rows, those before a folder
                // on the way was replaced, can only hide them.)
                std::vector<size_t> holders;
                std::vector<std::pair<uint64_t, uint64_t>> spans;
                for (size_t i = 0; i < ready.size(); ++i)
                    if ((*held)[i]) {
                        holders.push_back(i);
                        spans.emplace_back(ready[i].xid, i + 1 < ready.size() ? ready[i + 1].xid : 0);
                    }
                if (holders.empty() || atMost == 0) continue;
                // The newest judges whatever changed after it.
                spans.pop_back();
                const auto changed = store().folderChangedAwayBelowIn(connection, volumeUUID, path, spans,
                                                                      kTreeChangeSeeksAtMost, atMost - 1);
                if (!changed) continue;
                auto& found = out[p].emplace();
                for (size_t h = 0; h + 1 < holders.size(); ++h)
                    if ((*changed)[h]) found.push_back(ready[holders[h]]);
                found.push_back(ready[holders.back()]);
            }
        });
    });
    if (!read.ok()) return read.error();
    return out;
}

std::vector<std::string> SnapshotHistoryManager::levelsNotKnown(const std::vector<std::string>& folders,
                                                               const FolderReplacements& known) {
    // Levels become known with every level above them, so a folder's new
    // ones end at the first known.
    std::set<std::string> levels;
    for (const std::string& folder : folders)
        for (std::string_view level = folder; !level.empty(); level = IndexPaths::parentLevel(level)) {
            std::string text(level);
            if (known.contains(text) || !levels.insert(std::move(text)).second) break;
        }
    return {levels.begin(), levels.end()};
}

void SnapshotHistoryManager::readFolderReplacements(sqlite3* connection, const std::string& volumeUUID,
                                                    const std::vector<std::string>& levels,
                                                    FolderReplacements& known) {
    if (levels.empty()) return;
    std::optional<SnapshotHistoryStore::PagedReads> paged;
    if (levels.size() > kMappedLookupsAtMost) paged.emplace(connection);
    auto fresh = store().folderReplacements(connection, volumeUUID, levels);
    // A level never replaced is known too.
    for (const auto& level : levels) known[level];
    for (auto& [level, xids] : fresh) known[level] = std::move(xids);
}

Result<std::vector<std::vector<SnapshotHistoryStore::StoredSnapshot>>>
SnapshotHistoryManager::snapshotsBeforeFolderReplacements(const std::string& volumeUUID,
                                                          const std::vector<std::string>& folders,
                                                          FolderReplacements* known) {
    FolderReplacements own;
    FolderReplacements& replaced = known ? *known : own;
    // Every level of every folder, looked up once.
    const std::vector<std::string> levels = levelsNotKnown(folders, replaced);
    std::vector<std::vector<std::string>> levelsOf(folders.size());
    for (size_t i = 0; i < folders.size(); ++i)
        for (std::string_view level = folders[i]; !level.empty(); level = IndexPaths::parentLevel(level))
            levelsOf[i].emplace_back(level);
    // Mostly no level of these folders was ever replaced.
    const auto anyReplaced = [&] {
        return std::any_of(levelsOf.begin(), levelsOf.end(), [&](const auto& of) {
            return std::any_of(of.begin(), of.end(), [&](const auto& level) { return !replaced.at(level).empty(); });
        });
    };
    std::vector<std::vector<SnapshotHistoryStore::StoredSnapshot>> found(folders.size());
    std::vector<SnapshotHistoryStore::StoredSnapshot> ready;
    bool any = false;
    auto read = captureFailure([&] {
        if (levels.empty() && !anyReplaced()) return;
        // The levels and, when one was replaced, the snapshots: one read.
        store().withConsistentRead({}, [&](sqlite3* connection) {
            readFolderReplacements(connection, volumeUUID, levels, replaced);
            any = anyReplaced();
            if (any) ready = store().readySnapshots(volumeUUID, connection);
        });
    });
    if (!read.ok()) return read.error();
    if (!any) return found;
    std::sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) { return a.xid < b.xid; });
    for (size_t i = 0; i < folders.size(); ++i) {
        std::set<uint64_t> before;
        for (const auto& level : levelsOf[i]) {
            for (uint64_t xid : replaced.at(level)) {
                auto after = std::lower_bound(ready.begin(), ready.end(), xid,
                                              [](const auto& s, uint64_t x) { return s.xid < x; });
                if (after != ready.begin()) before.insert(std::prev(after)->xid);
            }
        }
        for (const auto& s : ready)
            if (before.contains(s.xid)) found[i].push_back(s);
    }
    return found;
}

}  // namespace tr::history
