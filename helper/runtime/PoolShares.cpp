#include "helper/runtime/PoolShares.hpp"

#include <algorithm>

namespace tr::helper {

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
    return usersPart - usersHeld_ > waitingEmpty ? Refusal::none : Refusal::share;
}

size_t PoolShares::shareOf(uid_t user) const {
    size_t users = users_.contains(user) ? 0 : 1;
    for (const auto& [uid, u] : users_) users += (u.held > 0 || u.waiting > 0) ? 1 : 0;
    const size_t usersPart = limits_.capacity - std::min(limits_.reserve, limits_.capacity);
    // One more than those present, rounded up: a lone user keeps room for
    // a second, and the last place is never kept from everyone.
    const size_t share = (usersPart + users) / (users + 1);
    return std::clamp<size_t>(share, 1, std::max<size_t>(limits_.perUser, 1));
}

void PoolShares::take(std::optional<uid_t> user) {
    ++held_;
    if (!user) return;
    ++usersHeld_;
    ++users_[*user].held;
}

void PoolShares::giveBack(std::optional<uid_t> user) {
    if (held_ > 0) --held_;
    if (!user) return;
    if (usersHeld_ > 0) --usersHeld_;
    if (auto it = users_.find(*user); it != users_.end() && it->second.held > 0) --it->second.held;
    forgetIfIdle(*user);
}

void PoolShares::startWaiting(uid_t user) { ++users_[user].waiting; }

void PoolShares::stopWaiting(uid_t user) {
    if (auto it = users_.find(user); it != users_.end() && it->second.waiting > 0) --it->second.waiting;
    forgetIfIdle(user);
}

size_t PoolShares::heldBy(uid_t user) const {
    const auto it = users_.find(user);
    return it == users_.end() ? 0 : it->second.held;
}

void PoolShares::forgetIfIdle(uid_t user) {
    if (auto it = users_.find(user); it != users_.end() && it->second.held == 0 && it->second.waiting == 0)
        users_.erase(it);
}

}  // namespace tr::helper
