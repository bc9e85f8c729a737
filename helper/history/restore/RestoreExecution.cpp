#include "helper/history/restore/RestoreExecution.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "helper/history/restore/DataProof.hpp"
#include "helper/history/restore/LiveIdentity.hpp"
#include "helper/history/restore/RestoreErrors.hpp"
#include "helper/history/restore/RestoreOrphans.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/RestoreMessages.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/core/ReadLink.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/rules/IndexPaths.hpp"

namespace tr::history {

namespace msg = HelperLog::restore;

namespace {

// A requester who is neither root nor an administrator: root removes and
// copies for them only what they could, and their copies belong to them.
bool actsAsUser(const RestoreRequest& request) {
    return !request.administrator && request.peerUID && *request.peerUID != 0;
}

constexpr const char* kItemName = "item";
constexpr mode_t kIntermediateMode = 0755;
constexpr mode_t kStagingMode = 0700;
constexpr const char* kReplaceOperation = "replace this item";
constexpr const char* kCopyOperation = "restore a copy here";
constexpr const char* kReadOperation = "read this item's history";

// Where a held folder really is: the registry records the place the sweep
// can reach without following a link.
std::optional<std::string> pathOf(const SafeFS::Directory& folder) {
    const std::string link = "/proc/self/fd/" + std::to_string(folder.fd());
    std::string path;
    if (readLinkAt(AT_FDCWD, link.c_str(), path) != 0 || path.empty()) return std::nullopt;
    return path;
}

std::string formatCopyDate(Date date) {
    const time_t seconds = static_cast<time_t>(std::floor(date.unixTime()));
    struct tm local {};
    ::localtime_r(&seconds, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H.%M", &local);
    return buffer;
}

// One staging folder: recorded, created, then committed or cleaned up.
struct Staging {
    SafeFS::Directory folder;  // the folder that holds it
    std::string name;
    std::string path;
    std::optional<SafeFS::Directory> directory;
};

class Run {
public:
    Run(RestoreJob& job, const RestoreServices& services) : job_(job), request_(job.request), services_(services) {}

    void execute() {
        auto outcome = perform();
        if (!outcome) finishFailed(outcome.error());
    }

private:
    Status perform();
    Status locateSource();
    Status performReplace();
    Status checkOnVolumeSubvolume(const SafeFS::Directory& parent, const std::string& parentPath,
                                  const std::string& name, const std::string& live);
    Status checkOriginalRemovable(const SafeFS::Directory& parent, const std::string& name, const std::string& live);
    // Whether the named snapshot's copy of the item (the entry `name` of
    // `parent`, first read as `live`) may stand for it: the same inode,
    // status change time and size, and the data proven the same.
    bool snapshotHoldsItem(const std::string& snapshotName, const SafeFS::Directory& parent, const std::string& name,
                           const std::optional<LiveIdentity>& live) const;
    // The folder that holds the item's copy in the named snapshot.
    Result<SafeFS::Directory> snapshotCopyFolder(const std::string& snapshotName) const;
    // `copyFolder` is that folder of the snapshot (snapshotCopyFolder).
    DataProof proveSnapshotCopy(const SafeFS::Directory& copyFolder, const SafeFS::Directory& parent,
                                const std::string& name, const LiveIdentity& live, ByteComparison comparison) const;
    // The exchange of the staged copy with the original, and its proof:
    // read through the staging folder, what went out must be the original
    // as first read and the data of each of its files must be in the
    // snapshot that keeps it (the safety snapshot for a file, the
    // commit-point snapshot for a folder), or the exchange is undone.
    Status exchangeWithOriginal(Staging& staging, const std::string& name, const LiveIdentityTree& first,
                                const std::string& live, const std::optional<std::string>& keepingSnapshot);
    // Whether the file `key` of what went out ("/" for the item itself) may
    // hold data that the snapshot's copy of it (below `copyFolder`, the
    // folder that holds the item's copy) lacks: an edit whose times were put
    // back, a write that was still running, or data that could not be
    // opened or read to show otherwise. Where the system kept it from
    // opening either (no descriptor left, no memory), `unchecked` gets the
    // system's sentence: the failure is then no sign of a change.
    bool movedOutFileUnproven(const SafeFS::Directory& staging, const std::string& key,
                              const SafeFS::Directory& copyFolder, const std::string& name,
                              std::optional<std::string>& unchecked) const;
    Status performCopy();
    Result<SafeFS::Directory> openDestinationFolder(const std::string& path, const char* operation);
    // The requesting user and primary group, when the uid is known.
    std::optional<SafeFS::Owner> requester() const;
    Result<Staging> stageAndCopy(const SafeFS::Directory& folder);
    void cleanUp(Staging& staging);
    std::optional<std::string> cleanUpReplacedItem(Staging& staging);
    // `holds`: whether a snapshot of that name holds the item to be replaced
    // as it is (a user's fresh safety snapshot may then stand for it).
    Result<SafetySnapshotPacing::Taken> takeSafetySnapshot(const std::function<bool(const std::string&)>& holds);
    // A new safety snapshot and its activity record; answers its name.
    Result<std::string> createSafetySnapshot();
    Status commitCopy(Staging& staging, const SafeFS::Directory& folder, std::string placeName,
                      const std::string& folderPath);
    void complete(const std::string& restoredPath);
    void finishFailed(const Error& error);
    HelperEvent record(bool succeeded) const;
    // The shared log gets `shared`; the requester's own log the paths.
    std::optional<Error> appendRecords(const HelperEvent& shared, const HelperEvent& detailed) const;
    Error noUID() const {
        return restoreError("The requesting user's identity could not be confirmed; nothing was written.",
                            RestoreErrorCode::requesterUnknown);
    }
    std::string livePath() const {
        return IndexPaths::livePath(request_.volume.mountPoint, request_.path);
    }

    RestoreJob& job_;
    const RestoreRequest& request_;
    const RestoreServices& services_;
    std::optional<protocol::SnapshotRecord> snapshot_;
    std::optional<RestoreServices::ReadMount> mount_;
    std::optional<SafeFS::Directory> sourceFolder_;
    std::string sourceName_;
    std::vector<std::string> warnings_;
};

Status Run::perform() {
    if (services_.checks.removeTemporaryFolder) services_.checks.removeTemporaryFolder(request_.volume.mountPoint);
    auto snapshots = services_.listSnapshots(request_.volume);
    if (!snapshots) return snapshots.takeError();
    for (const auto& s : *snapshots)
        if (s.xid == request_.snapshotXID) {
            snapshot_ = s;
            break;
        }
    if (!snapshot_) return restoreError("The snapshot serving this version no longer exists");
    auto mount = services_.mountForReading(request_.volume, *snapshot_);
    if (!mount) return mount.takeError();
    mount_ = std::move(*mount);
    if (auto s = locateSource(); !s) return s;
    return request_.replaceOriginal ? performReplace() : performCopy();
}

// Opens the version's folder inside the mount without leaving the snapshot
// or following a link, and proves the user could read the version there.
Status Run::locateSource() {
    const std::string& inSnapshot = request_.snapshotSourcePath.value_or(request_.path);
    const Error notFound =
        restoreError(fmt::format("This version could not be found in snapshot {}", snapshot_->name));
    const std::string shown = IndexPaths::livePath(request_.volume.mountPoint, inSnapshot);
    std::string relative = inSnapshot;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    if (relative.empty()) return notFound;
    // Split in the index's form; relative to the mount, "" is the mount itself.
    const std::string rooted = "/" + relative;
    const std::string parentRelative(IndexPaths::parentFolder(rooted).substr(1));
    const std::string name(IndexPaths::lastComponent(rooted));
    auto root = SafeFS::openDirectory(mount_->path);
    if (!root) return root.takeError();
    auto folder = SafeFS::openDirectoryResolved(*root, parentRelative, SafeFS::kResolveConfined);
    if (!folder) {
        const auto code = folder.error().code;
        // A link or a mount on the way leads out of the version: never read it.
        if (code == ELOOP || code == EXDEV) return services_.checks.permissionDenied(kReadOperation, shown);
        return notFound;
    }
    const auto st = SafeFS::lstat(name, *folder);
    if (!st) return notFound;
    if (!request_.peerUID) return noUID();
    // A folder must open as one; a file must open for reading; a link, or
    // anything the copy will refuse, needs only its folder.
    const bool isFolder = S_ISDIR(st->st_mode);
    const bool isFile = S_ISREG(st->st_mode);
    const std::string checked = isFolder || isFile ? relative : parentRelative;
    if (auto s = services_.checks.authorizeRead(*root, checked, !isFile, *request_.peerUID, mount_->path, shown); !s)
        return s;
    sourceFolder_ = std::move(*folder);
    sourceName_ = name;
    return {};
}

std::optional<SafeFS::Owner> Run::requester() const {
    if (!request_.peerUID) return std::nullopt;
    const auto group = services_.checks.primaryGroup ? services_.checks.primaryGroup(*request_.peerUID) : std::nullopt;
    return SafeFS::Owner{*request_.peerUID, group.value_or(static_cast<gid_t>(*request_.peerUID))};
}

Result<SafeFS::Directory> Run::openDestinationFolder(const std::string& path, const char* operation) {
    const std::optional<SafeFS::Owner> owner = requester();
    const std::string operationText = operation;
    return SafeFS::openCreatingIntermediates(
        path, kIntermediateMode,
        [&](const SafeFS::Directory& existing) -> Status {
            if (!request_.peerUID) return noUID();
            return services_.checks.authorizeWrite(existing, path, *request_.peerUID, operationText);
        },
        owner);
}

Status Run::performReplace() {
    const std::string live = livePath();
    const std::string parentPath(IndexPaths::parentFolder(live));
    const std::string name(IndexPaths::lastComponent(live));
    auto parent = openDestinationFolder(parentPath, kReplaceOperation);
    if (!parent) return parent.takeError();
    // Root's rename ignores the sticky bit; a user may replace in such a
    // folder only what the kernel would let that user remove.
    if (const auto folderStat = SafeFS::fstat(*parent);
        folderStat && (folderStat->st_mode & S_ISVTX) && *request_.peerUID != 0) {
        const auto original = SafeFS::lstat(name, *parent);
        if (original && original->st_uid != *request_.peerUID && folderStat->st_uid != *request_.peerUID)
            return services_.checks.permissionDenied(kReplaceOperation, live);
    }
    if (auto s = checkOnVolumeSubvolume(*parent, parentPath, name, live); !s) return s;
    if (auto s = checkOriginalRemovable(*parent, name, live); !s) return s;

    // Read before a safety snapshot is chosen, through the folder the
    // exchange goes through: a shared one is judged against this reading,
    // and any change after it is caught at the exchange.
    auto firstTree = liveIdentityTreeAt(*parent, name);
    if (!firstTree) return firstTree.takeError();
    std::optional<LiveIdentity> first;
    if (!firstTree->empty()) first = firstTree->at("/");
    const Error changed = restoreError("The original changed while the restore was being prepared; no files were replaced");
    std::optional<std::string> safetySnapshot;
    if (request_.takeSafetySnapshot) {
        auto taken = takeSafetySnapshot(
            [&](const std::string& snapshot) { return snapshotHoldsItem(snapshot, *parent, name, first); });
        if (!taken) return taken.takeError();
        safetySnapshot = taken->name;
        // A fresh snapshot taken while a write was still copying data in has
        // only part of it, with the finished file's times and size. Where
        // the maps prove nothing (compressed, preallocated) every byte is
        // compared: the replace goes on only where the copy holds the data.
        if (!taken->reused && first && S_ISREG(first->mode) && services_.openSnapshotRoot) {
            const auto copyFolder = snapshotCopyFolder(taken->name);
            if (!copyFolder ||
                proveSnapshotCopy(*copyFolder, *parent, name, *first, ByteComparison::whole) != DataProof::holds)
                return job_.cancelRequested() ? restoreCancelled() : changed;
        }
    }
    if (services_.checks.afterSafetySnapshot) services_.checks.afterSafetySnapshot();

    job_.setPhase(RestorePhase::copying);
    auto staged = stageAndCopy(*parent);
    if (!staged) return staged.takeError();
    Staging& staging = *staged;

    job_.setPhase(RestorePhase::finishing);
    auto secondTree = liveIdentityTreeAt(*parent, name);
    if (!secondTree) {
        cleanUp(staging);
        return secondTree.takeError();
    }
    if (*secondTree != *firstTree) {
        cleanUp(staging);
        return changed;
    }

    if (!first) {
        if (auto code = SafeFS::rename(kItemName, *staging.directory, name, staging.folder, SafeFS::kRenameExclusive)) {
            cleanUp(staging);
            if (*code == EEXIST)
                return restoreError(
                    "The original reappeared before the restore committed. It was left untouched; review it and retry.");
            return restoreError(fmt::format("Could not place the restored file: {}", std::strerror(*code)));
        }
        cleanUp(staging);
        complete(live);
        return {};
    }
    // A file's data is proven against its safety snapshot's copy, a
    // folder's files against the copy of the one taken at the commit point.
    std::optional<std::string> keepingSnapshot = safetySnapshot;
    if (first->isFolder()) {
        // A folder's tree is not looked through for changes since an
        // earlier snapshot: it always gets its own.
        auto taken = takeSafetySnapshot([](const std::string&) { return false; });
        if (!taken) {
            cleanUp(staging);
            return taken.takeError();
        }
        keepingSnapshot = taken->name;
        auto thirdTree = liveIdentityTreeAt(*parent, name);
        if (!thirdTree) {
            cleanUp(staging);
            return thirdTree.takeError();
        }
        if (*thirdTree != *firstTree) {
            cleanUp(staging);
            return restoreError("The original changed at the restore commit point; no files were replaced");
        }
    }
    if (auto s = exchangeWithOriginal(staging, name, *firstTree, live, keepingSnapshot); !s) return s;
    if (auto warning = cleanUpReplacedItem(staging)) warnings_.insert(warnings_.begin(), *warning);
    complete(live);
    return {};
}

Status Run::exchangeWithOriginal(Staging& staging, const std::string& name, const LiveIdentityTree& first,
                                 const std::string& live, const std::optional<std::string>& keepingSnapshot) {
    if (services_.checks.beforeExchange) services_.checks.beforeExchange();
    // The restored copy as staged: once exchanged it is live, and what a
    // program saves into it before an undo is kept, never removed with it.
    auto restored = liveIdentityTreeAt(*staging.directory, kItemName);
    if (!restored) {
        cleanUp(staging);
        return restored.takeError();
    }
    if (restored->empty()) {
        cleanUp(staging);
        return restoreError("Could not replace the original: the restored copy is gone");
    }
    if (auto code = SafeFS::rename(kItemName, *staging.directory, name, staging.folder, SafeFS::kRenameSwap)) {
        cleanUp(staging);
        return restoreError(fmt::format("Could not replace the original: {}", std::strerror(*code)));
    }
    // An edit that landed after the last reading is in what went out: it
    // goes back in place, never into the removal.
    auto movedOut = liveIdentityTreeAt(*staging.directory, kItemName);
    bool kept = movedOut && sameTreeMoved(first, *movedOut);
    // The identity cannot tell an edit in place whose times were put back
    // (the rename sets the item's status change time, so that is set aside),
    // nor, in a folder, a write that began before the first reading and may
    // still run (the exchange of a folder does not wait for it as the
    // exchange of the file itself does). The data can: each file's map is
    // read once a write into it ended. Where the system kept the proof from
    // opening (no descriptor left), its sentence is the reason given: nothing
    // says the original changed.
    std::optional<std::string> unchecked;
    if (kept && keepingSnapshot && services_.openSnapshotRoot) {
        const auto copyFolder = snapshotCopyFolder(*keepingSnapshot);
        kept = copyFolder.ok();
        if (!copyFolder) unchecked = copyFolder.error().description;
        if (copyFolder)
            for (const auto& [key, identity] : *movedOut)
                if (S_ISREG(identity.mode) &&
                    movedOutFileUnproven(*staging.directory, key, *copyFolder, name, unchecked)) {
                    kept = false;
                    break;
                }
    }
    if (kept) return {};
    const std::string why = unchecked ? fmt::format("The original could not be checked at the restore commit point: {}",
                                                    *unchecked)
                                      : "The original changed at the restore commit point";
    HelperLog::warn(msg::exchangeUndone(live, why));
    const Error notReplaced = job_.cancelRequested() ? restoreCancelled()
                                                     : restoreError(why + "; no files were replaced");
    if (auto code = SafeFS::rename(kItemName, *staging.directory, name, staging.folder, SafeFS::kRenameSwap)) {
        // The original stays where the exchange put it, out of the sweep's reach.
        services_.untrackStaging(staging.path);
        return restoreError(fmt::format("{} and could not be put back: {}. It is at {}/{}.", why,
                                        std::strerror(*code), staging.path, kItemName));
    }
    const auto back = liveIdentityTreeAt(*staging.directory, kItemName);
    if (back && sameTreeMoved(*restored, *back)) {
        cleanUp(staging);
        return notReplaced;
    }
    // Something else took the original's place meanwhile, or was saved into
    // the restored copy while it was live, or what came back could not be
    // read to tell: kept, never removed.
    services_.untrackStaging(staging.path);
    if (!back)
        return restoreError(fmt::format(
            "{}; no files were replaced. What came back from the exchange could not be read ({}) and is kept at {}/{}.",
            why, back.error().description, staging.path, kItemName));
    const auto& restoredItem = restored->at("/");
    const bool sameItem =
        !back->empty() && back->at("/").inode == restoredItem.inode && back->at("/").device == restoredItem.device;
    return restoreError(fmt::format("{}; no files were replaced. What {} meanwhile is at {}/{}.", why,
                                    sameItem ? "was saved into the restored copy" : "took its place", staging.path,
                                    kItemName));
}

bool Run::movedOutFileUnproven(const SafeFS::Directory& staging, const std::string& key,
                              const SafeFS::Directory& copyFolder, const std::string& name,
                              std::optional<std::string>& unchecked) const {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_NOATIME;
    const std::string below = key == "/" ? "" : key;
    auto moved = SafeFS::openResolved(staging, kItemName + below, kFlags, SafeFS::kResolveConfined);
    auto copy = moved ? SafeFS::openResolved(copyFolder, name + below, kFlags, SafeFS::kResolveConfined)
                      : Result<UniqueFd>(moved.error());
    // A file that cannot be opened (a lease refusing, no descriptor left, a
    // copy the snapshot lacks) proves nothing.
    if (!copy) {
        // Gone, a lease refusing, a link or a mount in its place: a change.
        const auto code = copy.error().code;
        if (code != ENOENT && code != ENOTDIR && code != EAGAIN && code != EWOULDBLOCK && code != ELOOP &&
            code != EXDEV)
            unchecked = std::strerror(static_cast<int>(code));
        return true;
    }
    return proveCopyHoldsData(moved->get(), copy->get(), ByteComparison::whole,
                              [this] { return job_.cancelRequested(); }) != DataProof::holds;
}

// A safety snapshot holds the volume's own subvolume and nothing mounted on
// it: an item below a nested subvolume or a mount on the way from the
// volume's root (or one that is itself a mount) has no copy in it, so it is
// never replaced. The refusal names the first such folder on the way.
Status Run::checkOnVolumeSubvolume(const SafeFS::Directory& parent, const std::string& parentPath,
                                   const std::string& name, const std::string& live) {
    const auto separate = [](const std::string& path) {
        return restoreError(fmt::format("{} is a mount point or a separate subvolume, which a safety snapshot does not "
                                        "hold; nothing was replaced.",
                                        path));
    };
    auto root = SafeFS::openDirectory(request_.volume.mountPoint);
    if (!root) return root.takeError();
    if (!SafeFS::onSameFileSystem(*root, parent)) {
        std::string relative = parentPath.substr(std::min(parentPath.size(), request_.volume.mountPoint.size()));
        SafeFS::Directory folder = *root;
        std::string walked = request_.volume.mountPoint;
        size_t at = 0;
        while (at < relative.size()) {
            const size_t end = std::min(relative.find('/', at), relative.size());
            const std::string component = relative.substr(at, end - at);
            at = end + 1;
            if (component.empty()) continue;
            walked = IndexPaths::childPath(walked, component);
            auto child = SafeFS::openChildDirectory(component, folder);
            if (!child) break;
            if (SafeFS::isBoundary(folder, *child)) return separate(walked);
            folder = std::move(*child);
        }
        return separate(parentPath);
    }
    if (SafeFS::isBoundaryChild(name, parent)) return separate(live);
    return {};
}

Result<SafeFS::Directory> Run::snapshotCopyFolder(const std::string& snapshotName) const {
    const Error noCopy = restoreError(fmt::format("Snapshot {} holds no copy of {}", snapshotName, request_.path));
    if (!services_.openSnapshotRoot) return noCopy;
    auto rootFd = services_.openSnapshotRoot(request_.volume, snapshotName);
    if (!rootFd) return rootFd.takeError();
    auto root = SafeFS::adoptDirectory(std::move(*rootFd));
    if (!root) return root.takeError();
    std::string relative = request_.path;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    if (relative.empty()) return noCopy;
    const std::string parentRelative(IndexPaths::parentFolder("/" + relative).substr(1));
    return SafeFS::openDirectoryResolved(*root, parentRelative, SafeFS::kResolveConfined);
}

DataProof Run::proveSnapshotCopy(const SafeFS::Directory& copyFolder, const SafeFS::Directory& parent,
                                 const std::string& name, const LiveIdentity& live,
                                 ByteComparison comparison) const {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_NOATIME | O_CLOEXEC;
    UniqueFd copy(::openat(copyFolder.fd(), name.c_str(), kFlags));
    UniqueFd original(::openat(parent.fd(), name.c_str(), kFlags));
    struct ::stat copyStat {}, originalStat {};
    if (!copy || !original || ::fstat(copy.get(), &copyStat) != 0 || ::fstat(original.get(), &originalStat) != 0)
        return DataProof::unprovable;
    // Both must be the item as first read: the same file, kept by the snapshot.
    if (!S_ISREG(copyStat.st_mode) || !S_ISREG(originalStat.st_mode) ||
        static_cast<uint64_t>(originalStat.st_ino) != live.inode || copyStat.st_ino != originalStat.st_ino)
        return DataProof::unprovable;
    return proveCopyHoldsData(original.get(), copy.get(), comparison, [this] { return job_.cancelRequested(); });
}

bool Run::snapshotHoldsItem(const std::string& snapshotName, const SafeFS::Directory& parent, const std::string& name,
                            const std::optional<LiveIdentity>& live) const {
    // A folder's own status says nothing of the tree below it.
    if (!live || live->isFolder()) return false;
    auto folder = snapshotCopyFolder(snapshotName);
    if (!folder) return false;
    // The metadata as first read: a change of owner, mode or attributes
    // since the snapshot sets the status change time.
    const auto copy = SafeFS::lstat(name, *folder);
    if (!copy || static_cast<uint64_t>(copy->st_ino) != live->inode ||
        static_cast<int64_t>(copy->st_ctim.tv_sec) != live->ctimeSec ||
        static_cast<int64_t>(copy->st_ctim.tv_nsec) != live->ctimeNSec ||
        static_cast<int64_t>(copy->st_size) != live->size || copy->st_mode != live->mode)
        return false;
    // A link's data is its target, fixed when it was made.
    if (S_ISLNK(live->mode)) {
        std::string copyTarget, liveTarget;
        return readLinkAt(folder->fd(), name.c_str(), copyTarget) == 0 &&
               readLinkAt(parent.fd(), name.c_str(), liveTarget) == 0 && copyTarget == liveTarget;
    }
    if (!S_ISREG(live->mode)) return false;
    // The metadata cannot tell a write that straddled the snapshot: its
    // times were set when it began, its size may not change. The data can.
    // A large file its map cannot prove takes a fresh snapshot instead,
    // whose copy is then compared whole.
    return proveSnapshotCopy(*folder, parent, name, *live, ByteComparison::small) == DataProof::holds;
}

// The replaced original is removed after the exchange, as root: refused
// here, before anything moves, when that removal would reach what the
// safety snapshot does not hold (a mount, a nested subvolume) or, for a user
// who is no administrator, remove what that user could not.
Status Run::checkOriginalRemovable(const SafeFS::Directory& parent, const std::string& name,
                                   const std::string& live) {
    const auto st = SafeFS::lstat(name, parent);
    if (!st || !S_ISDIR(st->st_mode)) return {};
    const auto separate = [](const std::string& path) {
        return restoreError(fmt::format("{} is a mount point or a separate subvolume, which a safety snapshot does not "
                                        "hold; nothing was replaced.",
                                        path));
    };
    const bool asUser = actsAsUser(request_);
    auto original = SafeFS::openChildDirectory(name, parent);
    if (!original) return original.takeError();
    if (SafeFS::isBoundary(parent, *original)) return separate(live);
    std::vector<std::pair<SafeFS::Directory, std::string>> pending{{std::move(*original), live}};
    while (!pending.empty()) {
        auto [folder, path] = std::move(pending.back());
        pending.pop_back();
        const auto folderStat = SafeFS::fstat(folder);
        if (!folderStat) return restoreError(fmt::format("Could not read {}", path));
        if (asUser) {
            if (auto s = services_.checks.authorizeRemoval(folder, path, *request_.peerUID); !s) return s;
        }
        auto names = SafeFS::rawEntries(folder);
        if (!names) return names.takeError();
        const bool sticky = (folderStat->st_mode & S_ISVTX) && folderStat->st_uid != *request_.peerUID;
        for (const auto& entry : *names) {
            const auto entryStat = SafeFS::lstat(entry, folder);
            if (!entryStat) continue;
            const std::string entryPath = IndexPaths::childPath(path, entry);
            if (asUser && sticky && entryStat->st_uid != *request_.peerUID)
                return services_.checks.permissionDenied(kReplaceOperation, entryPath);
            if (!S_ISDIR(entryStat->st_mode)) continue;
            auto child = SafeFS::openChildDirectory(entry, folder);
            if (!child) return child.takeError();
            if (SafeFS::isBoundary(folder, *child)) return separate(entryPath);
            pending.emplace_back(std::move(*child), entryPath);
        }
    }
    return {};
}

Status Run::performCopy() {
    std::string folderPath, placeName;
    bool generated = !request_.destinationPath.has_value();
    if (request_.destinationPath) {
        folderPath = IndexPaths::parentFolder(*request_.destinationPath);
        placeName = IndexPaths::lastComponent(*request_.destinationPath);
    } else {
        folderPath = IndexPaths::parentFolder(livePath());
    }
    auto folder = openDestinationFolder(folderPath, kCopyOperation);
    if (!folder) return folder.takeError();
    const std::string itemName(IndexPaths::lastComponent(request_.path));
    if (generated) placeName = restoredCopyName(*folder, itemName, snapshot_->createdAt);

    job_.setPhase(RestorePhase::copying);
    auto staged = stageAndCopy(*folder);
    if (!staged) return staged.takeError();
    return commitCopy(*staged, *folder, placeName, folderPath);
}

Status Run::commitCopy(Staging& staging, const SafeFS::Directory& folder, std::string placeName,
                       const std::string& folderPath) {
    const bool generated = !request_.destinationPath.has_value();
    const std::string itemName(IndexPaths::lastComponent(request_.path));
    for (;;) {
        const auto code = SafeFS::rename(kItemName, *staging.directory, placeName, folder, SafeFS::kRenameExclusive);
        if (!code) {
            cleanUp(staging);
            complete(IndexPaths::childPath(folderPath, placeName));
            return {};
        }
        if (*code == EEXIST && generated) {
            placeName = restoredCopyName(folder, itemName, snapshot_->createdAt);
            continue;
        }
        cleanUp(staging);
        if (*code == EEXIST)
            return restoreError(
                "A file appeared at the restore destination before the copy completed. It was left untouched; choose "
                "another destination.",
                RestoreErrorCode::destinationTaken);
        return restoreError(fmt::format("Could not place the restored copy: {}", std::strerror(*code)),
                            RestoreErrorCode::copyNotPlaced);
    }
}

Result<Staging> Run::stageAndCopy(const SafeFS::Directory& folder) {
    const char* prefix = request_.replaceOriginal ? kRestoreStagingPrefix : kRestoreCopyStagingPrefix;
    Staging staging{folder, prefix + makeUUIDString(), {}, std::nullopt};
    const auto folderPath = pathOf(folder);
    staging.path = folderPath ? IndexPaths::childPath(*folderPath, staging.name) : staging.name;
    if (auto s = services_.trackStaging(staging.path, true); !s)
        return restoreError(
            fmt::format("Could not create the durable restore cleanup record: {}", s.error().description));
    auto created = SafeFS::createChildDirectory(staging.name, folder, kStagingMode);
    if (!created) {
        services_.untrackStaging(staging.path);
        return created.takeError();
    }
    staging.directory = std::move(*created);
    // Root's copy for a user who may not give files away (the snapshot's
    // owners' quota would carry it) belongs to that user.
    std::optional<SafeFS::Owner> owner;
    if (actsAsUser(request_)) owner = requester();
    if (auto s = copyRestoreTree(*sourceFolder_, sourceName_, *staging.directory, kItemName, job_,
                                 services_.checks.copyHooks, owner);
        !s) {
        cleanUp(staging);
        return s.takeError();
    }
    return staging;
}

void Run::cleanUp(Staging& staging) {
    if (staging.directory) SafeFS::removeChild(kItemName, *staging.directory);
    SafeFS::removeChild(staging.name, staging.folder);
    const bool itemLeft = staging.directory && SafeFS::lstat(kItemName, *staging.directory).has_value();
    if (!itemLeft && !SafeFS::lstat(staging.name, staging.folder)) {
        services_.untrackStaging(staging.path);
        return;
    }
    services_.markStagingPending(staging.path);
    HelperLog::warn(msg::stagingCleanupFailed(staging.path));
}

std::optional<std::string> Run::cleanUpReplacedItem(Staging& staging) {
    SafeFS::removeChild(kItemName, *staging.directory);
    SafeFS::removeChild(staging.name, staging.folder);
    const bool itemLeft = SafeFS::lstat(kItemName, *staging.directory).has_value();
    if (!itemLeft && !SafeFS::lstat(staging.name, staging.folder)) {
        services_.untrackStaging(staging.path);
        return std::nullopt;
    }
    services_.markStagingPending(staging.path);
    HelperLog::warn(msg::stagingCleanupFailed(staging.path));
    return fmt::format(
        "The restore completed, but the previous item remains at {}. Remove it yourself once you no longer need it.",
        staging.path);
}

Result<SafetySnapshotPacing::Taken> Run::takeSafetySnapshot(const std::function<bool(const std::string&)>& holds) {
    if (!actsAsUser(request_) || !services_.safetyPacing) {
        auto created = createSafetySnapshot();
        if (!created) return created.takeError();
        return SafetySnapshotPacing::Taken{*created, false};
    }
    SafetySnapshotPacing::Calls calls;
    calls.holds = holds;
    calls.exists = [this](const std::string& name) {
        auto snapshots = services_.listSnapshots(request_.volume);
        return snapshots && std::any_of(snapshots->begin(), snapshots->end(),
                                        [&](const protocol::SnapshotRecord& s) { return s.name == name; });
    };
    calls.waitUntil = [this](SafetySnapshotPacing::Clock::time_point until) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(until - SafetySnapshotPacing::Clock::now());
        HelperLog::debug(msg::safetySnapshotPaced(*request_.peerUID, request_.volume.name, seconds.count()));
        return job_.waitUntil(until);
    };
    calls.create = [this] { return createSafetySnapshot(); };
    auto taken = services_.safetyPacing->take(fmt::format("{}:{}", *request_.peerUID, request_.volume.uuid), calls);
    if (!taken) return taken.takeError();
    if (taken->reused) HelperLog::debug(msg::safetySnapshotReused(taken->name, request_.volume.name));
    return taken;
}

Result<std::string> Run::createSafetySnapshot() {
    auto created = services_.createSafetySnapshot(request_.volume, "PreRestore", Date::now());
    if (!created) return created.takeError();
    HelperEvent event;
    event.id = makeUUIDString();
    event.timestamp = Date::now();
    event.kind = HelperEvent::Kind::createSnapshot;
    event.client = HelperEvent::Client::helper;
    event.volumeName = request_.volume.name;
    event.volumeUUID = request_.volume.uuid;
    event.snapshotName = created->name;
    event.detail = "Safety snapshot before replacing a file with a restored version";
    event.succeeded = true;
    if (auto failed = services_.appendEvent(event))
        return restoreError(fmt::format(
            "The safety snapshot was created, but its audit record could not be persisted; restore was aborted before "
            "replacing anything: {}",
            failed->description));
    return created->name;
}

HelperEvent Run::record(bool succeeded) const {
    HelperEvent event;
    event.id = makeUUIDString();
    event.timestamp = Date::now();
    event.kind = HelperEvent::Kind::restoreFile;
    event.client = request_.client;
    event.user = request_.user;
    event.volumeName = request_.volume.name;
    event.volumeUUID = request_.volume.uuid;
    event.snapshotName = succeeded && snapshot_ ? snapshot_->name : fmt::format("XID {}", request_.snapshotXID);
    event.detail = request_.path;
    event.succeeded = succeeded;
    return event;
}

void Run::complete(const std::string& restoredPath) {
    HelperEvent detailed = record(true);
    detailed.detail = request_.replaceOriginal
                          ? fmt::format("Replaced {} with the version from {}", request_.path, snapshot_->name)
                          : fmt::format("Restored copy of {} \u2192 {}", request_.path, restoredPath);
    if (!warnings_.empty()) {
        detailed.detail += " \u00b7 cleanup pending:";
        for (const auto& w : warnings_) detailed.detail += " " + w;
    }
    HelperEvent shared = record(true);
    shared.id = detailed.id;  // the application shows the requester's copy in its place
    shared.detail = request_.replaceOriginal
                        ? fmt::format("Replaced 1 item on {} with the version from {}", request_.volume.name,
                                      snapshot_->name)
                        : fmt::format("Restored a copy of 1 item on {}", request_.volume.name);
    if (!warnings_.empty()) shared.detail += fmt::format(" \u00b7 cleanup pending: {}", warnings_.size());
    if (auto failed = appendRecords(shared, detailed))
        warnings_.push_back(fmt::format(
            "The restore completed, but Tessarune could not persist its audit record: {}", failed->description));
    std::optional<std::string> joined;
    for (const auto& w : warnings_) joined = joined ? *joined + " " + w : w;
    job_.complete(restoredPath, joined);
    if (mount_) {
        mount_->release();
        mount_.reset();
    }
}

std::optional<Error> Run::appendRecords(const HelperEvent& shared, const HelperEvent& detailed) const {
    std::optional<Error> failed;
    if (request_.peerUID && services_.appendUserEvent) failed = services_.appendUserEvent(*request_.peerUID, detailed);
    if (auto e = services_.appendEvent(services_.appendUserEvent ? shared : detailed)) failed = std::move(e);
    return failed;
}

void Run::finishFailed(const Error& error) {
    if (mount_) {
        mount_->release();
        mount_.reset();
    }
    HelperEvent detailed = record(false);
    HelperEvent shared = record(false);
    shared.id = detailed.id;
    shared.detail = fmt::format("1 item on {}", request_.volume.name);
    if (isRestoreCancelled(error)) {
        job_.setPhase(RestorePhase::cancelled);
        detailed.errorMessage = shared.errorMessage = "Cancelled";
    } else {
        job_.fail(error.description);
        detailed.errorMessage = error.description;
        // Error sentences may quote the path.
        shared.errorMessage = "The restore did not complete";
    }
    // The job carries the failure; the helper log says what the activity
    // log lacks (no descriptor left, a full disk).
    if (auto failed = appendRecords(shared, detailed))
        HelperLog::warn(msg::failureNotRecorded(livePath(), failed->description));
}

}  // namespace

std::string restoredCopyName(const SafeFS::Directory& folder, const std::string& itemName, Date createdAt) {
    const auto dot = itemName.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : itemName.substr(dot + 1);
    const std::string rest = dot == std::string::npos ? itemName : itemName.substr(0, dot);
    const std::string date = formatCopyDate(createdAt);
    for (int n = 1;; ++n) {
        std::string name = fmt::format("{} (from {})", rest, date);
        if (n >= 2) name += fmt::format(" {}", n);
        if (!extension.empty()) name += "." + extension;
        if (!SafeFS::lstat(name, folder)) return name;
    }
}

void runRestore(RestoreJob& job, const RestoreServices& services) { Run(job, services).execute(); }

}  // namespace tr::history
