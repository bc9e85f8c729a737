// Request identifiers of searches a client asked to cancel, remembered for a
// minute, so a cancellation that arrives before its search starts still
// stops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "shared/core/Date.hpp"

namespace tr::service {

class SearchCancellationRegistry {
public:
    static constexpr double kLifetime = 60;
    // Cancellations one uid may have remembered at once: any user may send
    // them without end, and each answers at once; past it the uid's oldest
    // is forgotten. A client cancels the one search it runs.
    static constexpr size_t kPerUser = 64;

    static SearchCancellationRegistry& shared();
    explicit SearchCancellationRegistry(std::function<Date()> now = Date::now);

    void cancel(const std::string& requestID, uint32_t uid = 0);
    // Stays true for every poll until the minute has passed.
    bool isCancelled(const std::string& requestID);
    // A finished search leaves no mark behind.
    void remove(const std::string& requestID);
    size_t countForTesting();

private:
    struct Remembered {
        std::string requestID;
        Date until;
    };
    // Forgets the mark `r` stands for, unless a later cancel (of another
    // uid) renewed it.
    void forgetLocked(const Remembered& r);

    std::function<Date()> now_;
    std::mutex lock_;
    std::map<std::string, Date> cancelledUntil_;
    // Each uid's cancellations, oldest first.
    std::unordered_map<uint32_t, std::deque<Remembered>> byUser_;
};

}  // namespace tr::service
