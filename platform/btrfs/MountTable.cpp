/*
 * Turns the text of mountinfo into MountEntry records and answers questions about mounts from
 * them. readMountTable loads the text and parseMountTable splits it into lines and fields,
 * skipping a line it cannot parse. A descriptor is matched to its record through the mount id in
 * its fdinfo, not through a path. Nothing is cached: each lookup that needs the table reads it
 * again, so two lookups may see different tables.
 */
#include "platform/btrfs/MountTable.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace tr::btrfs {
namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
    // "\040" becomes 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after it
    // is kept as it is.
    std::string out;
    out.reserve(s.size());
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// Runs of spaces count as one separator, so no field is empty. The views point into `line` and
// must not outlive it.
std::vector<std::string_view> splitSpaces(std::string_view line) {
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

// The whole text must be the number: "12x", an empty string and a value too large for T all fail.
template <class T>
bool toNumber(std::string_view s, T& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// Compares whole options, so "ro" is not found in "errors=remount-ro".
bool hasMountOption(std::string_view options, std::string_view option) {
    size_t i = 0;
    while (i <= options.size()) {
        size_t comma = options.find(',', i);
        if (comma == std::string_view::npos) comma = options.size();
        if (options.substr(i, comma - i) == option) return true;
        i = comma + 1;
    }
    return false;
}

std::optional<std::string> mountOptionValue(std::string_view options, std::string_view key) {
    size_t i = 0;
    while (i <= options.size()) {
        size_t comma = options.find(',', i);
        if (comma == std::string_view::npos) comma = options.size();
        auto opt = options.substr(i, comma - i);
        // The '=' must follow the key directly, so "subvol" does not match "subvolid=256". The
        // first match wins.
        if (opt.size() > key.size() && opt.substr(0, key.size()) == key && opt[key.size()] == '=')
            return std::string(opt.substr(key.size() + 1));
        i = comma + 1;
    }
    return std::nullopt;
}

// Either level is enough: a writable mount of a read-only file system is read-only too.
bool MountEntry::isReadOnly() const { return hasMountOption(mountOptions, "ro") || hasMountOption(superOptions, "ro"); }

std::optional<uint64_t> MountEntry::subvolumeID() const {
    auto v = mountOptionValue(superOptions, "subvolid");
    uint64_t id = 0;
    if (!v || !toNumber(std::string_view(*v), id)) return std::nullopt;
    return id;
}

std::vector<MountEntry> parseMountTable(std::string_view text) {
    std::vector<MountEntry> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        auto f = splitSpaces(text.substr(pos, nl - pos));
        // Advanced before any `continue`, so a skipped line cannot stall the loop.
        pos = nl + 1;
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        size_t dash = 0;
        // The number of optional fields varies, so the "-" that ends them is searched for from
        // index 6, after the six fixed fields. A dash of 0 therefore means none was found.
        for (size_t i = 6; i < f.size(); ++i)
            if (f[i] == "-") { dash = i; break; }
        // The type and source must follow the dash; the super options may be absent and then stay
        // empty.
        if (dash == 0 || dash + 3 > f.size()) continue;
        MountEntry e;
        auto colon = f[2].find(':');
        if (!toNumber(f[0], e.mountID) || !toNumber(f[1], e.parentID) || colon == std::string_view::npos ||
            !toNumber(f[2].substr(0, colon), e.major) || !toNumber(f[2].substr(colon + 1), e.minor))
            continue;
        e.root = unescape(f[3]);
        e.mountPoint = unescape(f[4]);
        e.mountOptions = std::string(f[5]);
        e.fsType = std::string(f[dash + 1]);
        e.source = unescape(f[dash + 2]);
        if (dash + 3 < f.size()) e.superOptions = std::string(f[dash + 3]);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<MountEntry> readMountTable(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    // The entries own copies of their strings, so the temporary text may go once parsing is done.
    return parseMountTable(ss.str());
}

// Nullopt when the fdinfo file cannot be read, as for a closed descriptor, or has no usable mnt_id
// line.
std::optional<int> mountIDOfDescriptor(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("mnt_id:", 0) == 0) {
            int id = 0;
            std::string_view v(line);
            v.remove_prefix(7);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            if (toNumber(v, id)) return id;
        }
    }
    return std::nullopt;
}

std::optional<MountEntry> mountOfDescriptor(int fd) {
    auto id = mountIDOfDescriptor(fd);
    if (!id) return std::nullopt;
    for (auto& e : readMountTable())
        if (e.mountID == *id) return e;
    return std::nullopt;
}

bool isMountPoint(const std::string& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &stx) != 0)
        return false;
    // The mask tells whether the kernel reports this attribute at all. Without it a clear bit
    // proves nothing, so the table is searched for `path` exactly as spelled.
    if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    for (auto& e : readMountTable())
        if (e.mountPoint == path) return true;
    return false;
}

}  // namespace tr::btrfs
