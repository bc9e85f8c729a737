/*
 * Waits for queues by sending a marker through each: waitUntilIdle() copies the registered list,
 * enters one group per queue, and each marker leaves the group when its turn comes.
 */
#include "shared/runtime/DrainRegistry.hpp"

namespace tr::runtime {

DrainRegistry& DrainRegistry::shared() {
    static DrainRegistry registry;
    return registry;
}

void DrainRegistry::add(const std::string& id, std::vector<QueueRef> queues) {
    std::lock_guard lock(mutex_);
    entries_[id] = std::move(queues);
}

void DrainRegistry::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

std::vector<QueueRef> DrainRegistry::queues() const {
    std::lock_guard lock(mutex_);
    std::vector<QueueRef> all;
    for (const auto& [id, queues] : entries_) all.insert(all.end(), queues.begin(), queues.end());
    return all;
}

void DrainRegistry::enterMarkers(DispatchGroup& group, const std::vector<QueueRef>& queues) {
    for (const auto& queue : queues) {
        group.enter();
        // The lambda's copy of the group shares its state, so a marker that runs after a timed-out
        // wait still has a valid count to leave.
        queue->asyncBarrier([group]() mutable { group.leave(); });
    }
}

bool DrainRegistry::waitUntilIdle(Duration timeout) const {
    DispatchGroup group;
    // The lock is not held while queueing or waiting.
    enterMarkers(group, queues());
    return group.wait(timeout);
}

}  // namespace tr::runtime
