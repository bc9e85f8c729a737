/*
 * Reads one folder of a mounted tree at a time and turns its names into index entries with type,
 * size, times and content version. listChildren reads raw record batches first and, on certain
 * errors, starts the folder again through a directory stream, which can skip single entries that
 * may not be read. listNamed stats just the given names. Each folder is opened relative to its
 * parent's descriptor, and a successful listing hands back its own descriptor, so that the folders
 * below can be opened the same way. A null descriptor without an error means there is nothing to
 * list.
 */
#include "helper/history/scanner/DirectoryListing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/dirlist/BulkDirectory.hpp"
#include "shared/core/Cancellation.hpp"
#include "shared/rules/IndexPaths.hpp"

namespace tr::history::listing {

namespace {

using SnapshotIndex::Entry;
using SnapshotIndex::EntryType;

// With O_DIRECTORY and O_NOFOLLOW together, a file or a link that took the folder's place fails to
// open with ENOTDIR or ELOOP, which listChildren treats as a folder that vanished.
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Retries `call` (0 or an errno) while it is interrupted, sleeping 5, 10,
// 15, 20 and 25 ms in turn: at most six attempts.
template <class F>
int retryingInterrupts(F&& call) {
    int err = call();
    for (int sleepMs = 5; err == EINTR && sleepMs <= 25; sleepMs += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        err = call();
    }
    // An interruption that outlasts all the sleeps (75 ms in total) comes back as EINTR, which
    // listChildren answers with the fallback.
    return err;
}

bool isPOSIX(const Error& e, std::initializer_list<int> codes) {
    // Codes mean something only within their domain: 2 is ENOENT as an errno, but a malformed
    // record in parseBatch.
    if (e.domain != kPOSIXErrorDomain) return false;
    for (int c : codes)
        if (e.code == c) return true;
    return false;
}

// Counts the entries a listing looks at and asks the scan's cancel hook
// every so many of them.
class CancelCheck {
public:
    // An empty std::function throws when called, so a pointer to one is treated like no hook at
    // all.
    explicit CancelCheck(const Context& ctx) : hook_(ctx.isCancelled && *ctx.isCancelled ? ctx.isCancelled : nullptr) {}
    bool now() {
        // The count goes up first, so the hook is first asked at entry number
        // kEntriesBetweenCancelChecks, not at the first entry. Short listings may never ask it
        // here.
        if (!hook_ || ++seen_ % kEntriesBetweenCancelChecks != 0) return false;
        return (*hook_)();
    }

private:
    const std::function<bool()>* hook_;
    size_t seen_ = 0;
};

// Device numbers alone are not enough: a bind mount of the same volume carries the same numbers,
// so a mount's root is refused as well.
bool onScannedVolume(const Context& ctx, const struct statx& st) {
    return st.stx_dev_major == ctx.rootDevMajor && st.stx_dev_minor == ctx.rootDevMinor && !dirlist::isMountRoot(st);
}

// Opens the folder relative to its parent and checks that what opened is
// still the listed folder on the scanned volume. Nothing (and no error)
// when it was replaced meanwhile: by another folder, or by a mount.
Result<std::optional<UniqueFd>> openFolder(const Context& ctx, const Folder& folder, const std::string& absolute) {
    const bool isRoot = folder.relative.empty();
    if (!isRoot && ctx.beforeOpening && *ctx.beforeOpening) (*ctx.beforeOpening)(absolute);
    UniqueFd fd;
    const int err = retryingInterrupts([&] {
        // Only the last component is resolved, against the parent's open descriptor, so renaming a
        // folder higher up cannot lead to another place. Every folder except the root therefore
        // needs a non-null `parent`.
        fd.reset(isRoot ? ::open(ctx.root.c_str(), kDirectoryOpenFlags)
                        : ::openat(folder.parent->get(), std::string(IndexPaths::lastComponent(folder.relative)).c_str(),
                                   kDirectoryOpenFlags));
        return fd ? 0 : errno;
    });
    if (err != 0) return posixScanError("open", absolute, err);
    if (isRoot) return std::optional<UniqueFd>(std::move(fd));
    struct statx st {};
    if (int e = dirlist::statDescriptor(fd.get(), st); e != 0) return posixScanError("open", absolute, e);
    // The name may by now belong to another folder. The inode and device seen when it was listed
    // decide, and a mismatch is an empty result instead of an error.
    if (st.stx_ino != folder.inode || !onScannedVolume(ctx, st)) return std::optional<UniqueFd>();
    return std::optional<UniqueFd>(std::move(fd));
}

// `name` ends in a zero (the record's or the directory stream's).
Child makeChild(const Context& ctx, const Folder& folder, int fd, std::string_view name, const struct statx& st) {
    Child c;
    const EntryType type = entryType(st.stx_mode);
    int64_t generation = 0;
    // The content version is either read through the folder's descriptor or, when provisional,
    // taken from the change time: 12 s and 5 ns give 12000000005. An empty file keeps 0 in the
    // provisional case.
    if (type == EntryType::file && ctx.contentVersions) {
        if (!ctx.provisionalVersions) generation = SnapshotIndex::contentVersionAt(fd, name.data(), 0);
        else if (st.stx_size > 0) generation = int64_t(st.stx_ctime.tv_sec) * 1'000'000'000 + st.stx_ctime.tv_nsec;
    }
    c.entry = makeEntry(st, IndexPaths::childPath(folder.relative, name), folder.inode, generation);
    c.isDirectory = type == EntryType::directory;
    // A mount point or a folder on another device still gets its entry, but is marked as not to be
    // walked.
    c.descend = c.isDirectory && onScannedVolume(ctx, st);
    // The placeholder's time changes between two scans of one read-only
    // snapshot; it has no stored time to record.
    if (dirlist::isEmptySubvolumePlaceholder(st, ctx.rootDevMajor, ctx.rootDevMinor)) c.entry.mtimeNS = 0;
    return c;
}

// Holds one of three results: a failed `status`, `replaced` with no error, or a `descriptor` for a
// completed listing. `status` alone does not tell the last two apart.
struct Outcome {
    Status status;
    std::shared_ptr<const UniqueFd> descriptor;
    bool replaced = false;
};

// The folder's descriptor; nothing when `out` already holds the outcome
// (an error, or the folder replaced meanwhile).
std::optional<UniqueFd> openForListing(const Context& ctx, const Folder& folder, const std::string& absolute,
                                       Outcome& out) {
    auto opened = openFolder(ctx, folder, absolute);
    if (!opened) {
        out.status = opened.takeError();
        return std::nullopt;
    }
    if (!*opened) out.replaced = true;
    return std::move(*opened);
}

// Reads the folder batch by batch and gives up at the first error, even one that concerns a single
// entry. It skips nothing for lack of permission; listChildren leaves that to readdirListing.
Outcome bulkListing(const Context& ctx, const Folder& folder, const std::string& absolute, std::span<char> buffer,
                    std::vector<Child>& children) {
    Outcome out;
    children.clear();
    auto opened = openForListing(ctx, folder, absolute, out);
    if (!opened) return out;
    auto fd = std::make_shared<UniqueFd>(std::move(*opened));
    for (;;) {
        // Asked before each batch, because parseBatch starts its own count anew every time and a
        // small batch might never reach the hook.
        if (ctx.isCancelled && *ctx.isCancelled && (*ctx.isCancelled)()) {
            out.status = cancelledOperationError();
            return out;
        }
        long n = 0;
        const int err = retryingInterrupts([&] {
            // readBatch reports an error as a negative errno, a finished folder as 0, and
            // otherwise the bytes filled.
            n = dirlist::readBatch(fd->get(), buffer);
            return n < 0 ? int(-n) : 0;
        });
        if (err != 0) {
            out.status = posixScanError("getdents64", absolute, err);
            return out;
        }
        if (n == 0) break;
        if (auto s = parseBatch(ctx, folder, fd->get(), std::span<const char>(buffer.data(), size_t(n)), children); !s) {
            out.status = s.takeError();
            return out;
        }
    }
    out.descriptor = std::move(fd);
    return out;
}

// The fallback: a fresh descriptor read through a directory stream.
Outcome readdirListing(const Context& ctx, const Folder& folder, const std::string& absolute, bool skip,
                       std::vector<Child>& children) {
    Outcome out;
    // The bulk attempt may have left part of the folder here; without clearing, those entries
    // would appear twice.
    children.clear();
    auto opened = openForListing(ctx, folder, absolute, out);
    if (!opened) return out;
    UniqueFd own = std::move(*opened);
    // closedir closes the descriptor the stream was given, so a duplicate is kept to outlive the
    // stream and be returned.
    UniqueFd held(::fcntl(own.get(), F_DUPFD_CLOEXEC, 0));
    if (!held) {
        out.status = posixScanError("open", absolute, errno);
        return out;
    }
    DIR* dir = ::fdopendir(own.get());
    if (!dir) {
        out.status = posixScanError("opendir", absolute, errno);
        return out;
    }
    // Given up only once fdopendir has succeeded: until then `own` must close the descriptor,
    // afterwards the stream does, and it must not be closed twice.
    own.release();
    std::unique_ptr<DIR, int (*)(DIR*)> stream(dir, ::closedir);
    const int fd = ::dirfd(dir);
    CancelCheck cancel(ctx);
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            if (errno != 0) {
                out.status = posixScanError("readdir", absolute, errno);
                return out;
            }
            break;
        }
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        if (cancel.now()) {
            out.status = cancelledOperationError();
            return out;
        }
        // Entries the filter accepts are left out of `children` and cost no stat call.
        if (ctx.unchanged && ctx.unchanged(name, d->d_ino, d->d_type)) continue;
        struct statx st {};
        const int err = retryingInterrupts([&] { return dirlist::statEntry(fd, d->d_name, st); });
        if (err == ENOENT) continue;
        if (err != 0) {
            const std::string entryAbsolute = absolutePath(ctx.root, IndexPaths::childPath(folder.relative, name));
            // One unreadable entry is recorded and passed over, while the rest of the folder is
            // still listed. Any other error fails the whole listing.
            if (skip && (err == EPERM || err == EINTR || err == EACCES || err == ENAMETOOLONG)) {
                ctx.stats->addDeniedEntry(entryAbsolute);
                continue;
            }
            out.status = posixScanError("lstat", entryAbsolute, err);
            return out;
        }
        children.push_back(makeChild(ctx, folder, fd, name, st));
    }
    out.descriptor = std::make_shared<UniqueFd>(std::move(held));
    return out;
}

}  // namespace

// `relative` must be empty or begin with a slash, since none is inserted: "/mnt/s" and "/a/b" give
// "/mnt/s/a/b". For the root "/" the path is returned as it is, which avoids "//a/b".
std::string absolutePath(const std::string& root, std::string_view relative) {
    if (relative.empty()) return root;
    if (root == "/") return std::string(relative);
    std::string out;
    out.reserve(root.size() + relative.size());
    out.append(root).append(relative);
    return out;
}

EntryType entryType(uint16_t mode) {
    if (S_ISREG(mode)) return EntryType::file;
    if (S_ISDIR(mode)) return EntryType::directory;
    if (S_ISLNK(mode)) return EntryType::symlink;
    return EntryType::other;
}

Entry makeEntry(const struct statx& st, std::string path, uint64_t parentInode, int64_t generation) {
    Entry e;
    e.type = entryType(st.stx_mode);
    e.path = std::move(path);
    e.inode = st.stx_ino;
    e.parentInode = parentInode;
    // Only regular files carry a size, so a folder whose own size changes does not look different
    // for that reason.
    e.size = e.type == EntryType::file ? int64_t(st.stx_size) : 0;
    e.mtimeNS = int64_t(st.stx_mtime.tv_sec) * 1'000'000'000 + st.stx_mtime.tv_nsec;
    // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
    // becomes 0644.
    e.metaBits = Entry::metaSignature(st.stx_mode & 0xfff, st.stx_uid, st.stx_gid, dirlist::inodeFlags(st));
    e.generation = e.type == EntryType::file ? generation : 0;
    return e;
}

// Appends the batch's entries to `out` without clearing it, so successive batches add up. When
// several things went wrong, cancellation is reported first, then a failed stat, then a malformed
// batch.
Status parseBatch(const Context& ctx, const Folder& folder, int fd, std::span<const char> batch, std::vector<Child>& out) {
    int failure = 0;
    std::string failedName;
    bool cancelled = false;
    CancelCheck cancel(ctx);
    const bool wellFormed = dirlist::forEachRecord(batch, [&](const dirlist::RawRecord& r) {
        // The callback has no way to stop the walk, so after a cancellation or a failure the
        // remaining records are passed over here, and the first failure is the one kept.
        if (cancelled || failure != 0 || r.name.empty() || r.name == "." || r.name == "..") return;
        if (cancel.now()) {
            cancelled = true;
            return;
        }
        if (ctx.unchanged && ctx.unchanged(r.name, r.inode, r.type)) return;
        struct statx st {};
        // The name ends in the record's zero, so it can be passed as is.
        const int err = retryingInterrupts([&] { return dirlist::statEntry(fd, r.name.data(), st); });
        if (err == ENOENT) return;  // removed since it was listed
        if (err != 0) {
            failure = err;
            failedName = r.name;
            return;
        }
        out.push_back(makeChild(ctx, folder, fd, r.name, st));
    });
    if (cancelled) return cancelledOperationError();
    const std::string absolute = absolutePath(ctx.root, folder.relative);
    if (failure != 0)
        return posixScanError("statx", absolutePath(ctx.root, IndexPaths::childPath(folder.relative, failedName)),
                              failure);
    if (!wellFormed) return scannerError(2, "Malformed bulk directory record in " + absolute);
    return {};
}

// On success `children` holds the folder's entries and the descriptor is set. A folder that
// vanished, was replaced or was skipped as unreadable gives a null descriptor, no error and no
// children.
Result<std::shared_ptr<const UniqueFd>> listChildren(const Context& ctx, const Folder& folder, std::span<char> buffer,
                                                     std::vector<Child>& children) {
    const bool isRoot = folder.relative.empty();
    const std::string absolute = absolutePath(ctx.root, folder.relative);
    Outcome outcome = bulkListing(ctx, folder, absolute, buffer, children);
    // These errors may concern only the bulk call or a single entry, so the folder is read again
    // from the start. Others, such as ENOENT, go straight to the handling below.
    if (!outcome.replaced && !outcome.status.ok() &&
        isPOSIX(outcome.status.error(), {EPERM, EINTR, EDEADLK, EACCES, ENOTSUP, ENAMETOOLONG, ENOSYS})) {
        ctx.stats->addFallback();
        // Skipping is off for the root: an unreadable entry directly in it fails the scan.
        outcome = readdirListing(ctx, folder, absolute, ctx.skipUnreadable && !isRoot, children);
    }
    if (outcome.status.ok() && !outcome.replaced) return std::move(outcome.descriptor);
    // A listing that did not succeed keeps nothing.
    children.clear();
    if (outcome.replaced) return std::shared_ptr<const UniqueFd>();

    Error err = outcome.status.takeError();
    // Without the root there is nothing to scan, so its errors are passed on, even those that
    // merely drop a folder further down.
    if (isRoot) return err;
    // Vanished, or replaced by a file or a link before it was opened.
    if (isPOSIX(err, {ENOENT, ENOTDIR, ELOOP})) return std::shared_ptr<const UniqueFd>();
    if (ctx.skipUnreadable && isPOSIX(err, {EPERM, EINTR, EACCES, ENAMETOOLONG})) {
        ctx.stats->addDeniedDirectory(absolute);
        return std::shared_ptr<const UniqueFd>();
    }
    return err;
}

// Stricter than listChildren: a replaced folder or an unreadable name is an error, with no
// fallback and no skipping, and `ctx.unchanged` is not asked. Entries follow the order of `names`.
// After an error `children` may hold a partial result.
Result<std::shared_ptr<const UniqueFd>> listNamed(const Context& ctx, const Folder& folder,
                                                  const std::vector<std::string>& names, std::vector<Child>& children) {
    children.clear();
    const std::string absolute = absolutePath(ctx.root, folder.relative);
    Outcome out;
    auto opened = openForListing(ctx, folder, absolute, out);
    if (!opened || !*opened) {
        if (!out.status.ok()) return out.status.takeError();
        return scannerError(3, absolute + " is no longer the folder it was");
    }
    auto fd = std::make_shared<UniqueFd>(std::move(*opened));
    for (const std::string& name : names) {
        struct statx st {};
        const int err = retryingInterrupts([&] { return dirlist::statEntry(fd->get(), name.c_str(), st); });
        // A name that no longer exists simply yields no child, so the caller can tell it is gone
        // by its absence.
        if (err == ENOENT) continue;
        if (err != 0)
            return posixScanError("statx", absolutePath(ctx.root, IndexPaths::childPath(folder.relative, name)), err);
        children.push_back(makeChild(ctx, folder, fd->get(), name, st));
    }
    return std::shared_ptr<const UniqueFd>(std::move(fd));
}

}  // namespace tr::history::listing
