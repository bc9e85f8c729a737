// Comparisons smaller than two whole snapshots: two live folders scanned as
// they are, and one folder of a volume between two indexed states read from
// the changes below it.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/volumes/FinderRoots.hpp"

namespace tr::history {

namespace {

using SnapshotIndex::ComparisonMode;
using HistoryEntries = SnapshotHistoryStore::HistoryEntries;

constexpr const char* kLocalVolume = "local";

// The folder the scanner walks: the caller's descriptor itself, so nothing
// swapped on the path after the caller's check can change what is listed.
// The trailing "." makes the last component a plain folder, never the link.
std::string descriptorRoot(const SafeFS::Directory& folder) { return fmt::format("/proc/self/fd/{}/.", folder.fd()); }

std::vector<std::string> components(const std::optional<std::string>& path) {
    std::vector<std::string> out;
    if (!path) return out;
    std::string_view rest(*path);
    while (!rest.empty()) {
        const size_t cut = rest.find('/');
        if (cut != 0) out.emplace_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return out;
}

// Re-roots a map of volume paths at `folder`: the folder becomes "/", what
// lies below keeps its tail, anything else goes.
SnapshotIndex::EntryMap rerooted(HistoryEntries&& entries, std::string_view folder) {
    SnapshotIndex::EntryMap out(entries.size());
    const bool whole = folder.empty() || folder == "/";
    for (auto& [path, entry] : entries) {
        if (whole) {
            out.insert(std::move(entry));
            continue;
        }
        if (path == folder) {
            entry.path = "/";
        } else if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') {
            entry.path = path.substr(folder.size());
        } else {
            continue;
        }
        out.insert(std::move(entry));
    }
    return out;
}

}  // namespace

SnapshotIndex::ComparisonMode SnapshotHistoryManager::localComparisonMode(const SafeFS::Directory& a,
                                                                          const SafeFS::Directory& b) {
    // A snapshot and its live subvolume never share st_dev, yet share
    // extents: the file system is told by the super block's device of the
    // mounts the two descriptors live on.
    const auto mountA = MountTable::entryOfDescriptor(a.fd());
    const auto mountB = MountTable::entryOfDescriptor(b.fd());
    if (!mountA || !mountB || mountA->fsType != "btrfs" || mountB->fsType != "btrfs")
        return ComparisonMode::independentTrees;
    const bool same = mountA->major == mountB->major && mountA->minor == mountB->minor;
    return same ? ComparisonMode::copyOnWriteTrees : ComparisonMode::independentTrees;
}

Result<DiffResult> SnapshotHistoryManager::compareLocalPaths(const LocalTree& a, const LocalTree& b,
                                                             bool applyExclusions,
                                                             const std::optional<std::string>& subtreePath) {
    std::optional<ExclusionRules> rules;
    if (applyExclusions) {
        const auto mount = MountTable::entryOfDescriptor(a.folder.fd());
        rules = exclusionRules(mount ? mount->mountPoint : std::string());
    }
    ScanOptions options;
    options.parallel = true;
    // Root walks trees a caller chose: never at the cost of other disk work.
    options.throttleIO = true;
    options.qos = runtime::QoS::userInitiated;
    options.exclusions = rules ? &*rules : nullptr;
    options.rootComponents = components(subtreePath);
    options.skipUnreadable = true;

    auto scanSide = [&](const LocalTree& side) -> Result<SnapshotIndex::ShardedEntries> {
        const std::string root = descriptorRoot(side.folder);
        auto scanned = scanner.scan(root, options);
        if (scanned.ok()) return scanned;
        // Errors name the caller's path, not the descriptor's.
        Error error = scanned.takeError();
        for (size_t at = error.description.find(root); at != std::string::npos;
             at = error.description.find(root, at + side.path.size()))
            error.description.replace(at, root.size(), side.path);
        return error;
    };
    auto scannedA = scanSide(a);
    if (!scannedA.ok()) return scannedA.takeError();
    auto scannedB = scanSide(b);
    if (!scannedB.ok()) return scannedB.takeError();
    const auto output = SnapshotIndex::diff(*scannedA, *scannedB, localComparisonMode(a.folder, b.folder));
    return DiffResult::from(output, {}, kLocalVolume, 0, 0);
}

Result<DiffResult> SnapshotHistoryManager::compareSubtree(const std::string& volumeUUID, const std::string& folder,
                                                          uint64_t xidA, uint64_t xidB) {
    // "/mine/" and "/mine/." name the folder the index stores as "/mine";
    // lexically only, the live volume is never asked.
    const std::string path = volumes::FinderRootPolicy::standardizedPath(folder);
    const uint64_t lower = std::min(xidA, xidB), higher = std::max(xidA, xidB);
    if (lower == higher) return DiffResult(volumeUUID, lower, higher, {}, {}, false, 0);
    SnapshotHistoryStore::NetChange net;
    auto& history = store();
    // Bounded by the folder: the path cap counts its own changes, so a quiet
    // folder on a busy volume is complete.
    auto read = captureFailure([&] {
        net = history.withConsistentRead({}, [&](sqlite3* c) { return history.netChange(c, volumeUUID, lower, higher, path); });
    });
    if (!read.ok()) return read.error();
    const auto before = rerooted(std::move(net.before), path);
    const auto after = rerooted(std::move(net.after), path);
    auto output = SnapshotIndex::diffPass(before, after, ComparisonMode::snapshotLineage);
    SnapshotIndex::detectMoves(output);
    output = std::move(output).capped(kSubtreeComparisonRows);
    output.truncated = output.truncated || net.truncated;
    return DiffResult::from(output, {}, volumeUUID, lower, higher);
}

}  // namespace tr::history
