// The queues that hold mutating work, registered so that a shutdown drain
// can wait for what was queued on them before it began.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shared/runtime/DispatchQueue.hpp"

namespace tr::runtime {

class DrainRegistry {
public:
    static DrainRegistry& shared();

    // Stores the queues under `id`, replacing an earlier entry with that id.
    void add(const std::string& id, std::vector<QueueRef> queues);
    void remove(const std::string& id);
    // Every registered queue, entries in id order, each entry in its own order.
    std::vector<QueueRef> queues() const;

    // Enters `group` once per queue and leaves it from a marker that runs
    // after everything queued there so far (a barrier on a concurrent queue).
    static void enterMarkers(DispatchGroup& group, const std::vector<QueueRef>& queues);

    // Waits until the work queued before this call on every registered
    // queue has finished; false when `timeout` passed first. Work queued
    // later is not waited for.
    bool waitUntilIdle(Duration timeout) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<QueueRef>> entries_;
};

}  // namespace tr::runtime
