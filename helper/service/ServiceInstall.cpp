#include "helper/service/ServiceInstall.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "helper/apfs/APFSManager.hpp"
#include "helper/apfs/SnapshotSizeCache.hpp"
#include "helper/daemon/PeerAuthorization.hpp"
#include "helper/daemon/ShutdownCoordinator.hpp"
#include "helper/daemon/TestInstallation.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/disks/DiskEvents.hpp"
#include "helper/scheduler/SchedulerStart.hpp"
#include "helper/service/ComparisonMethods.hpp"
#include "helper/service/HistoryQueryMethods.hpp"
#include "helper/service/HistorySpaceMethods.hpp"
#include "helper/service/LocalComparisonMethods.hpp"
#include "helper/service/HelperService.hpp"
#include "helper/service/SnapshotMutationScope.hpp"
#include "helper/service/ServiceFinderRootCache.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceMethods.hpp"
#include "helper/service/ServiceMountVolumeMethods.hpp"
#include "helper/service/SnapshotsChangedPushes.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/volumes/MountedVolumes.hpp"

namespace tr::service {

namespace {

// A test installation may make every history read of a user who is not an
// administrator hold its connection a while (a comparison's apart), to play
// long reads without a large history; with TESSARUNE_TEST_READ_HOLD_UIDS
// (a comma-separated list) only those users' reads.
bool readHeldFor(uint32_t uid) {
    const auto listed = daemon::testSetting("TESSARUNE_TEST_READ_HOLD_UIDS");
    if (!listed) return true;
    const std::string wanted = "," + std::to_string(uid) + ",";
    return ("," + *listed + ",").find(wanted) != std::string::npos;
}

// With TESSARUNE_TEST_READ_PAUSE_FILE, a user's history read waits inside
// its reader while that file exists and names the user's uid: one long read,
// as long as the test wants (at most a minute).
void pauseWhileNamed(uint32_t uid) {
    const auto file = daemon::testSetting("TESSARUNE_TEST_READ_PAUSE_FILE");
    if (!file) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream named(*file);
        uint32_t namedUID = 0;
        if (!(named >> namedUID) || namedUID != uid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void installTestReadHolds() {
    // Asked at each read: the installation's test client list may come
    // after the helper started.
    history::testing::setUserReadHook([](const history::ReadingUser& user) {
        pauseWhileNamed(user.uid);
        const char* name = user.comparison ? "TESSARUNE_TEST_COMPARISON_READ_HOLD_MS" : "TESSARUNE_TEST_USER_READ_HOLD_MS";
        if (!std::getenv(name) || !readHeldFor(user.uid)) return;
        if (const long hold = daemon::testNumber(name).value_or(0); hold > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    });
}

// With TESSARUNE_TEST_READ_COUNT_FILE, each reader a user's call takes
// adds a line with the uid to that file: how many readers each call takes.
// With TESSARUNE_TEST_SQLITE_MEMORY_FILE, it adds the memory SQLite counts
// as held then: none while its statistics are off, so that no allocation of
// one reader waits for another's.
void installTestReaderCount() {
    history::testing::setUserReaderTakenHook([](const history::ReadingUser& user) {
        static std::mutex appending;
        std::lock_guard g(appending);
        if (const auto file = daemon::testSetting("TESSARUNE_TEST_READ_COUNT_FILE"))
            std::ofstream(*file, std::ios::app) << user.uid << (user.comparison ? " comparison" : "") << '\n';
        if (const auto file = daemon::testSetting("TESSARUNE_TEST_SQLITE_MEMORY_FILE"))
            std::ofstream(*file, std::ios::app) << sqlite3_memory_used() << '\n';
    });
}

// With TESSARUNE_TEST_READ_STEPS_FILE, each history read made for a user
// adds a line with the uid and the thousands of SQLite instructions it ran:
// what a call read, told without timing it.
void installTestReadSteps() {
    history::testing::setUserReadStepsHook([](const history::ReadingUser& user, uint64_t thousands) {
        const auto file = daemon::testSetting("TESSARUNE_TEST_READ_STEPS_FILE");
        if (!file) return;
        static std::mutex appending;
        std::lock_guard g(appending);
        std::ofstream(*file, std::ios::app) << user.uid << ' ' << thousands << '\n';
    });
}

}  // namespace

void installServiceHandlers(daemon::Dispatcher& dispatcher, daemon::HelperEnvironment& environment) {
    // Lives as long as the process, like the dispatcher that refers to it.
    static ServiceContext* context = new ServiceContext{environment};
    if (std::getenv("TESSARUNE_TEST_USER_READ_HOLD_MS") || std::getenv("TESSARUNE_TEST_COMPARISON_READ_HOLD_MS") ||
        std::getenv("TESSARUNE_TEST_READ_PAUSE_FILE"))
        installTestReadHolds();
    if (std::getenv("TESSARUNE_TEST_READ_COUNT_FILE") || std::getenv("TESSARUNE_TEST_SQLITE_MEMORY_FILE"))
        installTestReaderCount();
    if (std::getenv("TESSARUNE_TEST_READ_STEPS_FILE")) installTestReadSteps();
    installSnapshotsChangedHook();
    // Measured sizes reach every connected client as they change.
    apfs::SnapshotSizeCache::shared().setUpdatePusher([&environment](const std::string& volumeUUID,
                                                                     const std::string& json) {
        environment.broadcast(xpc::Event{std::string(protocol::sel::snapshotSizesUpdate),
                                         nlohmann::json::array({volumeUUID, xpc::base64Encode(json)})});
    });
    registerSnapshotCreationMethods(dispatcher, *context);
    registerSnapshotChangeMethods(dispatcher, *context);
    registerSnapshotBatchDeletionMethods(dispatcher, *context);
    registerSnapshotListingMethods(dispatcher, *context);
    registerConfigurationMethods(dispatcher, *context);
    registerNotificationMethods(dispatcher, *context);
    registerRestoreMethods(dispatcher, *context);
    registerMountMethods(dispatcher, *context);
    registerFinderMethods(dispatcher, *context);
    registerDiskHealthMethods(dispatcher, *context);
    registerVolumeMethods(dispatcher, *context);
    registerComparisonMethods(dispatcher, *context);
    registerHistoryQueryMethods(dispatcher, *context);
    registerHistorySpaceMethods(dispatcher, *context);
    registerLocalComparisonMethods(dispatcher, *context);
}

namespace {

void startHelperDiskEvents(const runtime::QueueRef& queue, std::function<void()> requestFreeSpaceTick) {
    disks::startDiskEvents(
        queue, {.invalidateFinderRoots = [](const std::optional<std::string>& reason) {
                    FinderRootInventoryCache::shared().invalidate(reason);
                },
                .liftFence = [](const std::string& path) { daemon::PeerAuthorization::shared().volumeRemounted(path); },
                .requestFreeSpaceTick = std::move(requestFreeSpaceTick),
                .isSnapshotMount = [](const std::optional<std::string>& path, const std::optional<std::string>& kind) {
                    return TessaruneXPC::isSnapshotMount(path, kind);
                },
                .volumesDidChange = [] {
                    if (auto& history = daemon::HelperEnvironment::shared().history) history->volumesDidChange();
                }});
}

}  // namespace

void prepareEnvironment(daemon::HelperEnvironment& environment) {
    environment.setMountedVolumePaths([] {
        std::vector<std::string> paths;
        for (const auto& volume : volumes::mountedVolumes()) paths.push_back(volume.mountPath);
        return paths;
    });
    scheduler::installScheduler(environment,
                                {.beginMutation = [](const std::string& uuid) { SnapshotMutationScope::shared().begin(uuid); },
                                 .endMutation = [](const std::string& uuid) { return SnapshotMutationScope::shared().end(uuid); },
                                 .scheduleSnapshotsChanged =
                                     [](const std::string& uuid) { SnapshotsChangedPushes::shared().schedule(uuid); },
                                 .startDiskEvents = startHelperDiskEvents});
    installRestoreSupport(environment);
    daemon::ShutdownCoordinator::shared().addFinalStep([] { flushLeftOutRecords(); });
}

daemon::HelperExtensions helperExtensions() {
    return {.installHandlers = [](daemon::Dispatcher& d) { installServiceHandlers(d, daemon::HelperEnvironment::shared()); },
            .accepted = [](const std::shared_ptr<daemon::Session>& s) { HelperService::attach(s); },
            .prepareEnvironment = prepareEnvironment};
}

}  // namespace tr::service
