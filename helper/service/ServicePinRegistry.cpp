#include "helper/service/ServicePinRegistry.hpp"

#include <algorithm>

#include "shared/core/Uuid.hpp"

namespace tr::service {

MountPinRegistry& MountPinRegistry::shared() {
    static MountPinRegistry* registry = new MountPinRegistry();
    return *registry;
}

MountPinRegistry::MountPinRegistry(std::function<Date()> now) : now_(std::move(now)) {}

void MountPinRegistry::purge(Date now) {
    std::erase_if(pinsByToken_, [&](const auto& entry) { return !isUnexpired(entry.second, now); });
    std::erase_if(revokedUntil_, [&](const auto& entry) { return !(entry.second > now); });
}

std::optional<std::string> MountPinRegistry::pin(const std::vector<std::string>& paths, const std::string& reason,
                                                 const std::optional<std::string>& token, double ttl, uint32_t owner) {
    std::lock_guard guard(lock_);
    const Date now = now_();
    purge(now);
    const bool renewal = token && pinsByToken_.count(*token);
    if (!renewal) {
        const auto held = std::count_if(pinsByToken_.begin(), pinsByToken_.end(),
                                        [&](const auto& entry) { return entry.second.owner == owner; });
        if (static_cast<size_t>(held) >= kMaximumPinsPerUser) return std::nullopt;
    }
    std::string chosen = renewal ? *token : toUpper(makeUUIDString());
    pinsByToken_[chosen] = Pin{std::set<std::string>(paths.begin(), paths.end()), reason,
                               now.adding(std::min(ttl, kMaximumLifetime)), owner};
    return chosen;
}

void MountPinRegistry::unpin(const std::string& token) {
    std::lock_guard guard(lock_);
    pinsByToken_.erase(token);
    purge(now_());
}

std::optional<std::string> MountPinRegistry::pinReason(const std::string& path) {
    std::lock_guard guard(lock_);
    purge(now_());
    for (const auto& [token, pin] : pinsByToken_)
        if (pin.paths.count(path)) return pin.reason;
    return std::nullopt;
}

size_t MountPinRegistry::revokeOtherUsersPins(const std::string& path, uint32_t uid) {
    std::lock_guard guard(lock_);
    purge(now_());
    size_t revoked = 0;
    for (auto it = pinsByToken_.begin(); it != pinsByToken_.end();) {
        if (it->second.paths.count(path) && it->second.owner != uid) {
            revokedUntil_[it->first] = it->second.expiresAt;
            it = pinsByToken_.erase(it);
            ++revoked;
        } else {
            ++it;
        }
    }
    return revoked;
}

bool MountPinRegistry::takeRevoked(const std::string& token) {
    std::lock_guard guard(lock_);
    purge(now_());
    return revokedUntil_.erase(token) > 0;
}

size_t MountPinRegistry::countForTesting() {
    std::lock_guard guard(lock_);
    return pinsByToken_.size();
}

}  // namespace tr::service
