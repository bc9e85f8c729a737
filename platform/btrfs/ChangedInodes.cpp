#include "platform/btrfs/ChangedInodes.hpp"

#include <endian.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/btrfs/TreeSearch.hpp"

namespace tr::btrfs {

namespace {

// A little-endian field at `offset` of an item, when the item holds it.
bool field64(const TreeItem& item, size_t offset, uint64_t& value) {
    if (item.length < offset + sizeof value) return false;
    std::memcpy(&value, item.data + offset, sizeof value);
    value = le64toh(value);
    return true;
}

bool field32(const TreeItem& item, size_t offset, uint32_t& value) {
    if (item.length < offset + sizeof value) return false;
    std::memcpy(&value, item.data + offset, sizeof value);
    value = le32toh(value);
    return true;
}

}  // namespace

int changedInodesSince(int fd, uint64_t since, std::vector<ChangedInode>& out) {
    out.clear();
    if (since == UINT64_MAX) return 0;
    btrfs_ioctl_search_key key{};
    key.tree_id = 0;  // the tree `fd` is in
    key.min_objectid = BTRFS_FIRST_FREE_OBJECTID;
    key.max_objectid = BTRFS_LAST_FREE_OBJECTID;
    key.min_type = BTRFS_INODE_ITEM_KEY;
    key.max_type = BTRFS_EXTENT_DATA_KEY;
    key.max_offset = UINT64_MAX;
    // Leaves last written at or before `since` are skipped whole; the
    // leaves that come back may still hold older items, so each item's own
    // transaction decides.
    key.min_transid = since + 1;
    key.max_transid = UINT64_MAX;
    TreeSearch search(fd, key, 256 * 1024, UINT32_MAX);
    TreeItem item;
    auto note = [&](uint64_t inode, bool isDirectory) {
        if (!out.empty() && out.back().inode == inode) {
            out.back().isDirectory = out.back().isDirectory || isDirectory;
            return;
        }
        out.push_back({inode, isDirectory});
    };
    while (search.next(item)) {
        uint64_t transid = 0;
        switch (item.type) {
            case BTRFS_INODE_ITEM_KEY: {
                uint32_t mode = 0;
                if (!field64(item, offsetof(btrfs_inode_item, transid), transid) ||
                    !field32(item, offsetof(btrfs_inode_item, mode), mode))
                    return EIO;
                if (transid > since) note(item.objectid, S_ISDIR(mode));
                break;
            }
            case BTRFS_DIR_ITEM_KEY:
            case BTRFS_DIR_INDEX_KEY:
                // One item may pack several entries (names whose hashes
                // collide), each with its own transaction.
                for (size_t at = 0; at < item.length;) {
                    const size_t head = sizeof(btrfs_dir_item);
                    if (item.length - at < head) return EIO;
                    btrfs_dir_item entry;
                    std::memcpy(&entry, item.data + at, head);
                    const size_t size = head + le16toh(entry.name_len) + le16toh(entry.data_len);
                    if (item.length - at < size) return EIO;
                    if (le64toh(entry.transid) > since) note(item.objectid, true);
                    at += size;
                }
                break;
            case BTRFS_EXTENT_DATA_KEY:
                if (!field64(item, offsetof(btrfs_file_extent_item, generation), transid)) return EIO;
                if (transid > since) note(item.objectid, false);
                break;
            default:
                break;
        }
    }
    return search.error();
}

int inodePaths(int fd, uint64_t inode, std::vector<std::string>& out) {
    out.clear();
    // The root folder's own reference names itself.
    if (inode == BTRFS_FIRST_FREE_OBJECTID) return 0;
    // The kernel fills at most one page; a reply that did not fit says so.
    constexpr size_t kBytes = 4096;
    auto memory = std::make_unique<uint64_t[]>(kBytes / sizeof(uint64_t));
    auto* container = reinterpret_cast<btrfs_data_container*>(memory.get());
    btrfs_ioctl_ino_path_args args{};
    args.inum = inode;
    args.size = kBytes;
    args.fspath = reinterpret_cast<uintptr_t>(container);
    if (::ioctl(fd, BTRFS_IOC_INO_PATHS, &args) != 0) return errno != 0 ? errno : EIO;
    if (container->elem_missed != 0) return E2BIG;
    // Each value is the offset of a zero-ended path from the first value.
    const size_t room = kBytes - offsetof(btrfs_data_container, val);
    const size_t count = container->elem_cnt;
    if (count > room / sizeof(uint64_t)) return EIO;
    const char* values = reinterpret_cast<const char*>(container->val);
    for (size_t i = 0; i < count; ++i) {
        const uint64_t offset = container->val[i];
        if (offset < count * sizeof(uint64_t) || offset >= room) return EIO;
        const void* end = std::memchr(values + offset, '\0', room - offset);
        if (!end) return EIO;
        out.push_back("/" + std::string(values + offset, static_cast<const char*>(end)));
    }
    return 0;
}

}  // namespace tr::btrfs
