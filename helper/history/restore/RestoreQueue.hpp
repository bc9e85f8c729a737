// Where restores run: queues of their own, never the process-wide ones, so
// that a flood of restores cannot hold up the monitor, notices or a
// shutdown. A user other than root has at most kRunningPerUser restores
// running and kWaitingPerUser waiting; root's never wait behind theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "shared/runtime/DispatchQueue.hpp"

namespace tr::history {

class RestoreQueue : public std::enable_shared_from_this<RestoreQueue> {
public:
    static constexpr size_t kRunningPerUser = 4;
    static constexpr size_t kWaitingPerUser = 32;

    static std::shared_ptr<RestoreQueue> make();

    // Runs `work` now or once one of the user's running restores ended.
    // False (and `work` dropped) when the user already has the most running
    // and waiting. A restore without a known uid counts as one user's.
    bool submit(std::optional<uint32_t> uid, std::function<void()> work);

private:
    RestoreQueue();
    void launch(std::optional<uint32_t> uid, std::function<void()> work);
    void finished(uint32_t uid);

    struct PerUser {
        size_t running = 0;
        std::deque<std::function<void()>> waiting;
    };
    std::mutex lock_;
    std::map<uint32_t, PerUser> users_;
    std::shared_ptr<runtime::DispatchQueue> usersQueue_;
    std::shared_ptr<runtime::DispatchQueue> rootQueue_;
};

}  // namespace tr::history
