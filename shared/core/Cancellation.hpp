// The error of a cancelled call. Its domain is not the shared one, so a
// caller can tell it from every other answer of the helper.
#pragma once

#include "shared/core/Error.hpp"

namespace tr {

inline constexpr const char* kCancellationErrorDomain = "com.brambleoak.Tessarune.Cancelled";

inline Error cancelledOperationError() {
    Error e;
    e.domain = kCancellationErrorDomain;
    e.code = 1;
    e.description = "The operation was cancelled.";
    return e;
}

inline bool isCancelledOperationError(const Error& error) { return error.domain == kCancellationErrorDomain; }

}  // namespace tr
