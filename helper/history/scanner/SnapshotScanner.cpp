/*
 * Walks a folder tree and returns or streams an entry for each object it finds. walkTree checks
 * the root, prepares content versions and the optional stream, then runs a loop on the calling
 * thread or several workers over a shared stack. Each step lists one folder, hands its children to
 * Walk::handle and stacks the subfolders to enter. Entries end in locked shards or in batches
 * pushed to an EntryStream, whose failure stops the walk through the cancellation check. Only once
 * the walking has ended is the stream closed, or are the versions applied to the shards.
 */
#include "helper/history/scanner/SnapshotScanner.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>

#include "helper/history/scanner/DirectoryListing.hpp"
#include "helper/history/scanner/EntryStream.hpp"
#include "helper/history/scanner/TreeVersions.hpp"
#include "helper/log/HelperLog.hpp"
#include "shared/core/Cancellation.hpp"
#include "platform/dirlist/BulkDirectory.hpp"
#include "platform/dirlist/IoPriority.hpp"

namespace tr::history {

using SnapshotIndex::Entry;
using SnapshotIndex::ShardedEntries;
using listing::Folder;

Error scannerError(int64_t code, std::string description) {
    return Error{.domain = kScannerErrorDomain, .code = code, .description = std::move(description)};
}

Error posixScanError(std::string_view operation, std::string_view path, int code) {
    std::string text;
    text.append(operation).append(" ").append(path).append(": ").append(std::strerror(code));
    return Error{.domain = kPOSIXErrorDomain, .code = code, .description = std::move(text)};
}

bool excludedFolder(const ExclusionRules& rules, const std::vector<std::string>& rootComponents,
                    std::string_view relative) {
    std::vector<std::string_view> components;
    components.reserve(rootComponents.size() + 8);
    for (const auto& c : rootComponents) components.emplace_back(c);
    std::string_view rest(relative);
    while (!rest.empty()) {
        // With "/a/b" the first round takes "a" and leaves "/b", the second takes "b" and leaves
        // nothing. The path must therefore start with a slash, or its first letter would be lost.
        rest.remove_prefix(1);  // the "/"
        const size_t cut = rest.find('/');
        components.push_back(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
    }
    // Happens only for the root entry path with no root components: there is no name to judge, so
    // the folder is not excluded.
    if (components.empty()) return false;
    return rules.excludesDirectory(components.back(), std::span<const std::string_view>(components));
}

namespace {

// The walk's view of one scan: its options, the listing context, and the
// result the workers fill. Entries go straight into their shard (each
// shard under its own lock) instead of into buckets built into maps at the
// end: no second copy of every entry, so the peak stays near the result.
struct Walk {
    const ScanOptions& options;
    listing::Context ctx;
    const ExclusionRules* exclusions = nullptr;  // null when there are none
    ShardedEntries result;
    std::array<std::mutex, ShardedEntries::shardCount> shardLocks;
    // A streamed scan's entries go here, in batches, instead of into result.
    EntryStream* stream = nullptr;

    bool excluded(const std::string& relative) const {
        return exclusions && excludedFolder(*exclusions, options.rootComponents, relative);
    }

    void record(Entry&& entry) {
        // The shard is worked out before the move below, which may empty the path it depends on.
        const size_t shard = ShardedEntries::shardIndex(entry.path);
        std::lock_guard g(shardLocks[shard]);
        result.shards[shard].insert(std::move(entry));
    }

    // Records the children of one listing and collects the folders to
    // enter, in listing order. A streamed scan collects them in the
    // walker's `batch`, pushed once it is full.
    void handle(const std::shared_ptr<const UniqueFd>& descriptor, std::vector<listing::Child>& children,
                std::vector<Folder>& frames, std::vector<Entry>& batch) {
        // An absorbed listing comes with a null descriptor but also with no children, so no frame
        // is made from it here.
        for (auto& child : children) {
            // The frame copies the path and inode before the entry is moved away below. A folder
            // that is excluded or left unread still gets its own entry; only its contents are
            // skipped. The caller's callback is asked last, so it never sees an excluded folder.
            if (child.descend && !excluded(child.entry.path) &&
                !(options.leaveUnread && options.leaveUnread(descriptor->get(), child.entry)))
                frames.push_back(Folder{descriptor, child.entry.path, child.entry.inode});
            if (stream) batch.push_back(std::move(child.entry));
            else record(std::move(child.entry));
        }
        // Checked once per listing, so a batch can be larger than kBatchEntries: 1000 entries held
        // plus a folder of 5000 are pushed as one batch of 6000.
        if (stream && batch.size() >= EntryStream::kBatchEntries) stream->push(batch);
    }

    // Pushes what is left below the batch size. Each walker must call this once it is done, or its
    // last entries would never reach the consumer.
    void flush(std::vector<Entry>& batch) {
        if (stream) stream->push(batch);
    }
};

void logSummary(const SnapshotScanner& scanner, const ScanStats& stats, const std::string& root) {
    auto summary = stats.summary();
    if (!summary) return;
    const auto counts = stats.snapshot();
    const std::string line = "scanner: " + *summary + " under " + root;
    const bool denied = counts.deniedDirectories != 0 || counts.deniedEntries != 0;
    // Without a warn sink, a line about unreadable objects still goes to note.
    const auto& sink = denied && scanner.warn ? scanner.warn : scanner.note;
    if (sink) sink(line);
}

Result<ShardedEntries> walkOnCallingThread(const SnapshotScanner& scanner, Walk& walk, Folder rootFolder,
                                           ScanStats& stats) {
    dirlist::ThreadIdleIO io(walk.options.throttleIO);
    std::vector<char> buffer(dirlist::kBatchBytes);
    std::vector<listing::Child> children;
    std::vector<Entry> batch;
    std::vector<Folder> stack{std::move(rootFolder)};
    // The root is already recorded by walkTree, so the count starts at 1.
    uint64_t processed = 1;
    while (!stack.empty()) {
        if (walk.options.isCancelled && walk.options.isCancelled()) {
            logSummary(scanner, stats, walk.ctx.root);
            return cancelledOperationError();
        }
        // Taking the newest folder first goes deep before wide. Waiting folders hold their
        // parent's descriptor, so a descriptor can close only when the last of its subfolders has
        // been taken.
        Folder folder = std::move(stack.back());
        stack.pop_back();
        auto listed = listing::listChildren(walk.ctx, folder, buffer, children);
        if (!listed) {
            logSummary(scanner, stats, walk.ctx.root);
            return listed.takeError();
        }
        walk.handle(*listed, children, stack, batch);
        // Counting one by one reports exact multiples of the interval, even several within one
        // large folder.
        for (size_t i = 0; i < children.size(); ++i)
            if (++processed % kProgressInterval == 0 && walk.options.progress) walk.options.progress(processed);
    }
    walk.flush(batch);
    if (walk.options.progress) walk.options.progress(processed);
    logSummary(scanner, stats, walk.ctx.root);
    return std::move(walk.result);
}

// The walk's shared state, guarded by `lock`.
struct ScanState {
    std::mutex lock;
    std::condition_variable cond;
    std::vector<Folder> stack;
    // Folders taken from the stack whose listing is not finished. An empty stack means the walk is
    // over only when this is 0, since a running listing may still add folders.
    int64_t active = 0;
    uint64_t processed = 1;
    std::optional<Error> failure;
};

// Takes folders from the shared stack until none is left or a failure is set. The lock is held for
// the bookkeeping only; listing, recording and the callbacks run without it, so a callback may
// block without stopping the other workers.
void worker(Walk& walk, ScanState& state, std::vector<Entry>& batch) {
    dirlist::ThreadIdleIO io(walk.options.throttleIO);
    std::vector<char> buffer(dirlist::kBatchBytes);
    std::vector<listing::Child> children;
    std::vector<Folder> frames;
    std::unique_lock lk(state.lock);
    for (;;) {
        if (state.failure) return;
        if (state.stack.empty()) {
            if (state.active == 0) return;
            // Another worker is still listing and may add folders, so this one sleeps. Every
            // change of the stack, the active count or the failure that could end the wait is
            // followed by notify_all.
            state.cond.wait(lk);
            continue;
        }
        if (walk.options.isCancelled) {
            lk.unlock();
            const bool cancelled = walk.options.isCancelled();
            lk.lock();
            if (cancelled) {
                // The first failure wins; later ones are dropped. Clearing the stack gives up the
                // waiting folders and their descriptors, and waking the others lets them see the
                // failure and leave.
                if (!state.failure) state.failure = cancelledOperationError();
                state.stack.clear();
                state.cond.notify_all();
                return;
            }
            // The lock was released for the callback, so another worker may have emptied the stack
            // or failed since; start over instead of taking from an empty stack.
            if (state.failure || state.stack.empty()) continue;
        }
        Folder folder = std::move(state.stack.back());
        state.stack.pop_back();
        // Raised under the same lock that took the folder. Otherwise another worker could see an
        // empty stack with nothing active and leave too early.
        ++state.active;
        lk.unlock();

        auto listed = listing::listChildren(walk.ctx, folder, buffer, children);
        folder = Folder{};  // the parent's descriptor is no longer needed here
        if (!listed) {
            lk.lock();
            if (!state.failure) state.failure = listed.takeError();
            state.stack.clear();
            --state.active;
            state.cond.notify_all();
            return;
        }
        frames.clear();
        walk.handle(*listed, children, frames, batch);

        lk.lock();
        const uint64_t before = state.processed;
        // The new folders are stacked before active drops, within one locked section, so no worker
        // can mistake the moment between for the end of the walk.
        for (auto& f : frames) state.stack.push_back(std::move(f));
        state.processed += children.size();
        const uint64_t after = state.processed;
        --state.active;
        state.cond.notify_all();
        // Reports when this listing crossed a multiple of the interval: going from 4990 to 5010
        // gives 0 and 1, so 5010 is reported. Two workers may report at nearly the same time, so
        // the values need not arrive in rising order.
        if (walk.options.progress && before / kProgressInterval != after / kProgressInterval) {
            lk.unlock();
            walk.options.progress(after);
            lk.lock();
        }
    }
}

Result<ShardedEntries> walkWithWorkers(const SnapshotScanner& scanner, Walk& walk, Folder rootFolder,
                                       ScanStats& stats, size_t workers) {
    ScanState state;
    state.stack.push_back(std::move(rootFolder));
    {
        auto queue = runtime::DispatchQueue::concurrent(kScanQueueLabel, walk.options.qos, workers);
        runtime::DispatchGroup group;
        for (size_t i = 0; i < workers; ++i)
            queue->async(group, [&] {
                std::vector<Entry> batch;
                worker(walk, state, batch);
                walk.flush(batch);
            });
        // The tasks use state and walk by reference, so they must all have ended before this
        // function goes on. After the wait, state is read without its lock.
        group.wait();
    }
    logSummary(scanner, stats, walk.ctx.root);
    if (state.failure) return std::move(*state.failure);
    if (walk.options.progress) walk.options.progress(state.processed);
    return std::move(walk.result);
}

}  // namespace

SnapshotScanner SnapshotScanner::forHelperLog() {
    SnapshotScanner s;
    s.note = [](const std::string& line) { HelperLog::info(line); };
    s.warn = [](const std::string& line) { HelperLog::warn(line); };
    return s;
}

size_t SnapshotScanner::parallelWorkerCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the affinity cannot be read, one CPU is assumed, which gives 2 workers. Otherwise 4 CPUs
    // give 2, 5 give 3, and 6 or more give 4.
    long cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return size_t(std::min<long>(std::max<long>(cpus - 2, 2), 4));
}

Result<ShardedEntries> SnapshotScanner::scan(const std::string& root, const ScanOptions& options) const {
    return walkTree(root, options, nullptr, nullptr);
}

Result<size_t> SnapshotScanner::scanInto(const std::string& root, const ScanOptions& options,
                                         const EntryBatchSink& sink) const {
    size_t delivered = 0;
    auto walked = walkTree(root, options, &sink, &delivered);
    if (!walked.ok()) return walked.takeError();
    return delivered;
}

// With a null sink the entries are collected and returned. With a sink they are streamed, the
// returned shards stay empty, and delivered must point to a count, which is set only on success.
Result<ShardedEntries> SnapshotScanner::walkTree(const std::string& root, const ScanOptions& options,
                                                 const EntryBatchSink* sink, size_t* delivered) const {
    // Never resolved against the working directory.
    if (root.empty() || root.front() != '/') return scannerError(1, "Cannot scan " + root + ": " + std::strerror(EINVAL));
    struct statx st {};
    if (int err = dirlist::statEntry(AT_FDCWD, root.c_str(), st); err != 0)
        return scannerError(1, "Cannot scan " + root + ": " + std::strerror(err));

    Entry rootEntry = listing::makeEntry(st, "/", 0, 0);
    if (rootEntry.type != SnapshotIndex::EntryType::directory) rootEntry.size = int64_t(st.stx_size);
    if (rootEntry.type == SnapshotIndex::EntryType::file && options.contentVersions)
        rootEntry.generation = SnapshotIndex::contentVersionAt(AT_FDCWD, root.c_str(), 0);

    // A root that is not a folder has nothing to walk: its single entry is the whole result, and
    // its content version was read directly above.
    if (rootEntry.type != SnapshotIndex::EntryType::directory) {
        ShardedEntries one;
        if (sink) {
            std::vector<Entry> batch{std::move(rootEntry)};
            if (auto taken = (*sink)(batch); !taken) return taken.takeError();
            *delivered = 1;
        } else {
            one.insert(std::move(rootEntry));
        }
        if (options.progress) options.progress(1);
        return one;
    }

    // "/mnt/a//" becomes "/mnt/a", while "/" stays. A trailing slash would make the open below
    // follow a link in spite of O_NOFOLLOW.
    std::string trimmedRoot = root;
    while (trimmedRoot.size() > 1 && trimmedRoot.back() == '/') trimmedRoot.pop_back();
    // A read-only snapshot's root: its files' content versions come from the
    // tree's extent maps, read beside the walk.
    std::unique_ptr<TreeVersions> treeVersions;
    if (options.contentVersions) {
        UniqueFd rootFd(::open(trimmedRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct statx opened {};
        // The path was looked up twice, so inode and device must match the first look before this
        // descriptor's versions are used for the walk. If they differ, or the open fails, the walk
        // goes on without the tree's versions.
        if (rootFd && dirlist::statDescriptor(rootFd.get(), opened) == 0 && opened.stx_ino == st.stx_ino &&
            opened.stx_dev_major == st.stx_dev_major && opened.stx_dev_minor == st.stx_dev_minor)
            treeVersions = TreeVersions::startIfReadOnlySubvolume(std::move(rootFd));
    }
    // A streamed walk also stops once its consumer failed, with that failure.
    std::optional<EntryStream> stream;
    ScanOptions walkOptions;
    const ScanOptions* used = &options;
    if (sink) {
        // The stream is declared after treeVersions and so is destroyed first: its thread, which
        // uses the versions, has ended before they go away.
        stream.emplace(*sink, treeVersions.get());
        walkOptions = options;
        // Set on a copy, so the caller's options stay as they are. The lambda refers to the local
        // stream, which outlives the walk.
        walkOptions.isCancelled = [&stream, cancelled = options.isCancelled] {
            return stream->failed() || (cancelled && cancelled());
        };
        used = &walkOptions;
    }

    ScanStats stats;
    Walk walk{*used, {}, used->exclusions && !used->exclusions->isEmpty() ? used->exclusions : nullptr, {}, {}};
    walk.stream = stream ? &*stream : nullptr;
    walk.ctx.root = trimmedRoot;
    walk.ctx.rootDevMajor = st.stx_dev_major;
    walk.ctx.rootDevMinor = st.stx_dev_minor;
    walk.ctx.skipUnreadable = used->skipUnreadable;
    walk.ctx.contentVersions = used->contentVersions;
    walk.ctx.stats = &stats;
    walk.ctx.beforeOpening = &beforeOpeningDirectory;
    walk.ctx.provisionalVersions = treeVersions != nullptr;
    walk.ctx.isCancelled = &used->isCancelled;

    // Each shard gets an equal part plus one: 160000 expected entries over 16 shards reserve 10001
    // each. A streamed scan leaves the shards empty and reserves nothing.
    if (used->expectedEntries != 0 && !stream)
        for (auto& shard : walk.result.shards) shard.reserve(used->expectedEntries / ShardedEntries::shardCount + 1);
    Folder rootFolder{nullptr, std::string(), rootEntry.inode};
    // Pushed before any walker starts, so the root is the first entry the consumer receives.
    if (stream) {
        std::vector<Entry> batch{std::move(rootEntry)};
        stream->push(batch);
    } else {
        walk.record(std::move(rootEntry));
    }
    const size_t workers = !used->parallel ? 1 : used->workerCount ? used->workerCount : parallelWorkerCount();
    auto walked = workers == 1 ? walkOnCallingThread(*this, walk, std::move(rootFolder), stats)
                               : walkWithWorkers(*this, walk, std::move(rootFolder), stats, workers);
    if (stream) {
        // The consumer's failure is the reason the walk stopped.
        auto closed = stream->close();
        if (!closed.ok()) return closed.takeError();
        if (walked.ok()) *delivered = stream->delivered();
        return walked;
    }
    // A streamed scan got its versions batch by batch on the stream's thread; here the finished
    // shards get theirs in one pass.
    if (walked.ok() && treeVersions) treeVersions->apply(*walked);
    return walked;
}

}  // namespace tr::history
