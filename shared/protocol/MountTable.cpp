/*
 * Turns the kernel's mountinfo text into MountEntry values and answers which mount sits at a path
 * or holds it. read() collects the whole table and hands it to parse(), which cuts each line into
 * fields and undoes the octal escapes. Both lookups call read() afresh, so nothing is cached and
 * two calls can see different tables.
 */
#include "shared/protocol/MountTable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr {
namespace {

std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape is a backslash and three octal digits: \040 gives (0 << 6) | (4 << 3) | 0 =
        // 32, a space. A backslash without three octal digits after it is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size()) {
            auto isOct = [](char c) { return c >= '0' && c <= '7'; };
            if (isOct(s[i + 1]) && isOct(s[i + 2]) && isOct(s[i + 3])) {
                out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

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

bool hasOption(std::string_view options, std::string_view option) {
    size_t i = 0;
    while (i <= options.size()) {
        size_t comma = options.find(',', i);
        if (comma == std::string_view::npos) comma = options.size();
        // Each piece between commas is compared whole, so "errors=remount-ro" does not count as
        // "ro". The last piece ends at size, which sets i to size + 1 and stops the loop.
        if (options.substr(i, comma - i) == option) return true;
        i = comma + 1;
    }
    return false;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The number must fill the whole field: "12x" stops early and fails, as does a value too large
    // for T.
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool MountEntry::isReadOnly() const { return hasOption(mountOptions, "ro") || hasOption(superOptions, "ro"); }

std::optional<uint64_t> MountEntry::btrfsSubvolumeID() const {
    std::string_view opts = superOptions;
    size_t i = 0;
    while (i <= opts.size()) {
        size_t comma = opts.find(',', i);
        if (comma == std::string_view::npos) comma = opts.size();
        auto opt = opts.substr(i, comma - i);
        uint64_t id = 0;
        // For "rw,subvolid=256" the second piece matches and substr(9) leaves "256". A value that
        // is not a number is passed over and the search goes on.
        if (opt.starts_with("subvolid=") && parseNumber(opt.substr(9), id)) return id;
        i = comma + 1;
    }
    return std::nullopt;
}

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
        auto fields = splitFields(text.substr(pos, nl - pos));
        pos = nl + 1;
        // id parent dev root mountpoint options [optional...] - type source superoptions
        if (fields.size() < 9) continue;
        // Optional fields stand before the dash, so its index varies. The search starts at 6, past
        // the fixed fields, so that a mount point named "-" is not taken for it. With no optional
        // fields the dash is 6, the type 7 and the source 8.
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 2 >= fields.size()) continue;
        MountEntry e;
        if (!parseNumber(fields[0], e.mountID) || !parseNumber(fields[1], e.parentID)) continue;
        e.root = unescape(fields[3]);
        e.mountPoint = unescape(fields[4]);
        e.mountOptions = std::string(fields[5]);
        e.fsType = unescape(fields[dash + 1]);
        e.source = unescape(fields[dash + 2]);
        if (dash + 3 < fields.size()) e.superOptions = std::string(fields[dash + 3]);
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<MountEntry> MountTable::read() {
    UniqueFd fd(::open(paths::mountInfo().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The text read so far is dropped, so a failure gives an empty table and not a partial
            // one.
            return {};
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return parse(text);
}

std::optional<MountEntry> MountTable::entryAt(const std::string& mountPoint) {
    auto table = read();
    for (auto it = table.rbegin(); it != table.rend(); ++it)
        if (it->mountPoint == mountPoint) return *it;
    return std::nullopt;
}

std::optional<MountEntry> MountTable::entryHolding(const std::string& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) != 0) return std::nullopt;
    // A successful statx need not fill every requested field; without this bit stx_mnt_id has no
    // meaning.
    if (!(stx.stx_mask & STATX_MNT_ID)) return std::nullopt;
    for (auto& e : read())
        if (e.mountID == stx.stx_mnt_id) return e;
    return std::nullopt;
}

}  // namespace tr
