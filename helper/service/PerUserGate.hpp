// At most a few calls of one kind per user at a time: the rest wait in the
// order they came, without holding a thread, up to a bound per user past
// which a call is refused. Root and administrators pass it by (the caller
// decides who goes through).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "helper/daemon/CallsInFlight.hpp"

namespace tr::service {

class PerUserGate {
public:
    // `calls` names them in the refusal ("history reads").
    PerUserGate(size_t perUser, size_t waitingPerUser, std::string calls)
        : perUser_(perUser), waitingPerUser_(waitingPerUser), calls_(std::move(calls)) {}
    PerUserGate(const PerUserGate&) = delete;
    PerUserGate& operator=(const PerUserGate&) = delete;

    // Runs `work` now when fewer than the limit of `uid`'s run, else keeps
    // it while fewer than the waiting bound wait; each that ends runs the
    // next kept one of its user on its thread. False, with `work` neither
    // run nor kept, when the user has as many waiting as the bound.
    [[nodiscard]] bool run(uint32_t uid, std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            auto& user = users_[uid];
            if (user.running >= perUser_) {
                // A user who sends calls faster than they are served (or
                // never reads the answers) must not grow the helper.
                if (user.waiting.size() >= waitingPerUser_) return false;
                user.waiting.push_back(std::move(work));
                return true;
            }
            ++user.running;
        }
        // This slot stays taken while its user has work waiting.
        for (bool waited = false;; waited = true) {
            tWaitedForTurn = waited;
            try {
                work();
            } catch (...) {
                // The work answers its own failures; the slot must not leak.
            }
            tWaitedForTurn = false;
            std::lock_guard lock(mutex_);
            auto& user = users_[uid];
            if (user.waiting.empty()) {
                if (--user.running == 0) users_.erase(uid);
                return true;
            }
            work = std::move(user.waiting.front());
            user.waiting.pop_front();
        }
    }

    // Whether the work running on this thread waited for its turn (was kept).
    static bool waitedForTurn() { return tWaitedForTurn; }

    // The sentence a refused call is answered with.
    std::string refusal() const {
        return daemon::tryAgainLater(std::to_string(perUser_) + " " + calls_ + " running and " +
                                     std::to_string(waitingPerUser_) + " waiting");
    }

private:
    struct User {
        size_t running = 0;
        std::deque<std::function<void()>> waiting;
    };
    const size_t perUser_;
    const size_t waitingPerUser_;
    const std::string calls_;
    std::mutex mutex_;
    std::unordered_map<uint32_t, User> users_;
    static inline thread_local bool tWaitedForTurn = false;
};

// History reads (versions, union, search, deleted files, snapshot entries,
// space report) of one user that run at once, and that wait.
inline constexpr size_t kHistoryReadsPerUser = 2;
inline constexpr size_t kHistoryReadsWaitingPerUser = 256;
inline PerUserGate& historyReadGate() {
    static PerUserGate gate(kHistoryReadsPerUser, kHistoryReadsWaitingPerUser, "history reads");
    return gate;
}

// Comparisons (subtree, local, of two snapshots) of one user: they run for
// long, so they have their own place and never take the user's history
// reads (the file manager's emblems, the versions, search).
inline constexpr size_t kComparisonsPerUser = 1;
inline constexpr size_t kComparisonsWaitingPerUser = 256;
inline PerUserGate& comparisonGate() {
    static PerUserGate gate(kComparisonsPerUser, kComparisonsWaitingPerUser, "comparison");
    return gate;
}

}  // namespace tr::service
