// Comparisons smaller than two whole snapshots: two live folders scanned as
// they are, and one folder of a volume between two indexed states read from
// the changes below it.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "shared/core/Cancellation.hpp"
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

// A volume path re-rooted at `folder`: the folder becomes "/", what lies
// below keeps its tail, anything else is none.
std::optional<std::string> rerootedPath(std::string_view path, std::string_view folder) {
    if (folder.empty() || folder == "/") return std::string(path);
    if (path == folder) return std::string("/");
    if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/')
        return std::string(path.substr(folder.size()));
    return std::nullopt;
}

// Re-roots a map of volume paths at `folder`.
SnapshotIndex::EntryMap rerooted(HistoryEntries&& entries, std::string_view folder) {
    SnapshotIndex::EntryMap out(entries.size());
    for (auto& [path, entry] : entries) {
        auto inFolder = rerootedPath(path, folder);
        if (!inFolder) continue;
        entry.path = std::move(*inFolder);
        out.insert(std::move(entry));
    }
    return out;
}

// One changed path as the walk gives it, relative to the volume.
struct ChangedPath {
    std::string path;
    std::optional<SnapshotIndex::Entry> before;
    std::optional<SnapshotIndex::Entry> after;
};

// Paths judged a batch at a time; the first refusal of the judge stops
// the rest.
class JudgedBatches {
public:
    using Shown = SnapshotHistoryManager::PathsShown;
    JudgedBatches(const Shown& shown, std::function<void(ChangedPath&&, bool shown)> onJudged)
        : shown_(shown), onJudged_(std::move(onJudged)) {}
    void add(ChangedPath&& changed) {
        if (failure_) return;
        batch_.push_back(std::move(changed));
        if (batch_.size() >= SnapshotHistoryManager::kSubtreeJudgedBatch) flush();
    }
    void flush() {
        if (failure_ || batch_.empty()) return;
        std::vector<std::string_view> paths;
        paths.reserve(batch_.size());
        for (const auto& changed : batch_) paths.push_back(changed.path);
        auto seen = shown_(paths);
        if (!seen.ok()) {
            failure_ = seen.error();
        } else {
            for (size_t i = 0; i < batch_.size(); ++i) onJudged_(std::move(batch_[i]), (*seen)[i]);
        }
        batch_.clear();
    }
    const std::optional<Error>& failure() const { return failure_; }

private:
    const Shown& shown_;
    std::function<void(ChangedPath&&, bool)> onJudged_;
    std::vector<ChangedPath> batch_;
    std::optional<Error> failure_;
};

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

namespace {

// The folders a caller's comparison leaves unread: one barred to the
// caller in the tree being walked, and in the other tree barred too or no
// folder at all. Every row below it would have a side the caller cannot
// reach, so reading it would only cost the helper memory.
class UnreadFolders {
public:
    UnreadFolders(const SafeFS::Directory& a, const SafeFS::Directory& b, std::function<bool(int)> barred)
        : a_(a), b_(b), barred_(std::move(barred)) {}

    // For A's walk, first: what it leaves unread, B's walk leaves too.
    bool leaveInA(int parentFd, const SnapshotIndex::Entry& folder) {
        if (!barredBelow(parentFd, folder.path)) return false;
        const auto other = otherSide(b_, folder.path);
        if (other == Other::open) return false;
        std::lock_guard lock(lock_);
        left_.insert(folder.path);
        return true;
    }
    bool leaveInB(int parentFd, const SnapshotIndex::Entry& folder) {
        if (!barredBelow(parentFd, folder.path)) return false;
        {
            std::lock_guard lock(lock_);
            if (left_.contains(folder.path)) return true;
        }
        // A folder of A left read means A holds rows below it.
        return otherSide(a_, folder.path) == Other::none;
    }

private:
    enum class Other { none, barred, open };

    bool barredBelow(int parentFd, const std::string& path) const {
        const std::string name(path.substr(path.rfind('/') + 1));
        const UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return fd && barred_(fd.get());
    }
    // The same path in the other tree, no link followed and no mount crossed:
    // where the walk of that tree would find no folder to enter, it is none.
    Other otherSide(const SafeFS::Directory& root, const std::string& path) const {
        auto fd = SafeFS::openResolved(root, std::string_view(path).substr(1), O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                                       SafeFS::kResolveConfined);
        if (!fd) {
            const auto code = fd.error().code;
            return code == ENOENT || code == ENOTDIR || code == ELOOP || code == EXDEV ? Other::none : Other::open;
        }
        return barred_(fd->get()) ? Other::barred : Other::open;
    }

    const SafeFS::Directory& a_;
    const SafeFS::Directory& b_;
    std::function<bool(int)> barred_;
    std::mutex lock_;
    std::unordered_set<std::string> left_;
};

}  // namespace

Result<DiffResult> SnapshotHistoryManager::compareLocalPaths(const LocalTree& a, const LocalTree& b,
                                                             bool applyExclusions,
                                                             const std::optional<std::string>& subtreePath,
                                                             const std::function<bool(int folderFd)>& searchBarred,
                                                             const std::function<bool()>& isCancelled) {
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
    options.isCancelled = isCancelled;

    std::optional<UnreadFolders> unread;
    if (searchBarred) unread.emplace(a.folder, b.folder, searchBarred);
    auto scanSide = [&](const LocalTree& side) -> Result<SnapshotIndex::ShardedEntries> {
        const std::string root = descriptorRoot(side.folder);
        if (unread) {
            const bool isA = &side == &a;
            options.leaveUnread = [&unread, isA](int parentFd, const SnapshotIndex::Entry& folder) {
                return isA ? unread->leaveInA(parentFd, folder) : unread->leaveInB(parentFd, folder);
            };
        }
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
    // The diff and the rows' sort ask as they go: whole trees take seconds.
    const auto stopped = [&] { return isCancelled && isCancelled(); };
    if (stopped()) return cancelledOperationError();
    const auto output =
        SnapshotIndex::diff(*scannedA, *scannedB, localComparisonMode(a.folder, b.folder), isCancelled);
    if (stopped()) return cancelledOperationError();
    auto result = DiffResult::from(output, {}, kLocalVolume, 0, 0, isCancelled);
    if (stopped()) return cancelledOperationError();
    return result;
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

Result<DiffResult> SnapshotHistoryManager::compareSubtree(const std::string& volumeUUID, const std::string& folder,
                                                          uint64_t xidA, uint64_t xidB, const PathsShown& shown,
                                                          bool asAsked) {
    using SnapshotIndex::Entry;
    const std::string path = volumes::FinderRootPolicy::standardizedPath(folder);
    const uint64_t lower = std::min(xidA, xidB), higher = std::max(xidA, xidB);
    // The state before the range is A's unless A is the newer one asked first.
    const bool reversed = asAsked && xidA > xidB;
    const uint64_t first = reversed ? higher : lower, second = reversed ? lower : higher;
    if (lower == higher) return DiffResult(volumeUUID, first, second, {}, {}, false, 0);
    auto& history = store();

    // The shown paths' entries, re-rooted; the path cap counts them alone.
    SnapshotIndex::EntryMap before, after;
    size_t keptPaths = 0;
    bool truncated = false;
    auto keep = [&](ChangedPath&& changed) {
        auto inFolder = rerootedPath(changed.path, path);
        if (!inFolder) return;
        if (keptPaths >= SnapshotHistoryStore::kNetChangePathLimit) {
            truncated = true;
            return;
        }
        ++keptPaths;
        for (auto [entry, into] : {std::pair{&changed.before, &before}, std::pair{&changed.after, &after}})
            if (*entry) {
                (*entry)->path = *inFolder;
                into->insert(std::move(**entry));
            }
    };
    SnapshotIndex::DiffOutput output;
    // Hidden paths that were there only before (deleted) or only after
    // (added) with the inode of a shown row of either kind: at most two of
    // each inode and side, as many as a move's pairing can tell apart.
    std::vector<Entry> hiddenDeleted, hiddenAdded;
    std::unordered_set<std::string> hiddenPaths;
    std::optional<Error> refused;

    auto read = captureFailure([&] {
        history.withConsistentRead({}, [&](sqlite3* c) {
            JudgedBatches shownOnes(shown, [&](ChangedPath&& changed, bool isShown) {
                if (isShown) keep(std::move(changed));
            });
            history.walkNetChange(c, volumeUUID, lower, higher, path,
                                  [&](std::string p, std::optional<Entry> b, std::optional<Entry> a) {
                                      if (reversed) std::swap(b, a);
                                      shownOnes.add({std::move(p), std::move(b), std::move(a)});
                                  });
            shownOnes.flush();
            if ((refused = shownOnes.failure())) return;
            output = SnapshotIndex::diffPass(before, after, ComparisonMode::snapshotLineage);
            std::unordered_set<uint64_t> inodes;
            for (const auto* list : {&output.added, &output.deleted})
                for (const auto& e : *list) inodes.insert(e.inode);
            if (inodes.empty()) return;
            // Second walk: the hidden counterparts of those inodes.
            std::unordered_map<uint64_t, std::pair<uint8_t, uint8_t>> held;  // deleted, added
            JudgedBatches counterparts(shown, [&](ChangedPath&& changed, bool isShown) {
                // A shown path not kept was cut by the cap: not in the comparison.
                if (isShown) return;
                const bool wasDeleted = changed.before.has_value();
                Entry& e = wasDeleted ? *changed.before : *changed.after;
                auto& count = wasDeleted ? held[e.inode].first : held[e.inode].second;
                if (count >= 2) return;
                ++count;
                auto inFolder = rerootedPath(changed.path, path);
                if (!inFolder) return;
                e.path = std::move(*inFolder);
                hiddenPaths.insert(e.path);
                (wasDeleted ? hiddenDeleted : hiddenAdded).push_back(std::move(e));
            });
            history.walkNetChange(c, volumeUUID, lower, higher, path,
                                  [&](std::string p, std::optional<Entry> b, std::optional<Entry> a) {
                                      if (reversed) std::swap(b, a);
                                      if (b.has_value() == a.has_value()) return;
                                      const Entry& e = b ? *b : *a;
                                      if (!inodes.contains(e.inode)) return;
                                      if (const auto it = held.find(e.inode); it != held.end()) {
                                          const auto count = b ? it->second.first : it->second.second;
                                          if (count >= 2) return;
                                      }
                                      // Kept ones are in the comparison already.
                                      if (auto inFolder = rerootedPath(p, path);
                                          !inFolder || before.contains(*inFolder) || after.contains(*inFolder))
                                          return;
                                      counterparts.add({std::move(p), std::move(b), std::move(a)});
                                  });
            counterparts.flush();
            refused = counterparts.failure();
        });
    });
    if (!read.ok()) return read.error();
    if (refused) return *refused;

    // Moves over every row, then what names a hidden path goes: a move
    // with one hidden side, and the hidden rows themselves.
    const auto isHidden = [&](const Entry& e) { return hiddenPaths.contains(e.path); };
    std::move(hiddenDeleted.begin(), hiddenDeleted.end(), std::back_inserter(output.deleted));
    std::move(hiddenAdded.begin(), hiddenAdded.end(), std::back_inserter(output.added));
    SnapshotIndex::detectMoves(output);
    if (!hiddenPaths.empty()) {
        std::erase_if(output.moved, [&](const SnapshotIndex::EntryPair& p) { return isHidden(p.a) || isHidden(p.b); });
        std::erase_if(output.deleted, isHidden);
        std::erase_if(output.added, isHidden);
    }
    output = std::move(output).capped(kSubtreeComparisonRows);
    output.truncated = output.truncated || truncated;
    return DiffResult::from(output, {}, volumeUUID, first, second);
}

Result<std::vector<DiffResult::TreeEntry>> SnapshotHistoryManager::shownTree(const std::string& volumeUUID,
                                                                             uint64_t xidA, uint64_t xidB,
                                                                             const PathsShown& shown) {
    auto& history = store();
    std::vector<DiffResult::TreeEntry> entries;
    bool walked = false, anyA = false, anyB = false;
    std::optional<Error> refused;
    auto read = captureFailure([&] {
        history.withConsistentRead({}, [&](sqlite3* c) {
            JudgedBatches judged(shown, [&](ChangedPath&& entry, bool isShown) {
                if (isShown) entries.emplace_back(entry.after ? *entry.after : *entry.before);
            });
            // The bound counts every entry of both states: no room is made
            // for what the caller will not see.
            walked = history.walkStatePair(
                c, volumeUUID, xidA, xidB, [](size_t) {},
                [&](const SnapshotIndex::Entry* a, const SnapshotIndex::Entry* b) {
                    anyA = anyA || a;
                    anyB = anyB || b;
                    const auto& path = b ? b->path : a->path;
                    judged.add({path, a ? std::optional(*a) : std::nullopt, b ? std::optional(*b) : std::nullopt});
                });
            judged.flush();
            refused = judged.failure();
        });
    });
    if (!read.ok()) return read.error();
    if (refused) return *refused;
    if (!walked || !anyA || !anyB) return historyError("Snapshot history does not contain both requested states");
    return entries;
}

}  // namespace tr::history
