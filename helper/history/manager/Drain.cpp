// The drain at shutdown: waits, on a global queue, for the manager's own
// queues, every volume queue, everything inside the epoch and the running
// restore jobs, then calls the completion once.
#include "helper/history/manager/SnapshotHistoryManager.hpp"

namespace tr::history {

void SnapshotHistoryManager::drainQueues(std::function<void()> completion) {
    runtime::DispatchGroup first;
    for (const auto& queue : {globalIndexQueue, rebuildQueue, timerQueue}) {
        first.enter();
        queue->async([first]() mutable { first.leave(); });
    }
    runtime::DispatchQueue::global(runtime::QoS::utility)
        .async([first, weak = weak_from_this(), completion = std::move(completion)]() mutable {
            first.wait();
            auto self = weak.lock();
            if (!self) return completion();
            std::vector<runtime::QueueRef> queues;
            {
                std::lock_guard lock(self->queueLock);
                for (const auto& [key, queue] : self->volumeQueues) queues.push_back(queue);
            }
            runtime::DispatchGroup second;
            for (const auto& queue : queues) {
                second.enter();
                queue->async([second]() mutable { second.leave(); });
            }
            second.wait();
            self->historyEpochQueue->syncBarrier([] {});
            self->restoreGroup.wait();
            auto done = std::move(completion);
            self.reset();
            done();
        });
}

}  // namespace tr::history
