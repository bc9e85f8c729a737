// A folder as the union of everything it held in the indexed snapshots,
// merged with the live folder now; and the name search over every version.
#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "shared/core/Cancellation.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/rules/IndexPaths.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::history {

namespace {

using protocol::VersionControlItem;
using Items = std::vector<VersionControlItem>;

// The last field, isUntracked, starts false for each indexed row; mergeWithLive may set it later.
Items itemsOf(const std::vector<SnapshotHistoryStore::HistoryItem>& found) {
    Items out;
    out.reserve(found.size());
    for (const auto& f : found) out.push_back({f.entry.path, entryType(f.entry.type), f.entry.size, f.isDeleted, false});
    return out;
}

// Tests the folder's last name together with its full component list. Files and links pass, and so
// does the root, which has no components; without rules nothing is excluded.
bool isExcludedFolder(const std::string& path, DiffResult::EntryType type, const std::optional<ExclusionRules>& rules) {
    if (!rules || type != DiffResult::EntryType::directory) return false;
    const auto components = splitPathComponents(path);
    return !components.empty() && rules->excludesDirectory(components.back(), components);
}

void hideExcludedFolders(Items& items, const std::optional<ExclusionRules>& rules) {
    if (!rules) return;
    std::erase_if(items, [&](const VersionControlItem& item) { return isExcludedFolder(item.path, item.type, rules); });
}

DiffResult::EntryType typeOfMode(mode_t mode) {
    if (S_ISDIR(mode)) return DiffResult::EntryType::directory;
    if (S_ISLNK(mode)) return DiffResult::EntryType::symlink;
    if (S_ISREG(mode)) return DiffResult::EntryType::file;
    return DiffResult::EntryType::other;
}

// Expects items and live to be direct children of folderPath, since they are matched by last name.
// If the index holds a (deleted) and b, and the disk now holds a and c, then a returns as present
// but untracked, b becomes deleted, and c is appended as untracked.
Items mergeWithLive(Items items, const std::string& folderPath,
                    const std::vector<SnapshotHistoryManager::LiveChild>& live,
                    const std::optional<ExclusionRules>& rules) {
    std::map<std::string_view, const struct stat*> byName;
    for (const auto& child : live) byName.emplace(child.name, &child.status);
    // These views point into the paths inside items, so items must not grow or be reordered while
    // the set is in use. That is why new rows collect in added and are joined only at the end.
    std::set<std::string_view> known;
    for (auto& item : items) {
        known.insert(item.path);
        auto it = byName.find(IndexPaths::lastComponent(item.path));
        if (it == byName.end()) {
            item.isDeleted = true;
            continue;
        }
        if (item.isDeleted) {
            // The index had this name as deleted, yet it is on disk again, so what is there now is
            // shown as present but not tracked.
            item.isDeleted = false;
            item.isUntracked = true;
        }
        // What is there now, not what the last indexed snapshot held.
        item.type = typeOfMode(it->second->st_mode);
        item.size = it->second->st_size;
    }
    const auto folderComponents = splitPathComponents(folderPath);
    Items added;
    for (const auto& child : live) {
        const std::string path = IndexPaths::childPath(folderPath, child.name);
        if (known.contains(path)) continue;
        if (rules) {
            // The rules take the components from the volume root down, so the child's name is
            // added to a fresh copy of the folder's list for each child.
            auto components = folderComponents;
            components.push_back(child.name);
            if (rules->excludesDirectory(child.name, components)) continue;
        }
        added.push_back({path, typeOfMode(child.status.st_mode), child.status.st_size, false, true});
    }
    items.insert(items.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    return items;
}

}  // namespace

std::optional<SafeFS::Directory> SnapshotHistoryManager::openLiveFolder(const std::string& mountPoint,
                                                                        const std::string& folderPath) {
    if (mountPoint.empty()) return std::nullopt;
    // The mount point comes from the mount table; only the folder below it
    // is outside input.
    auto root = SafeFS::openDirectory(mountPoint);
    if (!root) return std::nullopt;
    // The path must start with a slash, because its first character is dropped: "/a/b" is opened
    // as "a/b" below the mount point, and "/" as ".".
    const std::string relative = folderPath == "/" ? "." : folderPath.substr(1);
    // Confined: a link or a mount on the way means no live folder at all.
    auto folder = SafeFS::openDirectoryResolved(*root, relative, SafeFS::kResolveConfined);
    if (!folder) return std::nullopt;
    return std::move(*folder);
}

// Nullopt means the folder could not be listed, while an empty list means it is empty. The
// difference matters: mergeWithLive marks every indexed child deleted for an empty list, whereas
// unionChildEntries skips the merge on nullopt.
std::optional<std::vector<SnapshotHistoryManager::LiveChild>> SnapshotHistoryManager::listLiveFolder(
    const SafeFS::Directory& folder) {
    auto names = SafeFS::rawEntries(folder);
    if (!names) return std::nullopt;
    std::vector<LiveChild> out;
    out.reserve(names->size());
    for (auto& name : *names) {
        LiveChild child{std::move(name), {}};
        // The status is taken relative to the open folder, so it stays with the directory that was
        // listed. Links are not followed, or typeOfMode would never see one. A name whose status
        // cannot be read, such as one removed since the listing, is left out and counts as absent.
        if (::fstatat(folder.fd(), child.name.c_str(), &child.status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back(std::move(child));
    }
    return out;
}

Result<Items> SnapshotHistoryManager::unionChildEntries(const std::string& volumeUUID, const std::string& parentPath) {
    return unionChildEntries(volumeUUID, parentPath, [](const std::string& mountPoint, const std::string& folder) {
        auto opened = openLiveFolder(mountPoint, folder);
        return opened ? listLiveFolder(*opened) : std::nullopt;
    });
}

Result<Items> SnapshotHistoryManager::unionChildEntries(const std::string& volumeUUID, const std::string& parentPath,
                                                        const LiveFolderReader& liveFolder) {
    auto resolved = resolve(volumeUUID);
    // A volume that does not resolve is no error here: the empty mount point leads to an answer
    // from the index alone.
    const std::string mountPoint = resolved ? resolved->mountPoint : std::string();
    std::vector<SnapshotHistoryStore::HistoryItem> found;
    auto read = captureFailure([&] {
        found = store().withConsistentRead(
            {}, [&](sqlite3* connection) { return store().unionChildren(connection, volumeUUID, parentPath); });
    });
    if (!read.ok()) return read.error();
    const auto rules = exclusionRules(mountPoint);
    Items items = itemsOf(found);
    // Folders dropped here are also unknown to mergeWithLive, so it must test live names against
    // the same rules, or an excluded folder still on disk would come back as untracked.
    hideExcludedFolders(items, rules);
    if (mountPoint.empty()) return items;
    auto live = liveFolder(mountPoint, parentPath);
    if (!live) return items;
    return mergeWithLive(std::move(items), parentPath, *live, rules);
}

Result<protocol::VersionControlSearchResult> SnapshotHistoryManager::searchAllVersions(
    const apfs::VolumeInfo& volume, const std::string& query, const std::function<bool()>& isCancelled,
    int64_t limit, const SearchVisibility* visibility) {
    const std::string& volumeUUID = volume.uuid;
    // Before any connection is taken.
    if (isCancelled && isCancelled()) return cancelledOperationError();
    const auto rules = exclusionRules(volume.mountPoint);
    // A caller who does not see everything: excluded folders go first, then
    // what they may not see, as the search reads, so that neither crowds out
    // what they see.
    SnapshotHistoryStore::SearchFilter filter;
    if (visibility) {
        filter.mostRows = visibility->mostRows;
        filter.closedFolders = visibility->closedFolders;
        filter.hidesTree = visibility->hidesTree;
        filter.hiddenTrees = visibility->hiddenTrees;
        filter.keep = [&](const std::vector<SnapshotHistoryStore::HistoryItem>& items) {
            // One flag per item, in the order given, starting hidden so that excluded folders stay
            // so. With three items and the second excluded, at holds 0 and 2, and the second
            // answer goes to flag 2.
            std::vector<bool> keep(items.size(), false);
            std::vector<std::string_view> paths;
            std::vector<size_t> at;
            for (size_t i = 0; i < items.size(); ++i) {
                if (isExcludedFolder(items[i].entry.path, entryType(items[i].entry.type), rules)) continue;
                paths.push_back(items[i].entry.path);
                at.push_back(i);
            }
            auto seen = visibility->visible(paths);
            // The callback can return only flags, so a failed check is thrown and ends the search
            // instead of passing for hidden items.
            if (!seen.ok()) throw HistoryStoreError(seen.takeError());
            for (size_t k = 0; k < at.size(); ++k) keep[at[k]] = seen->at(k);
            return keep;
        };
    }
    SnapshotHistoryStore::SearchResult found;
    bool cancelled = false;
    auto read = captureFailure([&] {
        try {
            found = store().withConsistentRead(isCancelled, [&](sqlite3* connection) {
                return store().searchAllVersions(connection, volumeUUID, query, limit, isCancelled,
                                                 visibility ? &filter : nullptr);
            });
        } catch (const HistoryQueryCancelled&) {
            // Caught inside captureFailure so that a cancellation is told apart from a failed
            // read.
            cancelled = true;
        }
    });
    // A cancellation inside the filter's own reads fails them, not the search.
    if (cancelled || (!read.ok() && isCancelled && isCancelled())) return cancelledOperationError();
    if (!read.ok()) return read.error();
    protocol::VersionControlSearchResult result;
    result.items = itemsOf(found.items);
    // With visibility the filter has already dropped these folders during the search. Here they go
    // after the store has answered, so the list can be shorter than what was found, even empty,
    // while hasMore is still set.
    if (!visibility) hideExcludedFolders(result.items, rules);
    result.hasMore = found.hasMore;
    return result;
}

}  // namespace tr::history
