/*
 * The first cancel empties the handler map under the lock and runs the handlers after releasing
 * it; from then on addHandler runs what it is given instead of storing it.
 */
#include "shared/client/CancellationToken.hpp"

#include <vector>

namespace tr::client {

void CancellationToken::cancel() {
    std::map<uint64_t, std::function<void()>> handlers;
    {
        std::lock_guard lock(lock_);
        if (cancelled_) return;
        cancelled_ = true;
        handlers.swap(handlers_);
    }
    // No lock is held, so a handler may call back into the token.
    for (auto& [id, handler] : handlers) handler();
}

bool CancellationToken::isCancelled() const {
    std::lock_guard lock(lock_);
    return cancelled_;
}

uint64_t CancellationToken::addHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(lock_);
        if (!cancelled_) {
            uint64_t id = nextID_++;
            handlers_.emplace(id, std::move(handler));
            return id;
        }
    }
    handler();
    return 0;
}

void CancellationToken::removeHandler(uint64_t id) {
    std::lock_guard lock(lock_);
    handlers_.erase(id);
}

}  // namespace tr::client
