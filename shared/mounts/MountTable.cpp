/*
 * Answers which mounts exist and which of them holds a path or descriptor. Text from mountinfo
 * becomes entries in parse(), and every lookup that needs an entry rereads the table instead of
 * caching it. Two kinds of id occur: the one in mountinfo, which the kernel may reuse after an
 * unmount, and the unique one of statmount and listmount. uniqueIDOf() leads from an entry to its
 * unique id, which isStillMounted() can check later. MountTableChanges tells a caller when reading
 * the table again is worthwhile.
 */
#include "shared/mounts/MountTable.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "shared/core/Paths.hpp"
#include "shared/core/ReadFile.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr {
namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < s.size(); ++i) {
        // For \040 this gives 0 << 6 | 4 << 3 | 0 = 32, a space. A backslash without three octal
        // digits after it is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// The fields are views into `line`, so they are valid only as long as its text. Runs of spaces
// yield no empty fields.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Succeeds only if the whole string is a number that fits T: "12x", an empty string and an
// overflow all fail.
template <class T>
bool parseNumber(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Calls `f` with each item of a comma-separated list until it returns true.
template <class F>
bool anyOption(std::string_view options, F&& f) {
    size_t i = 0;
    // With `<=` an empty list, or one ending in a comma, still passes its empty last item to `f`.
    // For "ro", i goes from 0 to 3 and the loop ends.
    while (i <= options.size()) {
        size_t comma = options.find(',', i);
        if (comma == std::string_view::npos) comma = options.size();
        if (f(options.substr(i, comma - i))) return true;
        i = comma + 1;
    }
    return false;
}

// listmount(2) and statmount(2), Linux 6.8 on; the C library has no
// wrappers and older headers no numbers (the same on every architecture).
constexpr long kStatmountCall = 457, kListmountCall = 458;
constexpr uint64_t kListFromRoot = ~uint64_t(0);
constexpr uint64_t kMountBasics = 0x1 | 0x2;  // STATMOUNT_SB_BASIC | STATMOUNT_MNT_BASIC

// `size` tells the kernel which version of the struct it gets. `param` depends on the call: the
// mask of wanted fields for statmount, the last id already seen for listmount.
struct MountIDRequest {
    uint32_t size = sizeof(MountIDRequest);
    uint32_t spare = 0;
    uint64_t mountID = 0;
    uint64_t param = 0;
};

// The fixed part of struct statmount; the kernel fills what the mask asks.
struct MountStatus {
    // The kernel writes by offset, so order and widths must stay as they are. The named fields
    // take 112 bytes and `spare` fills the struct up to 512.
    uint32_t size, options;
    uint64_t mask;
    uint32_t deviceMajor, deviceMinor;
    uint64_t magic;
    uint32_t superFlags, fsTypeOffset;
    uint64_t mountID, parentID;
    uint32_t tableID, tableParentID;
    uint64_t attributes, propagation, peerGroup, master, propagateFrom;
    uint32_t rootOffset, pointOffset;
    uint64_t spare[50];
};

// Errno of a statmount of the unique id; 0 when it answered.
int statMount(uint64_t uniqueID, MountStatus& out) {
    MountIDRequest request;
    request.mountID = uniqueID;
    request.param = kMountBasics;
    return ::syscall(kStatmountCall, &request, &out, sizeof out, 0) == 0 ? 0 : errno;
}

std::optional<MountEntry> entryWithID(uint64_t id) {
    for (auto& e : MountTable::read())
        if (e.mountID == id) return e;
    return std::nullopt;
}

}  // namespace

// Compares whole items, so "ro" is not found in "errors=remount-ro".
bool hasMountOption(std::string_view options, std::string_view option) {
    return anyOption(options, [&](std::string_view opt) { return opt == option; });
}

std::optional<std::string> mountOptionValue(std::string_view options, std::string_view key) {
    std::optional<std::string> value;
    anyOption(options, [&](std::string_view opt) {
        // The length test comes first so that opt[key.size()] exists. Requiring '=' there keeps
        // the key "subvol" from matching "subvolid=256".
        if (opt.size() <= key.size() || !opt.starts_with(key) || opt[key.size()] != '=') return false;
        value = std::string(opt.substr(key.size() + 1));
        return true;
    });
    return value;
}

// A mount can be read-only by itself or because its whole filesystem is, so both option lists
// count.
bool MountEntry::isReadOnly() const { return hasMountOption(mountOptions, "ro") || hasMountOption(superOptions, "ro"); }

std::optional<uint64_t> MountEntry::btrfsSubvolumeID() const {
    auto v = mountOptionValue(superOptions, "subvolid");
    uint64_t id = 0;
    if (!v || !parseNumber(std::string_view(*v), id)) return std::nullopt;
    return id;
}

// A source of /dev/sda2 with the root /@home gives "/dev/sda2[/@home]", which tells apart mounts
// of different subtrees of one device.
std::string MountEntry::qualifiedSource() const {
    if (root.empty() || root == "/") return source;
    return source + "[" + root + "]";
}

std::vector<MountEntry> MountTable::parse(std::string_view text) {
    std::vector<MountEntry> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        auto f = splitFields(text.substr(pos, nl - pos));
        pos = nl + 1;
        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        if (f.size() < 9) continue;
        // The number of optional fields varies, so type and source are found from the dash. In "36
        // 25 0:32 /@ / rw shared:1 - btrfs /dev/sda2 rw" the dash is field 7, the type 8, the
        // source 9 and the super options 10.
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 2 >= f.size()) continue;
        MountEntry e;
        auto colon = f[2].find(':');
        // A line with a malformed number is dropped by itself; the remaining lines are still
        // parsed.
        if (!parseNumber(f[0], e.mountID) || !parseNumber(f[1], e.parentID) || colon == std::string_view::npos ||
            !parseNumber(f[2].substr(0, colon), e.major) || !parseNumber(f[2].substr(colon + 1), e.minor))
            continue;
        e.root = unescape(f[3]);
        e.mountPoint = unescape(f[4]);
        // Both option lists keep their escapes, so mountOptionValue() returns \040 where the value
        // has a space.
        e.mountOptions = std::string(f[5]);
        e.fsType = unescape(f[dash + 1]);
        e.source = unescape(f[dash + 2]);
        if (dash + 3 < f.size()) e.superOptions = std::string(f[dash + 3]);
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<MountEntry> MountTable::read() { return read(paths::mountInfo()); }

std::vector<MountEntry> MountTable::read(const std::string& path) { return parse(readText(path)); }

// Keeps an unreadable file apart from an empty table; read() returns no entries for either.
std::optional<std::vector<MountEntry>> MountTable::readIfReadable(const std::string& path) {
    auto text = readKernelFileOnce(path);
    if (!text) return std::nullopt;
    return parse(*text);
}

std::string MountTable::readText(const std::string& path) { return readKernelFileOnce(path).value_or(std::string()); }

std::optional<MountEntry> MountTable::entryAt(const std::string& mountPoint) {
    auto table = read();
    // Mounts can be stacked on one mount point. The search runs from the end because the later
    // line is the one on top.
    for (auto it = table.rbegin(); it != table.rend(); ++it)
        if (it->mountPoint == mountPoint) return *it;
    return std::nullopt;
}

std::optional<MountEntry> MountTable::entryHolding(const std::string& path) {
    struct statx stx {};
    // Without flags statx follows a final symbolic link, so the answer is the mount holding the
    // link's target.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) != 0) return std::nullopt;
    if (!(stx.stx_mask & STATX_MNT_ID)) return std::nullopt;
    return entryWithID(stx.stx_mnt_id);
}

// Takes the id from the kernel's description of this process's own descriptor, which needs no
// path. A line "mnt_id:", tab, "29" gives 29.
std::optional<uint64_t> MountTable::mountIDOfDescriptor(int fd) {
    const std::string text = readKernelFile("/proc/self/fdinfo/" + std::to_string(fd)).value_or(std::string());
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.rfind("mnt_id:", 0) != 0) continue;
        line.remove_prefix(7);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        uint64_t id = 0;
        if (parseNumber(line, id)) return id;
    }
    return std::nullopt;
}

std::optional<MountEntry> MountTable::entryOfDescriptor(int fd) {
    auto id = mountIDOfDescriptor(fd);
    if (!id) return std::nullopt;
    return entryWithID(*id);
}

bool MountTable::isMountPoint(const std::string& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &stx) != 0)
        return false;
    // The attribute counts only if the kernel says it supports it. Otherwise the table decides by
    // text, and `path` must then be spelled exactly as it is there.
    if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    for (auto& e : read())
        if (e.mountPoint == path) return true;
    return false;
}

std::optional<uint64_t> MountTable::uniqueMountIDAt(const std::string& path) {
    // STATX_MNT_ID_UNIQUE, which older headers do not name.
    constexpr unsigned kUniqueMountID = 0x4000;
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kUniqueMountID, &stx) != 0)
        return std::nullopt;
    // A kernel that does not know the flag leaves this bit clear, and the id must then not be
    // taken for a unique one.
    if (!(stx.stx_mask & kUniqueMountID)) return std::nullopt;
    return stx.stx_mnt_id;
}

std::optional<uint64_t> MountTable::uniqueIDOf(const MountEntry& entry) {
    std::vector<uint64_t> ids(256);
    MountIDRequest request;
    request.mountID = kListFromRoot;
    for (;;) {
        const long n = ::syscall(kListmountCall, &request, ids.data(), ids.size(), 0);
        // Ends here on an error too, such as a kernel without the call.
        if (n <= 0) return std::nullopt;
        for (long i = 0; i < n; ++i) {
            MountStatus status{};
            // A mount may go away between being listed and being asked about; the search goes on
            // with the others.
            if (statMount(ids[size_t(i)], status) != 0) continue;
            // The entry may be older than this listing and its table id reused since, so the
            // device has to match as well.
            if (status.tableID == entry.mountID && status.deviceMajor == entry.major &&
                status.deviceMinor == entry.minor)
                return status.mountID;
        }
        // A batch that is not full is the last one. With 300 mounts the first call returns 256 and
        // the second 44.
        if (size_t(n) < ids.size()) return std::nullopt;
        request.param = ids.back();  // the next batch follows the last id
    }
}

std::optional<bool> MountTable::isStillMounted(uint64_t uniqueID) {
    MountStatus status{};
    const int error = statMount(uniqueID, status);
    if (error == 0) return true;
    // Only ENOENT proves that the mount is gone. After any other error the answer is unknown,
    // which callers must not read as unmounted.
    if (error == ENOENT) return false;
    return std::nullopt;
}

MountTableChanges::MountTableChanges(std::string path) : path_(std::move(path)) {}

bool MountTableChanges::changedSinceLastAsked() {
    if (!fd_) {
        // Kept open: the flag belongs to this open file.
        fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        // The first call has nothing to compare with and so reports a change. The descriptor is
        // open before the caller reads the table, so a later change is still noticed.
        return true;
    }
    pollfd watched{fd_.get(), POLLPRI, 0};
    // A timeout of 0 makes this a check that does not wait. A failed poll counts as a change: that
    // costs one extra read, whereas a missed change would leave the caller with an old table.
    if (::poll(&watched, 1, 0) < 0) return true;
    return (watched.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
}

}  // namespace tr
