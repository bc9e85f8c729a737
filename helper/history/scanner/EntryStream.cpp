/*
 * Passes batches of entries from the walking threads to one consumer through a bounded queue. push
 * waits until its batch fits, deliver runs on the stream's own thread and gives each batch its
 * versions before calling the sink, and close lets that thread drain the queue before joining it.
 * One mutex guards the queue, its counters and the failure, and one condition variable signals
 * changes to them. The first failure is kept, and later pushes drop their batch.
 */
#include "helper/history/scanner/EntryStream.hpp"

#include <algorithm>

#include "helper/history/scanner/SnapshotScanner.hpp"
#include "helper/history/scanner/TreeVersions.hpp"

namespace tr::history {

EntryStream::EntryStream(const EntryBatchSink& sink, TreeVersions* versions)
    : sink_(sink), versions_(versions), thread_([this] { deliver(); }) {}

EntryStream::~EntryStream() { (void)close(); }

void EntryStream::push(std::vector<SnapshotIndex::Entry>& batch) {
    std::vector<SnapshotIndex::Entry> taken = std::move(batch);
    batch.clear();
    if (taken.empty()) return;
    std::unique_lock g(lock_);
    // One batch always fits: a batch larger than the bound still passes.
    changed_.wait(g, [&] { return failure_ || queued_ == 0 || queued_ + taken.size() <= kQueuedEntries; });
    if (failure_) return;
    queued_ += taken.size();
    queue_.push_back(std::move(taken));
    changed_.notify_all();
}

bool EntryStream::failed() const {
    std::lock_guard g(lock_);
    return failure_.has_value();
}

Status EntryStream::close() {
    {
        std::lock_guard g(lock_);
        closing_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard g(lock_);
    if (failure_) return *failure_;
    return {};
}

void EntryStream::deliver() {
    std::unique_lock g(lock_);
    for (;;) {
        changed_.wait(g, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        std::vector<SnapshotIndex::Entry> batch = std::move(queue_.front());
        queue_.pop_front();
        const size_t size = batch.size();
        // The sink may be slow, so it runs unlocked and walkers can push meanwhile. The batch
        // stays counted in queued_ until it has been taken, so the bound covers it too.
        g.unlock();
        Status taken;
        try {
            if (versions_) versions_->apply(batch);
            taken = sink_(batch);
        } catch (const std::exception& e) {
            taken = scannerError(1, e.what());
        }
        g.lock();
        queued_ -= std::min(queued_, size);
        if (taken.ok()) {
            delivered_ += size;
        } else if (!failure_) {
            failure_ = taken.takeError();
            queue_.clear();
            queued_ = 0;
        }
        changed_.notify_all();
    }
}

}  // namespace tr::history
