// The coalesced push that a volume's snapshot list changed: the first change
// of a burst on a volume schedules one push 300 ms later; changes before it
// is sent ride along. Volumes never delay each other.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "shared/runtime/Clock.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::service {

class SnapshotsChangedPushes {
public:
    // Sends snapshotsChangedWithVolumeUUID: with the lower-cased UUID.
    using Sender = std::function<void(const std::string& volumeKey)>;
    static constexpr std::chrono::milliseconds kCoalesceDelay{300};
    static constexpr const char* kQueueLabel = "com.brambleoak.tessarune.snapshots-changed";

    // The helper's one instance, broadcasting through the environment.
    static SnapshotsChangedPushes& shared();

    explicit SnapshotsChangedPushes(Sender sender, runtime::Clock& clock = runtime::Clock::system());
    // A push still waiting in its window is dropped; one being sent is waited for.
    ~SnapshotsChangedPushes();
    SnapshotsChangedPushes(const SnapshotsChangedPushes&) = delete;
    SnapshotsChangedPushes& operator=(const SnapshotsChangedPushes&) = delete;

    // Any case; the push carries the UUID lower-cased.
    void schedule(const std::string& volumeUUID);
    // Waits until the flushes already submitted to the queue have run.
    void drainForTesting() { queue_->sync([] {}); }

private:
    // Shared with the delayed flushes, which may outlive this object.
    struct State {
        Sender sender;
        std::mutex lock;
        std::set<std::string> pending;
        std::mutex sendLock;  // held while sending, and to close
        bool closed = false;
    };
    static void flush(State& state, const std::string& key);

    std::shared_ptr<State> state_;
    runtime::QueueRef queue_;
};

// The snapshot layer's change hook: every creation or deletion schedules the
// push unless a batch holds the volume's mutation scope (it sends its own).
void installSnapshotsChangedHook();

}  // namespace tr::service
