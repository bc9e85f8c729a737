/*
 * Counts the places of a shared pool and decides who may have the next one. mayTake only answers
 * and take only counts, without checking, so a pool must ask first and take under the same lock.
 * Each change to what a user holds first brings their decaying use up to date, and users with
 * nothing held, awaited or remembered are dropped.
 */
#include "helper/runtime/PoolShares.hpp"

#include <algorithm>
#include <cmath>

namespace tr::helper {
namespace {

// Below this (place-seconds) a user's use no longer orders anyone.
constexpr double kForgottenUse = 1e-3;

}  // namespace

PoolShares::Refusal PoolShares::mayTake(std::optional<uid_t> user) const {
    if (held_ >= limits_.capacity) return Refusal::full;
    if (!user) return Refusal::none;
    const size_t mine = heldBy(*user);
    if (mine >= limits_.perUser) return Refusal::userBound;
    const size_t usersPart = limits_.capacity - std::min(limits_.reserve, limits_.capacity);
    if (usersHeld_ >= usersPart) return Refusal::full;
    if (mine == 0) return Refusal::none;
    if (mine >= shareOf(*user)) return Refusal::share;
    // What is left goes first to those who wait holding nothing.
    size_t waitingEmpty = 0;
    for (const auto& [uid, u] : users_)
        if (uid != *user && u.held == 0 && u.waiting > 0) ++waitingEmpty;
    // With 6 places, no reserve and 5 held, one waiting user who holds nothing claims the last
    // place: 1 > 1 fails, so the asker is refused.
    return usersPart - usersHeld_ > waitingEmpty ? Refusal::none : Refusal::share;
}

size_t PoolShares::shareOf(uid_t user) const {
    const auto self = users_.find(user);
    // Counts the asker exactly once: here if idle or unknown, otherwise in the loop.
    size_t users = self != users_.end() && self->second.active() ? 0 : 1;
    for (const auto& [uid, u] : users_) users += u.active() ? 1 : 0;
    const size_t usersPart = limits_.capacity - std::min(limits_.reserve, limits_.capacity);
    // One more than those present, rounded up: a lone user keeps room for
    // a second, and the last place is never kept from everyone.
    const size_t share = (usersPart + users) / (users + 1);
    return std::clamp<size_t>(share, 1, std::max<size_t>(limits_.perUser, 1));
}

double PoolShares::useAt(const User& u, Clock::time_point now) {
    const double window = std::chrono::duration<double>(kUseWindow).count();
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - u.since).count());
    const double kept = std::exp(-elapsed / window);
    // Old use fades while each held place adds towards a ceiling of 30 place-seconds; one place
    // held for 2 s from zero gives about 1.94.
    return u.use * kept + static_cast<double>(u.held) * window * (1.0 - kept);
}

double PoolShares::recentUse(uid_t user) const {
    const auto it = users_.find(user);
    return it == users_.end() ? 0.0 : useAt(it->second, now_());
}

PoolShares::User& PoolShares::userNow(uid_t user) {
    const auto now = now_();
    auto [it, added] = users_.try_emplace(user);
    it->second.use = added ? 0.0 : useAt(it->second, now);
    it->second.since = now;
    return it->second;
}

void PoolShares::take(std::optional<uid_t> user) {
    ++held_;
    if (!user) return;
    ++usersHeld_;
    ++userNow(*user).held;
}

void PoolShares::giveBack(std::optional<uid_t> user) {
    if (held_ > 0) --held_;
    if (!user) return;
    if (usersHeld_ > 0) --usersHeld_;
    if (users_.contains(*user)) {
        User& u = userNow(*user);
        if (u.held > 0) --u.held;
    }
    forgetIdle();
}

void PoolShares::startWaiting(uid_t user) {
    ++userNow(user).waiting;
    forgetIdle();
}

void PoolShares::stopWaiting(uid_t user) {
    if (auto it = users_.find(user); it != users_.end() && it->second.waiting > 0) --it->second.waiting;
    forgetIdle();
}

size_t PoolShares::leftForUsers() const {
    const size_t usersPart = limits_.capacity - std::min(limits_.reserve, limits_.capacity);
    // Places root took past the reserve come off the users' part: with 4 places, a reserve of 1,
    // and 2 held by each side, users have 0 left, not 1.
    const size_t left = limits_.capacity - std::min(held_, limits_.capacity);
    return std::min(left, usersPart - std::min(usersHeld_, usersPart));
}

size_t PoolShares::heldBy(uid_t user) const {
    const auto it = users_.find(user);
    return it == users_.end() ? 0 : it->second.held;
}

void PoolShares::forgetIdle() {
    const auto now = now_();
    std::erase_if(users_, [&](const auto& entry) {
        const User& u = entry.second;
        return !u.active() && useAt(u, now) < kForgottenUse;
    });
}

}  // namespace tr::helper
