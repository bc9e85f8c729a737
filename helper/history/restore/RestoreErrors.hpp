// The errors a restore reports through its job: the history domain with the
// restore's own codes, and the cancellation, which no other failure shares.
#pragma once

#include <cstdint>
#include <string>

#include "helper/history/store/HistoryError.hpp"
#include "shared/core/Cancellation.hpp"
#include "shared/core/Error.hpp"

namespace tr::history {

enum class RestoreErrorCode : int64_t {
    general = 20,              // the manager's own error code
    copyNotPlaced = 21,        // a system reason kept the copy from its place
    destinationTaken = 22,     // the explicit destination appeared during the copy
    requesterUnknown = 23,     // the requesting user has no known uid
};

inline Error restoreError(std::string text, RestoreErrorCode code = RestoreErrorCode::general) {
    return Error{kHistoryErrorDomain, static_cast<int64_t>(code), std::move(text)};
}

// A cancelled restore fails with the helper's one cancellation error.
inline Error restoreCancelled() { return cancelledOperationError(); }
inline bool isRestoreCancelled(const Error& e) { return e.domain == kCancellationErrorDomain; }

}  // namespace tr::history
