// Dispatch queues: a label, serial or concurrent, work submitted async or
// sync, barriers, groups and delayed work. Threads come and go with the
// work: a queue with nothing to do holds no thread (its workers run on
// ParkedThreads, which may keep an ended worker's thread a few seconds for
// the next queue that needs one).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "shared/runtime/Clock.hpp"

namespace tr::runtime {

using Work = std::function<void()>;

enum class QoS { userInitiated, utility, background, defaultClass };

class DispatchGroup;

class DispatchQueue {
public:
    enum class Kind { serial, concurrent };

    // Concurrent queues run up to `width` items at once.
    static constexpr size_t kDefaultWidth = 64;

    static std::shared_ptr<DispatchQueue> serial(std::string label, QoS qos = QoS::defaultClass,
                                                 Clock& clock = Clock::system());
    static std::shared_ptr<DispatchQueue> concurrent(std::string label, QoS qos = QoS::defaultClass,
                                                     size_t width = kDefaultWidth, Clock& clock = Clock::system());
    // A concurrent queue whose idle workers wait up to `linger` for more
    // work before they end: a queue that is called often does not start a
    // thread per item. For the first `watch` of that wait a worker keeps
    // looking at the queue instead of sleeping: work that follows within it
    // starts without a thread wake, which on a virtual machine can cost more
    // than the work. (It spends that much CPU time each time it goes idle.)
    // Between looks it runs `whileWatching`, if given: a step that may find
    // the next work elsewhere first and submit it here; it must not block.
    static std::shared_ptr<DispatchQueue> concurrentLingering(std::string label, QoS qos, Duration linger,
                                                              size_t width = kDefaultWidth,
                                                              std::chrono::microseconds watch = {},
                                                              std::function<void()> whileWatching = {});
    // The process-wide concurrent queue of a class.
    static DispatchQueue& global(QoS qos = QoS::defaultClass);
    static const std::shared_ptr<DispatchQueue>& globalQueue(QoS qos = QoS::defaultClass);

    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const;
    Kind kind() const;
    QoS qos() const;

    void async(Work work);
    void async(DispatchGroup& group, Work work);
    // On a concurrent queue, runs after everything submitted before it has
    // finished and before anything submitted after it starts. On a serial
    // queue it is plain async.
    void asyncBarrier(Work work);
    // Runs `work` on the queue and waits for it. Called from the queue's own
    // work it runs inline instead of deadlocking.
    void sync(const Work& work);
    void syncBarrier(const Work& work);
    template <class F, class R = std::invoke_result_t<F>>
        requires(!std::is_void_v<R>)
    R sync(F&& f) {
        std::optional<R> result;
        sync(Work([&] { result.emplace(f()); }));
        return std::move(*result);
    }
    // Submits `work` once `delay` has passed on the queue's clock.
    void asyncAfter(Duration delay, Work work);

    // Runs body(0..iterations-1) on a few threads, the caller's among them,
    // and returns when all are done. Its threads are its own, so it may be
    // called from work on any queue.
    static void concurrentPerform(size_t iterations, const std::function<void(size_t)>& body);

    // The label of the queue whose work runs on this thread, or null.
    static const std::string* currentLabel();
    bool isCurrent() const;
    // Workers alive and not running an item (lingering or about to look at the queue).
    size_t idleWorkers() const;

    struct Impl;

private:
    friend class DispatchGroup;
    explicit DispatchQueue(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

using QueueRef = std::shared_ptr<DispatchQueue>;

// Counts outstanding work; wait() or notify() learn when it reaches zero.
class DispatchGroup {
public:
    DispatchGroup();
    void enter();
    // Each leave() must match one enter().
    void leave();
    // Waits until the count is zero; false when `timeout` (real time) passed first.
    bool wait(std::optional<Duration> timeout = std::nullopt);
    // Submits `work` to `queue` once the count is zero (at once when it is).
    void notify(DispatchQueue& queue, Work work);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A counting semaphore with a bounded wait on uptime.
class Semaphore {
public:
    explicit Semaphore(long count = 0) : count_(count) {}
    void signal();
    void wait();
    // False when `timeout` of uptime passed before a signal.
    bool waitFor(Duration timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long count_;
};

}  // namespace tr::runtime
