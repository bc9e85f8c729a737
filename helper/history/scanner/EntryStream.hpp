// The hand-over of a streamed scan: the walkers push batches of entries, one
// thread of its own gives each its content versions and passes it to the
// consumer. The queue is bounded, so a consumer slower than the walk holds
// the walk back instead of letting the entries pile up in memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shared/core/Result.hpp"
#include "shared/rules/SnapshotIndex.hpp"

namespace tr::history {

class TreeVersions;

// Takes one batch at a time, always on the stream's own thread; a failure
// ends the scan with it.
using EntryBatchSink = std::function<Status(std::vector<SnapshotIndex::Entry>&)>;

class EntryStream {
public:
    // Entries a walker collects before it pushes them.
    static constexpr size_t kBatchEntries = 1024;
    // Entries queued at most; a push beyond waits.
    static constexpr size_t kQueuedEntries = 16 * kBatchEntries;

    // `versions` (may be null) outlives the stream.
    EntryStream(const EntryBatchSink& sink, TreeVersions* versions);
    ~EntryStream();
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;

    // Waits while the queue is full; once the consumer failed, the batch is
    // dropped. `batch` is left empty.
    void push(std::vector<SnapshotIndex::Entry>& batch);
    bool failed() const;
    // Delivers what is queued, ends the thread; the consumer's failure if any.
    Status close();
    size_t delivered() const { return delivered_; }

private:
    void deliver();

    const EntryBatchSink& sink_;
    TreeVersions* versions_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::vector<SnapshotIndex::Entry>> queue_;
    size_t queued_ = 0;
    bool closing_ = false;
    std::optional<Error> failure_;
    size_t delivered_ = 0;
    std::thread thread_;
};

}  // namespace tr::history
