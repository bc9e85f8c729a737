#include "platform/btrfs/SnapshotCalls.hpp"

#include <btrfsutil.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::platform {
namespace {

constexpr uint32_t kSupportedCommon = kAttrCmnReturnedAttrs | kAttrCmnFileID | kAttrCmnCrTime | kAttrCmnName;
constexpr size_t kFixedRecordBytes = 56;

// The busy test and the change it guards run as one step within the process.
std::mutex& mountStateMutex() {
    static std::mutex m;
    return m;
}

int fail(int e) {
    errno = e;
    return -1;
}

size_t recordSize(const std::string& name) { return (kFixedRecordBytes + name.size() + 1 + 7) & ~size_t(7); }

template <class T>
void put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);  // little-endian host
}

// The volume root: the call takes a descriptor of a subvolume's root.
int checkVolumeRoot(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || st.st_ino != btrfs::kSubvolumeRootInode) return EINVAL;
    return 0;
}

bool acceptableNewName(const char* name) {
    if (!name || !*name || std::strchr(name, '/')) return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && name[0] != ':' && btrfs::isValidUTF8(name);
}

// Opens the snapshot store of the volume, creating it as a root-only
// subvolume on first use. A store that is not a root-owned subvolume is
// refused: someone else put it there.
int openStore(int volumeFd, UniqueFd& out) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd store(::openat(volumeFd, btrfs::kSnapshotStoreName, flags));
    if (!store && errno == ENOENT) {
        errno = 0;
        auto rc = btrfs_util_create_subvolume_fd(volumeFd, btrfs::kSnapshotStoreName, 0, nullptr, nullptr);
        if (rc != BTRFS_UTIL_OK && errno != EEXIST) return errno ? errno : EIO;
        store.reset(::openat(volumeFd, btrfs::kSnapshotStoreName, flags));
        if (store) {
            if (::fchown(store.get(), 0, 0) != 0 || ::fchmod(store.get(), 0700) != 0) return errno;
        }
    }
    if (!store) return errno == ELOOP ? EPERM : errno;
    struct stat st {};
    if (::fstat(store.get(), &st) != 0) return errno;
    if (st.st_ino != btrfs::kSubvolumeRootInode || st.st_uid != 0) return EPERM;
    if ((st.st_mode & 07777) != 0700 && ::fchmod(store.get(), 0700) != 0) return errno;
    out = std::move(store);
    return 0;
}

// One enumeration per open file description: taken when the cursor is at 0
// and served batch by batch from memory, so a listing walks the subvolume
// tree once however small the caller's buffer. The cursor (the file offset)
// carries the enumeration's number above the record index, so it travels
// with the open file description: a dup shares it, a new open starts at 0
// and afresh.
struct Cursor {
    static constexpr int kIndexBits = 32;
    static constexpr uint64_t kIndexMask = (uint64_t(1) << kIndexBits) - 1;
    uint64_t id = 0;  // 0: no enumeration yet
    uint64_t index = 0;

    static Cursor decode(off_t offset) {
        auto v = static_cast<uint64_t>(offset);
        return {v >> kIndexBits, v & kIndexMask};
    }
    off_t encode() const { return static_cast<off_t>((id << kIndexBits) | index); }
};

struct Enumeration {
    dev_t device = 0;
    std::shared_ptr<const std::vector<btrfs::Snapshot>> snapshots;
};

// Enumerations whose end was never asked for (a caller that stopped early)
// are dropped oldest first beyond this many. A cursor whose enumeration is
// gone (many listings at once) enumerates again and goes on after the last
// XID it was served: records come in XID order, so none repeats and none
// still present is skipped.
constexpr size_t kKeptEnumerations = 8;
constexpr size_t kKeptPositions = 4096;

std::mutex& enumerationsMutex() {
    static std::mutex m;
    return m;
}
std::map<uint64_t, Enumeration>& enumerations() {
    static auto* m = new std::map<uint64_t, Enumeration>();
    return *m;
}
// The last XID served per enumeration, kept longer than the records (also
// past the end, so that the end stays the end).
std::map<uint64_t, uint64_t>& lastServed() {
    static auto* m = new std::map<uint64_t, uint64_t>();
    return *m;
}
uint64_t nextEnumerationID() {
    static uint64_t last = 0;
    // Below 2^31 so that the encoded offset stays positive.
    last = last % ((uint64_t(1) << 31) - 1) + 1;
    return last;
}

std::shared_ptr<const std::vector<btrfs::Snapshot>> enumerationAt(int fd, dev_t device, Cursor& cursor) {
    if (cursor.id != 0) {
        std::lock_guard lock(enumerationsMutex());
        auto it = enumerations().find(cursor.id);
        if (it != enumerations().end() && it->second.device == device) return it->second.snapshots;
    }
    auto snaps = std::make_shared<std::vector<btrfs::Snapshot>>();
    if (int e = btrfs::listSnapshots(fd, 0, *snaps)) {
        errno = e;
        return nullptr;
    }
    std::lock_guard lock(enumerationsMutex());
    auto& kept = enumerations();
    if (cursor.id != 0 && cursor.index > 0) {
        auto served = lastServed().find(cursor.id);
        if (served != lastServed().end())
            cursor.index = std::upper_bound(snaps->begin(), snaps->end(), served->second,
                                            [](uint64_t xid, const btrfs::Snapshot& s) { return xid < s.xid; }) -
                           snaps->begin();
    }
    if (cursor.id == 0 || kept.count(cursor.id)) cursor.id = nextEnumerationID();
    while (kept.size() >= kKeptEnumerations) kept.erase(kept.begin());
    kept[cursor.id] = Enumeration{device, snaps};
    return snaps;
}

void dropEnumeration(uint64_t id) {
    std::lock_guard lock(enumerationsMutex());
    enumerations().erase(id);
}

void noteServed(uint64_t id, uint64_t xid) {
    std::lock_guard lock(enumerationsMutex());
    auto& served = lastServed();
    served[id] = xid;
    while (served.size() > kKeptPositions) served.erase(served.begin());
}

}  // namespace

int fs_snapshot_list(int fd, const AttrList* attrs, void* buf, size_t size, uint32_t options) {
    if (!attrs || attrs->bitmapcount != kAttrBitMapCount || options != 0 || (!buf && size)) return fail(EINVAL);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode) || st.st_ino != btrfs::kSubvolumeRootInode) return fail(EINVAL);
    off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0) return -1;
    Cursor cursor = Cursor::decode(offset);
    auto snaps = enumerationAt(fd, st.st_dev, cursor);
    if (!snaps) return -1;

    auto* out = static_cast<uint8_t*>(buf);
    size_t used = 0;
    int count = 0;
    for (size_t i = cursor.index; i < snaps->size(); ++i) {
        const auto& s = (*snaps)[i];
        size_t len = recordSize(s.name);
        if (used + len > size) break;
        uint8_t* r = out + used;
        std::memset(r, 0, len);
        put<uint32_t>(r + 0, static_cast<uint32_t>(len));
        put<uint32_t>(r + 4, attrs->commonattr & kSupportedCommon);
        put<int32_t>(r + 24, static_cast<int32_t>(kFixedRecordBytes - 24));
        put<uint32_t>(r + 28, static_cast<uint32_t>(s.name.size() + 1));
        put<int64_t>(r + 32, static_cast<int64_t>(s.created.tv_sec));
        put<int64_t>(r + 40, static_cast<int64_t>(s.created.tv_nsec));
        put<uint64_t>(r + 48, s.xid);  // every subvolume root is inode 256: the XID stands in
        std::memcpy(r + kFixedRecordBytes, s.name.data(), s.name.size());
        used += len;
        ++count;
    }
    if (count == 0 && cursor.index < snaps->size()) return fail(ERANGE);
    if (count > 0) noteServed(cursor.id, (*snaps)[cursor.index + count - 1].xid);
    cursor.index += static_cast<uint64_t>(count);
    if (count == 0) dropEnumeration(cursor.id);  // the end is served: nothing more to keep
    if (::lseek(fd, cursor.encode(), SEEK_SET) < 0) return -1;
    return count;
}

int fs_snapshot_create(int fd, const char* name, uint32_t flags) {
    if (flags != 0 || !acceptableNewName(name)) return fail(EINVAL);
    if (std::strlen(name) > 255) return fail(ENAMETOOLONG);
    if (int e = checkVolumeRoot(fd)) return fail(e);
    btrfs::Snapshot existing;
    int found = btrfs::findSnapshot(fd, name, existing);
    if (found == 0) return fail(EEXIST);
    if (found != ENOENT) return fail(found);
    UniqueFd store;
    if (int e = openStore(fd, store)) return fail(e);
    errno = 0;
    if (btrfs_util_create_snapshot_fd2(fd, store.get(), name, BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY, nullptr,
                                       nullptr) != BTRFS_UTIL_OK)
        return fail(errno ? errno : EIO);
    return 0;
}

int fs_snapshot_delete(int fd, const char* name, uint32_t flags) {
    if (flags != 0 || !name) return fail(EINVAL);
    if (int e = checkVolumeRoot(fd)) return fail(e);
    btrfs::Snapshot snap;
    std::lock_guard lock(mountStateMutex());
    if (int e = btrfs::findSnapshot(fd, name, snap)) return fail(e);
    // btrfs would delete a mounted snapshot; callers rely on the refusal.
    if (btrfs::isSubvolumeMounted(fd, snap.subvolumeID)) return fail(EBUSY);
    errno = 0;
    if (btrfs_util_delete_subvolume_by_id_fd(fd, snap.subvolumeID) != BTRFS_UTIL_OK) return fail(errno ? errno : EIO);
    return 0;
}

int fs_snapshot_mount(int fd, const char* dir, const char* name, uint32_t /*flags*/) {
    if (!dir || !name) return fail(EINVAL);
    if (int e = checkVolumeRoot(fd)) return fail(e);
    btrfs::Snapshot snap;
    std::lock_guard lock(mountStateMutex());
    if (int e = btrfs::findSnapshot(fd, name, snap)) return fail(e);
    if (btrfs::isSubvolumeMounted(fd, snap.subvolumeID)) return fail(EBUSY);
    btrfs::FileSystemFacts fs;
    if (int e = btrfs::fileSystemFacts(fd, fs)) return fail(e);
    // Mount through a descriptor of the directory so a link swapped in
    // after the caller checked the path cannot redirect the mount.
    UniqueFd target(::open(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) return -1;
    std::string targetPath = "/proc/self/fd/" + std::to_string(target.get());
    std::string data = "subvolid=" + std::to_string(snap.subvolumeID);
    if (::mount(fs.firstDevicePath.c_str(), targetPath.c_str(), "btrfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
                data.c_str()) != 0)
        return -1;
    return 0;
}

int fs_snapshot_mount_view(int fd, const char* dir, const char* name) {
    if (!dir || !name) return fail(EINVAL);
    if (int e = checkVolumeRoot(fd)) return fail(e);
    btrfs::Snapshot snap;
    std::lock_guard lock(mountStateMutex());
    if (int e = btrfs::findSnapshot(fd, name, snap)) return fail(e);
    auto source = btrfs::readOnlyMountOfSubvolume(fd, snap.subvolumeID);
    if (!source) return fail(ENOENT);
    UniqueFd from(::open(source->mountPoint.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) return fail(ENOENT);
    // The table was read before the open: the path must still be that mount.
    auto opened = MountTable::entryOfDescriptor(from.get());
    if (!opened || opened->mountID != source->mountID) return fail(ENOENT);
    UniqueFd tree(::open_tree(from.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    if (!tree) return -1;
    // Set on the detached copy, so the view is never writable or suid at
    // its place, whatever the source's flags become.
    struct mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) return -1;
    UniqueFd target(::open(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) return -1;
    if (::move_mount(tree.get(), "", target.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        return -1;
    return 0;
}

int fs_snapshot_open(int fd, const char* name) {
    if (!name) return fail(EINVAL);
    if (int e = checkVolumeRoot(fd)) return fail(e);
    btrfs::Snapshot snap;
    if (int e = btrfs::findSnapshot(fd, name, snap)) return fail(e);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd store(::openat(fd, btrfs::kSnapshotStoreName, flags));
    if (!store) return -1;
    UniqueFd root(::openat(store.get(), name, flags));
    if (!root) return -1;
    // The name may stand for a folder someone made in the store.
    uint64_t id = 0;
    if (btrfs_util_subvolume_id_fd(root.get(), &id) != BTRFS_UTIL_OK || id != snap.subvolumeID) return fail(ENOENT);
    return root.release();
}

int unmount(const char* dir, int flags) {
    if (!dir) return fail(EINVAL);
    if (flags & kMntForce) return ::umount2(dir, UMOUNT_NOFOLLOW | MNT_DETACH) == 0 ? 0 : -1;
    // Whatever watches the mount table (every helper and file manager) opens
    // a new mount for a moment to learn what it is; the kernel calls that
    // busy too. Only a use that outlasts the wait is one.
    const auto giveUp = std::chrono::steady_clock::now() + kBriefUseWait;
    for (auto pause = std::chrono::milliseconds(5);; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
        if (::umount2(dir, UMOUNT_NOFOLLOW) == 0) return 0;
        if (errno != EBUSY || std::chrono::steady_clock::now() + pause > giveUp) return -1;
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace tr::platform
