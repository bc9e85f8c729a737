#include "helper/service/SearchCancellationRegistry.hpp"

namespace tr::service {

SearchCancellationRegistry& SearchCancellationRegistry::shared() {
    static SearchCancellationRegistry* registry = new SearchCancellationRegistry();
    return *registry;
}

SearchCancellationRegistry::SearchCancellationRegistry(std::function<Date()> now) : now_(std::move(now)) {}

void SearchCancellationRegistry::cancel(const std::string& requestID) {
    std::lock_guard guard(lock_);
    const Date now = now_();
    std::erase_if(cancelledUntil_, [&](const auto& entry) { return !(entry.second > now); });
    cancelledUntil_[requestID] = now.adding(kLifetime);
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

}  // namespace tr::service
