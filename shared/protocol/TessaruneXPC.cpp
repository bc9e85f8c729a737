/*
 * Builds the paths snapshots are mounted at, reads such paths back into their parts, and tells
 * snapshot mounts from other mounts. A path is put together from the mount root, the user's folder
 * from mountFolderName, a cleaned volume name and id, and the XID after mountSuffix;
 * parseMountPath undoes this through mountPathPlace. The recognisers try rules on the path text
 * first and consult the mount table and btrfs only when those do not decide. No state is kept
 * between calls, so account and mount changes show in the next one.
 */
#include "shared/protocol/TessaruneXPC.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <btrfsutil.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/mounts/SnapshotMountPlace.hpp"
#include "shared/protocol/HomeDirectories.hpp"

namespace tr::TessaruneXPC {
namespace {

// The parts are chosen to fit the whole: a name cut to 40, a dash and an id cut to 36 make 77,
// within the 80 that isValidMountComponent accepts when the path is read back.
constexpr size_t kMaxComponentLength = 80;
constexpr size_t kNamePartLength = 40;
constexpr size_t kIdPartLength = 36;

bool isAllowedScalar(uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
           c == '_' || c == '-';
}

// Decodes the next scalar of UTF-8 text. A byte that does not start a valid
// sequence counts as one scalar that is never allowed.
uint32_t nextScalar(std::string_view s, size_t& i) {
    constexpr uint32_t kInvalid = 0xFFFFFFFF;
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return kInvalid;
    }
    uint32_t c = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Steps over the first byte only, so the byte that broke the sequence is read again by
            // itself. The bytes C3 41 give one invalid scalar and then "A", which
            // sanitizeMountComponent turns into "_A".
            ++i;
            return kInvalid;
        }
        // Each following byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233, or
        // U+00E9.
        c = (c << 6) | (b & 0x3F);
    }
    i += len;
    return c;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isReadOnlySnapshotSubvolume(const std::string& path) {
    bool readOnly = false;
    // The read-only flag alone is not enough, since an ordinary subvolume can be set read-only as
    // well. The parent UUID checked below is all zero for a subvolume not made from another. A
    // failed query counts as no snapshot.
    if (btrfs_util_get_subvolume_read_only(path.c_str(), &readOnly) != BTRFS_UTIL_OK || !readOnly) return false;
    struct btrfs_util_subvolume_info info {};
    if (btrfs_util_subvolume_info(path.c_str(), 0, &info) != BTRFS_UTIL_OK) return false;
    static const uint8_t zero[sizeof info.parent_uuid] = {};
    return std::memcmp(info.parent_uuid, zero, sizeof zero) != 0;
}

}  // namespace

std::string machServiceSocketPath() { return paths::helperSocket(); }
std::string mountRoot() { return paths::underRoot(kMountRoot); }
std::string internalMountRoot() { return paths::underRoot(kInternalMountRoot); }
std::string timeMachineLocalSnapshotMountRoot() { return mountRoot() + "/com.apple.TimeMachine.localsnapshots"; }
std::string timeMachineBackupMountRoot() { return mountRoot() + "/.timemachine"; }

// A run of disallowed scalars becomes a single underscore, so "a//b" gives "a_b". Different texts
// can therefore give the same result, which is why snapshotMountComponent adds the volume's id to
// the name.
std::string sanitizeMountComponent(std::string_view text) {
    std::string out;
    bool replaced = false;
    size_t i = 0;
    while (i < text.size()) {
        uint32_t c = nextScalar(text, i);
        if (isAllowedScalar(c)) {
            out.push_back(static_cast<char>(c));
            replaced = false;
        } else {
            if (!replaced) out.push_back('_');
            replaced = true;
        }
    }
    size_t b = out.find_first_not_of(' ');
    // Reached for empty text and for text of spaces alone. Other input leaves at least one
    // character, as a disallowed one turns into an underscore.
    if (b == std::string::npos) return "snapshot";
    size_t e = out.find_last_not_of(' ');
    out = out.substr(b, e - b + 1).substr(0, kMaxComponentLength);
    return out.empty() ? "snapshot" : out;
}

bool isValidMountComponent(std::string_view text) {
    if (text.empty() || text.size() > kMaxComponentLength) return false;
    size_t i = 0;
    while (i < text.size())
        if (!isAllowedScalar(nextScalar(text, i))) return false;
    return true;
}

std::string snapshotMountComponent(std::string_view volumeName, std::string_view volumeUUID) {
    std::string name = sanitizeMountComponent(volumeName).substr(0, kNamePartLength);
    std::string id = isValidVolumeUUID(volumeUUID) ? toLower(volumeUUID)
                                                   : sanitizeMountComponent(volumeUUID).substr(0, kIdPartLength);
    return name + "-" + id;
}

bool isValidMountFolderName(std::string_view name) { return SnapshotMountPlace::isValidFolderName(name); }

std::string mountFolderName(uint32_t uid) {
    // The empty name is how mountFolder and mountPathInFolder know to use the mount root itself.
    if (uid == 0) return {};
    // A name counts only when it names this uid alone: all digits could be
    // another uid's folder, and a name two uids share would hand one user's
    // folder to the other.
    std::string name = HomeDirectories::accountName(uid);
    if (!isValidMountFolderName(name) || std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::to_string(uid);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // Looks the name up in the other direction, and it must lead back to this uid. Every failure,
    // an entry too large for the buffer included, ends in the decimal folder, so a uid other than
    // 0 always gets a name.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || found->pw_uid != uid)
        return std::to_string(uid);
    return name;
}

std::string mountFolder(uint32_t uid) {
    const std::string folder = mountFolderName(uid);
    return folder.empty() ? mountRoot() : mountRoot() + "/" + folder;
}

// The preferred folder comes first. For uid 1000 with the usable name "ann" the result is
// <root>/ann, <root>/1000; when the folder is already the decimal one, or the uid is 0, there is a
// single entry.
std::vector<std::string> mountFolders(uint32_t uid) {
    std::vector<std::string> out{mountFolder(uid)};
    if (uid != 0 && out.front() != mountRoot() + "/" + std::to_string(uid))
        out.push_back(mountRoot() + "/" + std::to_string(uid));
    return out;
}

std::string mountPathInFolder(std::string_view folderName, std::string_view volumeName, std::string_view volumeUUID,
                              uint64_t xid) {
    const std::string folder = folderName.empty() ? mountRoot() : mountRoot() + "/" + std::string(folderName);
    return folder + "/" + snapshotMountComponent(volumeName, volumeUUID) + mountSuffix + std::to_string(xid);
}

std::string mountPath(std::string_view volumeName, std::string_view volumeUUID, uint64_t xid, uint32_t uid) {
    return mountPathInFolder(mountFolderName(uid), volumeName, volumeUUID, xid);
}

std::string mountPath(std::string_view volumeName, std::string_view volumeUUID, uint64_t xid) {
    // Uses the effective uid, so a process running as root through sudo gets root's place and not
    // that of the user who started it.
    return mountPath(volumeName, volumeUUID, xid, static_cast<uint32_t>(::geteuid()));
}

std::optional<MountPathPlace> mountPathPlace(std::string_view path) { return SnapshotMountPlace::locate(path, mountRoot()); }

std::optional<SnapshotMountPathParts> parseMountPath(std::string_view path) {
    auto place = mountPathPlace(path);
    if (!place) return std::nullopt;
    // Searches from the end, so the XID is what follows the last marker. An earlier marker stays
    // in the component and fails its check, because "@" is not allowed there: "a@snap-1@snap-2" is
    // refused.
    const auto at = place->leaf.rfind(mountSuffix);
    if (at == std::string::npos) return std::nullopt;
    std::string component = place->leaf.substr(0, at);
    if (!isValidMountComponent(component)) return std::nullopt;
    const std::string digits = place->leaf.substr(at + std::strlen(mountSuffix));
    // The largest 64-bit value has 20 digits. Checking for digits first also matters because
    // strtoull by itself would accept leading spaces and a sign.
    if (digits.empty() || digits.size() > 20 || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return std::nullopt;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good XID. A 20-digit number that is too large is caught this way.
    errno = 0;
    char* end = nullptr;
    const unsigned long long xid = std::strtoull(digits.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0') return std::nullopt;
    return SnapshotMountPathParts{std::move(place->folderName), std::move(component), xid};
}

bool isSnapshotMount(const std::optional<std::string>& path, const std::optional<std::string>& volumeKind) {
    if (!path) return false;
    const std::string& p = *path;
    if (startsWith(p, internalMountRoot() + "/")) return true;
    // Other media can be mounted under this root too, so the marker is required here. The slash
    // after the root keeps a sibling such as "/media2" from matching "/media".
    if (startsWith(p, mountRoot() + "/") && p.find(mountSuffix) != std::string::npos) return true;
    // These roots lie inside the mount root, but their paths need not hold the marker, so the rule
    // above can miss them.
    if (startsWith(p, timeMachineLocalSnapshotMountRoot() + "/") || startsWith(p, timeMachineBackupMountRoot() + "/"))
        return true;
    if (!volumeKind) return false;
    if (toLower(*volumeKind) == snapshotFileSystemKind) return isAPFSSnapshotMount(p);
    return false;
}

bool isAPFSSnapshotMount(const std::string& path) {
    auto entry = MountTable::entryAt(path);
    // The mount and the subvolume each have their own read-only state, and both must be set. The
    // mount entry is checked first, which spares other paths the btrfs queries.
    if (!entry || entry->fsType != snapshotFileSystemKind || !entry->isReadOnly()) return false;
    return isReadOnlySnapshotSubvolume(path);
}

bool isMountedSnapshotPath(const std::string& path) { return MountTable::entryAt(path).has_value(); }

std::optional<std::string> mountedSnapshotSource(const std::string& path) {
    auto entry = MountTable::entryHolding(path);
    if (!entry) return std::nullopt;
    return entry->qualifiedSource();
}

std::optional<std::string> mountPointForSnapshotSource(const std::string& source) {
    // Compares the same qualifiedSource form that mountedSnapshotSource returns, so that result
    // can be passed in here.
    for (const auto& e : MountTable::read())
        if (e.qualifiedSource() == source) return e.mountPoint;
    return std::nullopt;
}

}  // namespace tr::TessaruneXPC
