// The per-volume serial queues and the history epoch. A thread keeps, while
// it runs history work, which manager's epoch it is inside and which volume
// queue's work it runs; the context travels with a block dispatched into the
// epoch, so nested calls run inline instead of waiting for themselves.
#include <exception>

#include "helper/history/manager/SnapshotHistoryManager.hpp"

namespace tr::history {

namespace {

struct HistoryThreadContext {
    const SnapshotHistoryManager* epochOwner = nullptr;
    const SnapshotHistoryManager* queueOwner = nullptr;
    std::string volumeKey;
};

thread_local HistoryThreadContext threadContext;

// Installs a context for the block's run and puts the previous one back.
class ContextScope {
public:
    explicit ContextScope(HistoryThreadContext next) : saved_(std::move(threadContext)) {
        threadContext = std::move(next);
    }
    ~ContextScope() { threadContext = std::move(saved_); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    HistoryThreadContext saved_;
};

}  // namespace

runtime::QueueRef SnapshotHistoryManager::volumeQueue(std::string_view volumeUUID) {
    const std::string key = SnapshotHistoryStore::volumeKey(volumeUUID);
    std::lock_guard lock(queueLock);
    auto& queue = volumeQueues[key];
    if (!queue)
        queue = runtime::DispatchQueue::serial("com.brambleoak.tessarune.history." + key,
                                               runtime::QoS::userInitiated, clock());
    return queue;
}

bool SnapshotHistoryManager::isInsideEpoch() const { return threadContext.epochOwner == this; }

bool SnapshotHistoryManager::isOnVolumeQueue(std::string_view volumeUUID) const {
    return threadContext.queueOwner == this && threadContext.volumeKey == SnapshotHistoryStore::volumeKey(volumeUUID);
}

void SnapshotHistoryManager::runInEpoch(const std::function<void()>& block) {
    if (isInsideEpoch()) return block();
    HistoryThreadContext carried = threadContext;
    carried.epochOwner = this;
    std::exception_ptr failure;
    historyEpochQueue->sync([&] {
        ContextScope scope(carried);
        try {
            block();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

void SnapshotHistoryManager::runOnVolumeQueue(std::string_view volumeUUID, const std::function<void()>& block) {
    if (isOnVolumeQueue(volumeUUID)) return runInEpoch(block);
    HistoryThreadContext carried{.epochOwner = nullptr, .queueOwner = this,
                                 .volumeKey = SnapshotHistoryStore::volumeKey(volumeUUID)};
    // The epoch a caller already holds is not carried onto the volume queue:
    // the block enters it there itself, and a barrier cannot slip between.
    if (isInsideEpoch()) carried.epochOwner = this;
    std::exception_ptr failure;
    volumeQueue(volumeUUID)->sync([&] {
        ContextScope scope(carried);
        try {
            runInEpoch(block);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

void SnapshotHistoryManager::asyncOnVolumeQueue(std::string_view volumeUUID,
                                                std::function<void(SnapshotHistoryManager&)> block) {
    const std::string key = SnapshotHistoryStore::volumeKey(volumeUUID);
    volumeQueue(key)->async([weak = weak_from_this(), key, block = std::move(block)] {
        auto self = weak.lock();
        if (!self) return;
        ContextScope scope({.epochOwner = nullptr, .queueOwner = self.get(), .volumeKey = key});
        try {
            self->runInEpoch([&] { block(*self); });
        } catch (...) {
            // Blocks queued here log their own failures.
        }
    });
}

}  // namespace tr::history
