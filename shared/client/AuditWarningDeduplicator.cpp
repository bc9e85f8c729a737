#include "shared/client/AuditWarningDeduplicator.hpp"

#include <algorithm>

namespace tr::client {

AuditWarningDeduplicator& AuditWarningDeduplicator::shared() {
    static auto* instance = new AuditWarningDeduplicator();
    return *instance;
}

bool AuditWarningDeduplicator::shouldReport(const std::string& text) {
    std::lock_guard lock(lock_);
    if (std::find(messages_.begin(), messages_.end(), text) != messages_.end()) return false;
    if (messages_.size() >= kCapacity) messages_.pop_front();
    messages_.push_back(text);
    return true;
}

}  // namespace tr::client
