#include "platform/btrfs/Subvolumes.hpp"

#include <btrfsutil.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "platform/btrfs/TreeSearch.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/mounts/MountTable.hpp"

namespace tr::btrfs {
namespace {

// Root item flag of a read-only subvolume (btrfs_tree.h).
constexpr uint64_t kRootSubvolReadOnly = 1ull << 0;

// libbtrfsutil leaves errno of the failing system call; keep a non-zero one.
int failure() { return errno != 0 ? errno : EIO; }

std::string kernelName(const std::string& devicePath) {
    char resolved[PATH_MAX];
    std::string p = ::realpath(devicePath.c_str(), resolved) ? std::string(resolved) : devicePath;
    return p.substr(p.rfind('/') + 1);
}

void copyFacts(const struct btrfs_util_subvolume_info& info, SubvolumeFacts& out) {
    out.id = info.id;
    std::copy(std::begin(info.uuid), std::end(info.uuid), out.uuid.begin());
    std::copy(std::begin(info.parent_uuid), std::end(info.parent_uuid), out.parentUUID.begin());
    out.otransid = info.otransid;
    out.otime = info.otime;
    out.readOnly = (info.flags & kRootSubvolReadOnly) != 0;
}

std::string dirName(const std::string& p) {
    auto s = p.rfind('/');
    return s == std::string::npos ? std::string() : p.substr(0, s);
}

}  // namespace

bool isActionableName(std::string_view name) {
    if (name.size() > kMaxSnapshotNameBytes) return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool isValidUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
        if (n == 9 || i + n >= s.size()) return false;
        uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::string formatUUID(const UUIDBytes& u) {
    char buf[37];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return buf;
}

bool isZeroUUID(const UUIDBytes& u) {
    return std::all_of(u.begin(), u.end(), [](uint8_t b) { return b == 0; });
}

int fileSystemFacts(int fd, FileSystemFacts& out) {
    btrfs_ioctl_fs_info_args fs{};
    if (::ioctl(fd, BTRFS_IOC_FS_INFO, &fs) != 0) return failure();
    std::copy(std::begin(fs.fsid), std::end(fs.fsid), out.fsid.begin());
    char label[BTRFS_LABEL_SIZE + 1] = {};
    if (::ioctl(fd, BTRFS_IOC_GET_FSLABEL, label) == 0) out.label = label;
    for (uint64_t devid = 1; devid <= fs.max_id; ++devid) {
        btrfs_ioctl_dev_info_args dev{};
        dev.devid = devid;
        if (::ioctl(fd, BTRFS_IOC_DEV_INFO, &dev) != 0) continue;  // ENODEV: a removed device id
        out.firstDevicePath = reinterpret_cast<const char*>(dev.path);
        out.firstDeviceName = kernelName(out.firstDevicePath);
        return 0;
    }
    return ENODEV;
}

int subvolumeFacts(int fd, uint64_t id, SubvolumeFacts& out) {
    struct btrfs_util_subvolume_info info{};
    errno = 0;
    if (btrfs_util_subvolume_info_fd(fd, id, &info) != BTRFS_UTIL_OK) return failure();
    copyFacts(info, out);
    return 0;
}

int subvolumePath(int fd, uint64_t id, std::string& out) {
    char* path = nullptr;
    errno = 0;
    if (btrfs_util_subvolume_path_fd(fd, id, &path) != BTRFS_UTIL_OK) return failure();
    out = path;
    std::free(path);
    return 0;
}

namespace {

// One subvolume as the tree of tree roots describes it: its root item and
// its back reference (the parent, the folder in it, its name there).
struct RootEntry {
    bool hasItem = false;
    SubvolumeFacts facts;
    bool hasRef = false;
    uint64_t parent = 0;
    uint64_t dirID = 0;
    std::string name;
    int pathState = 0;  // 0 not yet, 1 resolving, 2 resolved, 3 unreachable
    std::string path;
};

// Every root item and back reference of the subvolumes, read in bulk from
// the tree of tree roots: a few searches for thousands of subvolumes, where
// a walk subvolume by subvolume costs several calls each.
int readRootTree(int fd, std::map<uint64_t, RootEntry>& roots) {
    btrfs_ioctl_search_key key{};
    key.tree_id = BTRFS_ROOT_TREE_OBJECTID;
    key.min_objectid = BTRFS_FIRST_FREE_OBJECTID;
    key.max_objectid = BTRFS_LAST_FREE_OBJECTID;
    key.min_type = BTRFS_ROOT_ITEM_KEY;
    key.max_type = BTRFS_ROOT_BACKREF_KEY;
    key.max_offset = UINT64_MAX;
    key.max_transid = UINT64_MAX;
    // Below malloc's mmap threshold: a larger page, mapped and unmapped on
    // every listing, cost a small listing more than its search (page
    // faults, and TLB shootdowns across the helper's threads).
    TreeSearch search(fd, key, 64 * 1024, 65536);
    TreeItem item;
    while (search.next(item)) {
        // The key range is one slice of (objectid, type, offset): other
        // item types of the subvolumes in between come along.
        if (item.type == BTRFS_ROOT_ITEM_KEY) {
            btrfs_root_item root{};  // an old, shorter item leaves the newer fields zero
            std::memcpy(&root, item.data, std::min<size_t>(item.length, sizeof root));
            auto& e = roots[item.objectid];
            e.hasItem = true;
            e.facts.id = item.objectid;
            std::copy(std::begin(root.uuid), std::end(root.uuid), e.facts.uuid.begin());
            std::copy(std::begin(root.parent_uuid), std::end(root.parent_uuid), e.facts.parentUUID.begin());
            e.facts.otransid = root.otransid;
            e.facts.otime.tv_sec = static_cast<time_t>(root.otime.sec);
            e.facts.otime.tv_nsec = static_cast<long>(root.otime.nsec);
            e.facts.readOnly = (root.flags & kRootSubvolReadOnly) != 0;
        } else if (item.type == BTRFS_ROOT_BACKREF_KEY && item.length >= sizeof(btrfs_root_ref)) {
            btrfs_root_ref ref{};
            std::memcpy(&ref, item.data, sizeof ref);
            if (sizeof ref + ref.name_len > item.length) return EIO;
            auto& e = roots[item.objectid];
            e.hasRef = true;
            e.parent = item.offset;
            e.dirID = ref.dirid;
            e.name.assign(reinterpret_cast<const char*>(item.data + sizeof ref), ref.name_len);
        }
    }
    return search.error();
}

// The path of a folder of subvolume `tree`, relative to that subvolume's
// root, with a trailing "/" ("" for the root itself).
int folderPath(int fd, uint64_t tree, uint64_t dirID, std::string& out) {
    out.clear();
    if (dirID == kSubvolumeRootInode) return 0;
    btrfs_ioctl_ino_lookup_args args{};
    args.treeid = tree;
    args.objectid = dirID;
    if (::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) != 0) return failure();
    out = args.name;
    return 0;
}

// Path from the top level through the back references; a subvolume whose
// chain does not reach the top level (being deleted) has none.
int resolvePath(int fd, std::map<uint64_t, RootEntry>& roots, uint64_t id, const std::string*& out) {
    static const std::string top;
    out = nullptr;
    if (id == kTopLevelSubvolumeID) {
        out = &top;
        return 0;
    }
    auto it = roots.find(id);
    if (it == roots.end() || !it->second.hasRef) return 0;
    RootEntry& e = it->second;
    if (e.pathState == 2) out = &e.path;
    if (e.pathState != 0) return 0;  // resolved, unreachable, or a loop
    e.pathState = 1;
    const std::string* parentPath = nullptr;
    if (int err = resolvePath(fd, roots, e.parent, parentPath)) return err;
    if (!parentPath) {
        e.pathState = 3;
        return 0;
    }
    std::string folder;
    if (int err = folderPath(fd, e.parent, e.dirID, folder)) {
        if (err != ENOENT) return err;
        e.pathState = 3;  // the folder went away meanwhile
        return 0;
    }
    e.path = (parentPath->empty() ? "" : *parentPath + "/") + folder + e.name;
    e.pathState = 2;
    out = &e.path;
    return 0;
}

}  // namespace

int listSnapshots(int fd, uint64_t volumeID, std::vector<Snapshot>& out) {
    out.clear();
    SubvolumeFacts volume;
    if (int e = subvolumeFacts(fd, volumeID, volume)) return e;
    std::string volumePath;
    if (int e = subvolumePath(fd, volume.id, volumePath)) return e;
    const std::string store = volumePath.empty() ? kSnapshotStoreName : volumePath + "/" + kSnapshotStoreName;

    std::map<uint64_t, RootEntry> roots;
    if (int e = readRootTree(fd, roots)) return e;

    std::vector<Snapshot> foreign;
    out.reserve(roots.size());
    for (auto& [id, entry] : roots) {
        if (!entry.hasItem || !entry.hasRef) continue;
        const SubvolumeFacts& f = entry.facts;
        if (!f.readOnly || f.parentUUID != volume.uuid) continue;
        const std::string* path = nullptr;
        if (int e = resolvePath(fd, roots, id, path)) return e;
        if (!path) continue;
        std::string p = *path;
        Snapshot s;
        s.subvolumeID = f.id;
        s.xid = makeXID(f.otransid, f.id);
        s.created = f.otime;
        s.pathFromTop = p;
        // Names must be valid UTF-8 and map one-to-one onto snapshots:
        // own names never start with ":", foreign paths never hold one.
        if (!isValidUTF8(p)) continue;
        if (dirName(p) == store) {
            s.own = true;
            s.name = p.substr(store.size() + 1);
            if (s.name.empty() || s.name[0] == ':') continue;
            out.push_back(std::move(s));
        } else if (!isZeroUUID(volume.uuid) && p.find(':') == std::string::npos) {
            // A top level without UUID cannot tell its snapshots from plain
            // subvolumes: only the store counts there.
            std::replace(p.begin(), p.end(), '/', ':');
            s.name = p;
            foreign.push_back(std::move(s));
        }
    }
    std::set<std::string> ownNames;
    if (!foreign.empty())
        for (auto& s : out) ownNames.insert(s.name);
    for (auto& s : foreign) {
        // Own names never start with ":", so this keeps every name unique.
        if (ownNames.count(s.name)) s.name = ":" + s.name;
        // A name that no action accepts would be listed and then refused
        // everywhere: leave it out, as paths that are not UTF-8 are.
        if (!isActionableName(s.name)) continue;
        out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) { return a.xid < b.xid; });
    return 0;
}

namespace {

enum class OwnLookup { found, absent, unknown };

// An own snapshot straight from the store, without walking every subvolume:
// found only when the listing would list it under this very name; absent
// only when the store, proven to be the store, has no entry of that name.
// Anything else (foreign, odd, or shadowed) is left to the listing.
OwnLookup lookUpOwn(int fd, const std::string& name, Snapshot& out) {
    if (name.empty() || name.find('/') != std::string::npos || name[0] == ':' || !isValidUTF8(name))
        return OwnLookup::unknown;
    SubvolumeFacts volume;
    std::string volumePath;
    if (subvolumeFacts(fd, 0, volume) != 0 || subvolumePath(fd, volume.id, volumePath) != 0) return OwnLookup::unknown;
    const std::string storePath = volumePath.empty() ? kSnapshotStoreName : volumePath + "/" + kSnapshotStoreName;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int store = ::openat(fd, kSnapshotStoreName, flags);
    if (store < 0) return errno == ENOENT ? OwnLookup::absent : OwnLookup::unknown;
    int snap = ::openat(store, name.c_str(), flags);
    const int openError = errno;
    SubvolumeFacts storeFacts;
    std::string storeFound;
    // The store's own path proves it is no mount over the store.
    const bool isStore = subvolumeFacts(store, 0, storeFacts) == 0 &&
                         subvolumePath(fd, storeFacts.id, storeFound) == 0 && storeFound == storePath;
    ::close(store);
    if (snap < 0) return isStore && openError == ENOENT ? OwnLookup::absent : OwnLookup::unknown;
    struct stat st {};
    SubvolumeFacts facts;
    std::string path;
    bool found = ::fstat(snap, &st) == 0 && st.st_ino == kSubvolumeRootInode && subvolumeFacts(snap, 0, facts) == 0;
    ::close(snap);
    found = found && facts.readOnly && facts.parentUUID == volume.uuid && subvolumePath(fd, facts.id, path) == 0;
    // Its path from the top level proves it is the store's child, not
    // something mounted over the store or reached through another subvolume.
    if (!found || path != storePath + "/" + name) return OwnLookup::unknown;
    out = Snapshot{name, facts.id, makeXID(facts.otransid, facts.id), facts.otime, true, path};
    return OwnLookup::found;
}

}  // namespace

bool findOwnSnapshot(int fd, const std::string& name, Snapshot& out) {
    return lookUpOwn(fd, name, out) == OwnLookup::found;
}

bool isOwnSnapshotMount(const std::string& mountPoint, const std::vector<MountEntry>& table) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd snapshot(::open(mountPoint.c_str(), flags));
    struct stat st {};
    SubvolumeFacts facts;
    std::string path;
    if (!snapshot || ::fstat(snapshot.get(), &st) != 0 || st.st_ino != kSubvolumeRootInode ||
        subvolumeFacts(snapshot.get(), 0, facts) != 0 || !facts.readOnly ||
        subvolumePath(snapshot.get(), facts.id, path) != 0)
        return false;
    // <volume path>/.tessarune-snapshots/<name>; no volume path at the top level.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string name = path.substr(slash + 1);
    const std::string_view store = std::string_view(path).substr(0, slash);
    const std::string storeSuffix = std::string("/") + kSnapshotStoreName;
    std::string volumePath;
    if (store.ends_with(storeSuffix)) volumePath = store.substr(0, store.size() - storeSuffix.size());
    else if (store != kSnapshotStoreName) return false;
    const auto mountID = MountTable::mountIDOfDescriptor(snapshot.get());
    const MountEntry* own = nullptr;
    for (const auto& e : table)
        if (mountID && e.mountID == *mountID) own = &e;
    if (!own) return false;
    for (const auto& e : table) {
        if (e.fsType != "btrfs" || e.major != own->major || e.minor != own->minor || e.isReadOnly() ||
            e.root != "/" + volumePath)
            continue;
        UniqueFd volume(::open(e.mountPoint.c_str(), flags));
        SubvolumeFacts volumeFacts;
        std::string foundPath;
        if (!volume || ::fstat(volume.get(), &st) != 0 || st.st_ino != kSubvolumeRootInode ||
            subvolumeFacts(volume.get(), 0, volumeFacts) != 0 ||
            subvolumePath(volume.get(), volumeFacts.id, foundPath) != 0 || foundPath != volumePath)
            continue;
        // The helper makes the store root's own; a store anyone else made is not.
        UniqueFd storeFolder(::openat(volume.get(), kSnapshotStoreName, flags));
        if (!storeFolder || ::fstat(storeFolder.get(), &st) != 0 || st.st_ino != kSubvolumeRootInode || st.st_uid != 0)
            continue;
        Snapshot found;
        if (lookUpOwn(volume.get(), name, found) == OwnLookup::found && found.subvolumeID == facts.id) return true;
    }
    return false;
}

namespace {

// A foreign name without ":" is the path of a subvolume straight in the top
// level's root folder, so the top level's references answer it without a
// walk of every subvolume. 0 with `found` set or not, or errno.
int findForeignAtTopLevel(int fd, const std::string& name, Snapshot& out, bool& found) {
    found = false;
    SubvolumeFacts volume;
    if (int e = subvolumeFacts(fd, 0, volume)) return e;
    // The listing counts no foreign snapshot of a top level without UUID,
    // and lists no name that no action accepts.
    if (isZeroUUID(volume.uuid) || !isActionableName(name)) return 0;
    btrfs_ioctl_search_key key{};
    key.tree_id = BTRFS_ROOT_TREE_OBJECTID;
    key.min_objectid = key.max_objectid = kTopLevelSubvolumeID;
    key.min_type = key.max_type = BTRFS_ROOT_REF_KEY;
    key.max_offset = UINT64_MAX;
    key.max_transid = UINT64_MAX;
    TreeSearch search(fd, key, BTRFS_SEARCH_ARGS_BUFSIZE, 4096);
    TreeItem item;
    while (search.next(item)) {
        if (item.type != BTRFS_ROOT_REF_KEY || item.length < sizeof(btrfs_root_ref)) continue;
        btrfs_root_ref ref{};
        std::memcpy(&ref, item.data, sizeof ref);
        if (sizeof ref + ref.name_len > item.length) return EIO;
        const std::string_view refName(reinterpret_cast<const char*>(item.data + sizeof ref), ref.name_len);
        if (ref.dirid != kSubvolumeRootInode || refName != name) continue;
        SubvolumeFacts facts;
        if (int e = subvolumeFacts(fd, item.offset, facts)) return e == ENOENT ? 0 : e;
        if (!facts.readOnly || facts.parentUUID != volume.uuid) return 0;
        out = Snapshot{name, facts.id, makeXID(facts.otransid, facts.id), facts.otime, false, name};
        found = true;
        return 0;
    }
    return search.error();
}

}  // namespace

int findSnapshot(int fd, const std::string& name, Snapshot& out) {
    if (name.empty() || name == "." || name == "..") return EINVAL;
    const OwnLookup own = lookUpOwn(fd, name, out);
    if (own == OwnLookup::found) return 0;
    if (own == OwnLookup::absent && name.find(':') == std::string::npos) {
        bool found = false;
        if (int e = findForeignAtTopLevel(fd, name, out, found)) return e;
        return found ? 0 : ENOENT;
    }
    std::vector<Snapshot> all;
    if (int e = listSnapshots(fd, 0, all)) return e;
    for (auto& s : all) {
        if (s.name == name) {
            out = s;
            return 0;
        }
    }
    return ENOENT;
}

bool isSubvolumeMounted(int fd, uint64_t id) {
    auto self = MountTable::entryOfDescriptor(fd);
    auto table = MountTable::read();
    for (auto& e : table) {
        if (e.fsType != "btrfs") continue;
        if (self && (e.major != self->major || e.minor != self->minor)) continue;
        if (e.btrfsSubvolumeID() == id) return true;
    }
    return false;
}

std::optional<MountEntry> readOnlyMountOfSubvolume(int fd, uint64_t id) {
    auto self = MountTable::entryOfDescriptor(fd);
    if (!self) return std::nullopt;
    for (auto& e : MountTable::read())
        if (e.fsType == "btrfs" && e.major == self->major && e.minor == self->minor && e.isReadOnly() &&
            e.btrfsSubvolumeID() == id)
            return e;
    return std::nullopt;
}

std::string volumeName(uint64_t subvolumeID, std::string_view label, std::string_view subvolumePath) {
    std::string_view name;
    if (subvolumeID == kTopLevelSubvolumeID) {
        name = label;
    } else {
        auto slash = subvolumePath.rfind('/');
        name = slash == std::string_view::npos ? subvolumePath : subvolumePath.substr(slash + 1);
    }
    return name.empty() ? kUntitledVolumeName : std::string(name);
}

int settleDeletedSubvolumes(int fd, std::chrono::steady_clock::time_point deadline) {
    uint64_t* ids = nullptr;
    size_t count = 0;
    if (btrfs_util_deleted_subvolumes_fd(fd, &ids, &count) != BTRFS_UTIL_OK) return errno ? errno : EIO;
    std::vector<uint64_t> pending(ids, ids + count);
    ::free(ids);
    int result = 0;
    // The cleaner takes up deleted subvolumes after a commit: start one now
    // instead of waiting for the next periodic one.
    if (!pending.empty()) (void)btrfs_util_sync_fd(fd);
    while (!pending.empty()) {
        std::erase_if(pending, [fd](uint64_t id) {
            struct btrfs_util_subvolume_info info {};
            return btrfs_util_subvolume_info_fd(fd, id, &info) == BTRFS_UTIL_ERROR_SUBVOLUME_NOT_FOUND;
        });
        if (pending.empty()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result = ETIMEDOUT;
            break;
        }
        ::usleep(20000);
    }
    // The commit makes what the cleaner released visible to statvfs.
    if (btrfs_util_sync_fd(fd) != BTRFS_UTIL_OK && result == 0) result = errno ? errno : EIO;
    return result;
}

}  // namespace tr::btrfs
