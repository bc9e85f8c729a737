#include "shared/client/CallClock.hpp"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tr::client {
namespace {

double readClock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// steady_clock is CLOCK_MONOTONIC on Linux, so waits do not advance in suspend.
class SystemCallClock final : public CallClock {
public:
    SystemCallClock() : thread_([this] { run(); }) { thread_.detach(); }

    double wallNow() override { return readClock(CLOCK_BOOTTIME); }
    double uptimeNow() override { return readClock(CLOCK_MONOTONIC); }

    void schedule(double delaySeconds, std::function<void()> work) override {
        auto when = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(delaySeconds < 0 ? 0 : delaySeconds));
        {
            std::lock_guard lock(mutex_);
            timers_.emplace(when, std::move(work));
        }
        cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (timers_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = timers_.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                cv_.wait_until(lock, first->first);
                continue;
            }
            auto work = std::move(first->second);
            timers_.erase(first);
            // Work may schedule again (a watchdog re-arm): run it unlocked.
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<CallClock> systemCallClock() {
    // Never destroyed: the detached timer thread uses it until exit.
    static auto* clock = new std::shared_ptr<CallClock>(std::make_shared<SystemCallClock>());
    return *clock;
}

}  // namespace tr::client
