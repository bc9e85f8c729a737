/*
 * Checks names, paths and payloads before the service acts on them, and builds the errors for
 * refusals. The name checks and the mount point check rest on forEachScalar, which decodes UTF-8
 * strictly, so malformed text fails them whatever else it holds. Length limits count bytes, not
 * characters. The checks answer true for acceptable input, while the refuse functions work the
 * other way round and return nothing when the operation may go on.
 */
#include "helper/service/ServiceValidators.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/core/Uuid.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::service {

namespace {

// Walks the scalars of UTF-8 text; false at the first malformed sequence or
// when `visit` answers false.
template <class Visit>
bool forEachScalar(std::string_view s, Visit visit) {
    // Example: the bytes C3 A9 start with 3 from the first byte, then (3 << 6) | 0x29 gives 0xE9.
    // Empty text visits nothing and is valid.
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0;
        size_t n = 0;
        if (b < 0x80) cp = b, n = 1;
        else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, n = 2;
        else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, n = 3;
        else if ((b & 0xF8) == 0xF0) cp = b & 0x07, n = 4;
        else return false;
        // Tested before the continuation bytes are read, so a sequence cut off at the end of the
        // text is refused and not read past.
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // The smallest value each length may encode, indexed by the byte count. C0 AF decodes to
        // 0x2F, a slash, but lies below 0x80 and is refused; otherwise a character could hide
        // behind a longer encoding. Surrogates and values above 0x10FFFF are not valid scalars
        // either.
        static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (!visit(cp)) return false;
        i += n;
    }
    return true;
}

// Control characters here are 0x00 to 0x1F, so tabs, newlines and embedded nulls fail.
bool noControlOrSlash(std::string_view s) {
    return forEachScalar(s, [](uint32_t cp) { return cp >= 0x20 && cp != '/'; });
}

}  // namespace

bool isValidUTF8(std::string_view text) {
    return forEachScalar(text, [](uint32_t) { return true; });
}

// The tr:: prefix is needed: without it the name would mean this function and the call would
// recurse for ever.
bool isValidVolumeUUID(std::string_view text) { return tr::isValidVolumeUUID(text); }

// An empty label is valid, unlike an empty snapshot name. 64 two-byte letters make 128 bytes and
// are too long.
bool isValidSnapshotLabel(std::string_view label) { return label.size() <= 127 && noControlOrSlash(label); }

bool isValidSnapshotName(std::string_view name) {
    if (name.empty() || name.size() > 240) return false;
    // Both names stand for directories when used as a path component.
    if (name == "." || name == "..") return false;
    return noControlOrSlash(name);
}

bool isValidVolumeName(std::string_view name) {
    // A leading '-' would be read as an option on a command line.
    if (name.empty() || name.front() == '-' || name.size() > 255) return false;
    return noControlOrSlash(name);
}

// The parent directory must exist, but the last component need not. Whether the place is allowed
// and free is for refuseMountpointTarget to say.
bool isValidMountpoint(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    // Matches two dots anywhere, so "/mnt/a..b" is refused along with "/mnt/../etc";
    // isValidAbsolutePath is less strict.
    if (path.find("..") != std::string::npos) return false;
    // A plain space is written into /etc/fstab as \040; other white space is
    // refused.
    for (unsigned char c : path)
        if (c != ' ' && std::isspace(c)) return false;
    // Unicode white space and line separators are refused as well.
    const bool clean = forEachScalar(path, [](uint32_t cp) {
        // These characters take several bytes in UTF-8, so the loop over single bytes above cannot
        // recognise them.
        return !(cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000);
    });
    // Also false for malformed UTF-8, because forEachScalar stops there.
    if (!clean) return false;
    auto slash = path.find_last_of('/');
    // For "/usb" the last slash is at 0 and substr would give an empty parent, hence "/".
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Parsing serves only as the test; the path is handed back unchanged.
std::optional<std::string> snapshotMountPathIfValid(const std::string& path) {
    if (!TessaruneXPC::parseMountPath(path)) return std::nullopt;
    return path;
}

// Refuses ".." only as a whole component: "/a/../b" and "/a/.." fail, "/a..b" passes. Nothing is
// looked up on disk.
bool isValidAbsolutePath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.find("/../") != std::string_view::npos) return false;
    if (path.size() >= 3 && path.substr(path.size() - 3) == "/..") return false;
    // A C call would stop at an embedded null and use a shorter path than the one checked.
    if (path.find('\0') != std::string_view::npos) return false;
    // Leaves room for the terminating null within 4096 bytes.
    return path.size() < 4096;
}

namespace {
bool isValidFinderPath(std::string_view p) {
    return !p.empty() && p.front() == '/' && p.find('\0') == std::string_view::npos && p.size() < 1024;
}
}  // namespace

// For "snapshot" the payload is the path itself; for "snapshots" it is a JSON array of 1 to 64
// paths. Other actions are refused.
bool isValidFinderActionPayload(std::string_view action, std::string_view payload) {
    if (action == "snapshot") return isValidFinderPath(payload);
    if (action != "snapshots") return false;
    // Limits the size before parsing, so the parser never sees a larger payload.
    if (payload.size() > 65536) return false;
    // With exceptions turned off, bad JSON comes back as a discarded value and not as a throw.
    auto json = nlohmann::json::parse(payload, nullptr, false);
    if (json.is_discarded() || !json.is_array()) return false;
    if (json.empty() || json.size() > 64) return false;
    // is_string has to come first, because get_ref throws when the element is of another type.
    for (const auto& e : json)
        if (!e.is_string() || !isValidFinderPath(e.get_ref<const std::string&>())) return false;
    return true;
}

Error malformedVolumeUUIDError() {
    return TessaruneError::make(TessaruneErrorCode::invalidVolumeUUID, TessaruneError::kVolumeUUIDMalformed);
}

Error malformedSnapshotNameError() {
    return TessaruneError::make(TessaruneErrorCode::invalidSnapshotUUID, TessaruneError::kSnapshotNameMalformed);
}

Error malformedLabelError() {
    return TessaruneError::make(TessaruneErrorCode::invalidLabel,
                                "Label must be 0-127 chars, no slashes, no control chars");
}

// A volume without a role, or with an empty one, is treated like a data volume; "Data" and "data"
// are equal.
bool allowsSnapshotRole(const std::optional<std::string>& role) {
    return !role || role->empty() || toLower(*role) == "data";
}

// `operation` is put after "will not", so it has to be a verb phrase such as "delete them".
std::optional<Error> refuseBackupRoleVolume(const apfs::VolumeInfo& volume, std::string_view operation) {
    if (!volumes::isBackupRole(volume.role)) return std::nullopt;
    return TessaruneError::make(
        TessaruneErrorCode::volumeNotAPFSData,
        fmt::format("Volume \"{}\" has the Backup role (the target disk of a backup tool). Tessarune "
                    "only displays its snapshots, so it will not {}.",
                    volume.name, operation));
}

bool isSystemSnapshotName(std::string_view name) { return name.starts_with("com.apple.os"); }

bool isOwnSnapshotName(std::string_view name) { return name.starts_with(SnapshotNameInfo::prefix); }

// Passing this test does not make a snapshot Tessarune's own: a name with neither prefix gets no
// error here, and isOwnSnapshotName answers that separate question.
std::optional<Error> refuseSystemSnapshot(std::string_view name, std::string_view operation) {
    if (!isSystemSnapshotName(name)) return std::nullopt;
    return TessaruneError::make(
        TessaruneErrorCode::notOurSnapshot,
        fmt::format("Snapshot \"{}\" is a system snapshot, so Tessarune will not {} it.", name, operation));
}

}  // namespace tr::service
