// The back-off after failed deliveries.
#pragma once

namespace tr::EmailRetryPolicy {

inline constexpr int maxAttempts = 8;

// 0 before any failure; then 60 s doubling per failure, at most 1800 s.
double delay(int afterConsecutiveFailures);
// From the 8th consecutive failure on.
bool shouldGiveUp(int afterConsecutiveFailures);

}  // namespace tr::EmailRetryPolicy
