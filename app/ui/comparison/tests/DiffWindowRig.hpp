// A comparison window's services for widget tests: settings in a temporary
// folder, a fake clock, the comparison queue run by hand and a runner whose
// answers the test gives.
#pragma once

#include <deque>
#include <functional>

#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/comparison/tests/DiffFixtures.hpp"
#include "app/ui/comparison/SnapshotDiffView.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app::testing {

struct DiffWindowRig {
    tr::testing::TempDir dir;
    Preferences preferences{dir.path()};
    DiffFilterSettings ignore{preferences};
    IndexProgressTracker progress;
    runtime::FakeClock clock;
    HeldQueue queue;
    std::deque<std::function<void(PreparedDiffResult)>> answers;
    ComparisonServices services{ignore, progress, clock, queue,
                                [this](const DiffCall&, std::function<void(PreparedDiffResult)> done) {
                                    answers.push_back(std::move(done));
                                }};
    void answer(PreparedDiffResult r) {
        answers.front()(std::move(r));
        answers.pop_front();
        pump();
    }
};

}  // namespace tr::app::testing
