/*
 * Keeps a log as lines in one current file plus renamed archives, and reads it back from a cursor.
 * An append takes the writer lock, opens the directory, rotates a full file, then writes and syncs
 * the line. A read lists the archives and then the current file, resumes at the cursor if its file
 * is still there, and hands each line to a sink. Files are known by device and inode, which a
 * rename leaves alone, so cursors survive rotation. Work inside the directory goes through an open
 * descriptor, not through repeated path lookups.
 */
#include "shared/logs/JSONLinesFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "shared/core/OSLog.hpp"

namespace tr {
namespace {

constexpr const char* kSubsystem = "com.brambleoak.tessarune";
// Limits how often readLines starts over when rotation gets in its way.
constexpr int kMaxReadAttempts = 3;

// Splits at slashes and drops empty parts, so "/var//lib/" gives "var" and "lib". Dots are kept,
// and openDirectory rejects them.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string::npos) slash = path.size();
        if (slash > i) out.push_back(path.substr(i, slash - i));
        i = slash + 1;
    }
    return out;
}

JSONLinesFileIdentity identityOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

JSONLinesFiles::JSONLinesFiles(std::string directoryPath, std::string currentFileName, std::string archivePrefix,
                               std::string archiveSuffix, uint64_t rotationBytes, int64_t retainedArchiveCount,
                               std::string logCategory)
    : directoryPath_(std::move(directoryPath)),
      currentFileName_(std::move(currentFileName)),
      archivePrefix_(std::move(archivePrefix)),
      archiveSuffix_(std::move(archiveSuffix)),
      rotationBytes_(rotationBytes),
      retainedArchiveCount_(retainedArchiveCount),
      logCategory_(std::move(logCategory)) {}

void JSONLinesFiles::log(std::string_view message) const {
    oslog::write(kSubsystem, logCategory_, oslog::Level::error, message);
}

// The code is the plain errno value; logFiles and readLines compare it with ENOENT to tell a log
// that does not exist yet from a real failure.
Error JSONLinesFiles::posixError(const std::string& operation, int err) const {
    Error e;
    e.domain = kJSONLinesLogErrorDomain;
    e.code = err;
    e.description = operation + " failed: " + std::strerror(err);
    return e;
}

// Walks the directory path one component at a time. Links are followed only
// above the log directory and only when root or we own them; the log
// directory itself is never reached through a link.
Result<UniqueFd> JSONLinesFiles::openDirectory(bool create) const {
    const std::string openOp = "open(" + directoryPath_ + ")";
    if (directoryPath_.empty() || directoryPath_.front() != '/') return posixError(openOp, EINVAL);
    UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return posixError(openOp, errno);
    auto parts = components(directoryPath_);
    const uid_t euid = ::geteuid();
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& name = parts[i];
        const bool last = i + 1 == parts.size();
        if (name == "." || name == "..") return posixError(openOp, EINVAL);
        // With these flags a link makes the open fail with ELOOP or ENOTDIR, depending on the
        // system, which is why both lead to the link check below.
        int next = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is no failure: another process may have made the directory since the first
            // open, and the open is simply tried again.
            if (::mkdirat(fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                return posixError("mkdir(" + directoryPath_ + ")", errno);
            next = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0) ::fchmod(next, 0755);  // not narrowed by the umask
        }
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            // Saved because fstatat can overwrite errno; a plain file in the path should still be
            // reported with its own error.
            int err = errno;
            struct stat lst {};
            if (::fstatat(fd.get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
                if (!last && (lst.st_uid == 0 || lst.st_uid == euid))
                    next = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                else
                    errno = ELOOP;
            } else {
                errno = err;
            }
        }
        if (next < 0) return posixError(openOp, errno);
        // The parent stays open until its child is, since openat works relative to it.
        fd.reset(next);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return posixError(openOp, errno);
    // A process running as root refuses a log directory that belongs to someone else. Other users
    // get no ownership check here.
    if (euid == 0 && st.st_uid != 0) return posixError(openOp, EPERM);
    return fd;
}

Result<std::vector<JSONLinesLogFile>> JSONLinesFiles::listFiles(int dirfd) const {
    // fdopendir takes over the descriptor and closedir closes it, so a duplicate is used and the
    // caller keeps dirfd. Both share one read position, hence the rewind before reading.
    int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dupfd < 0) return posixError("open(" + directoryPath_ + ")", errno);
    DIR* dir = ::fdopendir(dupfd);
    if (!dir) {
        int err = errno;
        ::close(dupfd);
        return posixError("open(" + directoryPath_ + ")", err);
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared again after each entry, because the loop body may change it.
    errno = 0;
    while (struct dirent* d = ::readdir(dir)) {
        std::string_view name = d->d_name;
        bool current = name == currentFileName_;
        // The length test keeps prefix and suffix from matching the same characters. With
        // "activity-" and ".log" a name needs at least 13 characters.
        bool archive = name.size() >= archivePrefix_.size() + archiveSuffix_.size() &&
                       name.starts_with(archivePrefix_) && name.ends_with(archiveSuffix_);
        if (current || archive) names.emplace_back(name);
        errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err) return posixError("open(" + directoryPath_ + ")", err);

    std::vector<JSONLinesLogFile> files;
    for (auto& name : names) {
        std::string path = directoryPath_ + "/" + name;
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return posixError("lstat(" + path + ")", errno);
        if (!S_ISREG(st.st_mode)) continue;  // only root can plant anything here; never read through it
        files.push_back({name, path, identityOf(st), st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size),
                         name == currentFileName_});
    }
    // Archives come first in name order, which is their time order, and the current file comes
    // last. Reading relies on this to deliver old lines first, and pruning to remove the oldest
    // archives.
    std::sort(files.begin(), files.end(), [](const JSONLinesLogFile& a, const JSONLinesLogFile& b) {
        if (a.isCurrent != b.isCurrent) return b.isCurrent;
        return a.name < b.name;
    });
    return files;
}

Result<std::vector<JSONLinesLogFile>> JSONLinesFiles::logFiles() const {
    auto dir = openDirectory(false);
    if (!dir) {
        // A directory that was never created counts as an empty log.
        if (dir.error().code == ENOENT) return std::vector<JSONLinesLogFile>{};
        return dir.takeError();
    }
    return listFiles(dir.value().get());
}

// Builds names that sort by time: a UTC stamp, milliseconds and the rotation number, all
// zero-padded. Rotation 3 at 09:00:00.007 on 1 March 2026 with the prefix "activity-" gives
// "activity-20260301-090000.007-0003.log".
std::string JSONLinesFiles::archiveName() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    return fmt::format("{}{}.{:03d}-{:04d}{}", archivePrefix_, stamp, static_cast<int>(ms % 1000), rotationSequence_,
                       archiveSuffix_);
}

// Called by appendLine with the writer lock held. The size is checked before the write, so a file
// one byte below the limit still takes a whole line and ends up above it. A failed stat, as on the
// first append, means there is nothing to rotate, and the open that follows reports any real
// problem.
std::optional<Error> JSONLinesFiles::rotateIfNeeded(int dirfd) {
    struct stat st {};
    if (::fstatat(dirfd, currentFileName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)) < rotationBytes_) return std::nullopt;
    // Raised before the name is built, so two rotations within one millisecond get different
    // names. With equal names the rename would replace the earlier archive.
    ++rotationSequence_;
    std::string archive = archiveName();
    std::string archivePath = directoryPath_ + "/" + archive;
    if (::renameat(dirfd, currentFileName_.c_str(), dirfd, archive.c_str()) != 0)
        return posixError("rename(" + logPath() + " \u2192 " + archivePath + ")", errno);
    // From here on the rename is done, so a failed mode change is logged and does not stop the
    // append. O_NONBLOCK keeps the open from waiting if the name is a pipe.
    UniqueFd afd(::openat(dirfd, archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!afd || ::fchmod(afd.get(), fileMode()) != 0)
        log(fmt::format("chmod({}) failed: {}", archivePath, std::strerror(errno)));
    pruneArchives(dirfd);
    return std::nullopt;
}

// Does its best and returns nothing: a failed listing or unlink leaves extra archives behind, and
// the next rotation tries again.
void JSONLinesFiles::pruneArchives(int dirfd) {
    auto files = listFiles(dirfd);
    if (!files) return;
    std::vector<JSONLinesLogFile> archives;
    for (auto& f : files.value())
        if (!f.isCurrent) archives.push_back(f);
    if (static_cast<int64_t>(archives.size()) <= retainedArchiveCount_) return;
    // The list is sorted oldest first, so removal starts at index 0. Ten archives with 8 retained
    // removes the first two; a negative limit counts as 0.
    size_t remove = archives.size() - static_cast<size_t>(std::max<int64_t>(retainedArchiveCount_, 0));
    for (size_t i = 0; i < remove; ++i) {
        if (::unlinkat(dirfd, archives[i].name.c_str(), 0) != 0)
            log(fmt::format("could not prune {}: {}", archives[i].path,
                            posixError("unlink(" + archives[i].path + ")", errno).description));
    }
}

// Returns nothing only after the line is written and synced. The line must not contain a line
// feed, or readers would see two rows. The lock orders writers that share this object and does not
// reach other processes.
std::optional<Error> JSONLinesFiles::appendLine(std::string_view line) {
    std::lock_guard lock(writer_);
    auto fail = [&](Error e) {
        log("append failed: " + e.description);
        return std::optional<Error>(std::move(e));
    };
    auto dir = openDirectory(true);
    if (!dir) return fail(dir.takeError());
    const int dirfd = dir.value().get();
    if (auto err = rotateIfNeeded(dirfd)) return fail(std::move(*err));

    std::string bytes(line);
    bytes.push_back('\n');
    const std::string path = logPath();
    struct stat st {};
    // Must be noted before O_CREAT makes the file. A new file, whether the first or one after
    // rotation, also needs a sync of the directory below, or its name could be lost in a crash.
    const bool existed = ::fstatat(dirfd, currentFileName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    UniqueFd fd(::openat(dirfd, currentFileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fileMode()));
    if (!fd) return fail(posixError("open(" + path + ")", errno));
    // A log with a set reader is handed to that user, which takes root; the -1 leaves the group
    // unchanged.
    if (reader_ && ::geteuid() == 0 && ::fchown(fd.get(), *reader_, static_cast<gid_t>(-1)) != 0)
        return fail(posixError("fchown(" + path + ")", errno));
    // The mode given to open is narrowed by the umask and ignored for an existing file, so it is
    // set again here.
    if (::fchmod(fd.get(), fileMode()) != 0) return fail(posixError("fchmod(" + path + ")", errno));
    size_t written = 0;
    // write may take part of the bytes, so the loop goes on from where it stopped. A result of 0
    // sets no errno and is reported as EIO.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(posixError("write(" + path + ")", n == 0 ? EIO : errno));
        written += static_cast<size_t>(n);
    }
    // An error from here on does not mean the line is absent: the bytes are already in the file,
    // but they are not known to be on disk.
    if (::fsync(fd.get()) != 0) return fail(posixError("fsync(" + path + ")", errno));
    if (!existed && ::fsync(dirfd) != 0) return fail(posixError("fsync(" + directoryPath_ + ")", errno));
    return std::nullopt;
}

// The sink returns an error text for a line it cannot use, and reset must drop whatever the sink
// has collected. Reset runs before each attempt and after a final failure, so lines of an
// abandoned attempt are never delivered twice or in part.
JSONLinesFiles::LinesRead JSONLinesFiles::readLines(const std::optional<JSONLinesCursor>& cursor, const LineSink& sink,
                                                    const std::function<void()>& reset) const {
    enum class Outcome { ok, failed, raced };
    LinesRead result;
    auto attempt = [&]() -> Outcome {
        result = LinesRead{};
        reset();
        auto dir = openDirectory(false);
        if (!dir) {
            if (dir.error().code == ENOENT) return Outcome::ok;
            result.error = dir.error().description;
            return Outcome::failed;
        }
        const int dirfd = dir.value().get();
        auto listed = listFiles(dirfd);
        if (!listed) {
            result.error = listed.error().description;
            return Outcome::failed;
        }
        const auto& files = listed.value();
        if (files.empty()) return Outcome::ok;

        size_t start = 0;
        uint64_t offset = 0;
        // With files A, B and the current C, a cursor at 300 in a B of 500 bytes skips A, reads B
        // from 300 and C from the start. If the file is gone or now shorter than the offset,
        // everything is read from the oldest file and resumedCursor stays false.
        if (cursor) {
            for (size_t i = 0; i < files.size(); ++i) {
                if (files[i].identity == JSONLinesFileIdentity{cursor->deviceID, cursor->inode}) {
                    if (files[i].size >= cursor->offset) {
                        start = i;
                        offset = cursor->offset;
                        result.resumedCursor = true;
                    }
                    break;
                }
            }
        }
        uint64_t endOffset = 0;
        for (size_t i = start; i < files.size(); ++i) {
            const auto& file = files[i];
            uint64_t from = i == start ? offset : 0;
            UniqueFd fd(::openat(dirfd, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) {
                result.error = posixError("open(" + file.path + ")", errno).description;
                return Outcome::failed;
            }
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) {
                result.error = posixError("fstat(" + file.path + ")", errno).description;
                return Outcome::failed;
            }
            // Rotated between listing and opening: this name now holds another file.
            if (identityOf(st) != file.identity) return Outcome::raced;
            if (::lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0) {
                result.error = posixError("lseek(" + file.path + ")", errno).description;
                return Outcome::failed;
            }
            std::string data;
            char buf[65536];
            for (;;) {
                ssize_t n = ::read(fd.get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    result.error = posixError("read(" + file.path + ")", errno).description;
                    return Outcome::failed;
                }
                if (n == 0) break;
                data.append(buf, static_cast<size_t>(n));
            }
            size_t pos = 0;
            for (;;) {
                size_t nl = data.find('\n', pos);
                if (nl == std::string::npos) break;
                // Empty lines are passed over without being counted as corrupt.
                if (nl > pos) {
                    // A bad row is counted and logged with its byte position in the file, and
                    // reading continues with the next line.
                    if (auto err = sink(std::string_view(data).substr(pos, nl - pos))) {
                        ++result.skippedCorruptLines;
                        log(fmt::format("skipping corrupt row in {} at byte {}: {}", file.path, from + pos, *err));
                    }
                }
                pos = nl + 1;
            }
            // Stops after the last line feed, so a line still being written is left for the next
            // read. Starting at 100, the text "a\nb\nc" ends at 104, and "c" is read once it is
            // complete.
            endOffset = from + pos;
        }
        // The loop has overwritten endOffset for each file, so it now belongs to the last one,
        // which is the current file when there is one.
        result.cursor = JSONLinesCursor{files.back().identity.deviceID, files.back().identity.inode, endOffset};
        return Outcome::ok;
    };

    Outcome outcome = Outcome::raced;
    // Repeats just for a rotation race; success and real errors end the loop at once.
    for (int i = 0; i < kMaxReadAttempts && outcome == Outcome::raced; ++i) outcome = attempt();
    if (outcome == Outcome::raced) {
        outcome = Outcome::failed;
        result.error = "the log rotated while it was read";
    }
    // A failed read delivers nothing and gives back the caller's own cursor, so the next call
    // starts from the same place and loses no lines.
    if (outcome == Outcome::failed) {
        log("readSince failed: " + *result.error);
        reset();
        return LinesRead{cursor, false, result.error, 0};
    }
    return result;
}

}  // namespace tr
