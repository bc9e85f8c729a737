/*
 * Keeps each cancellation in two places under one mutex: a map from request identifier to expiry,
 * which answers isCancelled, and a queue per uid, which bounds what one user can have remembered.
 * cancel writes both, while isCancelled and remove touch only the map, so a queue entry can
 * outlive its mark until a later cancel by that uid drops it. No timer runs: expired marks go when
 * they are next polled or when their uid cancels again.
 */
#include "helper/service/SearchCancellationRegistry.hpp"
#include <algorithm>

namespace tr::service {

SearchCancellationRegistry& SearchCancellationRegistry::shared() {
    static SearchCancellationRegistry* registry = new SearchCancellationRegistry();
    return *registry;
}

SearchCancellationRegistry::SearchCancellationRegistry(std::function<Date()> now) : now_(std::move(now)) {}

void SearchCancellationRegistry::forgetLocked(const Remembered& r) {
    auto it = cancelledUntil_.find(r.requestID);
    // With r.until at second 60 and a renewed expiry of 75 in the map, the mark stays; equal times
    // erase it.
    if (it != cancelledUntil_.end() && !(it->second > r.until)) cancelledUntil_.erase(it);
}

void SearchCancellationRegistry::cancel(const std::string& requestID, uint32_t uid) {
    std::lock_guard guard(lock_);
    const Date now = now_();
    auto& mine = byUser_[uid];
    // Only this uid's marks are looked at: the work per call stays bounded.
    std::erase_if(mine, [&](const Remembered& r) { return r.requestID == requestID; });
    // Drops expired entries, then the oldest until one place is free: 64 entries become 63 before
    // the push below, so the queue never exceeds kPerUser.
    while (!mine.empty() && (!(mine.front().until > now) || mine.size() >= kPerUser)) {
        forgetLocked(mine.front());
        mine.pop_front();
    }
    const Date until = now.adding(kLifetime);
    cancelledUntil_[requestID] = until;
    mine.push_back({requestID, until});
}

bool SearchCancellationRegistry::isCancelled(const std::string& requestID) {
    std::lock_guard guard(lock_);
    auto it = cancelledUntil_.find(requestID);
    if (it == cancelledUntil_.end()) return false;
    if (it->second > now_()) return true;
    cancelledUntil_.erase(it);
    return false;
}

void SearchCancellationRegistry::remove(const std::string& requestID) {
    std::lock_guard guard(lock_);
    cancelledUntil_.erase(requestID);
}

size_t SearchCancellationRegistry::countForTesting() {
    std::lock_guard guard(lock_);
    size_t remembered = 0;
    for (const auto& [uid, marks] : byUser_) remembered += marks.size();
    return std::max(cancelledUntil_.size(), remembered);
}

}  // namespace tr::service
