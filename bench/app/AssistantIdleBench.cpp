// What the setup assistant costs while it waits on the helper page with
// its drawing moving, against the main window alone, in the same run: the
// process's CPU time over an interval with only the main window open, then
// over the same interval with the assistant open over it on the helper page
// (the helper not answering, so the drawing is highlighted and animated).
// Target: the second at most 3x the first. Run under Xvfb.
//
//   tr_app_assistant_idle_bench [--seconds N]   (default 10; CI runs 1)
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "app/core/controller/AppController.hpp"
#include "app/core/controller/AppControllerOnboardingHost.hpp"
#include "app/core/controller/AppControllerVolumeHost.hpp"
#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/onboarding/OnboardingModel.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/VolumeEndpoint.hpp"
#include "app/platform/FullDiskAccessProbe.hpp"
#include "app/platform/LinuxExtensionRegistry.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/platform/fakes/FakePlatform.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/ui/shell/MainWindow.hpp"
#include "app/ui/onboarding/OnboardingView.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "shared/client/HelperClient.hpp"

using namespace tr;
using namespace tr::app;

namespace {

double cpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs the event loop for `seconds` and returns the CPU time it took.
double idle(double seconds) {
    const double before = cpuSeconds();
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    return cpuSeconds() - before;
}

using probe::NoBroadcast;
using probe::NoFileManager;

class Unreachable final : public HelperEndpoint {
public:
    void pingVersion(double, std::function<void(Result<std::string>)>) override {}
    void helperHealth(double, std::function<void(Result<protocol::HelperHealthStatus>)>) override {}
    void requestQuit(std::function<void(Result<bool>)>) override {}
    void invalidateAllConnections(std::function<void()> done) override { done(); }
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    QApplication app(argc, argv);

    char dir[] = "/tmp/tessarune-assistant-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string root = dir;

    // The application's objects, the helper never answering.
    client::HelperClient client({root + "/no-helper.sock", client::HelperRequirement{0, "/nonexistent"}, nullptr});
    fakes::FakeServiceManager service;
    service.current = ServiceStatus::enabled;
    Unreachable helperEndpoint;
    Preferences preferences(root + "/preferences");
    InMemoryNotificationInbox inbox;
    HelperManager helperManager({service, helperEndpoint, preferences, inbox, runtime::Clock::system(),
                                 HelperCalls::shared(), nullptr, {}, {}, [](bool, const std::string&) {}});
    LinuxFullDiskAccessProbe access;
    NoFileManager fileManager;
    NoBroadcast broadcaster;
    std::vector<volumes::APFSVolume> volumes(3);
    for (size_t i = 0; i < volumes.size(); ++i) {
        volumes[i].id = "BENCH-" + std::to_string(i);
        volumes[i].name = "Volume " + std::to_string(i);
        volumes[i].mountPath = "/mnt/bench" + std::to_string(i);
        volumes[i].fileSystemKind = "btrfs";
        volumes[i].isAPFSData = true;
    }
    AppController controller({client, helperManager, preferences, inbox, access, fileManager, broadcaster,
                              runtime::Clock::system(), HelperCalls::shared(), HelperCalls::shared(),
                              [&volumes](bool, bool) { return volumes; }, root + "/EULA.txt"});
    AppControllerVolumeHost volumeHost(controller);
    ClientVolumeEndpoint volumeEndpoint(&app, client);
    ScheduleStore schedules(volumeEndpoint);
    LinuxReclaimableSpace reclaimable;
    VolumeViewsContext views{volumeHost,          volumeEndpoint,           schedules,
                             runtime::Clock::system(), HelperCalls::shared(), reclaimable,
                             FreeSpaceTracker::shared(), IndexProgressTracker::shared()};
    ContentServices content{controller, inbox, views, runtime::Clock::system()};

    fakes::FakeLoginItemService loginService;
    LoginItemManager loginItem(loginService, preferences);
    LinuxExtensionRegistry extensions;
    QueueOffloader probes(runtime::DispatchQueue::concurrent("bench.assistant.probes"));
    // The licence accepted before, so no licence sheet is up.
    std::FILE* eula = std::fopen((root + "/EULA.txt").c_str(), "w");
    if (eula) {
        std::fputs("Licence of the benchmark.\n", eula);
        std::fclose(eula);
    }
    if (auto digest = controller.eulaDigest()) {
        preferences.setString(AppController::kEULAVersionKey, AppController::kEULAVersion);
        preferences.setString(AppController::kEULAHashKey, *digest);
    }

    // The main window presents the assistant as the application does.
    bool assistantWanted = false;
    OnboardingModel* model = nullptr;
    RootServices rootServices;
    rootServices.onboardingView = [&](AppController& c, QWidget* parent) -> QWidget* {
        auto* host = new AppControllerOnboardingHost(c);
        model = new OnboardingModel(
            {*host, loginItem, schedules, volumeEndpoint, extensions, runtime::Clock::system(), probes, {}, {}, {}, {}},
            host);
        auto* view = new OnboardingView(*model, parent);
        host->setParent(view);
        return view;
    };
    MainWindow window(content, rootServices);
    // The controller asks for the assistant by itself while the helper does
    // not answer: keep it down for the first measure.
    QObject::connect(&controller, &AppController::showOnboardingChanged, &window, [&] {
        if (!assistantWanted && controller.showOnboarding()) controller.setShowOnboarding(false);
    });
    window.show();
    controller.refreshVolumes(false);

    idle(1);  // start-up settles
    const double mainOnly = idle(seconds);

    assistantWanted = true;
    controller.setShowOnboarding(true);
    idle(0.2);
    if (model) model->next();  // the helper page
    idle(0.5);
    const bool animating = model && window.onboardingSheet() && model->currentPage() == OnboardingPageKind::helper;
    const double withAssistant = idle(seconds);

    const double ratio = mainOnly > 0 ? withAssistant / mainOnly : 0;
    std::printf("interval_s=%.1f main_window_cpu_s=%.3f with_assistant_cpu_s=%.3f ratio=%.2f helper_page=%d "
                "target_ratio<=3\n",
                seconds, mainOnly, withAssistant, ratio, animating ? 1 : 0);
    std::fflush(stdout);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    // The controller's queued helper work may still run: end here.
    std::_Exit(animating ? 0 : 1);
}
