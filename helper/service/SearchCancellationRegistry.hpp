// Request identifiers of searches a client asked to cancel, remembered for a
// minute, so a cancellation that arrives before its search starts still
// stops it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "shared/core/Date.hpp"

namespace tr::service {

class SearchCancellationRegistry {
public:
    static constexpr double kLifetime = 60;

    static SearchCancellationRegistry& shared();
    explicit SearchCancellationRegistry(std::function<Date()> now = Date::now);

    void cancel(const std::string& requestID);
    // Stays true for every poll until the minute has passed.
    bool isCancelled(const std::string& requestID);
    // A finished search leaves no mark behind.
    void remove(const std::string& requestID);

private:
    std::function<Date()> now_;
    std::mutex lock_;
    std::map<std::string, Date> cancelledUntil_;
};

}  // namespace tr::service
