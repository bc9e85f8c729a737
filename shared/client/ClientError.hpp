// Failures the client makes itself: code 1099 of the shared domain, with the
// description as the only user information. Helper and connection errors are
// passed on unchanged and never built here.
#pragma once

#include <string>

#include "shared/core/Cancellation.hpp"
#include "shared/core/Error.hpp"

namespace tr::client {

Error clientError(std::string description);

inline constexpr const char* kProxyUnavailableText = "Could not reach the helper's socket";

// "Helper socket call timed out after <T>s. Check that the helper is running and installed."
std::string standardTimeoutText(double seconds);
// The time-out in whole seconds, truncated toward zero.
long long wholeSeconds(double seconds);
// A caller's time-out made safe to schedule: NaN and negatives become 0,
// anything beyond ~31 years is capped.
double sanitizedTimeout(double seconds);

// The error of a cancelled call. Its domain is not the shared one, so a
// caller can tell it from every helper answer.
using tr::kCancellationErrorDomain;
Error cancellationError();
bool isCancellationError(const Error& error);

}  // namespace tr::client
