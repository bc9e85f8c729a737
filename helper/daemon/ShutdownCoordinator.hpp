// Ends the helper in order when a client asks it to quit: sets the draining
// flag (the listener refuses connections, methods refuse new work), stops the
// environment, waits up to a time-out for the work already queued on every
// registered queue, then exits with status 0 either way.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shared/runtime/DispatchQueue.hpp"

namespace tr::daemon {

class ShutdownCoordinator {
public:
    static ShutdownCoordinator& shared();
    // Tests make their own; the helper uses the shared one.
    ShutdownCoordinator() = default;

    struct Hooks {
        // Stops timers and monitors without waiting (the environment's stop()).
        std::function<void()> stopEnvironment;
        // Asks running restore jobs to cancel before the wait begins.
        std::function<void()> cancelRestoreJobs;
        // Drains queues a part owns itself; calls the completion once done.
        std::function<void(std::function<void()>)> drainOwnQueues;
        // Ends the process; tests replace it.
        std::function<void(int)> exit;
    };
    void setHooks(Hooks hooks);
    // Runs once the drain has ended, or at SIGTERM once the environment has
    // stopped, before the process exits, in the order added (writes that the
    // drained work may still have queued up).
    void addFinalStep(std::function<void()> step);
    // Runs the final steps the first time it is called; a later caller, also
    // while the first still runs them, waits until they have run. The drain
    // and a termination signal may both end the process.
    void runFinalSteps();

    bool isDraining() const;

    // A per-connection service registers its serial queues (mutation, mount)
    // and concurrent queues (query, history) under its own id.
    void registerQueues(const std::string& id, std::vector<runtime::QueueRef> serial,
                        std::vector<runtime::QueueRef> concurrent);
    void unregister(const std::string& id);

    // True when this call started the drain, false when one was under way.
    // The drain runs on the global user-initiated queue. `answer` is given
    // that result before the drain begins: a drain with nothing to wait for
    // ends the process at once, and a reply sent after it may never leave.
    bool requestQuit(double timeoutSeconds, const std::function<void(bool)>& answer = {});

    static constexpr double kQuitTimeoutSeconds = 60;

private:
    void drain(std::vector<runtime::QueueRef> queues, double timeoutSeconds);

    mutable std::mutex mutex_;
    bool draining_ = false;
    Hooks hooks_;
    std::vector<std::function<void()>> finalSteps_;
    bool finalStepsClaimed_ = false;
    bool finalStepsDone_ = false;
    std::condition_variable finalStepsRan_;
};

}  // namespace tr::daemon
