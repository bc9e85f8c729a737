/*
 * Describes one snapshot item: its metadata as text and numbers, and whether the user can open it
 * for a preview. inspectSnapshotItem opens the item below the mount root, fills the attributes
 * from the status that came with it, and then probes a regular file by opening it relative to the
 * same folder descriptor. inspectLater puts that work on an offloader.
 */
#include "app/core/comparison/ItemAttributes.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "app/core/comparison/ComparisonRestore.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/protocol/HomeDirectories.hpp"

namespace tr::app {

std::string permissionString(uint32_t mode) {
    char type = '-';
    switch (mode & S_IFMT) {
    case S_IFDIR: type = 'd'; break;
    case S_IFLNK: type = 'l'; break;
    case S_IFCHR: type = 'c'; break;
    case S_IFBLK: type = 'b'; break;
    case S_IFIFO: type = 'p'; break;
    case S_IFSOCK: type = 's'; break;
    default: break;
    }
    std::string text(1, type);
    // The shifts pick owner, group and others in turn: 0640 gives rw-, r-- and ---.
    for (int shift : {6, 3, 0}) {
        text += (mode >> shift) & 4 ? 'r' : '-';
        text += (mode >> shift) & 2 ? 'w' : '-';
        text += (mode >> shift) & 1 ? 'x' : '-';
    }
    return text;
}

std::string groupName(uint32_t gid) {
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    // For an unknown group getgrgid_r returns 0 and a null result, so both are tested; a failure
    // falls back to the number as text.
    if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == 0 && found && gr.gr_name) return gr.gr_name;
    return std::to_string(gid);
}

ItemInspection inspectSnapshotItem(const std::string& mountRoot, const std::string& rowPath) {
    ItemInspection inspection;
    auto item = openSnapshotItem(mountRoot, rowPath);
    if (!item) return inspection;
    const auto& st = item->status;
    FileAttributes a;
    if (S_ISREG(st.st_mode)) a.sizeBytes = st.st_size;
    a.permissions = permissionString(st.st_mode);
    a.octal = fmt::format("{:04o}", st.st_mode & 07777);
    a.owner = HomeDirectories::accountName(st.st_uid);
    a.group = groupName(st.st_gid);
    a.modified = st.st_mtim.tv_sec;
    a.changed = st.st_ctim.tv_sec;
    a.accessed = st.st_atim.tv_sec;
    inspection.attributes = std::move(a);
    // The attributes are already set here, so a folder or link shows them although it has no
    // preview.
    if (!S_ISREG(st.st_mode)) {
        inspection.access = PreviewAccess::unsupported;
        return inspection;
    }
    // The kernel decides what the user may read; opening it is the test.
    UniqueFd probe(::openat(item->folder.fd(), item->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (probe)
        inspection.access = PreviewAccess::allowed;
    else
        inspection.access = errno == EACCES || errno == EPERM ? PreviewAccess::denied : PreviewAccess::unavailable;
    return inspection;
}

QString attributesUnavailableText() { return QStringLiteral("Unavailable. The snapshot could not be read."); }

void inspectLater(Offloader& offloader, QObject* context, std::string mountRoot, std::string rowPath,
                  std::function<void(ItemInspection)> done) {
    offloader.call<ItemInspection>(
        context, [mountRoot = std::move(mountRoot), rowPath = std::move(rowPath)] {
            return inspectSnapshotItem(mountRoot, rowPath);
        },
        std::move(done));
}

}  // namespace tr::app
