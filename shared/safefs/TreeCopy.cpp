/*
 * Copies a file, symbolic link or whole folder from one open directory into another by recursive
 * descent. The entry point turns set-ID clearing on and hands the top item to a walk, which checks
 * for cancellation, validates both names, reads the type with lstat and picks the step for
 * folders, links or regular files. The folder step calls back into the same dispatch for each
 * child, so checks and dispatch are the same at every depth. Names are looked up against held
 * directory descriptors rather than full paths. The first failure ends the walk and leaves what
 * was already copied in place.
 */
#include "shared/safefs/TreeCopy.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "shared/core/Cancellation.hpp"
#include "shared/core/ReadLink.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/safefs/Utf8Lossy.hpp"

namespace tr {

namespace {

Error copyError(std::string text, int code = EIO) { return Error{kTreeCopyErrorDomain, code, std::move(text)}; }

// Names are bytes; only texts shown to people decode them.
std::string shown(std::string_view name) { return decodeUTF8Lossy(std::string(name)); }

// Holds references only, so a walk must not outlive the progress object or the options it was
// built from.
struct Walk {
    TreeCopyProgress& progress;
    const SafeFS::MetadataOptions& metadata;

    Status item(const SafeFS::Directory& sourceFolder, const std::string& source,
                const SafeFS::Directory& targetFolder, const std::string& target);
    Status folder(const SafeFS::Directory& sourceFolder, const std::string& source,
                  const SafeFS::Directory& targetFolder, const std::string& target);
    Status link(const SafeFS::Directory& sourceFolder, const std::string& source, const struct ::stat& st,
                const SafeFS::Directory& targetFolder, const std::string& target);
    Status file(const SafeFS::Directory& sourceFolder, const std::string& source, const struct ::stat& st,
                const SafeFS::Directory& targetFolder, const std::string& target);
};

Status Walk::link(const SafeFS::Directory& sourceFolder, const std::string& source, const struct ::stat& st,
                  const SafeFS::Directory& targetFolder, const std::string& target) {
    // Sized from lstat and kept byte-exact: a cut or re-encoded target
    // would point somewhere else.
    size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : PATH_MAX;
    // A link of 11 bytes gets a limit of 12. One that reports size 0, as some virtual file systems
    // do, gets PATH_MAX, which also caps larger sizes.
    if (size > PATH_MAX) size = PATH_MAX;
    std::string buffer;
    if (int e = readLinkAt(sourceFolder.fd(), source.c_str(), buffer, size))
        return copyError(fmt::format("Could not read the link {}: {}", shown(source), std::strerror(e)), e);
    if (::symlinkat(buffer.c_str(), targetFolder.fd(), target.c_str()) != 0) {
        // errno is saved before the message is built, because formatting may overwrite it.
        const int e = errno;
        return copyError(fmt::format("Could not recreate the link {}: {}", shown(source), std::strerror(e)), e);
    }
    // A copy made as the user is the user's already; a link's owner and
    // times are best effort either way.
    if (!metadata.keepCallerAsOwner) {
        const uid_t uid = metadata.owner ? metadata.owner->uid : st.st_uid;
        const gid_t gid = metadata.owner ? metadata.owner->gid : st.st_gid;
        (void)::fchownat(targetFolder.fd(), target.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    }
    // These times come from the lstat made before the link was read, so reading it here cannot
    // alter the access time that is copied.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(targetFolder.fd(), target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    progress.addCopied(1, 0);
    return {};
}

Status Walk::file(const SafeFS::Directory& sourceFolder, const std::string& source, const struct ::stat& st,
                  const SafeFS::Directory& targetFolder, const std::string& target) {
    // The type was decided by an earlier lstat. If a link has taken the name since, O_NOFOLLOW
    // makes this open fail instead of reading what the link points at.
    UniqueFd in(::openat(sourceFolder.fd(), source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) {
        const int e = errno;
        return copyError(fmt::format("Could not read {}: {}", shown(source), std::strerror(e)), e);
    }
    // O_EXCL refuses a name that already exists, so nothing is overwritten. Mode 0600 keeps the
    // data from other users until the metadata step sets the real mode.
    UniqueFd out(
        ::openat(targetFolder.fd(), target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        const int e = errno;
        return copyError(fmt::format("Could not create {}: {}", shown(target), std::strerror(e)), e);
    }
    // Keeps the errno of a POSIX failure. A code from another domain is not an errno, so it is
    // reported as EIO rather than passed to strerror.
    auto failed = [&](const Error& e) {
        const int code = SafeFS::isPOSIXFailure(e) ? static_cast<int>(e.code) : EIO;
        return copyError(fmt::format("Restore copy failed at {}: {}", shown(source), std::strerror(code)), code);
    };
    if (auto s = SafeFS::copyData(in.get(), out.get()); !s) return failed(s.error());
    // Metadata follows the data, since writing would move the modification time just copied.
    if (auto s = SafeFS::copyMetadata(in.get(), out.get(), metadata); !s) return failed(s.error());
    progress.addCopied(1, st.st_size);
    return {};
}

Status Walk::item(const SafeFS::Directory& sourceFolder, const std::string& source,
                  const SafeFS::Directory& targetFolder, const std::string& target) {
    // The hook runs before the cancellation check, so a cancel made in the hook stops this very
    // item.
    progress.beforeItem();
    if (progress.cancelRequested()) return cancelledOperationError();
    if (auto s = SafeFS::validateComponent(source); !s) return s;
    if (auto s = SafeFS::validateComponent(target); !s) return s;
    const auto st = SafeFS::lstat(source, sourceFolder);
    if (!st) return copyError(fmt::format("Source disappeared during restore: {}", shown(source)), ENOENT);
    // Btrfs has no clone of a whole tree: every item is copied on its own,
    // and each file's data is cloned.
    if (S_ISDIR(st->st_mode)) return folder(sourceFolder, source, targetFolder, target);
    if (S_ISLNK(st->st_mode)) return link(sourceFolder, source, *st, targetFolder, target);
    if (S_ISREG(st->st_mode)) return file(sourceFolder, source, *st, targetFolder, target);
    return copyError(fmt::format("{} is a special file and cannot be restored", shown(source)), EINVAL);
}

Status Walk::folder(const SafeFS::Directory& sourceFolder, const std::string& source,
                    const SafeFS::Directory& targetFolder, const std::string& target) {
    auto from = SafeFS::openChildDirectory(source, sourceFolder);
    if (!from) return from.takeError();
    // The folder starts as 0700 and gets its metadata after its children: adding entries changes
    // its modification time, and a copied read-only mode could keep an unprivileged caller from
    // filling it.
    auto to = SafeFS::createChildDirectory(target, targetFolder, 0700);
    if (!to) return to.takeError();
    // Raw names are needed to find the children again; a decoded name with U+FFFD in it would not
    // match the bytes on disk.
    auto names = SafeFS::rawEntries(*from);
    if (!names)
        return copyError(fmt::format("Could not enumerate {}: {}", shown(source), names.error().description),
                         static_cast<int>(names.error().code));
    for (const auto& name : *names) {
        if (progress.cancelRequested()) return cancelledOperationError();
        if (auto s = item(*from, name, *to, name); !s) return s;
    }
    if (auto s = SafeFS::copyMetadata(*from, *to, metadata); !s)
        return copyError(
            fmt::format("Could not copy directory metadata for {}: {}", shown(source), s.error().description),
            static_cast<int>(s.error().code));
    // A folder counts as one item with no bytes, and only once everything below it has been
    // copied.
    progress.addCopied(1, 0);
    return {};
}

}  // namespace

Status copyTree(const SafeFS::Directory& sourceFolder, std::string_view sourceName,
                const SafeFS::Directory& targetFolder, std::string_view targetName, TreeCopyProgress& progress,
                SafeFS::MetadataOptions metadata) {
    // The options were passed by value, so the caller's own copy stays unchanged.
    metadata.clearSetID = true;
    Walk walk{progress, metadata};
    return walk.item(sourceFolder, std::string(sourceName), targetFolder, std::string(targetName));
}

}  // namespace tr
