// The helper health strip: when it shows, what it says, and the "Copied"
// flag's reset on the fake clock.
#include <gtest/gtest.h>

#include "app/core/helper/HealthBannerState.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;
using protocol::HelperHealthStatus;
using protocol::HelperSubsystemState;
using testing::pump;

// Only the history subsystem can carry a detail here; protection has a state and no text. Callers
// that leave out the last argument get healthy protection, so a banner shown by such a report is
// due to history alone.
HelperHealthStatus health(std::string id, HelperSubsystemState history, std::optional<std::string> detail = {},
                          HelperSubsystemState protection = HelperSubsystemState::healthy) {
    HelperHealthStatus h;
    h.correlationID = std::move(id);
    h.history = {history, std::move(detail)};
    h.protection = {protection, std::nullopt};
    return h;
}

// The report names a subsystem in trouble, then says whether deletion goes on, which follows
// protection and not history: degraded history still reads "continues", unavailable protection
// reads "paused". The reference is the first eight characters of the id, so 0123456789abcdef
// becomes 01234567 and ab12 stays whole. With nothing unhealthy the general sentence is used, and
// an empty id leaves "Reference: .".
TEST(HealthBanner, ReportText) {
    struct Case {
        const char* name;
        HelperHealthStatus status;
        QString text;
    };
    const std::vector<Case> cases = {
        {"detail, deletion continues", health("0123456789abcdef", HelperSubsystemState::degraded, "disk full"),
         "history: disk full Automatic snapshot deletion continues. Reference: 01234567."},
        {"no detail, protection down, short id",
         health("ab12", HelperSubsystemState::healthy, std::nullopt, HelperSubsystemState::unavailable),
         "protection: unavailable Automatic snapshot deletion is paused. Reference: ab12."},
        {"all healthy", health("", HelperSubsystemState::healthy),
         "A helper subsystem is unavailable. Automatic snapshot deletion continues. Reference: ."},
    };
    for (const auto& c : cases) EXPECT_EQ(healthReportText(c.status), c.text) << c.name;
}

// Dismissing hides a summary, not a report: the banner stays hidden while the summary is the same
// and returns when it differs.
TEST(HealthBanner, HidesUntilTheProblemChangesOrClearsAndReturns) {
    testing::ensureApplication();
    runtime::FakeClock clock;
    HealthBannerState banner(clock);
    EXPECT_FALSE(banner.isVisible());  // no record
    banner.update(health("id", HelperSubsystemState::healthy));
    EXPECT_FALSE(banner.isVisible());

    const auto full = health("id1", HelperSubsystemState::degraded, "disk full");
    banner.update(full);
    EXPECT_TRUE(banner.isVisible());
    banner.dismiss();
    EXPECT_FALSE(banner.isVisible());
    banner.update(health("id2", HelperSubsystemState::degraded, "disk full"));  // same summary, new report
    EXPECT_FALSE(banner.isVisible());
    banner.update(health("id3", HelperSubsystemState::unavailable, "cannot open"));
    EXPECT_TRUE(banner.isVisible());

    // Cleared while hidden, then back with the same text: shown again.
    banner.dismiss();
    // A healthy report drops the remembered summary. Without that, id5 would match the text
    // dismissed as id3 and stay hidden.
    banner.update(health("id4", HelperSubsystemState::healthy));
    EXPECT_FALSE(banner.dismissedSummary().has_value());
    banner.update(health("id5", HelperSubsystemState::unavailable, "cannot open"));
    EXPECT_TRUE(banner.isVisible());

    banner.dismiss();
    // A missing record must forget the dismissal just as a healthy one does.
    banner.update(std::nullopt);  // the record is gone
    banner.update(health("id6", HelperSubsystemState::unavailable, "cannot open"));
    EXPECT_TRUE(banner.isVisible());
}

TEST(HealthBanner, CopiedEndsTwoSecondsAfterTheFirstCopy) {
    testing::ensureApplication();
    runtime::FakeClock clock;
    HealthBannerState banner(clock);
    banner.update(health("id", HelperSubsystemState::degraded));
    banner.markCopied();
    EXPECT_TRUE(banner.copied());
    clock.advance(1500ms);
    pump();
    banner.markCopied();  // second copy inside the first's 2 s
    EXPECT_TRUE(banner.copied());
    clock.advance(500ms);
    pump();
    EXPECT_FALSE(banner.copied());
    // The clock is now at 3.5 s, when a reset counted from the second copy at 1.5 s would be due.
    // No alarm may be left by then, so the second copy has scheduled none of its own.
    clock.advance(1500ms);
    pump();
    EXPECT_FALSE(banner.copied());
    EXPECT_EQ(clock.pendingAlarms(), 0u);
}

}  // namespace
}  // namespace tr::app
