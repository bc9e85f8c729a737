// The e-mail notifier's persistent queue and delivery bookkeeping, as kept
// in email-outbox.json (ISO 8601 dates, absent optionals left out).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"
#include "shared/email/EmailDigestItem.hpp"

namespace tr::notify {

struct EmailOutbox {
    std::vector<EmailDigestItem> pending;  // oldest first, at most EmailDigest::maxPending
    int64_t dropped = 0;                   // removed unsent for room, not yet told
    std::optional<Date> lastSentAt;
    std::optional<std::string> lastError;
    int64_t consecutiveFailures = 0;
    std::map<std::string, Date> lastEmailedByKey;
    std::optional<Date> retryNotBefore;
    bool failureReported = false;
    std::set<std::string> emailedUnresolvedKeys;
    std::vector<std::string> sentSourceIDs;  // upper-case, oldest first, at most 500

    bool operator==(const EmailOutbox&) const = default;
};

inline constexpr size_t kMaxSentSourceIDs = 500;

std::string encodeOutbox(const EmailOutbox& outbox);
// Every key optional; a value of the wrong type fails.
Result<EmailOutbox> decodeOutbox(std::string_view text);

}  // namespace tr::notify
