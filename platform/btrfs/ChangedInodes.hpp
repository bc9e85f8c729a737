// What changed in a subvolume since a transaction: the inodes whose item, a
// folder entry or a file extent was written later, found by a search of the
// subvolume's tree that skips every older leaf. Paths of an inode come from
// its back references. Root only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tr::btrfs {

struct ChangedInode {
    uint64_t inode = 0;
    bool isDirectory = false;
};

// The inodes of the subvolume whose root is open at `fd` changed in a
// transaction after `since`, in inode order. 0, or the errno of the search
// (EIO for an item too short for its type).
int changedInodesSince(int fd, uint64_t since, std::vector<ChangedInode>& out);

// Every path of `inode` below the subvolume root ("/a/b"; one per hard
// link), replacing `out`. The subvolume's root folder has no paths here.
// 0, or the errno of the lookup (EIO for a malformed reply).
int inodePaths(int fd, uint64_t inode, std::vector<std::string>& out);

}  // namespace tr::btrfs
