#include "shared/runtime/DispatchQueue.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "shared/runtime/ParkedThreads.hpp"

namespace tr::runtime {

struct DispatchQueue::Impl : std::enable_shared_from_this<Impl> {
    struct Item {
        Work work;
        bool barrier = false;
    };

    Impl(std::string l, Kind k, QoS q, size_t w, Clock& c)
        : label(std::move(l)), kind(k), qos(q), width(k == Kind::serial ? 1 : std::max<size_t>(w, 1)), clock(&c) {}

    const std::string label;
    const Kind kind;
    const QoS qos;
    const size_t width;
    Clock* const clock;

    std::mutex mutex;
    std::condition_variable idle;   // wakes a lingering worker
    Duration linger{0};             // how long an idle worker waits for more work
    std::chrono::microseconds watch{0};  // how much of that it looks without sleeping
    std::function<void()> whileWatching;  // run between looks
    std::deque<Item> items;
    std::atomic<bool> hasItems{false};  // !items.empty(), for a watching worker without the lock
    size_t watching = 0;  // workers looking at the queue without the lock
    size_t threads = 0;  // workers alive
    size_t busy = 0;     // workers running an item; threads - busy have not yet looked at the queue
    bool barrierRunning = false;

    void submit(Item item) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(item));
        hasItems.store(true, std::memory_order_release);
        // A watching worker takes the item without a wake-up; a sleeper
        // woken as well would find nothing and sleep again, or take the
        // item from the watcher: a futex call and a context switch for nothing.
        if (linger > Duration::zero() && items.size() > watching) idle.notify_one();
        maybeSpawnLocked();
    }

    bool canStartFrontLocked() const {
        if (items.empty() || barrierRunning) return false;
        if (kind == Kind::serial || items.front().barrier) return busy == 0;
        return busy < width;
    }

    // Items that could start now, counted only as far as `enough`.
    size_t startableLocked(size_t enough) const {
        if (!canStartFrontLocked()) return 0;
        if (kind == Kind::serial || items.front().barrier) return 1;
        size_t n = 0;
        for (const auto& item : items) {
            if (item.barrier || n >= width - busy || n >= enough) break;
            ++n;
        }
        return n;
    }

    void maybeSpawnLocked() {
        size_t starting = threads - busy;
        if (threads >= width || startableLocked(starting + 1) <= starting) return;
        ++threads;
        // The worker keeps the queue's state alive until its work is done, as
        // submitted work outlives the queue's last owner.
        ParkedThreads::run([self = shared_from_this()] { self->workerLoop(); });
    }

    void workerLoop();

    // Looks for new work without the lock, for up to `watch`; true when
    // some came. Called and returns with `lock` held.
    bool watchForWorkLocked(std::unique_lock<std::mutex>& lock) {
        if (watch <= std::chrono::microseconds::zero()) return false;
        // Counted and uncounted under the lock, before the worker looks at
        // `items` with it: work a watcher did not see is work it then finds.
        ++watching;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + watch;
        bool came = false;
        for (unsigned n = 0;; ++n) {
            if (hasItems.load(std::memory_order_acquire)) {
                came = true;
                break;
            }
            // The step costs more than the clock; a look alone costs less.
            if (whileWatching) {
                if (std::chrono::steady_clock::now() >= until) break;
                whileWatching();
                continue;
            }
            if ((n & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        lock.lock();
        --watching;
        return came && !items.empty();
    }
};

namespace {

thread_local DispatchQueue::Impl* tlsCurrent = nullptr;

void nameThread(const std::string& label) {
    // Thread names hold 15 bytes: keep the label's end, the distinctive part.
    std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

void DispatchQueue::Impl::workerLoop() {
    nameThread(label);
    std::unique_lock lock(mutex);
    for (;;) {
        // Blocked behind a barrier or a running item: whoever runs it picks up next.
        if (!canStartFrontLocked()) {
            // A lingering worker saves the next item a thread start.
            if (linger > Duration::zero() && items.empty() &&
                (watchForWorkLocked(lock) || idle.wait_for(lock, linger, [this] { return !items.empty(); })) &&
                canStartFrontLocked())
                continue;
            --threads;
            return;
        }
        Item item = std::move(items.front());
        items.pop_front();
        if (items.empty()) hasItems.store(false, std::memory_order_relaxed);
        ++busy;
        bool barrier = item.barrier && kind == Kind::concurrent;
        if (barrier) barrierRunning = true;
        maybeSpawnLocked();
        lock.unlock();
        DispatchQueue::Impl* outer = std::exchange(tlsCurrent, this);
        item.work();
        tlsCurrent = outer;
        item.work = nullptr;  // release captures before the lock
        lock.lock();
        --busy;
        if (barrier) barrierRunning = false;
    }
}

DispatchQueue::DispatchQueue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label, QoS qos, Clock& clock) {
    return std::shared_ptr<DispatchQueue>(
        new DispatchQueue(std::make_shared<Impl>(std::move(label), Kind::serial, qos, 1, clock)));
}

std::shared_ptr<DispatchQueue> DispatchQueue::concurrent(std::string label, QoS qos, size_t width, Clock& clock) {
    return std::shared_ptr<DispatchQueue>(
        new DispatchQueue(std::make_shared<Impl>(std::move(label), Kind::concurrent, qos, width, clock)));
}

std::shared_ptr<DispatchQueue> DispatchQueue::concurrentLingering(std::string label, QoS qos, Duration linger,
                                                                 size_t width, std::chrono::microseconds watch,
                                                                 std::function<void()> whileWatching) {
    auto impl = std::make_shared<Impl>(std::move(label), Kind::concurrent, qos, width, Clock::system());
    impl->linger = linger;
    impl->watch = std::min<std::chrono::microseconds>(watch, std::chrono::duration_cast<std::chrono::microseconds>(linger));
    impl->whileWatching = std::move(whileWatching);
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(impl)));
}

DispatchQueue& DispatchQueue::global(QoS qos) { return *globalQueue(qos); }

const std::shared_ptr<DispatchQueue>& DispatchQueue::globalQueue(QoS qos) {
    static const std::shared_ptr<DispatchQueue> queues[] = {
        concurrent("com.brambleoak.tessarune.global.user-initiated", QoS::userInitiated),
        concurrent("com.brambleoak.tessarune.global.utility", QoS::utility),
        concurrent("com.brambleoak.tessarune.global.background", QoS::background),
        concurrent("com.brambleoak.tessarune.global.default", QoS::defaultClass),
    };
    return queues[static_cast<size_t>(qos)];
}

const std::string& DispatchQueue::label() const { return impl_->label; }
DispatchQueue::Kind DispatchQueue::kind() const { return impl_->kind; }
QoS DispatchQueue::qos() const { return impl_->qos; }

void DispatchQueue::async(Work work) { impl_->submit({std::move(work), false}); }

void DispatchQueue::async(DispatchGroup& group, Work work) {
    group.enter();
    impl_->submit({[group, work = std::move(work)]() mutable {
                       work();
                       group.leave();
                   },
                   false});
}

void DispatchQueue::asyncBarrier(Work work) { impl_->submit({std::move(work), true}); }

namespace {

void submitAndWait(DispatchQueue::Impl& impl, const Work& work, bool barrier) {
    if (tlsCurrent == &impl) {
        work();
        return;
    }
    Semaphore done;
    impl.submit({[&] {
                     work();
                     done.signal();
                 },
                 barrier});
    done.wait();
}

}  // namespace

void DispatchQueue::sync(const Work& work) { submitAndWait(*impl_, work, false); }
void DispatchQueue::syncBarrier(const Work& work) { submitAndWait(*impl_, work, true); }

void DispatchQueue::asyncAfter(Duration delay, Work work) {
    Clock& clock = *impl_->clock;
    clock.at(clock.uptime() + delay, [impl = impl_, work = std::move(work)]() mutable {
        impl->submit({std::move(work), false});
    });
}

const std::string* DispatchQueue::currentLabel() { return tlsCurrent ? &tlsCurrent->label : nullptr; }
bool DispatchQueue::isCurrent() const { return tlsCurrent == impl_.get(); }

size_t DispatchQueue::idleWorkers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->threads - impl_->busy;
}

// DispatchGroup

struct DispatchGroup::State {
    std::mutex mutex;
    std::condition_variable zero;
    long count = 0;
    std::vector<std::pair<std::shared_ptr<DispatchQueue::Impl>, Work>> notifications;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
}

void DispatchGroup::leave() {
    std::vector<std::pair<std::shared_ptr<DispatchQueue::Impl>, Work>> due;
    {
        std::lock_guard lock(state_->mutex);
        assert(state_->count > 0 && "unbalanced DispatchGroup::leave");
        if (state_->count > 0 && --state_->count == 0) {
            due.swap(state_->notifications);
            state_->zero.notify_all();
        }
    }
    for (auto& [impl, work] : due) impl->submit({std::move(work), false});
}

bool DispatchGroup::wait(std::optional<Duration> timeout) {
    std::unique_lock lock(state_->mutex);
    auto done = [&] { return state_->count == 0; };
    if (!timeout) {
        state_->zero.wait(lock, done);
        return true;
    }
    return state_->zero.wait_until(lock, std::chrono::steady_clock::now() + *timeout, done);
}

void DispatchGroup::notify(DispatchQueue& queue, Work work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count > 0) {
            state_->notifications.emplace_back(queue.impl_, std::move(work));
            return;
        }
    }
    queue.async(std::move(work));
}

// Semaphore

void Semaphore::signal() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_one();
}

void Semaphore::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ > 0; });
    --count_;
}

bool Semaphore::waitFor(Duration timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, std::chrono::steady_clock::now() + timeout, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
}

void DispatchQueue::concurrentPerform(size_t iterations, const std::function<void(size_t)>& body) {
    if (iterations == 0) return;
    size_t threads = std::min<size_t>(iterations, std::max(1u, std::thread::hardware_concurrency()));
    if (threads <= 1) {
        for (size_t i = 0; i < iterations; ++i) body(i);
        return;
    }
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < iterations;) body(i);
    };
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
}

}  // namespace tr::runtime
