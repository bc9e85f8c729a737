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
    return std::min(kHardCap, limit / 2);
}

TreeWatch::StartResult TreeWatch::start(Options options, BatchHandler handler) {
    StartResult result;
    std::unique_ptr<TreeWatch> w(new TreeWatch);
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
        fd.reset();
        if (!w->addTree(root, false, result.detail)) {
            result.failure = Failure::startFailed;
            return result;
        }
    }
    w->reader_ = std::thread([p = w.get()] { p->run(); });
    result.watch = std::move(w);
    return result;
}

TreeWatch::~TreeWatch() {
    uint64_t one = 1;
    if (wake_) (void)::write(wake_.get(), &one, sizeof one);
    if (reader_.joinable()) reader_.join();
}

size_t TreeWatch::watchCount() const {
    std::lock_guard lock(countLock_);
    return watches_;
}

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
    auto [it, added] = folders_.insert_or_assign(wd, path);
    (void)it;
    isRoot_[wd] = isRoot || isRoot_[wd];
    if (added) {
        std::lock_guard lock(countLock_);
        ++watches_;
    }
    return true;
}

bool TreeWatch::addTree(const std::string& top, bool asCreated, std::string& detail) {
    UniqueFd topFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!topFd) return true;
    struct stat topStat {};
    if (::fstat(topFd.get(), &topStat) != 0) return true;
    const dev_t device = topStat.st_dev;
    const bool isRoot = !asCreated;
    if (options_.skip && options_.skip(top)) return true;
    if (!watchDirectory(topFd.get(), top, device, isRoot, detail)) return false;

    struct Item {
        UniqueFd fd;
        std::string path;
    };
    std::vector<Item> stack;
    stack.push_back({std::move(topFd), top});
    std::vector<char> buffer(64 * 1024);
    bool ok = true;
    while (!stack.empty() && ok) {
        Item item = std::move(stack.back());
        stack.pop_back();
        for (;;) {
            long n = dirlist::readBatch(item.fd.get(), buffer);
            if (n <= 0) break;
            // Paths are built only for folders (and for entries that count).
            dirlist::forEachRecord(std::span<const char>(buffer.data(), static_cast<size_t>(n)),
                                   [&](const dirlist::RawRecord& r) {
                                       if (!ok || r.name == "." || r.name == "..") return;
                                       const bool folder = r.type == DT_DIR || r.type == DT_UNKNOWN;
                                       if (!folder && !asCreated) return;
                                       const std::string path = join(item.path, r.name);
                                       if (asCreated) note(path, flag::created);
                                       if (!folder) return;
                                       const std::string name(r.name);
                                       UniqueFd child(::openat(item.fd.get(), name.c_str(),
                                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC |
                                                                   O_NONBLOCK));
                                       if (!child) return;  // a link, a file, or gone
                                       struct stat st {};
                                       // Another mount or subvolume: not ours to watch.
                                       if (::fstat(child.get(), &st) != 0 || st.st_dev != device) return;
                                       if (options_.skip && options_.skip(path)) return;
                                       if (!watchDirectory(child.get(), path, device, false, detail)) {
                                           ok = false;
                                           return;
                                       }
                                       stack.push_back({std::move(child), path});
                                   });
            if (!ok) break;
        }
    }
    if (!ok) return false;
    return true;
}

void TreeWatch::forgetBelow(const std::string& path) {
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (!isRoot_[it->first] && isAtOrBelow(it->second, path)) {
            ::inotify_rm_watch(inotify_.get(), it->first);
            isRoot_.erase(it->first);
            it = folders_.erase(it);
            std::lock_guard lock(countLock_);
            --watches_;
        } else {
            ++it;
        }
    }
}

void TreeWatch::note(const std::string& path, uint32_t flags) { pending_[path] |= flags; }

void TreeWatch::drain() {
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        for (char* p = buffer; p < buffer + n;) {
            auto* e = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + e->len;
            eventsRead_.fetch_add(1, std::memory_order_relaxed);
            if (e->mask & IN_Q_OVERFLOW) {
                overflows_.fetch_add(1, std::memory_order_relaxed);
                note("/", flag::kernelDropped);
                continue;
            }
            auto folder = folders_.find(e->wd);
            if (folder == folders_.end()) continue;
            if (e->mask & IN_IGNORED) {
                if (!isRoot_[e->wd]) {
                    isRoot_.erase(e->wd);
                    folders_.erase(folder);
                    std::lock_guard lock(countLock_);
                    --watches_;
                }
                continue;
            }
            const bool root = isRoot_[e->wd];
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                if (root) note(folder->second, flag::rootChanged);
                continue;  // the parent's watch reports the entry itself
            }
            const std::string path = e->len ? join(folder->second, e->name) : folder->second;
            note(path, flagsOfMask(e->mask));
            if (!(e->mask & IN_ISDIR)) continue;
            // A folder that left keeps no watches under its old name; one
            // that came gets watches and counts what it already holds.
            if (e->mask & IN_MOVED_FROM) forgetBelow(path);
            if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
                std::string detail;
                (void)addTree(path, true, detail);
            }
        }
    }
}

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
        if (held) timeout = std::min(timeout, 20);
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {held ? -1 : inotify_.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) return;
        if (n > 0 && fds[0].revents) return;
        if (n > 0 && (fds[1].revents & POLLIN)) drain();
        if (Clock::now() >= nextFlush) {
            flush();
            nextFlush = Clock::now() + options_.batchInterval;
        }
    }
}

}  // namespace tr::inotify
