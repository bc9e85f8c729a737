// The setup assistant over plain fields: a host whose state a test sets,
// and the model wired to fakes on a fake clock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/onboarding/OnboardingModel.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/tests/VolumeFakes.hpp"
#include "app/platform/fakes/FakePlatform.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app::testing {

// The getters answer from the public fields, and the actions count their calls instead of doing
// anything, apart from the few that also change a field. A test can thus set a state, drive the
// model and compare the counters.
class FakeOnboardingHost final : public OnboardingHost {
public:
    bool repair = false, online = false, access = false;
    // What the controller's canFinish and readiness read.
    bool grace = false, completedBefore = false, manual = false, enabled = true;
    HelperStepStatus status;
    std::optional<std::string> activity, enableError;
    std::vector<volumes::APFSVolume> list;
    std::optional<std::string> home = "/home";
    // What the probe behind recheckAccess() answers; none: access unchanged.
    std::optional<bool> probeAnswer;

    int completions = 0, closes = 0, quits = 0, restarts = 0, registrations = 0, rechecks = 0;
    std::vector<bool> presentedManually;
    // Keeps the tasks handed to autoEnableHelper(), so a test can see whether the model cancelled
    // them.
    std::vector<std::shared_ptr<Task>> enableRuns;
    std::vector<std::string> order;  // the calls of the ending actions, in order

    // Makes several edits appear as one change with a single signal. Writing a field directly
    // emits nothing, so the model's listeners would not hear of it.
    void set(std::function<void(FakeOnboardingHost&)> change) {
        change(*this);
        emit changed();
    }

    bool isRepairWalk() const override { return repair; }
    bool helperOnline() const override { return online; }
    bool hasFullDiskAccess() const override { return access; }
    bool isSetupReady() const override { return access && enabled && online; }
    bool canFinish() const override {
        // Being offline without grace rules finishing out, whatever the other flags say. Online
        // with manual set and access missing gives true, and turns false as soon as manual is
        // cleared.
        if (!online && !grace) return false;
        return completedBefore || manual || isSetupReady();
    }
    HelperStepStatus helperStatus() const override { return status; }
    std::optional<std::string> autoEnableActivity() const override { return activity; }
    std::optional<std::string> autoEnableError() const override { return enableError; }
    std::vector<volumes::APFSVolume> volumes() const override { return list; }
    std::optional<std::string> homeMount() const override { return home; }
    void markCompleted() override {
        ++completions;
        order.push_back("markCompleted");
    }
    void setPresentedManually(bool v) override {
        presentedManually.push_back(v);
        // Really changes the state canFinish() reads, so a test notices if closeOrQuit() asks too
        // late.
        manual = v;
        order.push_back("presentedManually");
    }
    void close() override {
        ++closes;
        order.push_back("close");
    }
    void quit() override {
        ++quits;
        order.push_back("quit");
    }
    void restartAutoRefresh() override { ++restarts; }
    void registerHelper() override { ++registrations; }
    // Never finishes the run; the task stays open until the model or the test ends it.
    void autoEnableHelper(std::shared_ptr<Task> task) override { enableRuns.push_back(std::move(task)); }
    void recheckAccess() override {
        ++rechecks;
        // Takes effect before the call returns, so accessCardShown() sees the new answer at once.
        // The signal below goes out even if nothing changed.
        if (probeAnswer) access = *probeAnswer;
        emit changed();
    }
};

// The defaults describe an external btrfs volume without a role; passing another kind also clears
// isAPFSData.
inline volumes::APFSVolume onboardingVolume(std::string id, std::optional<std::string> mount, bool internal = false,
                                            std::string kind = "btrfs", std::optional<std::string> role = {}) {
    volumes::APFSVolume v;
    v.id = id;
    v.name = "Volume " + id;
    v.mountPath = std::move(mount);
    v.isInternal = internal;
    v.fileSystemKind = std::move(kind);
    v.isAPFSData = v.fileSystemKind == "btrfs";
    v.role = std::move(role);
    return v;
}

// The member order matters: each member is built from references to earlier ones, and the model,
// declared last, is destroyed first, while the services its destructor may use still exist.
struct OnboardingRig {
    OnboardingRig() { ensureApplication(); }
    tr::testing::TempDir dir{"onboarding"};
    Preferences preferences{dir.path() + "/prefs", [](const std::string&) {}};
    fakes::FakeLoginItemService loginService;
    LoginItemManager loginItem{loginService, preferences};
    FakeOnboardingHost host;
    FakeVolumeEndpoint helper;
    ScheduleStore schedules{helper};
    fakes::FakeExtensionRegistry extensions;
    // Fixed starting points keep results independent of the machine's clock.
    runtime::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)),
                             runtime::Uptime(std::chrono::seconds(1000))};
    InlineOffloader probes;
    int accessOpened = 0, permissionAsks = 0;
    // The extension settings action is left empty, so canOpenExtensionSettings() is false here,
    // while opening the login items is a silent no-op that is not counted.
    std::unique_ptr<OnboardingModel> model = std::make_unique<OnboardingModel>(OnboardingModel::Services{
        host, loginItem, schedules, helper, extensions, clock, probes, [] {}, [this] { ++accessOpened; }, {},
        [this] { ++permissionAsks; }});

    // Moves in small steps and pumps events after each, so that a pause started by a callback
    // begins near its proper time. 250 ms runs as 100, 100 and 50. In a single 3 s jump, the
    // second 1500 ms access pause could start only at the end. The step must be above zero or the
    // loop never ends.
    void advance(runtime::Duration d, runtime::Duration step = std::chrono::milliseconds(100)) {
        for (auto left = d; left > runtime::Duration::zero(); left -= step) {
            clock.advance(std::min(left, step));
            pump();
        }
    }
};

}  // namespace tr::app::testing
