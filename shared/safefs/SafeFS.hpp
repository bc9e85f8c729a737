// Descriptor-relative file operations for a root process that writes into
// folders users can also write. After the first open every step is made
// relative to a held directory descriptor, one validated component at a time,
// and a symbolic link in the last component is never followed.
//
// Failures are values: an operation returns a Result whose Error is either a
// POSIX failure (domain kPOSIXFailureDomain, code = errno) or a rejected
// component (domain kInvalidComponentDomain, code EINVAL).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/core/Error.hpp"
#include "shared/core/Result.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr {

class SafeFS final {
public:
    SafeFS() = delete;

    static constexpr const char* kPOSIXFailureDomain = "Tessarune.SafeFS.POSIXFailure";
    static constexpr const char* kInvalidComponentDomain = "Tessarune.SafeFS.InvalidComponent";

    // A failed system call: `<operation> "<component>" failed: <strerror>`.
    struct POSIXFailure {
        std::string operation;
        std::string component;
        int32_t code = 0;
        std::string description() const;
        Error toError() const;
    };

    // A name that is not exactly one path component.
    struct InvalidComponent {
        std::string component;
        std::string description() const;
        Error toError() const;
    };

    static bool isPOSIXFailure(const Error& e) { return e.domain == kPOSIXFailureDomain; }
    static bool isInvalidComponent(const Error& e) { return e.domain == kInvalidComponentDomain; }

    // One open directory descriptor, shared by every copy of the handle and
    // closed once, when the last copy goes. Only SafeFS opens one.
    class Directory {
    public:
        int fd() const { return fd_->get(); }
        // The callable must neither close nor keep the descriptor.
        template <class F>
        decltype(auto) withDescriptor(F&& f) const {
            return std::forward<F>(f)(fd());
        }

    private:
        friend class SafeFS;
        explicit Directory(UniqueFd fd) : fd_(std::make_shared<UniqueFd>(std::move(fd))) {}
        std::shared_ptr<UniqueFd> fd_;
    };

    // Rename flags are Linux renameat2 flags, passed through unchanged.
    static constexpr uint32_t kRenameExclusive = 1u << 0;  // RENAME_NOREPLACE
    static constexpr uint32_t kRenameSwap = 1u << 1;       // RENAME_EXCHANGE

    // The component rule: not empty, not "." or "..", no "/", no NUL byte.
    static Status validateComponent(std::string_view name);

    // Opens a trusted starting path; links along it are followed.
    static Result<Directory> openDirectory(const std::string& path);
    // Opens an existing child directory, never through a symbolic link.
    static Result<Directory> openChildDirectory(std::string_view name, const Directory& in);
    // Opens the parent of a path and returns it with the validated last
    // component. With `resolve` the parent is opened by openat2 with those
    // flags: with kResolveNoSymlinks a folder swapped for a link on the way
    // fails (ELOOP) instead of leading elsewhere.
    static Result<std::pair<Directory, std::string>> pinParent(const std::string& path,
                                                               std::optional<uint64_t> resolve = std::nullopt);
    // Makes sure a child directory exists that only root and `reader` can
    // enter: owner and group root, mode 0750, an access list granting
    // `reader` r-x. A link, a non-directory, a directory owned by anyone
    // else or a mount root under that name is refused, never replaced.
    // An existing folder that holds entries is used only when it is already
    // exactly of that form for `reader`; any other (another uid's, or a
    // folder of root's shared with others) is used only while it is empty.
    static Result<Directory> ensureReaderOnlyDirectory(std::string_view name, const Directory& in, uid_t reader);
    // The reader a folder is exactly of that form for; nothing for any
    // other folder.
    static std::optional<uid_t> readerOnlyDirectoryReader(const Directory& dir);
    // Removes such a folder when it is empty and still exactly of that form;
    // anything else under the name is left. True when removed.
    static Result<bool> removeEmptyReaderOnlyDirectory(std::string_view name, const Directory& in);
    // Makes sure a child directory exists with exactly this owner, group and
    // mode; a non-directory (a link included) under that name is replaced.
    static Result<Directory> ensureChildDirectory(std::string_view name, const Directory& in, mode_t mode,
                                                  uid_t owner, gid_t group);
    // Opens an absolute path, creating the missing trailing directories below
    // its deepest existing ancestor after `authorize` accepted that ancestor.
    static Result<Directory> openCreatingIntermediates(const std::string& path, mode_t mode,
                                                       const std::function<Status(const Directory&)>& authorize);
    // The same, giving every folder it creates (and only those) this owner
    // and group: folders made for a user belong to that user.
    struct Owner {
        uid_t uid = 0;
        gid_t gid = 0;
    };
    static Result<Directory> openCreatingIntermediates(const std::string& path, mode_t mode,
                                                       const std::function<Status(const Directory&)>& authorize,
                                                       std::optional<Owner> owner);
    // Creates a child directory that must be new (EEXIST is a failure).
    static Result<Directory> createChildDirectory(std::string_view name, const Directory& in, mode_t mode);

    // Status of a child without following a link; nothing on any failure.
    static std::optional<struct ::stat> lstat(std::string_view name, const Directory& in);
    static std::optional<struct ::stat> fstat(const Directory& directory);

    // Names in a directory for display: decoded as UTF-8 with invalid
    // sequences as U+FFFD, in readdir order, without "." and "..".
    static Result<std::vector<std::string>> entries(const Directory& of);
    // The same names byte-exact, for acting on them: a lossy name could
    // denote another file.
    static Result<std::vector<std::string>> rawEntries(const Directory& of);

    // openat2 resolution flags (RESOLVE_*), passed through unchanged.
    static constexpr uint64_t kResolveNoXDev = 0x01;
    static constexpr uint64_t kResolveNoMagicLinks = 0x02;
    static constexpr uint64_t kResolveNoSymlinks = 0x04;
    static constexpr uint64_t kResolveBeneath = 0x08;
    // The walk for a path that came from outside: it stays below the
    // starting folder, follows no link anywhere and crosses no mount.
    static constexpr uint64_t kResolveConfined = kResolveBeneath | kResolveNoSymlinks | kResolveNoXDev;

    // openat2 of `path` (relative, "" or "." for the folder itself) below
    // `from` with `flags` (O_CLOEXEC added) and `resolve`. A link or a mount
    // on the way fails with ELOOP or EXDEV; without openat2 (before Linux
    // 5.6) the call fails with ENOSYS rather than walk less safely.
    static Result<UniqueFd> openResolved(const Directory& from, std::string_view path, int flags, uint64_t resolve);
    // The same from an absolute path (the process's root and working
    // folder are the start; kResolveBeneath makes no sense there).
    static Result<UniqueFd> openResolved(std::string_view absolutePath, int flags, uint64_t resolve);
    // A folder opened that way, as a Directory.
    static Result<Directory> openDirectoryResolved(const Directory& from, std::string_view path, uint64_t resolve);
    static Result<Directory> openDirectoryResolved(std::string_view absolutePath, uint64_t resolve);
    // Wraps a descriptor of a folder (checked with fstat).
    static Result<Directory> adoptDirectory(UniqueFd fd);

    // Whether `child`, a folder inside `folder`, begins another file system:
    // a mount root, or another device (a nested btrfs subvolume). True when
    // either cannot be looked at.
    static bool isBoundary(const Directory& folder, const Directory& child);
    // The same for a child held by any descriptor (an O_PATH one included).
    static bool isBoundary(const Directory& folder, int child);
    // Whether a child by name (a link not followed; a mount on it entered)
    // begins another file system as seen from `folder`: a mount root, a
    // mount other than the folder's, or another device. False when nothing
    // is there; true when it cannot be looked at otherwise.
    static bool isBoundaryChild(std::string_view name, const Directory& folder);
    // Whether two folders lie in one mount and on one device (one btrfs
    // subvolume); false when either cannot be looked at.
    static bool onSameFileSystem(const Directory& a, const Directory& b);
    // Whether the folder a descriptor names has no entries; nullopt when it
    // cannot be listed. The descriptor stays the caller's.
    static std::optional<bool> isEmptyDirectory(int fd);
    // Removes a child, recursively for a directory, never following a link
    // and never entering or removing a folder that isBoundary. Failures are
    // ignored.
    static void removeChild(std::string_view name, const Directory& in);
    // The same, for clean-ups that must report: a boundary fails with EXDEV,
    // and it stops at the first failure; a missing child is no failure.
    static Status removeTree(std::string_view name, const Directory& in);

    // Buffered output into the temporary file of writeFileStreaming.
    class Sink {
    public:
        // Appends bytes; false once a write has failed (the failure is
        // reported by writeFileStreaming).
        bool append(std::string_view bytes);
        bool append(const void* bytes, size_t length) {
            return append(std::string_view(static_cast<const char*>(bytes), length));
        }
        bool failed() const { return error_ != 0; }
        uint64_t bytesWritten() const { return written_ + buffer_.size(); }

    private:
        friend class SafeFS;
        explicit Sink(int fd);
        bool flush();
        int fd_;
        int error_ = 0;
        uint64_t written_ = 0;
        std::string buffer_;
    };

    // Replaces `name` in `in` atomically: an O_EXCL|O_NOFOLLOW temporary
    // ".trn-<pid>-<random>" in the same directory, owner and mode set on the
    // descriptor, fsync, rename over the target, fsync of the directory. A
    // failure removes the temporary and leaves the target as it was. Once the
    // rename is done the file is replaced: a failed sync of the directory is
    // then a success whose warning goes to `warning` (when given) and to the
    // log.
    static Status writeFile(std::string_view data, std::string_view name, const Directory& in, mode_t mode,
                            uid_t owner, gid_t group, std::optional<std::string>* warning = nullptr);
    // The same, with the bytes produced into a sink: large files never sit
    // whole in memory. A producer failure aborts the write and is returned.
    static Status writeFileStreaming(std::string_view name, const Directory& in, mode_t mode, uid_t owner,
                                     gid_t group, const std::function<Status(Sink&)>& produce,
                                     std::optional<std::string>* warning = nullptr);
    // writeFile without either sync, for caches that are rebuilt when
    // unreadable: a crash may leave the old bytes or an unreadable file, never
    // a partial one read as whole, and nothing committed is lost.
    static Status writeCacheFile(std::string_view data, std::string_view name, const Directory& in, mode_t mode,
                                 uid_t owner, gid_t group);
    // writeFile without the directory's sync, for a change whose loss to a
    // crash is harmless: the new bytes are durable before the rename, so a
    // crash leaves the old file or the new one, whole, never an empty one.
    static Status writeFileWithoutFolderSync(std::string_view data, std::string_view name, const Directory& in,
                                             mode_t mode, uid_t owner, gid_t group);
    // Tests replace the directory sync to make it fail; nullptr restores fsync.
    static void setDirectorySyncForTesting(int (*sync)(int fd));

    // renameat2 between two held directories; nothing on success, else the
    // errno (EINVAL for an invalid name, without a system call).
    static std::optional<int32_t> rename(std::string_view from, const Directory& fromDirectory, std::string_view to,
                                         const Directory& toDirectory, uint32_t flags);

    // Gives `to` the extended attributes, POSIX ACL, owner, group, mode,
    // times and inode flags of `from`. Descriptors of files or directories.
    // A folder's default ACL travels with the extended attributes
    // ("system.posix_acl_default").
    // Copies a regular file's bytes from one open file to an empty one:
    // a clone (FICLONE) that shares the extents where the file system can,
    // else copy_file_range, else reads and writes. Failures are POSIX
    // failures "copy data of".
    static Status copyData(int from, int to);
    // Tests turn the clone off to exercise the copying path.
    static void setCloneDisabledForTesting(bool disabled);

    struct MetadataOptions {
        // Leaves out S_ISUID and S_ISGID (and the file-capability attribute
        // that works like them): a copy made by root for a user must not
        // carry another owner's privileges.
        bool clearSetID = false;
        // Set: the destination belongs to this owner instead of the
        // source's (a copy made by root for a user who may not give files
        // away).
        std::optional<Owner> owner;
        // A copy made by the user's own process: the destination stays the
        // caller's (no chown), and what only a privileged process may set
        // (trusted.* and security.* attributes, the immutable and
        // append-only flags) is left out instead of failing the copy.
        bool keepCallerAsOwner = false;
    };
    static Status copyMetadata(const Directory& from, const Directory& to);
    static Status copyMetadata(int from, int to);
    static Status copyMetadata(const Directory& from, const Directory& to, MetadataOptions options);
    static Status copyMetadata(int from, int to, MetadataOptions options);

    // The prefix of the temporary names writeFile uses.
    static constexpr const char* kTemporaryPrefix = ".trn-";
};

}  // namespace tr
