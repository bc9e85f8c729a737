// At most a few calls of one kind per user at a time: the rest wait in the
// order they came, without holding a thread. Root and administrators pass
// it by (the caller decides who goes through).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tr::service {

class PerUserGate {
public:
    explicit PerUserGate(size_t perUser) : perUser_(perUser) {}
    PerUserGate(const PerUserGate&) = delete;
    PerUserGate& operator=(const PerUserGate&) = delete;

    // Runs `work` now when fewer than the limit of `uid`'s run, else keeps
    // it; each that ends runs the next kept one of its user on its thread.
    void run(uint32_t uid, std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            auto& user = users_[uid];
            if (user.running >= perUser_) {
                user.waiting.push_back(std::move(work));
                return;
            }
            ++user.running;
        }
        // This slot stays taken while its user has work waiting.
        for (;;) {
            try {
                work();
            } catch (...) {
                // The work answers its own failures; the slot must not leak.
            }
            std::lock_guard lock(mutex_);
            auto& user = users_[uid];
            if (user.waiting.empty()) {
                if (--user.running == 0) users_.erase(uid);
                return;
            }
            work = std::move(user.waiting.front());
            user.waiting.pop_front();
        }
    }

private:
    struct User {
        size_t running = 0;
        std::deque<std::function<void()>> waiting;
    };
    const size_t perUser_;
    std::mutex mutex_;
    std::unordered_map<uint32_t, User> users_;
};

// History reads (versions, union, search, deleted files, snapshot entries,
// space report) of one user that run at once.
inline constexpr size_t kHistoryReadsPerUser = 2;
inline PerUserGate& historyReadGate() {
    static PerUserGate gate(kHistoryReadsPerUser);
    return gate;
}

}  // namespace tr::service
