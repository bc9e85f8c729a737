// Answers what the kernel asks of an UnansweredFuseMount, from a thread of
// its own: the handshake at once, a root folder's attributes, and the file
// system's statistics (the given figures) once they are released, each
// `delay` after it arrived. Until then a statvfs below the mount waits in
// the kernel, as on a slow network mount.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tests/support/UnansweredFuseMount.hpp"

namespace tr::testing {

class FuseStatisticsServer {
public:
    struct Figures {
        uint64_t blocks = 1000, freeBlocks = 600, availableBlocks = 500;
        uint32_t blockSize = 4096;
    };
    // Released at once unless `held`.
    FuseStatisticsServer(UnansweredFuseMount& mount, Figures figures, bool held,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Stops answering; what is held stays held until the mount goes.
    ~FuseStatisticsServer();
    FuseStatisticsServer(const FuseStatisticsServer&) = delete;
    FuseStatisticsServer& operator=(const FuseStatisticsServer&) = delete;

    // Answers the statistics asked so far and from now on.
    void release();
    // Ends the connection: what is held, and every later request, fails.
    void endConnection();
    // Whether the statistics were asked `count` times within `limit`.
    bool statisticsAsked(int count, std::chrono::milliseconds limit);
    int statisticsRequests() const { return statisticsRequests_; }

private:
    void serve();

    UnansweredFuseMount& mount_;
    const Figures figures_;
    const std::chrono::milliseconds delay_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool released_;
    bool stopping_ = false;
    std::atomic<int> statisticsRequests_{0};
    std::thread thread_;
};

}  // namespace tr::testing
