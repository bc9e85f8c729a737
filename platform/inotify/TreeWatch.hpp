// Folders watched recursively with inotify: one watch per directory, added
// descriptor-relative (no link followed, never across a mount), new
// directories watched and scanned as they come. A reader thread drains the
// kernel queue without pause into one entry per path (flags OR-ed) and hands
// the batch on at a fixed interval, with the flag words the change monitor
// reads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shared/core/UniqueFd.hpp"

struct inotify_event;

namespace tr::inotify {

// The flag words of a batch entry.
namespace flag {
inline constexpr uint32_t kernelDropped = 0x4;
inline constexpr uint32_t rootChanged = 0x20;
inline constexpr uint32_t created = 0x100;
inline constexpr uint32_t removed = 0x200;
inline constexpr uint32_t attributes = 0x400;
inline constexpr uint32_t renamed = 0x800;
inline constexpr uint32_t modified = 0x1000;
}  // namespace flag

struct ChangeEvent {
    std::string path;
    uint32_t flags = 0;
    bool operator==(const ChangeEvent&) const = default;
};

// The flag word of one inotify mask (IN_Q_OVERFLOW and the root's own
// events are the caller's).
uint32_t flagsOfMask(uint32_t mask);

class TreeWatch {
public:
    enum class Failure { none, createFailed, startFailed };
    using BatchHandler = std::function<void(std::vector<ChangeEvent>)>;

    struct Options {
        std::vector<std::string> roots;  // absolute, canonical
        // 0: the lower of 65,536 and half of max_user_watches.
        size_t watchCap = 0;
        // Folders never watched (the helper's own mount folders).
        std::function<bool(const std::string& path)> skip;
        std::chrono::milliseconds batchInterval{2000};
        // Tests: while true the reader leaves the kernel queue alone.
        std::shared_ptr<std::atomic<bool>> holdReader;
        // Told once per root when a folder below it could not be watched
        // (no descriptor left, or too deep); the root is partly watched.
        std::function<void(const std::string& root, const std::string& folder, const std::string& why)>
            partlyWatched;
    };
    // Folders open at once while a tree is walked: one per level.
    static constexpr size_t kDescriptorBudget = 256;

    struct StartResult {
        std::unique_ptr<TreeWatch> watch;  // null on failure
        Failure failure = Failure::none;
        std::string detail;                // why, for failures
    };
    static StartResult start(Options options, BatchHandler handler);
    // Stops the reader; the batch gathered so far is dropped.
    ~TreeWatch();
    TreeWatch(const TreeWatch&) = delete;
    TreeWatch& operator=(const TreeWatch&) = delete;

    size_t watchCount() const;
    // The roots with a folder below them that is not watched.
    std::vector<std::string> partlyWatchedRoots() const;
    static size_t defaultWatchCap();
    // Kernel events read and queue overflows seen so far.
    uint64_t eventsRead() const { return eventsRead_.load(); }
    uint64_t overflows() const { return overflows_.load(); }

private:
    TreeWatch() = default;
    // Adds watches on `path` and every folder below it on the same mount;
    // with `asCreated`, every entry found is put in the batch as created.
    // False when the cap or the kernel's limit was reached.
    bool addTree(const std::string& path, bool asCreated, std::string& detail);
    bool watchDirectory(int fd, const std::string& path, dev_t device, bool isRoot, std::string& detail);
    void forgetBelow(const std::string& path);
    // Drops a watch and its bookkeeping; `removedByKernel` (IN_IGNORED):
    // the kernel dropped it already, so it is not removed again.
    void forget(int wd, bool removedByKernel = false);
    void unwatched(const std::string& folder, const std::string& why);
    void run();
    // Reads the kernel queue until it is empty or `until` has come.
    void drain(std::chrono::steady_clock::time_point until);
    void handle(const struct inotify_event& event);
    void flush();
    void note(const std::string& path, uint32_t flags);

    Options options_;
    BatchHandler handler_;
    size_t cap_ = 0;
    UniqueFd inotify_;
    UniqueFd wake_;
    // Reader-owned after start: watch -> folder, and which watches are roots.
    std::unordered_map<int, std::string> folders_;
    std::unordered_map<int, bool> isRoot_;
    // The same watches by folder, in order, so a subtree is one range.
    std::map<std::string, int> byPath_;
    std::unordered_map<std::string, uint32_t> pending_;
    std::vector<char> unread_;  // events read but not yet handled
    mutable std::mutex countLock_;
    size_t watches_ = 0;
    std::set<std::string> partlyWatched_;  // guarded by countLock_
    std::atomic<uint64_t> eventsRead_{0};
    std::atomic<uint64_t> overflows_{0};
    std::thread reader_;
};

}  // namespace tr::inotify
