#include "helper/history/restore/RestoreQueue.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace tr::history {
namespace {

// Work that runs until the test opens the gate, counting who ran.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::map<uint32_t, int> started, finished;

    std::function<void()> work(uint32_t uid) {
        return [this, uid] {
            std::unique_lock lock(m);
            ++started[uid];
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
            ++finished[uid];
            cv.notify_all();
        };
    }
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), done);
    }
};

TEST(RestoreQueue, EachUserRunsFourAndQueuesThirtyTwoWhileRootNeverWaits) {
    auto queue = RestoreQueue::make();
    Gate gate;
    for (int i = 0; i < 36; ++i) ASSERT_TRUE(queue->submit(501, gate.work(501))) << i;
    EXPECT_FALSE(queue->submit(501, gate.work(501)));
    // Another user's budget is their own; root's has none.
    ASSERT_TRUE(queue->submit(502, gate.work(502)));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(queue->submit(0, gate.work(0)));
    EXPECT_TRUE(gate.waitFor([&] { return gate.started[501] == 4 && gate.started[502] == 1 && gate.started[0] == 8; }));
    {
        std::lock_guard lock(gate.m);
        EXPECT_EQ(gate.started[501], 4);
        gate.open = true;
    }
    gate.cv.notify_all();
    EXPECT_TRUE(gate.waitFor([&] { return gate.finished[501] == 36 && gate.finished[502] == 1 && gate.finished[0] == 8; }));
    // Once they ended, the user starts afresh.
    Gate next;
    next.open = true;
    EXPECT_TRUE(queue->submit(501, next.work(501)));
    EXPECT_TRUE(next.waitFor([&] { return next.finished[501] == 1; }));
}

// A job that throws gives its place back like one that returns: a user
// whose four running jobs all threw still runs the next four at once, and
// the queue's threads survive.
TEST(RestoreQueue, AJobThatThrowsGivesItsPlaceBack) {
    auto queue = RestoreQueue::make();
    std::mutex m;
    std::condition_variable cv;
    int thrown = 0;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(queue->submit(501, [&] {
            {
                std::lock_guard lock(m);
                ++thrown;
            }
            cv.notify_all();
            throw std::runtime_error("job failed");
        }));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return thrown == 4; }));
    }
    Gate gate;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue->submit(501, gate.work(501)));
    EXPECT_TRUE(gate.waitFor([&] { return gate.started[501] == 4; })) << "the thrown jobs kept their places";
    {
        std::lock_guard lock(gate.m);
        gate.open = true;
    }
    gate.cv.notify_all();
    EXPECT_TRUE(gate.waitFor([&] { return gate.finished[501] == 4; }));
}

}  // namespace
}  // namespace tr::history
