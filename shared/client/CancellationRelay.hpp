// Carries a cancellation into a call whose guard may not exist yet: either
// order of attach and cancel ends the call once with the cancellation error.
#pragma once

#include <memory>
#include <mutex>

#include "shared/client/ClientError.hpp"
#include "shared/client/ContinuationGuard.hpp"

namespace tr::client {

template <class T>
class CancellationContinuationRelay {
public:
    // False when already cancelled; the guard has then been resumed with the cancellation error.
    bool attach(std::shared_ptr<ContinuationGuard<T>> guard) {
        {
            std::lock_guard lock(lock_);
            if (!cancelled_) {
                guard_ = std::move(guard);
                return true;
            }
        }
        guard->resumeThrowing(cancellationError());
        return false;
    }

    void cancel() {
        std::shared_ptr<ContinuationGuard<T>> guard;
        {
            std::lock_guard lock(lock_);
            cancelled_ = true;
            guard = std::move(guard_);
        }
        if (guard) guard->resumeThrowing(cancellationError());
    }

private:
    std::mutex lock_;
    std::shared_ptr<ContinuationGuard<T>> guard_;
    bool cancelled_ = false;
};

}  // namespace tr::client
