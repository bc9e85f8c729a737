// A caller's cancellation: the counterpart of a cancelled task. Handlers run
// once, on the thread that cancels, or at once when added after the cancel.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tr::client {

class CancellationToken {
public:
    static std::shared_ptr<CancellationToken> make() { return std::make_shared<CancellationToken>(); }

    void cancel();
    bool isCancelled() const;

    // Adds a handler and returns its id for removal; runs it at once (and
    // returns 0) when the token is already cancelled.
    uint64_t addHandler(std::function<void()> handler);
    void removeHandler(uint64_t id);

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
    uint64_t nextID_ = 1;
    std::map<uint64_t, std::function<void()>> handlers_;
};

}  // namespace tr::client
