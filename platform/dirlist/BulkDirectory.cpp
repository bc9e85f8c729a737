#include "platform/dirlist/BulkDirectory.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tr::dirlist {

long readBatch(int fd, std::span<char> buffer) {
    long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    return n < 0 ? -errno : n;
}

bool forEachRecord(std::span<const char> batch, const std::function<void(const RawRecord&)>& each) {
    size_t at = 0;
    while (at < batch.size()) {
        const size_t remaining = batch.size() - at;
        if (remaining < kRecordHeaderBytes + 1) return false;
        const char* rec = batch.data() + at;
        uint16_t length = 0;
        std::memcpy(&length, rec + 16, sizeof length);
        if (length < kRecordHeaderBytes + 1 || length > remaining) return false;
        const char* name = rec + kRecordHeaderBytes;
        const size_t room = length - kRecordHeaderBytes;
        const void* end = std::memchr(name, '\0', room);
        if (!end) return false;
        RawRecord r;
        std::memcpy(&r.inode, rec, sizeof r.inode);
        r.type = static_cast<unsigned char>(rec[18]);
        r.name = std::string_view(name, static_cast<const char*>(end) - name);
        each(r);
        at += length;
    }
    return true;
}

int statEntry(int dirfd, const char* name, struct statx& out) {
    // An entry that is another filesystem's mount point is answered from
    // that filesystem's cache: a FUSE or network mount that never answers
    // would otherwise hold the walk in its getattr. Local filesystems
    // ignore the flag.
    constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
    if (::statx(dirfd, name, kFlags, kEntryMask, &out) == 0) return 0;
    const int error = errno;
    if (error != EACCES) return error;
    // A user's FUSE mount without allow_other refuses root every attribute,
    // yet answers a statx that asks for none, without asking its server.
    // Such a mount point is a boundary the walk lists and never enters: a
    // folder whose attributes are not known.
    struct statx bare {};
    if (::statx(dirfd, name, kFlags, 0, &bare) != 0 || !isMountRoot(bare)) return error;
    out = bare;
    out.stx_mask |= STATX_TYPE;
    out.stx_mode = S_IFDIR;
    return 0;
}

int statDescriptor(int fd, struct statx& out) {
    return ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryMask, &out) == 0 ? 0 : errno;
}

uint32_t inodeFlags(const struct statx& st) {
    static_assert(STATX_ATTR_IMMUTABLE == FS_IMMUTABLE_FL && STATX_ATTR_APPEND == FS_APPEND_FL &&
                  STATX_ATTR_NODUMP == FS_NODUMP_FL && STATX_ATTR_COMPRESSED == FS_COMPR_FL);
    constexpr uint64_t kCarried = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_NODUMP | STATX_ATTR_COMPRESSED;
    return static_cast<uint32_t>(st.stx_attributes & st.stx_attributes_mask & kCarried);
}

bool isMountRoot(const struct statx& st) {
    return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

bool isEmptySubvolumePlaceholder(const struct statx& st, uint32_t scannedDevMajor, uint32_t scannedDevMinor) {
    return S_ISDIR(st.stx_mode) && st.stx_ino == kEmptySubvolumeInode &&
           (st.stx_dev_major != scannedDevMajor || st.stx_dev_minor != scannedDevMinor) && !isMountRoot(st);
}

}  // namespace tr::dirlist
