#include "platform/btrfs/TreeSearch.hpp"

#include <sys/ioctl.h>

#include <cerrno>
#include <tuple>

namespace tr::btrfs {

TreeSearch::TreeSearch(int fd, const btrfs_ioctl_search_key& range, size_t pageBytes, uint32_t itemsPerPage)
    : fd_(fd), key_(range), pageBytes_(pageBytes), itemsPerPage_(itemsPerPage) {
    // Never zeroed: a page is only read as far as the kernel filled it.
    memory_ = std::make_unique_for_overwrite<uint64_t[]>((sizeof(btrfs_ioctl_search_args_v2) + pageBytes_) /
                                                             sizeof(uint64_t) + 1);
    args_ = reinterpret_cast<btrfs_ioctl_search_args_v2*>(memory_.get());
    *args_ = btrfs_ioctl_search_args_v2{};
    done_ = std::tie(key_.min_objectid, key_.min_type, key_.min_offset) >
            std::tie(key_.max_objectid, key_.max_type, key_.max_offset);
}

bool TreeSearch::fetch() {
    if (done_) return false;
    if (found_ != 0) {
        // Go on after the last key returned, unless that was the last key
        // of the range: a search past it would only come back empty.
        key_.min_objectid = last_.objectid;
        key_.min_type = last_.type;
        key_.min_offset = last_.offset;
        if (key_.min_offset < UINT64_MAX) {
            ++key_.min_offset;
        } else if (key_.min_type < UINT8_MAX) {
            ++key_.min_type;
            key_.min_offset = 0;
        } else if (key_.min_objectid < UINT64_MAX) {
            ++key_.min_objectid;
            key_.min_type = 0;
            key_.min_offset = 0;
        } else {
            return fail(0);
        }
        if (std::tie(key_.min_objectid, key_.min_type, key_.min_offset) >
            std::tie(key_.max_objectid, key_.max_type, key_.max_offset))
            return fail(0);
    }
    found_ = index_ = 0;
    at_ = 0;
    key_.nr_items = itemsPerPage_;
    args_->key = key_;
    args_->buf_size = pageBytes_;
    errno = 0;
    if (::ioctl(fd_, BTRFS_IOC_TREE_SEARCH_V2, args_) != 0) return fail(errno != 0 ? errno : EIO);
    found_ = args_->key.nr_items;
    if (found_ == 0) return fail(0);
    return true;
}

}  // namespace tr::btrfs
