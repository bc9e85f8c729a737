#include "app/core/helper/EventChannel.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "app/core/tests/CoreFakes.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;

// Work held until the test runs it: an attempt queued when the application quits.
class HeldOffloader final : public Offloader {
public:
    void run(std::function<void()> work) override { held.push_back(std::move(work)); }
    std::deque<std::function<void()>> held;
};

class EventChannelTest : public ::testing::Test {
protected:
    EventChannelTest() { testing::ensureApplication(); }

    runtime::FakeClock clock;
    testing::InlineOffloader offloader;
    // Each attempt answers the next scripted value; a failed one ends its
    // connection, as the client reports a connect that was refused.
    std::deque<bool> answers;
    std::vector<runtime::Duration> attemptsAt;
    int reopened = 0;
    std::unique_ptr<EventChannel> channel = make(offloader);

    std::unique_ptr<EventChannel> make(Offloader& runner) {
        auto made = std::make_unique<EventChannel>(clock, runner, [this] {
            attemptsAt.push_back(clock.uptime().time_since_epoch());
            const bool answered = !answers.empty() && answers.front();
            if (!answers.empty()) answers.pop_front();
            if (!answered) channel->ended();
            return answered;
        });
        QObject::connect(made.get(), &EventChannel::reopened, [this] { ++reopened; });
        return made;
    }
    void advance(runtime::Duration d) {
        for (auto left = d; left > 0ns; left -= 50ms) {
            clock.advance(std::min<runtime::Duration>(left, 50ms));
            testing::pump();
        }
    }
};

// The helper away for a while: attempts at growing pauses, at most 5 s
// apart, then one reopening that the views hear of once.
TEST_F(EventChannelTest, AnEndedChannelIsMadeAgainAtGrowingPausesWhileTheHelperIsAway) {
    answers = {false, false, false, false, false, false, false, true};
    const auto start = clock.uptime().time_since_epoch();
    channel->ended();
    advance(30s);
    ASSERT_EQ(attemptsAt.size(), 8u);
    const std::vector<runtime::Duration> pauses = {250ms, 500ms, 1s, 2s, 4s, 5s, 5s, 5s};
    auto previous = start;
    for (size_t i = 0; i < pauses.size(); ++i) {
        EXPECT_NEAR(std::chrono::duration<double>(attemptsAt[i] - previous).count(),
                    std::chrono::duration<double>(pauses[i]).count(), 0.1)
            << "attempt " << i;
        previous = attemptsAt[i];
    }
    EXPECT_EQ(reopened, 1);
    EXPECT_FALSE(channel->isRetrying());
    // Open and idle: nothing more is asked of the helper.
    advance(60s);
    EXPECT_EQ(attemptsAt.size(), 8u);
}

// A channel that lasted starts from the short pause again; one that ended
// at once keeps the long one (a helper that accepts and drops is not
// hammered).
TEST_F(EventChannelTest, OnlyAChannelThatLastedStartsFromTheShortPauseAgain) {
    answers = {false, false, false, true};
    channel->ended();
    advance(10s);
    ASSERT_EQ(attemptsAt.size(), 4u);
    answers = {true};
    const auto soon = clock.uptime().time_since_epoch();
    channel->ended();
    advance(10s);
    ASSERT_EQ(attemptsAt.size(), 5u);
    EXPECT_NEAR(std::chrono::duration<double>(attemptsAt[4] - soon).count(), 4.0, 0.2);
    advance(40s);
    answers = {true};
    const auto lasted = clock.uptime().time_since_epoch();
    channel->ended();
    advance(2s);
    ASSERT_EQ(attemptsAt.size(), 6u);
    EXPECT_NEAR(std::chrono::duration<double>(attemptsAt[5] - lasted).count(), 0.25, 0.1);
    EXPECT_EQ(reopened, 3);
}

// Quitting while the helper is away: the pending pause ends and no attempt
// follows, not even one already queued.
TEST_F(EventChannelTest, QuittingStopsTheRetriesAndAQueuedAttemptMakesNoConnection) {
    answers = {false, false, false};
    channel->ended();
    advance(1s);
    const auto made = attemptsAt.size();
    ASSERT_GE(made, 1u);
    channel->stop();
    advance(30s);
    EXPECT_EQ(attemptsAt.size(), made);
    channel->ended();
    advance(10s);
    EXPECT_EQ(attemptsAt.size(), made);

    HeldOffloader held;
    channel = make(held);
    channel->ended();
    advance(1s);
    ASSERT_EQ(held.held.size(), 1u);
    channel->stop();
    held.held.front()();
    testing::pump();
    EXPECT_EQ(attemptsAt.size(), made);
    EXPECT_EQ(reopened, 0);
}

}  // namespace
}  // namespace tr::app
