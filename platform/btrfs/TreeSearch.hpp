// The items of a btrfs tree in a key range, read page by page with the
// tree search call: the one place that sizes the page, checks each item
// against it and steps past the last key. Root only.
#pragma once

#include <linux/btrfs.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tr::btrfs {

struct TreeItem {
    uint64_t objectid = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
    const uint8_t* data = nullptr;  // valid until the next call of next()
    uint32_t length = 0;
};

class TreeSearch {
public:
    // `range`: the tree (0 for the one `fd` is in) and the keys from its
    // min to its max fields, compared as (objectid, type, offset); its
    // transid bounds apply as given. A page holds up to `pageBytes` of
    // items and at most `itemsPerPage` of them.
    TreeSearch(int fd, const btrfs_ioctl_search_key& range, size_t pageBytes, uint32_t itemsPerPage);

    // The next item in key order; false at the end or on failure.
    bool next(TreeItem& item) {
        if (index_ == found_ && !fetch()) return false;
        btrfs_ioctl_search_header header;
        if (at_ + sizeof header > pageBytes_) return fail(EIO);
        std::memcpy(&header, args_->buf + at_, sizeof header);
        at_ += sizeof header;
        if (at_ + header.len > pageBytes_) return fail(EIO);
        item = TreeItem{header.objectid, header.type, header.offset, args_->buf + at_, header.len};
        at_ += header.len;
        ++index_;
        last_ = header;
        return true;
    }

    // 0, or the errno of the failure that ended next().
    int error() const { return error_; }

private:
    bool fetch();
    bool fail(int error) {
        error_ = error;
        done_ = true;
        found_ = index_ = 0;
        return false;
    }

    int fd_;
    btrfs_ioctl_search_key key_;
    size_t pageBytes_;
    uint32_t itemsPerPage_;
    std::unique_ptr<uint64_t[]> memory_;  // 8-byte aligned for the headers
    btrfs_ioctl_search_args_v2* args_;
    uint32_t found_ = 0;
    uint32_t index_ = 0;
    size_t at_ = 0;
    btrfs_ioctl_search_header last_{};
    bool done_ = false;
    int error_ = 0;
};

}  // namespace tr::btrfs
