// The limits and delays of digesting, and the composition of one mail.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shared/email/EmailDigestItem.hpp"

namespace tr::EmailDigest {

inline constexpr int maxItemsPerEmail = 100;
inline constexpr int maxPending = 500;
inline constexpr double criticalDelay = 2.0;
inline constexpr double digestDelay = 60.0;

// Critical items first, then plain notifications, then activities; each
// class by date, equal dates in input order; at most maxItemsPerEmail.
std::vector<EmailDigestItem> selectForDelivery(const std::vector<EmailDigestItem>& items);

// Header-safe: CR and LF never reach the mail header.
std::string subject(const std::vector<EmailDigestItem>& items, int dropped, const std::string& machineName);

// Medium date and short time in the local time zone.
using DateFormatter = std::function<std::string(Date)>;
std::string defaultDateFormatter(Date date);

std::string body(const std::vector<EmailDigestItem>& items, int dropped, const std::string& machineName,
                 const std::string& appVersion, const DateFormatter& formatDate = defaultDateFormatter);
std::string footer(const std::string& machineName, const std::string& appVersion);

}  // namespace tr::EmailDigest
