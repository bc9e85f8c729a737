/*
 * Opens, creates, lists, replaces, copies and removes files and folders through open directory
 * descriptors, so a folder renamed midway stays the one being worked on. A caller first gets a
 * Directory from a path, then names single components below it, which validateComponent checks and
 * openChildNoFollow opens without following links. New file contents go to a PendingFile beside
 * the target and take its name by rename. To copy a file, copyData must come before copyMetadata,
 * since later writes would change the copied times. Two process-wide atomics let tests replace the
 * folder sync and turn cloning off.
 */
#include "shared/safefs/SafeFS.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <sys/acl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "shared/core/OSLog.hpp"
#include "shared/safefs/Utf8Lossy.hpp"

namespace tr {
namespace {

// kDirOpen follows a link in the last component, kChildDirOpen does not. Folders given by a whole
// path use the first, entries below an open folder the second.
constexpr int kDirOpen = O_DIRECTORY | O_CLOEXEC;
constexpr int kChildDirOpen = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// openat of a child directory without following a link. Linux answers
// ENOTDIR for a symbolic link under O_DIRECTORY; callers rely on ELOOP for
// a link, so the entry is looked at to tell the two apart.
int openChildNoFollow(int dirfd, const char* name) {
    int fd = ::openat(dirfd, name, kChildDirOpen);
    if (fd < 0 && errno == ENOTDIR) {
        struct ::stat st;
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            errno = ELOOP;
        } else {
            // Set again because fstatat may have overwritten errno with its own failure.
            errno = ENOTDIR;
        }
    }
    return fd;
}

Error posix(std::string operation, std::string component, int code) {
    return SafeFS::POSIXFailure{std::move(operation), std::move(component), code}.toError();
}

Error invalid(std::string_view name) { return SafeFS::InvalidComponent{std::string(name)}.toError(); }

// The last component of a path and the parent before it: trailing slashes
// are ignored; "/" alone gives the name "/".
std::pair<std::string, std::string> splitLast(const std::string& path) {
    // For "/a/b/" end becomes 4 and the last slash before it is at 2, giving the parent "/a" and
    // the name "b". A bare "b" gives an empty parent, and "/b" gives "/".
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return {std::string(), path.empty() ? std::string() : std::string("/")};
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return {std::string(), path.substr(0, end)};
    std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    return {parent, path.substr(slash + 1, end - slash - 1)};
}

// Each thread seeds its own engine once, from two draws of the random device, so no lock is
// needed. A clash with an existing name is not resolved here; PendingFile::create fails on it
// through O_EXCL.
uint64_t randomSuffix() {
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }()};
    std::uniform_int_distribution<uint64_t> dist(0, std::numeric_limits<uint64_t>::max() - 1);
    return dist(engine);
}

// The names in a directory byte-exact, through a duplicate so the caller's
// descriptor keeps its own state.
Result<std::vector<std::string>> listRaw(int fd) {
    // A duplicate shares the directory position with the original, so the stream is rewound before
    // it is read. Without that, a second listing of the same descriptor would start where the
    // first one stopped.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return posix("enumerate", "directory", errno);
    // On success the stream owns the duplicate and closedir closes it; on failure it is still ours
    // to close.
    DIR* stream = ::fdopendir(dup);
    if (!stream) {
        int code = errno;
        ::close(dup);
        return posix("enumerate", "directory", code);
    }
    ::rewinddir(stream);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; clearing errno before each call
        // tells them apart.
        errno = 0;
        struct dirent* entry = ::readdir(stream);
        if (!entry) break;
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    // Saved before closedir, which may change errno.
    int code = errno;
    ::closedir(stream);
    if (code != 0) return posix("enumerate", "directory", code);
    return names;
}

constexpr const char* kCapabilityAttribute = "security.capability";

// Namespaces whose attributes only a privileged process may write.
bool privilegedAttribute(std::string_view name) {
    // rfind with position 0 tests the start of the string: "security.selinux" matches,
    // "user.security.x" does not.
    return name.rfind("trusted.", 0) == 0 || name.rfind("security.", 0) == 0;
}

// Adds the source's attributes to the destination, replacing those of the same name; attributes
// that the destination alone has stay. It stops at the first failure and leaves the ones already
// written in place.
Status copyExtendedAttributes(int from, int to, bool skipCapability, bool skipPrivileged) {
    // The size is asked first and the list read second, so the list can change in between. A
    // shorter one is trimmed by the resize; a longer one makes the second call fail with ERANGE,
    // which is returned.
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size == 0) return {};
    if (size < 0) return posix("list the extended attributes of", "source", errno);
    std::string list(static_cast<size_t>(size), '\0');
    size = ::flistxattr(from, list.data(), list.size());
    if (size < 0) return posix("list the extended attributes of", "source", errno);
    if (size == 0) return {};
    list.resize(static_cast<size_t>(size));

    size_t start = 0;
    std::string value;
    while (start < list.size()) {
        size_t nul = list.find('\0', start);
        if (nul == std::string::npos) break;  // bytes after the last NUL
        std::string name = list.substr(start, nul - start);
        start = nul + 1;
        if (name.empty()) continue;
        if (skipCapability && name == kCapabilityAttribute) continue;
        if (skipPrivileged && privilegedAttribute(name)) continue;
        // Names stay byte-exact for the calls; only messages decode them.
        std::string shown = decodeUTF8Lossy(name);
        // A length of 0 is a valid empty attribute and is still written. The second read is
        // skipped for it, since fgetxattr given size 0 just reports the length.
        ssize_t length = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (length < 0) {
            if (errno == ENODATA) continue;  // vanished since the listing
            return posix(fmt::format("read extended attribute {} of", shown), "source", errno);
        }
        value.assign(static_cast<size_t>(length), '\0');
        if (length > 0) {
            length = ::fgetxattr(from, name.c_str(), value.data(), value.size());
            if (length < 0) {
                if (errno == ENODATA) continue;
                // ERANGE: the value grew between the calls; report as a read failure.
                return posix(fmt::format("read extended attribute {} of", shown), "source", errno);
            }
            // The value may have shrunk since its length was asked; without this the copy would
            // end in extra zero bytes.
            value.resize(static_cast<size_t>(length));
        }
        int rc = ::fsetxattr(to, name.c_str(), value.empty() ? nullptr : value.data(), value.size(), 0);
        if (rc != 0) return posix(fmt::format("write extended attribute {} to", shown), "destination", errno);
    }
    return {};
}

// Continues after short writes and retries after a signal. The error it returns holds just the
// errno value; callers take that code and add the operation and the name themselves.
Status writeAll(int fd, const char* data, size_t length) {
    size_t offset = 0;
    while (offset < length) {
        ssize_t n = ::write(fd, data + offset, length - offset);
        if (n > 0) {
            offset += static_cast<size_t>(n);
        } else if (n == 0) {
            // A write of 0 bytes makes no progress, and repeating it could loop without end.
            return Error{"", EIO, ""};
        } else if (errno != EINTR) {
            return Error{"", errno, ""};
        }
    }
    return {};
}

}  // namespace

// --- error values ---------------------------------------------------------

std::string SafeFS::POSIXFailure::description() const {
    return fmt::format("{} \"{}\" failed: {}", operation, component, std::strerror(code));
}

Error SafeFS::POSIXFailure::toError() const { return Error{kPOSIXFailureDomain, code, description()}; }

std::string SafeFS::InvalidComponent::description() const {
    return fmt::format("\"{}\" is not a single path component", component);
}

Error SafeFS::InvalidComponent::toError() const { return Error{kInvalidComponentDomain, EINVAL, description()}; }

// --- directories ----------------------------------------------------------

Status SafeFS::validateComponent(std::string_view name) {
    // A slash would let the name lead through other folders. A NUL is refused because the system
    // calls take C strings, where "a\0b" would act on "a".
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return invalid(name);
    }
    return {};
}

// Links are followed in the whole path, the last component included. openDirectoryResolved is the
// variant that takes rules for links and mounts.
Result<SafeFS::Directory> SafeFS::openDirectory(const std::string& path) {
    if (path.empty()) return posix("open directory", path, ENOENT);
    int fd = ::open(path.c_str(), kDirOpen);
    if (fd < 0) return posix("open directory", path, errno);
    return Directory(UniqueFd(fd));
}

Result<SafeFS::Directory> SafeFS::openChildDirectory(std::string_view name, const Directory& in) {
    if (auto s = validateComponent(name); !s) return s.takeError();
    std::string n(name);
    int fd = openChildNoFollow(in.fd(), n.c_str());
    if (fd < 0) return posix("open directory", n, errno);
    return Directory(UniqueFd(fd));
}

// The name is checked before the parent is opened, so "/" or "a/.." fails with no folder touched.
// A bare name has an empty parent, which openDirectory answers with ENOENT and
// openDirectoryResolved with EINVAL.
Result<std::pair<SafeFS::Directory, std::string>> SafeFS::pinParent(const std::string& path,
                                                                    std::optional<uint64_t> resolve) {
    auto [parent, name] = splitLast(path);
    if (auto s = validateComponent(name); !s) return s.takeError();
    auto dir = resolve ? openDirectoryResolved(parent, *resolve) : openDirectory(parent);
    if (!dir) return dir.takeError();
    return std::pair<Directory, std::string>(std::move(dir.value()), std::move(name));
}

// Leaves a real directory at the name, with the given mode and owner even if it existed before. A
// link or other non-directory found there is unlinked and replaced, once; if something else takes
// the name again, the error of the second open is returned.
Result<SafeFS::Directory> SafeFS::ensureChildDirectory(std::string_view name, const Directory& in, mode_t mode,
                                                       uid_t owner, gid_t group) {
    if (auto s = validateComponent(name); !s) return s.takeError();
    std::string n(name);
    auto makeDir = [&]() -> Status {
        if (::mkdirat(in.fd(), n.c_str(), mode) != 0 && errno != EEXIST) return posix("create directory", n, errno);
        return {};
    };
    if (auto s = makeDir(); !s) return s.takeError();
    UniqueFd fd(openChildNoFollow(in.fd(), n.c_str()));
    if (!fd) {
        int code = errno;
        if (code != ELOOP && code != ENOTDIR) return posix("open directory", n, code);
        // Without AT_REMOVEDIR the call refuses a directory, so one that appeared meanwhile is not
        // removed. ENOENT means the obstacle has already gone.
        if (::unlinkat(in.fd(), n.c_str(), 0) != 0 && errno != ENOENT)
            return posix("replace non-directory at", n, errno);
        if (auto s = makeDir(); !s) return s.takeError();
        fd.reset(openChildNoFollow(in.fd(), n.c_str()));
        if (!fd) return posix("open directory", n, errno);
    }
    // Both changes go through the descriptor, so they reach the folder just opened even if the
    // name now leads elsewhere. The mode is set again because mkdirat applies the umask and leaves
    // an existing folder's mode alone.
    if (::fchown(fd.get(), owner, group) != 0) return posix("set owner of", n, errno);
    if (::fchmod(fd.get(), mode) != 0) return posix("set permissions of", n, errno);
    return Directory(std::move(fd));
}

namespace {

// The access list a reader-only folder carries for `reader`.
std::string readerOnlyACLText(uid_t reader) { return fmt::format("u::rwx,u:{}:r-x,g::r-x,m::r-x,o::---", reader); }

// The uids the access list of the directory names; nothing when it has none
// or cannot be read.
std::vector<uid_t> namedUsersOf(int fd) {
    std::vector<uid_t> out;
    acl_t acl = ::acl_get_fd(fd);
    if (!acl) return out;
    acl_entry_t entry;
    for (int at = ::acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); at == 1;
         at = ::acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
        acl_tag_t tag;
        if (::acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
        // The qualifier is an allocated copy that must be freed apart from the list itself.
        if (auto* uid = static_cast<uid_t*>(::acl_get_qualifier(entry))) {
            out.push_back(*uid);
            ::acl_free(uid);
        }
    }
    ::acl_free(acl);
    return out;
}

// Whether the directory holds any entry; an unreadable one counts as holding.
bool holdsEntries(int fd) {
    // Opening "." gives a descriptor with a read position of its own, so the caller's is neither
    // moved nor closed.
    int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return true;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return true;
    }
    bool any = false;
    while (auto* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            any = true;
            break;
        }
    }
    ::closedir(dir);
    return any;
}

// The reader of a folder that is exactly in the form
// ensureReaderOnlyDirectory gives: root:root, mode 0750, not a mount root,
// an access list granting one uid r-x and nothing more.
std::optional<uid_t> readerOnlyFormReader(int fd) {
    struct ::statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID, &st) != 0) return std::nullopt;
    // With an access list present, the group bits of the mode show its mask, so m::r-x with o::---
    // reads as 0750. Comparing under 07777 also rules out set-ID and sticky bits.
    if (!S_ISDIR(st.stx_mode) || st.stx_uid != 0 || st.stx_gid != 0 || (st.stx_mode & 07777) != 0750)
        return std::nullopt;
    // The attributes mask says whether this attribute is reported at all; where it is not, the
    // folder is not taken for a mount root.
    if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return std::nullopt;
    const auto named = namedUsersOf(fd);
    if (named.size() != 1) return std::nullopt;
    acl_t acl = ::acl_get_fd(fd);
    if (!acl) return std::nullopt;
    char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    // Comparing the whole text catches any further entry or right. It uses the long tag names that
    // acl_to_any_text writes, unlike the short ones in readerOnlyACLText, so a change to one text
    // must be made in the other as well.
    const bool ours =
        text && std::string(text) ==
                    fmt::format("user::rwx,user:{}:r-x,group::r-x,mask::r-x,other::---", named.front());
    if (text) ::acl_free(text);
    ::acl_free(acl);
    if (!ours) return std::nullopt;
    return named.front();
}

}  // namespace

std::optional<uid_t> SafeFS::readerOnlyDirectoryReader(const Directory& dir) { return readerOnlyFormReader(dir.fd()); }

// Creates or takes over a folder of root's that one more uid may list and enter. A folder not in
// the reader-only form has no reader, which differs from any uid, so it passes only when empty.
// For reader 1000, a filled folder made for 1000 passes, a filled one made for 1001 gives EBUSY,
// and an empty one made for 1001 gets the new list.
Result<SafeFS::Directory> SafeFS::ensureReaderOnlyDirectory(std::string_view name, const Directory& in, uid_t reader) {
    if (auto s = validateComponent(name); !s) return s.takeError();
    std::string n(name);
    // Made closed first: nobody may enter before the access list is set.
    if (::mkdirat(in.fd(), n.c_str(), 0700) != 0 && errno != EEXIST) return posix("create directory", n, errno);
    UniqueFd fd(openChildNoFollow(in.fd(), n.c_str()));
    if (!fd) return posix("open directory", n, errno);
    struct ::statx st {};
    if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_UID, &st) != 0)
        return posix("inspect", n, errno);
    // A folder owned by someone else is refused even when it is empty, rather than taken over by
    // the fchown below.
    if (st.stx_uid != 0) return posix("use directory not owned by root", n, EPERM);
    if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return posix("use mount point", n, EBUSY);
    // A folder that holds entries is taken over only when it is already
    // this reader's: one made for another uid keeps that uid's mounts (an
    // account name reused by a new uid), and any other folder of root's
    // (a shared one under /media) keeps what it holds open to whom it was.
    if (readerOnlyFormReader(fd.get()) != reader && holdsEntries(fd.get()))
        return posix("use directory holding another user's entries", n, EBUSY);
    if (::fchown(fd.get(), 0, 0) != 0) return posix("set owner of", n, errno);
    // The access list sets the permission bits only: a setgid or sticky bit
    // of a folder taken over would stay, and the folder would never match
    // its form again (its user could no longer unmount there). The
    // permission bits stay as they are until the list replaces them, so a
    // folder in use never closes in between.
    if ((st.stx_mode & 07000) != 0 && ::fchmod(fd.get(), st.stx_mode & 0777) != 0)
        return posix("set mode of", n, errno);
    acl_t acl = ::acl_from_text(readerOnlyACLText(reader).c_str());
    if (!acl) return posix("build access list for", n, errno);
    const int rc = ::acl_set_fd(fd.get(), acl);
    const int code = errno;
    ::acl_free(acl);
    if (rc != 0) return posix("set access list of", n, code);
    return Directory(std::move(fd));
}

// Returns true only when it removed the folder. A missing name, a link, a folder not in the
// reader-only form or one with entries gives false, not an error.
Result<bool> SafeFS::removeEmptyReaderOnlyDirectory(std::string_view name, const Directory& in) {
    if (auto s = validateComponent(name); !s) return s.takeError();
    std::string n(name);
    UniqueFd fd(openChildNoFollow(in.fd(), n.c_str()));
    if (!fd) return false;
    if (!readerOnlyFormReader(fd.get()) || holdsEntries(fd.get())) return false;
    fd.reset();
    // The kernel itself refuses to remove a folder with entries, so something created after the
    // check above is kept, and the answer is false.
    if (::unlinkat(in.fd(), n.c_str(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY || errno == ENOENT) return false;
        return posix("remove directory", n, errno);
    }
    return true;
}

// With no owner given, folders created on the way keep the owner and the umask-cut mode that
// mkdirat gave them.
Result<SafeFS::Directory> SafeFS::openCreatingIntermediates(const std::string& path, mode_t mode,
                                                            const std::function<Status(const Directory&)>& authorize) {
    return openCreatingIntermediates(path, mode, authorize, std::nullopt);
}

// Climbs from the path to the nearest entry that exists, opens it, lets authorize refuse it, then
// creates the missing folders downwards through descriptors. authorize runs once, on that existing
// folder and before anything is made. For "/srv/a/b" with just /srv present, missing holds "b",
// "a", and the reverse loop makes a, then b.
Result<SafeFS::Directory> SafeFS::openCreatingIntermediates(const std::string& path, mode_t mode,
                                                            const std::function<Status(const Directory&)>& authorize,
                                                            std::optional<Owner> owner) {
    struct ::stat st;
    std::string ancestor;
    std::vector<std::string> missing;  // deepest first
    // lstat counts a dangling link as present, so the open below fails on it instead of a folder
    // being made at its name.
    if (::lstat(path.c_str(), &st) == 0) {
        ancestor = path;
    } else {
        std::string current = path;
        for (;;) {
            auto [parent, name] = splitLast(current);
            // Ends the climb for a relative path, whose parent comes out empty or without a
            // leading slash.
            if (parent == current || parent.empty() || parent.front() != '/')
                return posix("locate", path, ENOENT);
            missing.push_back(name);
            if (::lstat(parent.c_str(), &st) == 0) {
                ancestor = parent;
                break;
            }
            current = parent;
        }
    }
    int fd = ::open(ancestor.c_str(), kDirOpen);
    if (fd < 0) return posix("open directory", ancestor, errno);
    Directory current(UniqueFd{fd});
    if (authorize) {
        if (auto s = authorize(current); !s) return s.takeError();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::string& name = *it;
        // A ".." left in the missing part is refused here. Folders already made above it stay.
        if (auto s = validateComponent(name); !s) return s.takeError();
        // EEXIST is accepted because another process may create the same folder first;
        // openChildNoFollow then decides whether what is there can be used.
        bool created = ::mkdirat(current.fd(), name.c_str(), mode) == 0;
        if (!created && errno != EEXIST) return posix("create directory", name, errno);
        int child = openChildNoFollow(current.fd(), name.c_str());
        if (child < 0) return posix("open directory", name, errno);
        current = Directory(UniqueFd(child));
        // A folder someone else made meanwhile keeps its owner.
        if (created && owner) {
            if (::fchown(current.fd(), owner->uid, owner->gid) != 0) return posix("set owner of", name, errno);
            if (::fchmod(current.fd(), mode) != 0) return posix("set permissions of", name, errno);
        }
    }
    return current;
}

// Unlike ensureChildDirectory, an entry already there is an EEXIST failure, and the mode stays as
// the umask left it.
Result<SafeFS::Directory> SafeFS::createChildDirectory(std::string_view name, const Directory& in, mode_t mode) {
    if (auto s = validateComponent(name); !s) return s.takeError();
    std::string n(name);
    if (::mkdirat(in.fd(), n.c_str(), mode) != 0) return posix("create directory", n, errno);
    int fd = openChildNoFollow(in.fd(), n.c_str());
    if (fd < 0) return posix("open directory", n, errno);
    return Directory(UniqueFd(fd));
}

// An empty result covers a missing entry, an invalid name and any other failure alike.
std::optional<struct ::stat> SafeFS::lstat(std::string_view name, const Directory& in) {
    if (!validateComponent(name)) return std::nullopt;
    std::string n(name);
    struct ::stat st;
    if (::fstatat(in.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

std::optional<struct ::stat> SafeFS::fstat(const Directory& directory) {
    struct ::stat st;
    if (::fstat(directory.fd(), &st) != 0) return std::nullopt;
    return st;
}

// A decoded name may no longer match the bytes on disk, so names that go back into a call must
// come from rawEntries.
Result<std::vector<std::string>> SafeFS::entries(const Directory& of) {
    auto raw = listRaw(of.fd());
    if (!raw) return raw.takeError();
    for (auto& name : raw.value()) name = decodeUTF8Lossy(name);
    return raw;
}

Result<std::vector<std::string>> SafeFS::rawEntries(const Directory& of) { return listRaw(of.fd()); }

namespace {

// These constants go unchanged into open_how.resolve, so they must equal the kernel's values.
static_assert(SafeFS::kResolveNoXDev == RESOLVE_NO_XDEV && SafeFS::kResolveNoMagicLinks == RESOLVE_NO_MAGICLINKS &&
              SafeFS::kResolveNoSymlinks == RESOLVE_NO_SYMLINKS && SafeFS::kResolveBeneath == RESOLVE_BENEATH);

// Whether the walk goes through "..": only such a walk can be raced by a
// rename elsewhere (openat2 then answers EAGAIN).
bool climbs(std::string_view path) {
    // Whole components are compared: "a/../b" climbs, "a..b" does not. The loop also runs with at
    // equal to the size, where substr is still valid and gives the empty piece after a trailing
    // slash.
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (path.substr(at, end - at) == "..") return true;
        at = end + 1;
    }
    return false;
}

Result<UniqueFd> openat2At(int dirfd, std::string_view path, int flags, uint64_t resolve) {
    // c_str() would end the path at an embedded NUL and open a different one.
    if (path.find('\0') != std::string_view::npos) return invalid(path);
    // An empty path means dirfd itself, which openat2 has to be given as ".".
    const std::string p = path.empty() ? std::string(".") : std::string(path);
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = resolve;
    // Any other EAGAIN is the open's own answer, the same however often it
    // is asked: a lease refusing an O_NONBLOCK open does so until the lease
    // holder gives it up or the break time (45 s) runs out.
    constexpr int kRacedWalkTries = 64;
    // "a/../b" gets up to 64 tries, "a/b" one. Success or an error other than EAGAIN ends the loop
    // at once.
    const int tries = climbs(p) ? kRacedWalkTries : 1;
    long fd = -1;
    for (int tried = 0; tried < tries; ++tried) {
        fd = ::syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) break;
    }
    if (fd < 0) return posix("open", p, errno);
    return UniqueFd(static_cast<int>(fd));
}

}  // namespace

Result<UniqueFd> SafeFS::openResolved(const Directory& from, std::string_view path, int flags, uint64_t resolve) {
    return openat2At(from.fd(), path, flags, resolve);
}

// A relative path is refused because AT_FDCWD would make it depend on the working directory.
// kResolveBeneath belongs with the overload that takes a folder, as openat2 refuses absolute paths
// under it.
Result<UniqueFd> SafeFS::openResolved(std::string_view absolutePath, int flags, uint64_t resolve) {
    if (absolutePath.empty() || absolutePath.front() != '/') return posix("open", std::string(absolutePath), EINVAL);
    return openat2At(AT_FDCWD, absolutePath, flags, resolve);
}

// Takes ownership of the descriptor, also when it is refused. The type is checked because later
// calls use it as a folder.
Result<SafeFS::Directory> SafeFS::adoptDirectory(UniqueFd fd) {
    struct ::stat st;
    // An empty descriptor does not reach fstat, so errno would be left over from some earlier
    // call; EBADF is given instead.
    if (!fd || ::fstat(fd.get(), &st) != 0) return posix("open directory", "descriptor", fd ? errno : EBADF);
    if (!S_ISDIR(st.st_mode)) return posix("open directory", "descriptor", ENOTDIR);
    return Directory(std::move(fd));
}

Result<SafeFS::Directory> SafeFS::openDirectoryResolved(const Directory& from, std::string_view path,
                                                        uint64_t resolve) {
    auto fd = openResolved(from, path, O_RDONLY | O_DIRECTORY, resolve);
    if (!fd) return fd.takeError();
    return Directory(std::move(fd.value()));
}

Result<SafeFS::Directory> SafeFS::openDirectoryResolved(std::string_view absolutePath, uint64_t resolve) {
    auto fd = openResolved(absolutePath, O_RDONLY | O_DIRECTORY, resolve);
    if (!fd) return fd.takeError();
    return Directory(std::move(fd.value()));
}

// No value means the folder could not be opened for listing, which callers must keep apart from
// empty; holdsEntries answers that case with true instead.
std::optional<bool> SafeFS::isEmptyDirectory(int fd) {
    UniqueFd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // fdopendir takes over the descriptor only if it succeeds, so listing keeps it until then and
    // lets go afterwards. Otherwise it would leak or be closed twice.
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!dir) return std::nullopt;
    (void)listing.release();
    bool empty = true;
    while (auto* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

bool SafeFS::isBoundary(const Directory& folder, const Directory& child) { return isBoundary(folder, child.fd()); }

// A failed statx counts as a boundary, so removeChild and removeTree stay out of what they cannot
// inspect. The device comparison also catches a Btrfs subvolume, which has its own device number
// without being a mount.
bool SafeFS::isBoundary(const Directory& folder, int child) {
    struct ::statx outer {}, inner {};
    if (::statx(folder.fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &outer) != 0 ||
        ::statx(child, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &inner) != 0)
        return true;
    if ((inner.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (inner.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return true;
    return outer.stx_dev_major != inner.stx_dev_major || outer.stx_dev_minor != inner.stx_dev_minor;
}

namespace {

// Equal device numbers are not enough: a bind mount of the same file system shares the device but
// has another mount id.
bool sameMountAndDevice(const struct ::statx& a, const struct ::statx& b) {
    if (a.stx_dev_major != b.stx_dev_major || a.stx_dev_minor != b.stx_dev_minor) return false;
    // Without mount ids (before Linux 5.8) a bind mount of the same device
    // cannot be told apart: count that as another file system.
    if (!(a.stx_mask & STATX_MNT_ID) || !(b.stx_mask & STATX_MNT_ID)) return false;
    return a.stx_mnt_id == b.stx_mnt_id;
}

}  // namespace

// Looks at the child by name, without opening it or setting off an automount. A missing entry is
// no boundary; an invalid name or any other failure counts as one. Unlike isBoundary it also
// compares mount ids.
bool SafeFS::isBoundaryChild(std::string_view name, const Directory& folder) {
    if (!validateComponent(name)) return true;
    const std::string n(name);
    struct ::statx outer {}, inner {};
    if (::statx(folder.fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &outer) != 0) return true;
    if (::statx(folder.fd(), n.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID,
                &inner) != 0)
        return errno != ENOENT;
    if ((inner.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (inner.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return true;
    return !sameMountAndDevice(outer, inner);
}

// A failed statx gives false, so two folders count as together only when that was confirmed.
bool SafeFS::onSameFileSystem(const Directory& a, const Directory& b) {
    struct ::statx first {}, second {};
    if (::statx(a.fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &first) != 0 ||
        ::statx(b.fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &second) != 0)
        return false;
    return sameMountAndDevice(first, second);
}

// Works depth first and reports no failures. A child that cannot be removed makes the removal of
// the folders above it fail too, so the path down to it stays. removeTree does the same work but
// stops at the first failure and returns it.
void SafeFS::removeChild(std::string_view name, const Directory& in) {
    if (!validateComponent(name)) return;
    std::string n(name);
    struct ::stat st;
    if (::fstatat(in.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        int fd = openChildNoFollow(in.fd(), n.c_str());
        if (fd >= 0) {
            Directory child{UniqueFd(fd)};
            // What lies beyond a mount or in another subvolume is not ours.
            if (isBoundary(in, child)) return;
            // The raw names are needed to find the entries again. They are read in full before the
            // first removal, so deleting does not disturb the listing.
            auto names = listRaw(child.fd());
            if (names) {
                for (const auto& inner : names.value()) removeChild(inner, child);
            }
        }
        ::unlinkat(in.fd(), n.c_str(), AT_REMOVEDIR);
    } else {
        ::unlinkat(in.fd(), n.c_str(), 0);
    }
}

// A name that is already gone counts as removed. After a failure, what was deleted up to then
// stays deleted.
Status SafeFS::removeTree(std::string_view name, const Directory& in) {
    if (auto valid = validateComponent(name); !valid) return valid;
    std::string n(name);
    struct ::stat st;
    if (::fstatat(in.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Status{} : Status(posix("stat", n, errno));
    // A link lands here and is removed itself; its target is not touched.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(in.fd(), n.c_str(), 0) != 0 && errno != ENOENT) return posix("unlink", n, errno);
        return {};
    }
    // If the folder is swapped for a link after the fstatat, this gives ELOOP instead of leading
    // elsewhere.
    int fd = openChildNoFollow(in.fd(), n.c_str());
    if (fd < 0) return posix("open", n, errno);
    Directory child{UniqueFd(fd)};
    // A mount below (a snapshot left mounted, a bind mount) or a nested
    // subvolume is not ours to empty.
    if (isBoundary(in, child)) return posix("remove", n, EXDEV);
    auto names = listRaw(child.fd());
    if (!names) return names.error();
    for (const auto& inner : names.value())
        if (auto removed = removeTree(inner, child); !removed) return removed;
    if (::unlinkat(in.fd(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return posix("rmdir", n, errno);
    return {};
}

// --- writing --------------------------------------------------------------

namespace {
constexpr size_t kSinkBuffer = 1 << 20;
}

SafeFS::Sink::Sink(int fd) : fd_(fd) { buffer_.reserve(kSinkBuffer); }

// Gathers small pieces into writes of up to 1 MiB. With 1,000,000 bytes buffered, a piece of
// 100,000 would pass 1,048,576, so the buffer is flushed and the piece starts a new one. After a
// failed write error_ stays set, and later calls return false without writing.
bool SafeFS::Sink::append(std::string_view bytes) {
    if (error_) return false;
    if (buffer_.size() + bytes.size() > kSinkBuffer) {
        if (!flush()) return false;
        // A piece as large as the buffer goes straight to the file; the flush before it keeps the
        // bytes in order.
        if (bytes.size() >= kSinkBuffer) {
            auto s = writeAll(fd_, bytes.data(), bytes.size());
            if (!s) {
                error_ = static_cast<int>(s.error().code);
                return false;
            }
            written_ += bytes.size();
            return true;
        }
    }
    buffer_.append(bytes);
    return true;
}

// written_ grows once a write has completed, so bytes still in the buffer are not counted. An
// empty buffer is a success, unless an earlier write failed.
bool SafeFS::Sink::flush() {
    if (error_) return false;
    if (buffer_.empty()) return true;
    auto s = writeAll(fd_, buffer_.data(), buffer_.size());
    if (!s) {
        error_ = static_cast<int>(s.error().code);
        return false;
    }
    written_ += buffer_.size();
    buffer_.clear();
    return true;
}

namespace {

// Null means the real fsync. It is atomic so that setting it does not race with a commit on
// another thread.
std::atomic<int (*)(int)> directorySyncOverride{nullptr};

int directorySync(int fd) {
    auto sync = directorySyncOverride.load();
    return sync ? sync(fd) : ::fsync(fd);
}

// A temporary ".trn-<pid>-<random>" beside the target. Written in full, it is
// committed over the target; after a failure it is removed and the target is
// left as it was.
class PendingFile {
public:
    // The temporary lies in the target's own folder because rename cannot cross file systems. No
    // destructor removes it, so after create each path must end in commit, fail or discard.
    PendingFile(int directory, std::string name)
        : directory_(directory),
          name_(std::move(name)),
          temporary_(fmt::format("{}{}-{}", SafeFS::kTemporaryPrefix, ::getpid(), randomSuffix())) {}

    Status create(mode_t mode) {
        // O_EXCL makes a new file or fails, so a file or link already at that name is not written
        // to. The umask cuts the mode here; commit sets it in full.
        fd_.reset(::openat(directory_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd_) return posix("create file", name_, errno);
        return {};
    }
    int fd() const { return fd_.get(); }

    void discard() {
        fd_.reset();
        ::unlinkat(directory_, temporary_.c_str(), 0);
    }
    // The code is passed in because discard makes calls that can change errno.
    Status fail(const char* operation, int code) {
        discard();
        return posix(operation, name_, code);
    }

    // none syncs nothing, contents syncs the file before the rename, and contentsAndName also
    // syncs the folder so that the rename itself lasts through a crash.
    enum class Durability { none, contents, contentsAndName };

    // A failure up to and including the rename discards the temporary and leaves the old target in
    // place. After the rename the new contents are visible, so a failed folder sync is logged and
    // handed out through warning while the result stays a success.
    Status commit(mode_t mode, uid_t owner, gid_t group, std::optional<std::string>* warning,
                  Durability durability = Durability::contentsAndName) {
        const bool durable = durability != Durability::none;
        // The owner comes before the mode because a change of owner can clear set-ID bits, which
        // the fchmod then sets as asked.
        if (::fchown(fd_.get(), owner, group) != 0) return fail("set owner of", errno);
        if (::fchmod(fd_.get(), mode) != 0) return fail("set permissions of", errno);
        // Durable before it becomes visible: a crash must never leave an
        // empty file under the target name.
        if (durable && ::fsync(fd_.get()) != 0) return fail("write", errno);
        // rename replaces the target in one step, so a reader opening the name gets the old file
        // or the new one, not a mixture.
        if (::renameat(directory_, temporary_.c_str(), directory_, name_.c_str()) != 0) return fail("commit", errno);
        fd_.reset();
        if (durability != Durability::contentsAndName) return {};
        // fsync gives EINVAL or EROFS where syncing is not supported, so neither is worth a
        // warning.
        if (directorySync(directory_) != 0 && errno != EINVAL && errno != EROFS) {
            auto text = fmt::format("{} was replaced, but syncing its folder failed: {}", decodeUTF8Lossy(name_),
                                    std::strerror(errno));
            oslog::Logger("com.brambleoak.tessarune", "safefs").error(text);
            if (warning) *warning = std::move(text);
        }
        return {};
    }

private:
    int directory_;
    std::string name_;
    std::string temporary_;
    UniqueFd fd_;
};

}  // namespace

void SafeFS::setDirectorySyncForTesting(int (*sync)(int fd)) { directorySyncOverride = sync; }

namespace {

// Shared by the writers that take the whole data at once; they differ in durability and in whether
// a warning can be returned. Empty data still replaces the target, with an empty file.
Status replaceFile(std::string_view data, std::string_view name, const SafeFS::Directory& in, mode_t mode,
                   uid_t owner, gid_t group, std::optional<std::string>* warning,
                   PendingFile::Durability durability) {
    if (auto s = SafeFS::validateComponent(name); !s) return s;
    PendingFile file(in.fd(), std::string(name));
    if (auto s = file.create(mode); !s) return s;
    if (!data.empty()) {
        if (auto s = writeAll(file.fd(), data.data(), data.size()); !s)
            return file.fail("write", static_cast<int>(s.error().code));
    }
    return file.commit(mode, owner, group, warning, durability);
}

}  // namespace

Status SafeFS::writeFile(std::string_view data, std::string_view name, const Directory& in, mode_t mode, uid_t owner,
                         gid_t group, std::optional<std::string>* warning) {
    return replaceFile(data, name, in, mode, owner, group, warning, PendingFile::Durability::contentsAndName);
}

// Running readers see a whole file, old or new, but after a crash the contents may be missing.
// That suits data which can be rebuilt.
Status SafeFS::writeCacheFile(std::string_view data, std::string_view name, const Directory& in, mode_t mode,
                              uid_t owner, gid_t group) {
    return replaceFile(data, name, in, mode, owner, group, nullptr, PendingFile::Durability::none);
}

// After a crash the rename may be lost, with the old file or none at the name. The contents were
// synced before the rename, so a new file found there has them.
Status SafeFS::writeFileWithoutFolderSync(std::string_view data, std::string_view name, const Directory& in,
                                          mode_t mode, uid_t owner, gid_t group) {
    return replaceFile(data, name, in, mode, owner, group, nullptr, PendingFile::Durability::contents);
}

// produce must not keep the Sink, which lives on this call's stack. The target stays as it was
// until produce and the last flush have both succeeded.
Status SafeFS::writeFileStreaming(std::string_view name, const Directory& in, mode_t mode, uid_t owner, gid_t group,
                                  const std::function<Status(Sink&)>& produce, std::optional<std::string>* warning) {
    if (auto s = validateComponent(name); !s) return s;
    PendingFile file(in.fd(), std::string(name));
    if (auto s = file.create(mode); !s) return s;
    Sink sink(file.fd());
    Status produced = produce(sink);
    // A write error is reported ahead of the status from produce, which may just be passing it on.
    // This flush writes what is still buffered; without it the end of the file would be lost.
    if (sink.failed() || !sink.flush()) return file.fail("write", sink.error_);
    if (!produced) {
        file.discard();
        return produced;
    }
    return file.commit(mode, owner, group, warning);
}

// No value means success, and a value is the errno. flags go to renameat2, where RENAME_NOREPLACE,
// for example, gives EEXIST if the target exists.
std::optional<int32_t> SafeFS::rename(std::string_view from, const Directory& fromDirectory, std::string_view to,
                                      const Directory& toDirectory, uint32_t flags) {
    if (!validateComponent(from) || !validateComponent(to)) return EINVAL;
    std::string f(from), t(to);
    if (::renameat2(fromDirectory.fd(), f.c_str(), toDirectory.fd(), t.c_str(), flags) != 0) return errno;
    return std::nullopt;
}

// --- file data ------------------------------------------------------------

namespace {

std::atomic<bool> cloneDisabled{false};

// Reads at explicit offsets but writes at the current position of to, so the caller must move that
// position to offset first.
Status copyByReading(int from, int to, off_t offset) {
    std::string buffer(1 << 20, '\0');
    for (;;) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return posix("copy data of", "source", errno);
        }
        if (n == 0) return {};
        if (auto s = writeAll(to, buffer.data(), static_cast<size_t>(n)); !s)
            return posix("copy data of", "destination", static_cast<int>(s.error().code));
        offset += n;
    }
}

}  // namespace

void SafeFS::setCloneDisabledForTesting(bool disabled) { cloneDisabled = disabled; }

// Tries a clone that shares the blocks, then copy_file_range inside the kernel, then plain reads
// and writes. offset counts from 0, so both descriptors are expected at their start; the later
// ways do not truncate the destination.
Status SafeFS::copyData(int from, int to) {
    if (!cloneDisabled && ::ioctl(to, FICLONE, from) == 0) return {};
    // Linux 5.18 and later clone across mounts of one file system; anything
    // else that cannot clone says EXDEV, EOPNOTSUPP or EINVAL.
    if (!cloneDisabled && errno != EXDEV && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOTTY)
        return posix("copy data of", "source", errno);
    off_t offset = 0;
    for (;;) {
        // Null offsets make the kernel use and advance both file positions. A call copies at most
        // 1 GiB and may copy less: 2.5 GiB take at least three calls, then one that returns 0 to
        // mark the end.
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n > 0) {
            offset += n;
            continue;
        }
        if (n == 0) return {};
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
            // Offsets move with copy_file_range without explicit ones: pick
            // up where it stopped.
            if (::lseek(to, offset, SEEK_SET) < 0) return posix("copy data of", "destination", errno);
            return copyByReading(from, to, offset);
        }
        return posix("copy data of", "source", errno);
    }
}

// --- metadata -------------------------------------------------------------

Status SafeFS::copyMetadata(const Directory& from, const Directory& to) {
    return copyMetadata(from.fd(), to.fd(), MetadataOptions{});
}

Status SafeFS::copyMetadata(int from, int to) { return copyMetadata(from, to, MetadataOptions{}); }

Status SafeFS::copyMetadata(const Directory& from, const Directory& to, MetadataOptions options) {
    return copyMetadata(from.fd(), to.fd(), options);
}

// Copies attributes, access list, owner, mode, times and inode flags, in that order. A failure to
// set the owner or the mode ends the copy, while failures with times and inode flags are ignored.
Status SafeFS::copyMetadata(int from, int to, MetadataOptions options) {
    struct ::stat st;
    if (::fstat(from, &st) != 0) return posix("read metadata of", "source", errno);
    // clearSetID leaves out security.capability, since file capabilities grant rights much as
    // set-ID bits do. keepCallerAsOwner leaves out the namespaces an unprivileged caller cannot
    // write, where a refusal would fail the whole copy.
    if (auto s = copyExtendedAttributes(from, to, options.clearSetID, options.keepCallerAsOwner); !s) return s;

    // Linux reports an access ACL for every file, built from the mode bits;
    // only an extended one is a list of its own worth copying.
    if (::acl_extended_fd(from) == 1) {
        acl_t acl = ::acl_get_fd(from);
        if (acl) {
            int rc = ::acl_set_fd(to, acl);
            int code = errno;
            ::acl_free(acl);
            if (rc != 0) return posix("copy the access control list of", "destination", code);
        }
    }
    // An owner in the options replaces both ids of the source; keepCallerAsOwner skips the change
    // even when an owner is given.
    const uid_t uid = options.owner ? options.owner->uid : st.st_uid;
    const gid_t gid = options.owner ? options.owner->gid : st.st_gid;
    if (!options.keepCallerAsOwner && ::fchown(to, uid, gid) != 0)
        return posix("set owner of", "destination", errno);
    // chmod after chown: root's chown drops the set-ID bits, and the mode
    // below decides whether they come back.
    const mode_t keep = options.clearSetID ? 01777 : 07777;
    // With clearSetID, 06755 & 01777 gives 0755, while a sticky 01777 passes unchanged. Where an
    // access list was copied, the group bits set its mask, and the source's mode already shows
    // that mask.
    if (::fchmod(to, st.st_mode & keep) != 0) return posix("set permissions of", "destination", errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(to, times);
    // Inode flags last: an immutable or append-only flag would refuse the
    // steps above.
    // Only the flags a user can set travel: ext4 marks every inode with its
    // extent flag, which says nothing about the file.
    int flags = 0;
    if (::ioctl(from, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_FL_USER_MODIFIABLE) != 0) {
        int current = 0;
        if (::ioctl(to, FS_IOC_GETFLAGS, &current) == 0) {
            int wanted = flags & FS_FL_USER_MODIFIABLE;
            // Setting these two needs a privilege that a caller in this mode may lack. The kernel
            // would then refuse the whole request, and the other flags would be lost with them.
            if (options.keepCallerAsOwner) wanted &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
            // Keeps the destination's flags outside the settable set and replaces the settable
            // ones. A source with none of them set does not get here, so the destination's flags
            // then stay as they are.
            int merged = (current & ~FS_FL_USER_MODIFIABLE) | wanted;
            (void)::ioctl(to, FS_IOC_SETFLAGS, &merged);
        }
    }
    return {};
}

}  // namespace tr
