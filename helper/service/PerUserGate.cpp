#include "helper/service/PerUserGate.hpp"

#include <utility>

namespace tr::service {

void PerUserGate::run(uint32_t uid, std::function<void()> work) {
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

PerUserGate& historyReadGate() {
    static PerUserGate gate(kHistoryReadsPerUser);
    return gate;
}

}  // namespace tr::service
