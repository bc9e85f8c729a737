// One-shot tickets through which the Finder extension hands an action to the
// application by URL: issued to the extension's user, honoured once and only
// for that user, for 30 seconds, never stored on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"
#include "shared/events/HelperEvent.hpp"

namespace tr::volumes {

bool isValidFinderAction(const std::string& action, const std::string& payload);

class FinderActionTicketStore {
public:
    // Live tickets of one user.
    static constexpr size_t kCapacityPerUser = 64;
    static constexpr double kLifetimeSeconds = 30;

    static FinderActionTicketStore& shared();
    // Tests pass their own clock.
    explicit FinderActionTicketStore(std::function<Date()> now = Date::now);

    // A ticket, or code 1099 with the refusal.
    Result<std::string> issue(HelperEvent::Client client, std::optional<uint32_t> peerUID, const std::string& action,
                              const std::string& payload);
    // True when honoured; an error only for a caller that may not consume.
    Result<bool> consume(HelperEvent::Client client, std::optional<uint32_t> peerUID, const std::string& ticket,
                         const std::string& action, const std::string& payload);

    size_t countForTesting() const;

private:
    struct Record {
        std::string action;
        std::string payload;
        uint32_t peerUID = 0;
        Date expiresAt;
    };
    void purgeExpired(Date now);  // lock held

    std::function<Date()> now_;
    mutable std::mutex lock_;
    std::map<std::string, Record> records_;
};

}  // namespace tr::volumes
