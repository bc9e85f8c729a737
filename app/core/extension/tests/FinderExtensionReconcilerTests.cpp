/*
 * Drives the reconciler against a fake registry, inbox and clock, with preferences in a temporary
 * folder. Tests start a repair, then alternate clock steps with event loop runs, because a pause
 * is set up only after the previous probe's callback has run. They then read the registry's
 * recorded runs and probe count, the stored build, the posted notices and lastFailure.
 */
#include "app/core/extension/FinderExtensionReconciler.hpp"

#include <gtest/gtest.h>

#include "app/core/tests/CoreFakes.hpp"
#include "app/platform/fakes/FakePlatform.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;

class ReconcilerTest : public ::testing::Test {
protected:
    ReconcilerTest() { testing::ensureApplication(); }
    tr::testing::TempDir dir{"app-reconciler"};
    Preferences preferences{dir.path(), [](const std::string&) {}};
    fakes::FakeExtensionRegistry registry;
    InMemoryNotificationInbox inbox;
    runtime::FakeClock clock;
    testing::InlineOffloader offloader;
    FinderExtensionReconciler reconciler{{registry, preferences, inbox, clock, offloader, "42", [](bool, const std::string&) {}}};
    // Moves the clock in steps of at most 100 ms and pumps after each, so probes that follow from
    // one another get their turn: 250 ms goes as 100, 100 and 50.
    void advance(runtime::Duration d) {
        for (auto left = d; left > 0ns; left -= 100ms) {
            clock.advance(std::min<runtime::Duration>(left, 100ms));
            testing::pump();
        }
    }
};

TEST_F(ReconcilerTest, OncePerBuild) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool onboarded;
        std::deque<std::optional<bool>> answers;
        size_t expectRuns;
        int expectProbes;
        bool expectFailure, expectNotice;
    };
    // Two runs stand for register plus enable. Where fewer than five answers are given, the
    // remaining probes count as undetermined, so {false} checks that a single early "disabled" is
    // enough for a notice.
    const std::vector<Case> cases = {
        {"same build", "42", true, {}, 0, 0, false, false},
        {"fresh installation", std::nullopt, false, {}, 0, 0, false, false},
        {"enabled at the third probe", "41", true, {std::nullopt, false, true}, 2, 3, false, false},
        {"disabled throughout", "41", true, {false, false, false, false, false}, 2, 5, true, true},
        {"disabled, then undetermined", "41", true, {false}, 2, 5, true, true},
        // No Nautilus extension folder: nothing a user could turn back on.
        {"undetermined throughout", "41", true, {}, 2, 5, true, false},
    };
    // The cases share one reconciler, and lastFailure survives from one to the next. Those that
    // expect no failure and start no repair must therefore stay ahead of the failing ones, as
    // nothing in them would clear it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registry.runs.clear();
        registry.probes = 0;
        registry.answers = c.answers;
        inbox.posted.clear();
        if (c.stored)
            preferences.setString(FinderExtensionReconciler::kReconciledBuildKey, *c.stored);
        else
            preferences.remove(FinderExtensionReconciler::kReconciledBuildKey);
        bool done = false;
        reconciler.reconcileIfNeeded(c.onboarded, [&] { done = true; });
        // Longer than the 2.4 s that five probes need.
        advance(5s);
        EXPECT_TRUE(done);
        EXPECT_EQ(registry.runs.size(), c.expectRuns);
        EXPECT_EQ(registry.probes, c.expectProbes);
        EXPECT_EQ(reconciler.lastFailure().has_value(), c.expectFailure);
        EXPECT_EQ(inbox.posted.size(), c.expectNotice ? 1u : 0u);
        // Holds for the failing cases as well: the build counts as handled however the repair
        // ended.
        EXPECT_EQ(preferences.stringValue(FinderExtensionReconciler::kReconciledBuildKey), "42");
        EXPECT_FALSE(reconciler.isReconciling());
    }
}

TEST_F(ReconcilerTest, ProbesAreSpacedAndASecondRepairReturns) {
    reconciler.reregisterAndEnable(false);
    testing::pump();
    // The first probe follows enabling without a pause, so no clock time is needed.
    EXPECT_EQ(registry.probes, 1);
    EXPECT_TRUE(reconciler.isReconciling());
    reconciler.reregisterAndEnable(false);  // returns at once
    testing::pump();
    // Still the register and enable of the first call; the second added none.
    EXPECT_EQ(registry.runs.size(), 2u);
    // 500 ms falls short of the 600 ms spacing, and the next 200 ms pass it. The last three probes
    // are due at 1200, 1800 and 2400 ms, all within the final 3 s.
    advance(500ms);
    EXPECT_EQ(registry.probes, 1);
    advance(200ms);
    EXPECT_EQ(registry.probes, 2);
    advance(3s);
    EXPECT_EQ(registry.probes, 5);
    EXPECT_EQ(reconciler.lastFailure(), "Tessarune could not re-enable its file manager extension automatically.");
    EXPECT_TRUE(inbox.posted.empty());  // the settings path asks for no notice
}

TEST_F(ReconcilerTest, MissingExtension) {
    registry.path.reset();
    // Asks for a notice on purpose: a missing extension sets lastFailure but leaves the inbox
    // empty.
    reconciler.reregisterAndEnable(true);
    testing::pump();
    EXPECT_EQ(reconciler.lastFailure(), "The file manager extension is missing from the Tessarune installation.");
    EXPECT_FALSE(reconciler.isReconciling());
    EXPECT_TRUE(registry.runs.empty());
    EXPECT_TRUE(inbox.posted.empty());
}

}  // namespace
}  // namespace tr::app
