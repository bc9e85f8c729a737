/*
 * Keeps one inotify watch per folder below the chosen roots and turns kernel events into batches
 * of changed paths. start makes the descriptors and walks the roots on the caller's thread; only
 * then does the reader thread begin, so the watch maps and the pending batch need no lock. The
 * reader loops in run: poll, drain the queue through handle, flush when the interval is over.
 * handle also keeps the watches in step with the tree, adding them for folders that appear and
 * dropping them for folders that leave. Only the watch count and the partly watched roots are
 * shared under countLock_.
 */
#include "platform/inotify/TreeWatch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/dirlist/BulkDirectory.hpp"
#include "shared/core/PathBelow.hpp"
#include "shared/core/ReadFile.hpp"

namespace tr::inotify {
namespace {

// IN_EXCL_UNLINK stops events for files that are already unlinked but still held open, which would
// otherwise be reported under a name that no longer exists.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
constexpr size_t kHardCap = 65536;

// The watch is added through the descriptor's /proc link, so it lands on
// the very folder that was opened without following a link (a path could
// be swapped for a link between the open and the watch).
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string join(const std::string& folder, std::string_view name) {
    return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

}  // namespace

// Several kernel bits may fold into one flag: IN_MODIFY and IN_CLOSE_WRITE both give modified, and
// both halves of a move give renamed.
uint32_t flagsOfMask(uint32_t mask) {
    uint32_t f = 0;
    if (mask & IN_DELETE) f |= flag::removed;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) f |= flag::renamed;
    if (mask & IN_CREATE) f |= flag::created;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) f |= flag::modified;
    if (mask & IN_ATTRIB) f |= flag::attributes;
    return f;
}

size_t TreeWatch::defaultWatchCap() {
    const auto text = readKernelFile("/proc/sys/fs/inotify/max_user_watches");
    const size_t limit = text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
    if (limit == 0) return kHardCap;
    // Half the limit leaves watches for other programs of the same user: 8192 gives 4096, while
    // 524288 gives 262144 and is cut to 65536.
    return std::min(kHardCap, limit / 2);
}

TreeWatch::StartResult TreeWatch::start(Options options, BatchHandler handler) {
    StartResult result;
    std::unique_ptr<TreeWatch> w(new TreeWatch);
    // Non-blocking is required, since drain reads until the kernel has nothing more and a blocking
    // read would hang there, past flushes and the wake-up.
    w->inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!w->inotify_) {
        result.failure = Failure::createFailed;
        result.detail = std::strerror(errno);
        return result;
    }
    w->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!w->wake_) {
        result.failure = Failure::createFailed;
        result.detail = std::strerror(errno);
        return result;
    }
    // The cap must be read before the options are moved away on the next step.
    w->cap_ = options.watchCap ? options.watchCap : defaultWatchCap();
    w->options_ = std::move(options);
    w->handler_ = std::move(handler);
    for (const auto& root : w->options_.roots) {
        UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd && errno == ENOTDIR) {
            // A file as a root: watched alone.
            UniqueFd file(::open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!file) continue;
            struct stat st {};
            if (::fstat(file.get(), &st) != 0) continue;
            if (!w->watchDirectory(file.get(), root, st.st_dev, true, result.detail)) {
                result.failure = Failure::startFailed;
                return result;
            }
            continue;
        }
        if (!fd) continue;  // gone since the roots were chosen
        // This descriptor only told a folder from a file; addTree opens the root again itself.
        fd.reset();
        if (!w->addTree(root, false, result.detail)) {
            result.failure = Failure::startFailed;
            return result;
        }
    }
    // The thread keeps a plain pointer. That holds because the object stays at its heap address
    // when the unique_ptr moves, and the destructor joins the thread before any member goes away.
    w->reader_ = std::thread([p = w.get()] { p->run(); });
    result.watch = std::move(w);
    return result;
}

// Also runs when start fails part way, hence the checks for a missing eventfd and a thread never
// started. It must not run on the reader thread, for example from the batch handler, as a thread
// cannot join itself.
TreeWatch::~TreeWatch() {
    uint64_t one = 1;
    if (wake_) (void)::write(wake_.get(), &one, sizeof one);
    if (reader_.joinable()) reader_.join();
}

size_t TreeWatch::watchCount() const {
    std::lock_guard lock(countLock_);
    return watches_;
}

std::vector<std::string> TreeWatch::partlyWatchedRoots() const {
    std::lock_guard lock(countLock_);
    return {partlyWatched_.begin(), partlyWatched_.end()};
}

// Roots may be nested, so the longest one that holds the folder is charged: with roots /a and
// /a/b, the folder /a/b/c counts against /a/b.
void TreeWatch::unwatched(const std::string& folder, const std::string& why) {
    std::string root;
    for (const auto& r : options_.roots)
        if (isAtOrBelow(folder, r) && r.size() > root.size()) root = r;
    {
        std::lock_guard lock(countLock_);
        if (!partlyWatched_.insert(root).second) return;
    }
    // Called after the lock is released, so the callback may itself ask for watchCount or
    // partlyWatchedRoots.
    if (options_.partlyWatched) options_.partlyWatched(root, folder, why);
}

// Returns false only when a limit is reached, which ends the walk; a folder that cannot be watched
// for another reason is passed over with true.
bool TreeWatch::watchDirectory(int fd, const std::string& path, dev_t, bool isRoot, std::string& detail) {
    {
        std::lock_guard lock(countLock_);
        if (watches_ >= cap_) {
            detail = "watch limit of " + std::to_string(cap_) + " reached";
            errno = ENOSPC;
            return false;
        }
    }
    int wd = ::inotify_add_watch(inotify_.get(), procPath(fd).c_str(), kMask);
    if (wd < 0) {
        if (errno == ENOSPC) {
            detail = "the system's inotify watch limit was reached";
            return false;
        }
        return true;  // unreadable or gone: nothing to watch, not a failure
    }
    // The kernel answers the same watch for a folder seen under a new name.
    if (auto known = folders_.find(wd); known != folders_.end() && known->second != path) {
        // The old name is dropped only if it still leads to this watch; another folder may have
        // taken that name since.
        if (auto old = byPath_.find(known->second); old != byPath_.end() && old->second == wd) byPath_.erase(old);
    }
    auto [it, added] = folders_.insert_or_assign(wd, path);
    (void)it;
    byPath_[path] = wd;
    // Once a root, a watch stays one: when /a and /a/b are both roots, walking /a after /a/b must
    // not turn /a/b into an ordinary folder.
    isRoot_[wd] = isRoot || isRoot_[wd];
    // Only a watch number not seen before raises the count, so a renamed or revisited folder is
    // not counted twice.
    if (added) {
        std::lock_guard lock(countLock_);
        ++watches_;
    }
    return true;
}

bool TreeWatch::addTree(const std::string& top, bool asCreated, std::string& detail) {
    UniqueFd topFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!topFd) {
        if (errno == EMFILE || errno == ENFILE) unwatched(top, std::strerror(errno));
        return true;
    }
    struct stat topStat {};
    if (::fstat(topFd.get(), &topStat) != 0) return true;
    const dev_t device = topStat.st_dev;
    const bool isRoot = !asCreated;
    if (options_.skip && options_.skip(top)) return true;
    // The watch comes before the listing. An entry made in between is then seen by the listing, by
    // an event or by both, and seeing it twice only repeats flags in the pending batch; the other
    // order could miss it.
    if (!watchDirectory(topFd.get(), top, device, isRoot, detail)) return false;

    // Depth first, one open folder per level: a wide tree costs names in
    // memory, not descriptors the rest of the helper needs.
    struct Level {
        UniqueFd fd;
        std::string path;
        std::vector<std::string> folders;
        size_t next = 0;
    };
    // One buffer serves all levels, because a folder is listed to its end before the walk goes
    // deeper.
    std::vector<char> buffer(64 * 1024);
    auto list = [&](Level& level) {
        for (;;) {
            long n = dirlist::readBatch(level.fd.get(), buffer);
            if (n <= 0) break;
            // Paths are built only for entries that count.
            dirlist::forEachRecord(std::span<const char>(buffer.data(), static_cast<size_t>(n)),
                                   [&](const dirlist::RawRecord& r) {
                                       if (r.name == "." || r.name == "..") return;
                                       // Some filesystems do not tell the type. Such entries are
                                       // tried as folders, and O_DIRECTORY makes the open fail if
                                       // they are not.
                                       const bool folder = r.type == DT_DIR || r.type == DT_UNKNOWN;
                                       // Noted before any skip or mount check, so a new folder's
                                       // direct entries are reported even where the walk does not
                                       // enter them.
                                       if (asCreated) note(join(level.path, r.name), flag::created);
                                       if (folder) level.folders.emplace_back(r.name);
                                   });
        }
    };
    std::vector<Level> levels;
    levels.push_back({std::move(topFd), top, {}, 0});
    list(levels.back());
    while (!levels.empty()) {
        // This reference is good only until push_back below, which may move the vector's elements;
        // after that the new level is reached through back().
        Level& level = levels.back();
        if (level.next == level.folders.size()) {
            levels.pop_back();
            continue;
        }
        const std::string name = std::move(level.folders[level.next++]);
        const std::string path = join(level.path, name);
        if (options_.skip && options_.skip(path)) continue;
        if (levels.size() >= kDescriptorBudget) {
            unwatched(path, "more than " + std::to_string(kDescriptorBudget) + " levels deep");
            continue;
        }
        UniqueFd child(
            ::openat(level.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!child) {
            // A link, a file, or gone; out of descriptors leaves a hole.
            if (errno == EMFILE || errno == ENFILE) unwatched(path, std::strerror(errno));
            continue;
        }
        struct stat st {};
        // Another mount or subvolume: not ours to watch.
        if (::fstat(child.get(), &st) != 0 || st.st_dev != device) continue;
        if (!watchDirectory(child.get(), path, device, false, detail)) return false;
        levels.push_back({std::move(child), path, {}, 0});
        list(levels.back());
    }
    return true;
}

// Leaves byPath_ to the caller, which may be iterating over it. After inotify_rm_watch the kernel
// still queues an IN_IGNORED for the number; handle finds no folder for it and drops it.
void TreeWatch::forget(int wd, bool removedByKernel) {
    if (!removedByKernel) ::inotify_rm_watch(inotify_.get(), wd);
    isRoot_.erase(wd);
    folders_.erase(wd);
    std::lock_guard lock(countLock_);
    --watches_;
}

void TreeWatch::forgetBelow(const std::string& path) {
    // The folder itself, then the range of paths below it.
    if (auto it = byPath_.find(path); it != byPath_.end() && !isRoot_[it->second]) {
        forget(it->second);
        byPath_.erase(it);
    }
    // The closing slash keeps siblings out: for /a/b the prefix is /a/b/, so /a/bc is untouched.
    // The folder itself needs its own lookup above, since /a/b-c sorts between /a/b and /a/b/.
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (auto it = byPath_.lower_bound(prefix); it != byPath_.end() && it->first.starts_with(prefix);) {
        if (isRoot_[it->second]) {
            ++it;
            continue;
        }
        forget(it->second);
        it = byPath_.erase(it);
    }
}

// A file created and then written within one interval becomes one entry with 0x100 | 0x1000 =
// 0x1100.
void TreeWatch::note(const std::string& path, uint32_t flags) { pending_[path] |= flags; }

void TreeWatch::drain(std::chrono::steady_clock::time_point until) {
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        size_t n = unread_.size();
        if (n != 0) {
            // The leftovers were cut from a buffer of this same size, so they fit, and the copy
            // restores the alignment that the event struct needs.
            std::memcpy(buffer, unread_.data(), n);
            unread_.clear();
        } else {
            const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
            if (got <= 0) return;
            n = static_cast<size_t>(got);
        }
        for (size_t at = 0; at < n;) {
            // A queue that never empties, or folders that take long to walk,
            // still hand the batch on in time; the rest waits for the next round.
            if (std::chrono::steady_clock::now() >= until) {
                unread_.assign(buffer + at, buffer + n);
                return;
            }
            const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
            // Each event is followed by len bytes of name, padding included, so the step varies
            // from event to event.
            at += sizeof(struct inotify_event) + e->len;
            handle(*e);
        }
    }
}

void TreeWatch::handle(const struct inotify_event& event) {
    const auto* e = &event;
    eventsRead_.fetch_add(1, std::memory_order_relaxed);
    // Must come before the folder lookup: an overflow belongs to no watch and would be dropped
    // there.
    if (e->mask & IN_Q_OVERFLOW) {
        overflows_.fetch_add(1, std::memory_order_relaxed);
        note("/", flag::kernelDropped);
        return;
    }
    auto folder = folders_.find(e->wd);
    if (folder == folders_.end()) return;
    if (e->mask & IN_IGNORED) {
        if (!isRoot_[e->wd]) {
            if (auto at = byPath_.find(folder->second); at != byPath_.end() && at->second == e->wd) byPath_.erase(at);
            forget(e->wd, true);
        }
        return;
    }
    const bool root = isRoot_[e->wd];
    if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        if (root) note(folder->second, flag::rootChanged);
        return;  // the parent's watch reports the entry itself
    }
    // A length of zero means the event is about the watched folder or file itself, not an entry in
    // it.
    const std::string path = e->len ? join(folder->second, e->name) : folder->second;
    note(path, flagsOfMask(e->mask));
    if (!(e->mask & IN_ISDIR)) return;
    // A folder that left keeps no watches under its old name; one that came
    // gets watches and counts what it already holds.
    if (e->mask & IN_MOVED_FROM) forgetBelow(path);
    if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
        std::string detail;
        (void)addTree(path, true, detail);
    }
}

// Runs the handler on the reader thread, so the kernel queue is not read until it returns. The
// order of entries in a batch is not defined.
void TreeWatch::flush() {
    if (pending_.empty()) return;
    std::vector<ChangeEvent> batch;
    batch.reserve(pending_.size());
    for (auto& [path, flags] : pending_) batch.push_back({path, flags});
    pending_.clear();
    handler_(std::move(batch));
}

void TreeWatch::run() {
    pthread_setname_np(pthread_self(), "tr.inotify");
    using Clock = std::chrono::steady_clock;
    auto nextFlush = Clock::now() + options_.batchInterval;
    for (;;) {
        const bool held = options_.holdReader && options_.holdReader->load();
        const auto now = Clock::now();
        int timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::max(nextFlush - now, Clock::duration(0))).count());
        // While held, the loop wakes at least every 20 ms to see whether the hold was lifted.
        if (held) timeout = std::min(timeout, 20);
        else if (!unread_.empty()) timeout = 0;
        // poll ignores an entry with a negative descriptor, which masks the inotify queue while
        // held and leaves the wake-up working.
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {held ? -1 : inotify_.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) return;
        if (n > 0 && fds[0].revents) return;
        const bool readable = n > 0 && (fds[1].revents & POLLIN);
        if (!held && (readable || !unread_.empty()))
            drain(std::max(nextFlush, Clock::now() + std::chrono::milliseconds(1)));
        if (Clock::now() >= nextFlush) {
            flush();
            // Counted from the handler's return, so a slow handler delays later batches instead of
            // making them pile up.
            nextFlush = Clock::now() + options_.batchInterval;
        }
    }
}

}  // namespace tr::inotify
