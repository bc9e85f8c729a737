/*
 * Edits the mount table by reading the whole file, rebuilding its text in memory and swapping in a
 * new file by rename. Each read yields the text together with a revision of the file, and the
 * write commits only if a fresh revision still equals that one, so an edit made in between ends in
 * an error instead of being lost. Setting and removing a volume's entry share one path: drop the
 * lines tagged with the volume, patch the remaining tagged lines, then append a new line if there
 * is one. The public operations take the lock, and the private steps rely on it being held.
 */
#include "helper/service/FstabEditor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::service {

namespace {

// The trailing "=" belongs to the tag: the UUID is whatever follows these characters in the
// option. mount ignores options that begin with "x-", so the tag does not affect mounting.
constexpr const char* kTag = "x-tessarune.volume=";
// A disk that is absent at boot must not stop the boot in emergency mode.
constexpr const char* kBootSafeOptions = "nofail,x-systemd.device-timeout=10s";

Error posixError(int err, std::string_view operation, std::string_view path) {
    // Keeps a failure from carrying code 0, which would read as success.
    if (err <= 0) err = EIO;
    return Error{.domain = "NSPOSIXErrorDomain",
                 .code = err,
                 .description = fmt::format("{} {} failed: {}", operation, path, std::strerror(err))};
}

Error fstabError(const char* text) { return TessaruneError::make(TessaruneErrorCode::internalError, text); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Splits at runs of spaces and tabs, so empty fields never appear. The views point into the
// caller's line, which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Blank lines count as comments, so callers pass over both alike.
bool isComment(std::string_view line) {
    auto t = trimmed(line);
    return t.empty() || t.front() == '#';
}

// fstab's own escaping (getmntent reads it back).
std::string escapeField(std::string_view field) {
    std::string out;
    for (char c : field) {
        switch (c) {
            case ' ': out += "\\040"; break;
            case '\t': out += "\\011"; break;
            case '\n': out += "\\012"; break;
            case '\\': out += "\\134"; break;
            default: out += c;
        }
    }
    return out;
}

// Reverses escapeField for any three-digit octal escape: "\040" gives 0*64 + 4*8 + 0 = 32, a
// space. A backslash without three octal digits after it is kept literally.
std::string unescapeField(std::string_view field) {
    auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

// Text that ends in a newline yields a final empty line: "a\nb\n" gives "a", "b" and "". rewrite
// trims the extra newline this causes. The views point into the text.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Uses lstat, so a symbolic link is identified by itself and not by its target. Nothing is
// returned on any lstat failure, not just for an absent file.
std::optional<FstabRevision> revisionOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FstabRevision{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
                         st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

bool isUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xC3 masked with 0xE0 is 0xC0, hence 2 bytes. A
        // continuation byte in lead position gives 0 and is rejected, as is a sequence cut off by
        // the end of the text.
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::string fstabLine(const FstabEntry& e) {
    // The fields are escaped because a blank would otherwise end them early: "/mnt/My Disk" is
    // written as "/mnt/My\040Disk". The line brings its own newline, so rewrite appends it as it
    // is.
    return fmt::format("UUID={}\t{}\tbtrfs\trw,subvol={},nosuid,nodev,{},{}{}\t0\t0\n", escapeField(e.fileSystemUUID),
                       escapeField(e.mountpoint), escapeField(e.subvolume), kBootSafeOptions, kTag,
                       escapeField(e.volumeUUID));
}

std::string fstabLineWithBootSafeOptions(std::string_view line) {
    if (isComment(line)) return std::string(line);
    auto f = fields(line);
    if (f.size() < 4) return std::string(line);
    const std::string_view options = f[3];
    size_t tagAt = std::string_view::npos;
    bool hasNofail = false, hasTimeout = false;
    size_t start = 0;
    // The bound includes the end so that an empty option after a trailing comma is still visited;
    // the loop then leaves through the break.
    while (start <= options.size()) {
        auto comma = options.find(',', start);
        auto option = options.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (option.starts_with(kTag) && tagAt == std::string_view::npos) tagAt = start;
        hasNofail = hasNofail || option == "nofail";
        hasTimeout = hasTimeout || option.starts_with("x-systemd.device-timeout=");
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Only our own lines, and only what they lack.
    if (tagAt == std::string_view::npos || (hasNofail && hasTimeout)) return std::string(line);
    // The missing options go directly before the tag, each with its own comma.
    // "rw,x-tessarune.volume=abc" has the tag at offset 3 and becomes
    // "rw,nofail,x-systemd.device-timeout=10s,x-tessarune.volume=abc".
    std::string added;
    if (!hasNofail) added += "nofail,";
    if (!hasTimeout) added += "x-systemd.device-timeout=10s,";
    // The options are a view into the line, so the pointer difference is their offset in it,
    // whatever blanks separate the fields. Inserting into a copy keeps that spacing.
    const size_t optionsAt = static_cast<size_t>(options.data() - line.data());
    std::string out(line);
    out.insert(optionsAt + tagAt, added);
    return out;
}

bool fstabLineBelongsTo(std::string_view line, std::string_view volumeUUID) {
    if (isComment(line)) return false;
    auto f = fields(trimmed(line));
    if (f.size() < 4) return false;
    const std::string wanted = toLower(volumeUUID);
    std::string_view options = f[3];
    size_t start = 0;
    while (start <= options.size()) {
        auto comma = options.find(',', start);
        auto option = options.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Compares the unescaped value in lower case on both sides, so the case in which a UUID
        // was written does not matter. The whole option must match, not just a part of it.
        if (option.starts_with(kTag) && toLower(unescapeField(option.substr(std::strlen(kTag)))) == wanted)
            return true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}

std::vector<std::string> fstabLinesRemovingVolume(std::string_view volumeUUID, std::string_view text) {
    std::vector<std::string> kept;
    for (auto line : splitLines(text))
        if (!fstabLineBelongsTo(line, volumeUUID)) kept.emplace_back(line);
    return kept;
}

Status writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return posixError(errno, "write", "fstab");
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

FstabEditor& FstabEditor::shared() {
    // Never deleted, so the editor and its lock stay usable while the process runs its static
    // destructors.
    static FstabEditor* editor = new FstabEditor(paths::fstab());
    return *editor;
}

FstabEditor::FstabEditor(std::string path) : path_(std::move(path)) {}

std::optional<FstabRevision> FstabEditor::currentRevision() const { return revisionOf(path_); }

Result<std::optional<FstabEditor::Snapshot>> FstabEditor::read() const {
    using Out = std::optional<Snapshot>;
    // Taken before the open and compared with a second revision after the last byte, so text and
    // revision describe the same state of the file.
    auto before = currentRevision();
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        if (err == ENOENT) {
            // A missing file is a success without a snapshot, which rewrite treats as empty text.
            // If lstat finds something at the path by now, the absence can no longer be relied on.
            if (!currentRevision()) return Out{};
            return fstabError("/etc/fstab appeared while it was being read; retry the mountpoint update");
        }
        return posixError(err, "open", path_);
    }
    std::string text;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return posixError(errno, "read", path_);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    // Text that is not UTF-8 fails the whole operation before anything is rewritten.
    if (!isUTF8(text))
        return Error{.domain = "NSCocoaErrorDomain", .code = 261,
                     .description = "The file \"fstab\" couldn't be opened using text encoding Unicode (UTF-8)."};
    auto after = currentRevision();
    if (!before || !after || !(*before == *after))
        return fstabError("/etc/fstab changed while it was being read; retry the mountpoint update");
    return Out{Snapshot{std::move(text), *before}};
}

Result<std::optional<std::string>> FstabEditor::write(const std::string& text,
                                                       const std::optional<FstabRevision>& expected) {
    const auto slash = path_.find_last_of('/');
    const std::string directory = slash == 0 ? "/" : path_.substr(0, slash);
    const std::string base = path_.substr(slash + 1);
    // The temporary file is created in the target's own directory, because rename replaces a file
    // atomically only within one file system. The open directory also serves the cleanup, the
    // rename and the final sync.
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return posixError(errno, "open", directory);
    const std::string tempName = ".tessarune-fstab-" + toUpper(makeUUIDString());
    // O_EXCL refuses a name that already exists. Mode 0600 keeps the file private until the final
    // mode is set below.
    UniqueFd fd(::openat(dir.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return posixError(errno, "open", directory + "/" + tempName);
    // Removes the temporary file on every failure before the rename. The caller builds the error
    // first, so errno is read before the close and the unlink can change it.
    auto discard = [&](Error e) -> Error {
        fd.reset();
        ::unlinkat(dir.get(), tempName.c_str(), 0);
        return e;
    };
    struct stat old {};
    // Used for a file that does not exist yet: owned by root and readable by all. An existing file
    // passes its own mode and owner on to its replacement.
    mode_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;
    if (::fstatat(dir.get(), base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        mode = old.st_mode & 07777;
        uid = old.st_uid;
        gid = old.st_gid;
    }
    if (::fchmod(fd.get(), mode) != 0) return discard(posixError(errno, "fchmod", tempName));
    if (::fchown(fd.get(), uid, gid) != 0) return discard(posixError(errno, "fchown", tempName));
    if (auto written = writeAll(fd.get(), text); !written) return discard(written.error());
    // The content must be on disk before the rename, or a crash could leave the new name pointing
    // to incomplete data.
    if (::fsync(fd.get()) != 0) return discard(posixError(errno, "fsync", tempName));
    // Runs with the lock held when reached through setEntry or removeEntries; a hook that calls
    // either of them, or mountpoint, on the same editor would deadlock.
    if (beforeCommit_) beforeCommit_();
    auto now = currentRevision();
    // Absent both at the read and now also counts as unchanged, which lets the first entry create
    // the file.
    const bool unchanged = (!now && !expected) || (now && expected && *now == *expected);
    if (!unchanged)
        return discard(fstabError(
            "/etc/fstab changed before Tessarune could commit; no administrator entries were overwritten"));
    if (::renameat(dir.get(), tempName.c_str(), dir.get(), base.c_str()) != 0)
        return discard(posixError(errno, "rename", path_));
    fd.reset();
    // The file is replaced; a failed sync of the directory is reported as a
    // warning alongside the success, not as a failed update.
    if (::fsync(dir.get()) != 0)
        return std::optional<std::string>(fmt::format("/etc/fstab was updated, but syncing {} failed: {}", directory,
                                                      std::strerror(errno)));
    return std::optional<std::string>{};
}

// Expects the caller to hold the lock, which is not recursive. Removal from an existing file
// writes it anew even if no line matched.
Result<std::optional<std::string>> FstabEditor::rewrite(const std::string& volumeUUID,
                                                         const std::optional<FstabEntry>& add) {
    auto snapshot = read();
    if (!snapshot.ok()) return snapshot.error();
    // Removing from a file that does not exist is already done; going on would create an empty
    // one.
    if (!*snapshot && !add) return std::optional<std::string>{};
    const std::string old = *snapshot ? (*snapshot)->text : std::string();
    std::string text;
    for (const auto& line : fstabLinesRemovingVolume(volumeUUID, old)) {
        text += fstabLineWithBootSafeOptions(line);
        text += '\n';
    }
    // Strips line breaks at both ends and puts back exactly one, so repeated rewrites do not pile
    // up blank lines and the new entry starts on its own line.
    size_t first = text.find_first_not_of("\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) text += '\n';
    if (add) text += fstabLine(*add);
    return write(text, *snapshot ? std::optional<FstabRevision>((*snapshot)->revision) : std::nullopt);
}

Result<std::optional<std::string>> FstabEditor::setEntry(const FstabEntry& entry) {
    std::lock_guard guard(lock_);
    return rewrite(entry.volumeUUID, entry);
}

Result<std::optional<std::string>> FstabEditor::removeEntries(const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    return rewrite(volumeUUID, std::nullopt);
}

std::optional<std::string> FstabEditor::mountpoint(const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    auto snapshot = read();
    if (!snapshot.ok() || !*snapshot) return std::nullopt;
    // The lines are views into the snapshot's text, which stays alive for the whole loop.
    for (auto line : splitLines((*snapshot)->text)) {
        if (!fstabLineBelongsTo(line, volumeUUID)) continue;
        auto f = fields(trimmed(line));
        if (f.size() >= 2) return unescapeField(f[1]);
    }
    return std::nullopt;
}

}  // namespace tr::service
