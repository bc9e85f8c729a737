/*
 * Carries a quit from the first request to the end of the process. requestQuit lets one caller
 * through, takes the registered queues, answers, and hands them to drain on a global queue; drain
 * calls the hooks, waits for the queues and goes through runFinalSteps, which others may enter
 * too. One mutex guards the flags, hooks and steps, and it is released before a hook, a step or an
 * answer runs, so those can call isDraining without locking up.
 */
#include "helper/daemon/ShutdownCoordinator.hpp"

#include <cstdio>
#include <unistd.h>

#include "helper/log/DaemonMessages.hpp"
#include "helper/log/HelperLog.hpp"
#include "shared/runtime/DrainRegistry.hpp"

namespace tr::daemon {

namespace msg = HelperLog::daemon;

ShutdownCoordinator& ShutdownCoordinator::shared() {
    static ShutdownCoordinator coordinator;
    return coordinator;
}

void ShutdownCoordinator::setHooks(Hooks hooks) {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

bool ShutdownCoordinator::isDraining() const {
    std::lock_guard lock(mutex_);
    return draining_;
}

void ShutdownCoordinator::registerQueues(const std::string& id, std::vector<runtime::QueueRef> serial,
                                         std::vector<runtime::QueueRef> concurrent) {
    serial.insert(serial.end(), concurrent.begin(), concurrent.end());
    runtime::DrainRegistry::shared().add(id, std::move(serial));
}

void ShutdownCoordinator::unregister(const std::string& id) { runtime::DrainRegistry::shared().remove(id); }

bool ShutdownCoordinator::requestQuit(double timeoutSeconds, const std::function<void(bool)>& answer) {
    bool underWay = false;
    {
        std::lock_guard lock(mutex_);
        // Read and set under one lock: of two requests at the same moment, just one finds false
        // and starts a drain.
        underWay = draining_;
        draining_ = true;
    }
    if (underWay) {
        if (answer) answer(false);
        return false;
    }
    // Taken after the flag is set: a service created from now on refuses work.
    auto queues = runtime::DrainRegistry::shared().queues();
    HelperLog::info(msg::quitRequested(static_cast<int64_t>(timeoutSeconds)));
    // The caller's reply goes out before anything can end the process.
    if (answer) answer(true);
    // The task holds a bare this, so the coordinator must outlive the drain.
    runtime::DispatchQueue::global(runtime::QoS::userInitiated).async(
        [this, queues = std::move(queues), timeoutSeconds]() mutable { drain(std::move(queues), timeoutSeconds); });
    return true;
}

void ShutdownCoordinator::addFinalStep(std::function<void()> step) {
    std::lock_guard lock(mutex_);
    finalSteps_.push_back(std::move(step));
}

void ShutdownCoordinator::runFinalSteps() {
    std::vector<std::function<void()>> steps;
    {
        std::unique_lock lock(mutex_);
        if (finalStepsClaimed_) {
            // A step must not call runFinalSteps itself: it would wait here for a flag that is set
            // only after the steps.
            finalStepsRan_.wait(lock, [this] { return finalStepsDone_; });
            return;
        }
        finalStepsClaimed_ = true;
        // Copied so the steps run without the mutex; a step added after this is not run.
        steps = finalSteps_;
    }
    // Answers the waiters also when a step throws.
    struct MarkDone {
        ShutdownCoordinator& self;
        ~MarkDone() {
            {
                // Set under the mutex, or a waiter between testing the flag and falling asleep
                // could miss the notify.
                std::lock_guard lock(self.mutex_);
                self.finalStepsDone_ = true;
            }
            self.finalStepsRan_.notify_all();
        }
    } markDone{*this};
    for (const auto& step : steps) step();
}

void ShutdownCoordinator::drain(std::vector<runtime::QueueRef> queues, double timeoutSeconds) {
    Hooks hooks;
    {
        std::lock_guard lock(mutex_);
        hooks = hooks_;
    }
    // Comes before the markers, which cover only what is queued by then.
    if (hooks.stopEnvironment) hooks.stopEnvironment();
    runtime::DispatchGroup group;
    // Serial queues get a plain marker, concurrent ones a barrier; either runs
    // after everything queued there so far.
    runtime::DrainRegistry::enterMarkers(group, queues);
    if (hooks.cancelRestoreJobs) hooks.cancelRestoreJobs();
    if (hooks.drainOwnQueues) {
        // Entered before the call, since the completion may come back before the hook returns.
        group.enter();
        hooks.drainOwnQueues([group]() mutable { group.leave(); });
    }
    const auto timeout = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(timeoutSeconds));
    // The log shows whole seconds: a time-out of 0.2 waits 200 ms and is logged as 0.
    if (!group.wait(timeout)) HelperLog::warn(msg::drainTimedOut(static_cast<int64_t>(timeoutSeconds)));
    else HelperLog::info(msg::drainComplete());
    runFinalSteps();
    if (hooks.exit) return hooks.exit(0);
    // _exit does not flush stdio buffers.
    std::fflush(nullptr);
    // Other threads may still run: skip static destructors.
    ::_exit(0);
}

}  // namespace tr::daemon
