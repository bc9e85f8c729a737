#include "shared/runtime/Clock.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/core/UniqueFd.hpp"

namespace tr::runtime {
namespace {

timespec toTimespec(Duration d) {
    if (d < Duration::zero()) d = Duration::zero();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    return timespec{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

// One thread serves every alarm of the process: a monotonic timerfd armed
// for the earliest uptime deadline, one realtime timerfd per wall alarm
// (cancelled by the kernel when the clock is set), and an eventfd to wake it.
class SystemClock final : public Clock {
public:
    ~SystemClock() override {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
    }

    WallTime now() const override { return std::chrono::system_clock::now(); }
    Uptime uptime() const override { return std::chrono::steady_clock::now(); }

    std::shared_ptr<Alarm> at(Uptime deadline, std::function<void()> fire) override {
        std::lock_guard lock(mutex_);
        startLocked();
        uint64_t id = nextId_++;
        entries_[id] = Entry{{}, std::move(fire), {}};
        byDeadline_.emplace(deadline, id);
        wake();
        return std::make_shared<SystemAlarm>(this, id);
    }

    BootTime bootTime() const override { return BootClock::now(); }

    std::shared_ptr<Alarm> atBootTime(BootTime deadline, std::function<void()> fire) override {
        std::lock_guard lock(mutex_);
        // Without a timerfd the alarm falls back to uptime: right unless the
        // machine sleeps meanwhile.
        const Uptime fallback = uptime() + std::max(Duration::zero(), Duration(deadline - bootTime()));
        return addTimerLocked(CLOCK_BOOTTIME, TFD_TIMER_ABSTIME, deadline.time_since_epoch(), fallback,
                              std::move(fire), {});
    }

    std::shared_ptr<Alarm> atWallTime(WallTime when, std::function<void()> fire,
                                      std::function<void()> clockChanged) override {
        std::lock_guard lock(mutex_);
        // Without a timerfd (no descriptors left) the alarm falls back to
        // uptime: right unless the clock is set meanwhile.
        const Uptime fallback = uptime() + std::max(Duration::zero(), Duration(when - now()));
        return addTimerLocked(CLOCK_REALTIME, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, when.time_since_epoch(),
                              fallback, std::move(fire), std::move(clockChanged));
    }

private:
    struct Entry {
        UniqueFd wallFd;  // wall or boot-time timer; empty for uptime alarms
        std::function<void()> fire;
        std::function<void()> changed;
    };

    class SystemAlarm : public Alarm {
    public:
        SystemAlarm(SystemClock* clock, uint64_t id) : clock_(clock), id_(id) {}
        void cancel() override { clock_->cancel(id_); }

    private:
        SystemClock* clock_;  // the system clock outlives every alarm user
        uint64_t id_;
    };

    static constexpr uint64_t kWakeId = 0;
    static constexpr uint64_t kUptimeId = 1;

    void cancel(uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        if (it->second.wallFd) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.wallFd.get(), nullptr);
        entries_.erase(it);
        // A stale byDeadline_ entry is skipped when it comes due.
    }

    void wake() {
        uint64_t one = 1;
        (void)::write(wake_.get(), &one, sizeof one);
    }

    // Caller holds mutex_. An alarm on a timerfd of its own for `clock`,
    // armed at `sinceEpoch`, or at `fallback` on the uptime timer when no
    // timerfd can be had.
    std::shared_ptr<Alarm> addTimerLocked(clockid_t clock, int flags, Duration sinceEpoch, Uptime fallback,
                                          std::function<void()> fire, std::function<void()> changed) {
        startLocked();
        uint64_t id = nextId_++;
        UniqueFd fd(::timerfd_create(clock, TFD_CLOEXEC | TFD_NONBLOCK));
        itimerspec spec {};
        spec.it_value = toTimespec(sinceEpoch);
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // 0 would disarm
        if (!fd || ::timerfd_settime(fd.get(), flags, &spec, nullptr) != 0) {
            entries_[id] = Entry{{}, std::move(fire), std::move(changed)};
            byDeadline_.emplace(fallback, id);
        } else {
            epoll_event ev {};
            ev.events = EPOLLIN;
            ev.data.u64 = id;
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev);
            entries_[id] = Entry{std::move(fd), std::move(fire), std::move(changed)};
        }
        wake();
        return std::make_shared<SystemAlarm>(this, id);
    }

    // Caller holds mutex_.
    void startLocked() {
        if (thread_.joinable()) return;
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        uptimeFd_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeId;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
        ev.data.u64 = kUptimeId;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, uptimeFd_.get(), &ev);
        thread_ = std::thread([this] { loop(); });
    }

    // Caller holds mutex_.
    void armUptimeLocked() {
        itimerspec spec {};
        if (!byDeadline_.empty()) {
            spec.it_value = toTimespec(byDeadline_.begin()->first.time_since_epoch());
            if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
        }
        ::timerfd_settime(uptimeFd_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    void loop() {
        pthread_setname_np(pthread_self(), "tr.clock");
        std::vector<std::function<void()>> calls;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                armUptimeLocked();
            }
            epoll_event events[16];
            int n = ::epoll_wait(epoll_.get(), events, 16, -1);
            if (n < 0 && errno != EINTR) return;
            std::unique_lock lock(mutex_);
            for (int i = 0; i < n; ++i) {
                uint64_t id = events[i].data.u64;
                uint64_t count = 0;
                if (id == kWakeId) {
                    (void)::read(wake_.get(), &count, sizeof count);
                } else if (id == kUptimeId) {
                    (void)::read(uptimeFd_.get(), &count, sizeof count);
                } else if (auto it = entries_.find(id); it != entries_.end()) {
                    ssize_t r = ::read(it->second.wallFd.get(), &count, sizeof count);
                    if (r < 0 && errno == EAGAIN) continue;
                    bool changed = r < 0 && errno == ECANCELED;
                    auto& call = changed ? it->second.changed : it->second.fire;
                    if (call) calls.push_back(std::move(call));
                    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.wallFd.get(), nullptr);
                    entries_.erase(it);
                }
            }
            Uptime now = uptime();
            while (!byDeadline_.empty() && byDeadline_.begin()->first <= now) {
                uint64_t id = byDeadline_.begin()->second;
                byDeadline_.erase(byDeadline_.begin());
                if (auto it = entries_.find(id); it != entries_.end()) {
                    if (it->second.fire) calls.push_back(std::move(it->second.fire));
                    entries_.erase(it);
                }
            }
            if (calls.empty()) continue;
            lock.unlock();
            for (auto& c : calls) c();
            calls.clear();
        }
    }

    std::mutex mutex_;
    bool stopping_ = false;
    uint64_t nextId_ = 2;
    std::map<uint64_t, Entry> entries_;
    std::multimap<Uptime, uint64_t> byDeadline_;
    UniqueFd epoll_, wake_, uptimeFd_;
    std::thread thread_;
};

}  // namespace

BootClock::time_point BootClock::now() noexcept {
    timespec ts {};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Clock& Clock::system() {
    // Never destroyed: queue workers and timers of other threads may still
    // ask it while the process exits, and a destroyed clock answers them
    // with "pure virtual method called".
    static SystemClock* clock = new SystemClock();
    return *clock;
}

}  // namespace tr::runtime
