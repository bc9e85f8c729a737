#include "shared/email/EmailRetryPolicy.hpp"

#include <algorithm>

namespace tr::EmailRetryPolicy {

double delay(int n) {
    if (n < 1) return 0;
    if (n >= 6) return 1800;  // also keeps the shift below from overflowing
    return std::min(60.0 * static_cast<double>(1 << (n - 1)), 1800.0);
}

bool shouldGiveUp(int n) { return n > maxAttempts - 1; }

}  // namespace tr::EmailRetryPolicy
