/*
 * Builds the client's own errors and bounds time-outs before they are converted or printed.
 */
#include "shared/client/ClientError.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tr::client {

namespace {
constexpr double kMaxTimeout = 1e9;
}

Error clientError(std::string description) {
    return TessaruneError::make(TessaruneErrorCode::internalError, std::move(description));
}

double sanitizedTimeout(double seconds) {
    // NaN needs its own test, since it compares false with everything and would pass both range
    // checks.
    if (std::isnan(seconds) || seconds < 0) return 0;
    return seconds > kMaxTimeout ? kMaxTimeout : seconds;
}

long long wholeSeconds(double seconds) {
    // Bounded first, so the cast always fits: 2.9 gives 2, -5 gives 0 and 1e12 gives 1000000000.
    return static_cast<long long>(std::trunc(sanitizedTimeout(seconds)));
}

std::string standardTimeoutText(double seconds) {
    return fmt::format("Helper socket call timed out after {}s. Check that the helper is running and installed.",
                       wholeSeconds(seconds));
}

Error cancellationError() { return cancelledOperationError(); }

bool isCancellationError(const Error& error) { return error.domain == kCancellationErrorDomain; }

}  // namespace tr::client
