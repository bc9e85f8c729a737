/*
 * Keeps the table of pins on mounts and, in step with it, one open descriptor for each pinned
 * Tessarune snapshot mount that could be opened. One mutex guards the pins, the revoked tokens,
 * the descriptors and the expiry timer, and the private methods expect it to be held. Calls that
 * pin, unpin, query or revoke purge expired entries under that lock, and settleHolds then opens or
 * closes descriptors to match the pins that are left. A timer does the same at the earliest
 * expiry, so a descriptor is released even if no further call comes.
 */
#include "helper/service/ServicePinRegistry.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cmath>

#include "helper/service/SnapshotMountIdentity.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::service {

// Created on first use and never deleted, so it outlives the static objects destroyed at exit.
MountPinRegistry& MountPinRegistry::shared() {
    static MountPinRegistry* registry = new MountPinRegistry();
    return *registry;
}

MountPinRegistry::MountPinRegistry(std::function<Date()> now) : now_(std::move(now)) {}

MountPinRegistry::~MountPinRegistry() {
    std::lock_guard guard(lock_);
    *alive_ = false;
    if (expiryAlarm_) expiryAlarm_->cancel();
}

// An entry whose time equals `now` is already expired, for pins and revoked tokens alike: one set
// to end at 100 is gone at 100.
void MountPinRegistry::purge(Date now) {
    std::erase_if(pinsByToken_, [&](const auto& entry) { return !isUnexpired(entry.second, now); });
    std::erase_if(revokedUntil_, [&](const auto& entry) { return !(entry.second > now); });
    settleHolds(now);
}

// Collects every pinned path and the earliest expiry first. Two pins on one mount share a
// descriptor, which closes only when neither names the path any more.
void MountPinRegistry::settleHolds(Date now) {
    std::set<std::string> pinned;
    std::optional<Date> earliest;
    for (const auto& [token, pin] : pinsByToken_) {
        pinned.insert(pin.paths.begin(), pin.paths.end());
        if (!earliest || pin.expiresAt < *earliest) earliest = pin.expiresAt;
    }
    std::erase_if(holds_, [&](const auto& entry) { return !pinned.count(entry.first); });
    for (const auto& path : pinned) {
        // Another tool's snapshot mount at a path of this form is never
        // held, whoever pinned it and whenever it appeared.
        if (holds_.count(path) || !TessaruneXPC::isAPFSSnapshotMount(path) || !isTessaruneSnapshotMount(path))
            continue;
        // O_PATH reads nothing, yet keeps the mount busy: a plain unmount by
        // another program fails while it is open.
        UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // If the open fails, the pin still stands without a descriptor, and the next settling
        // tries again.
        if (fd) holds_.emplace(path, std::move(fd));
    }
    // An expired pin must not hold its mount until the next call: a timer
    // settles again at the earliest expiry.
    if (!earliest || holds_.empty()) {
        if (expiryAlarm_) expiryAlarm_->cancel();
        expiryAlarm_.reset();
        expiryAlarmAt_.reset();
        return;
    }
    // The timer already set for this moment is kept.
    if (expiryAlarmAt_ && *expiryAlarmAt_ == *earliest) return;
    if (expiryAlarm_) expiryAlarm_->cancel();
    expiryAlarmAt_ = earliest;
    auto& clock = runtime::Clock::system();
    // The extra millisecond makes the timer fire just after the expiry: 60 seconds left become
    // 60.001. An expiry already past counts as zero, not as a negative wait.
    const double seconds = std::max(0.0, earliest->sinceReferenceDate - now.sinceReferenceDate) + 0.001;
    std::weak_ptr<bool> alive = alive_;
    expiryAlarm_ = clock.at(clock.uptime() + std::chrono::duration_cast<runtime::Duration>(
                                                 std::chrono::duration<double>(seconds)),
                            [this, alive] {
                                auto a = alive.lock();
                                if (!a || !*a) return;
                                std::lock_guard guard(lock_);
                                // Cleared before purging: if the pin is not quite expired by
                                // now_(), the earliest expiry is unchanged, and the equality test
                                // in settleHolds would otherwise skip setting a new timer.
                                expiryAlarmAt_.reset();
                                purge(now_());
                            });
}

// A renewal replaces paths, reason, owner and expiry under the same token. An unknown or expired
// token does not fail: it leads to a new pin, so the caller must go on with the token returned.
std::optional<std::string> MountPinRegistry::pin(const std::vector<std::string>& paths, const std::string& reason,
                                                 const std::optional<std::string>& token, double ttl, uint32_t owner) {
    std::lock_guard guard(lock_);
    const Date now = now_();
    // Purging first keeps expired pins out of both the renewal test and the count.
    purge(now);
    const bool renewal = token && pinsByToken_.count(*token);
    if (!renewal) {
        const auto held = std::count_if(pinsByToken_.begin(), pinsByToken_.end(),
                                        [&](const auto& entry) { return entry.second.owner == owner; });
        // The 256th pin is still stored and the 257th is refused. Renewals skip this test because
        // they add no entry.
        if (static_cast<size_t>(held) >= kMaximumPinsPerUser) return std::nullopt;
    }
    std::string chosen = renewal ? *token : toUpper(makeUUIDString());
    // A ttl of 100000 seconds is cut to 86400.
    pinsByToken_[chosen] = Pin{std::set<std::string>(paths.begin(), paths.end()), reason,
                               now.adding(std::min(ttl, kMaximumLifetime)), owner};
    // The purge above ran before this pin was stored, so the holds are settled once more to cover
    // its paths.
    settleHolds(now);
    return chosen;
}

// An unknown token is ignored.
void MountPinRegistry::unpin(const std::string& token) {
    std::lock_guard guard(lock_);
    pinsByToken_.erase(token);
    purge(now_());
}

// If several pins name the path, the one whose token sorts first supplies the reason.
std::optional<std::string> MountPinRegistry::pinReason(const std::string& path) {
    std::lock_guard guard(lock_);
    purge(now_());
    for (const auto& [token, pin] : pinsByToken_)
        if (pin.paths.count(path)) return pin.reason;
    return std::nullopt;
}

// A matching pin is dropped whole, so its other paths lose it too. Pins of `uid` itself stay, and
// can keep the descriptor on `path` open.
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
    settleHolds(now_());
    return revoked;
}

// pin() does not look at revoked tokens, so a caller has to ask here before it renews; the erase
// makes the answer true just once.
bool MountPinRegistry::takeRevoked(const std::string& token) {
    std::lock_guard guard(lock_);
    purge(now_());
    return revokedUntil_.erase(token) > 0;
}

std::set<std::string> MountPinRegistry::heldMountsForTesting() {
    std::lock_guard guard(lock_);
    std::set<std::string> out;
    for (const auto& [path, fd] : holds_) out.insert(path);
    return out;
}

// Does not purge, so pins that have expired since the last purge are still counted.
size_t MountPinRegistry::countForTesting() {
    std::lock_guard guard(lock_);
    return pinsByToken_.size();
}

}  // namespace tr::service
