// Pins on snapshot mounts under the user mount root: a client declares that
// it uses some mounts, and nothing unmounts them until the pin is dropped or
// expires. Pins live only in this process's memory, shared by every
// connection. While a live pin names one of Tessarune's snapshot mounts
// (never another tool's), the registry keeps a descriptor on the mount's
// root, so another program's plain unmount fails as busy; it is closed when
// the last pin on the mount ends (unpin, revoke, or expiry, on a timer at
// the earliest expiry).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/core/Date.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::service {

class MountPinRegistry {
public:
    struct Pin {
        std::set<std::string> paths;
        std::string reason;
        Date expiresAt;
        uint32_t owner = 0;   // the uid that pinned (or last renewed)
    };

    static constexpr double kMaximumLifetime = 86400;
    // Pins live in the helper's memory on behalf of any local user: both
    // their size and their number are bounded.
    static constexpr size_t kMaximumReasonBytes = 1024;
    static constexpr size_t kMaximumPinsPerUser = 256;

    // The helper's own pin while it reads a user's mount (an index run, a
    // restore or a comparison scan).
    static constexpr const char* kHelperReadReason = "a restore or comparison scan is reading from it";

    static MountPinRegistry& shared();
    explicit MountPinRegistry(std::function<Date()> now = Date::now);
    ~MountPinRegistry();
    MountPinRegistry(const MountPinRegistry&) = delete;
    MountPinRegistry& operator=(const MountPinRegistry&) = delete;

    // Renews the live pin of `token`, or stores a new one under a fresh
    // token; answers the token in use, or nothing when `owner` already holds
    // kMaximumPinsPerUser other live pins.
    std::optional<std::string> pin(const std::vector<std::string>& paths, const std::string& reason,
                                   const std::optional<std::string>& token, double ttl, uint32_t owner = 0);
    void unpin(const std::string& token);
    // The reason of a live pin that names exactly this path.
    std::optional<std::string> pinReason(const std::string& path);
    // An administrator's unmount: drops the live pins on `path` of every uid
    // but `uid`; their tokens stay revoked until they would have expired, so
    // the holder's next renewal fails instead of quietly pinning again.
    size_t revokeOtherUsersPins(const std::string& path, uint32_t uid);
    // True (once) when `token` was revoked by an administrator's unmount.
    bool takeRevoked(const std::string& token);

    static bool isUnexpired(const Pin& pin, Date now) { return pin.expiresAt > now; }
    size_t countForTesting();
    // The mounts whose roots are held open now.
    std::set<std::string> heldMountsForTesting();

private:
    void purge(Date now);  // lock held; also settles the held descriptors
    void settleHolds(Date now);  // lock held

    std::function<Date()> now_;
    std::mutex lock_;
    std::map<std::string, Pin> pinsByToken_;
    std::map<std::string, Date> revokedUntil_;
    std::map<std::string, UniqueFd> holds_;
    std::shared_ptr<runtime::Alarm> expiryAlarm_;
    std::optional<Date> expiryAlarmAt_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tr::service
