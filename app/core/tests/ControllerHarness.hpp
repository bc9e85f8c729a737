// A controller wired to the scripted helper on a real socket, a helper
// manager on fakes, and a fake clock that drives every pause.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/controller/AppController.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/tests/CoreFakes.hpp"
#include "app/core/tests/ThreadOffloader.hpp"
#include "app/platform/fakes/FakePlatform.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/client/tests/FakeCallClock.hpp"
#include "shared/client/tests/FakeHelper.hpp"
#include "shared/protocol/RecordJson.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/runtime/DispatchQueue.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app::testing {

using nlohmann::json;
using namespace std::chrono_literals;
namespace sel = protocol::sel;
using client::testing::dataArg;
using client::testing::dataArgText;
using client::testing::jsonTextReply;
using client::testing::fromDataArg;

// Holds work until the test runs it, in any order.
class ManualOffloader final : public Offloader {
public:
    // Queues only: the caller returns with nothing done, so a test can look at the state between
    // asking for work and its completion.
    void run(std::function<void()> w) override { work.push_back(std::move(w)); }
    // The entry stays in `work` after it has run, so indices keep their meaning whatever order a
    // test picks, and the same index run twice does the work twice. An index past the end throws.
    void runAt(size_t i) { work.at(i)(); }
    std::vector<std::function<void()>> work;
};

// Access counts as granted until a test sets `granted` to false; `probes` tells how often it was
// really asked for.
class FakeFullDiskAccess final : public FullDiskAccessProbe {
public:
    bool granted = true;
    int probes = 0;
    bool probe() override {
        ++probes;
        return granted;
    }
};

// Opens nothing: it records the paths in order and reports success.
class FakeFileManager final : public FileManager {
public:
    std::vector<std::string> folders, items;
    bool showFolder(const std::string& p) override {
        folders.push_back(p);
        return true;
    }
    bool showItem(const std::string& p) override {
        items.push_back(p);
        return true;
    }
};

class FakeBroadcaster final : public SettingsBroadcaster {
public:
    int sent = 0;
    void settingsChanged() override { ++sent; }
};

// `isAPFSData` follows from the kind: the default "btrfs" makes it true, any other kind, say
// "ext4", false. A `mount` of nullopt leaves the volume without a mount path.
inline APFSVolume volume(std::string id, std::string name, std::optional<std::string> mount,
                         std::string kind = "btrfs") {
    APFSVolume v;
    v.id = std::move(id);
    v.name = std::move(name);
    v.mountPath = std::move(mount);
    v.fileSystemKind = std::move(kind);
    v.isAPFSData = v.fileSystemKind == "btrfs";
    return v;
}

// Without a size the record counts as unmeasured, which is not the same as a size of 0.
inline SnapshotRecord snapshot(std::string name, uint64_t xid, std::optional<uint64_t> size = std::nullopt,
                               uint64_t generation = 0) {
    SnapshotRecord r;
    r.name = std::move(name);
    r.xid = xid;
    r.reclaimSizeBytes = size;
    r.sizeGeneration = generation;
    return r;
}

inline void PrintTo(const SetupReadiness& r, std::ostream* os) { *os << int(r.kind) << ":" << r.text; }
inline void PrintTo(const HelperStepStatus& s, std::ostream* os) { *os << int(s.kind) << ":" << s.message; }

inline json errorJSON(const std::string& text, int64_t code = 1099) {
    return json(Error{kTessaruneErrorDomain, code, text});
}
// A reply of two slots: the bytes wrapped as a data argument, then null.
inline json dataReply(const std::string& bytes) { return json::array({dataArgText(bytes), nullptr}); }

// The controller's helper calls run on real threads against a real socket, while its pauses follow
// the fake clock. A test therefore moves the clock and settles in turn; the helpers below do both
// in the right order.
class ControllerTest : public ::testing::Test {
protected:
    // Member initializers run before this body, so the controller already exists here. The answers
    // scripted below serve the calls that arrive from now on.
    ControllerTest() {
        setenv("TZ", "UTC", 1);
        ensureApplication();
        helper.answer(std::string(sel::protocolVersion), json::array({TessaruneXPC::protocolVersion}));
        helper.answer(std::string(sel::getHelperSettings),
                      dataReply(toJSON(HelperSettings::defaults()).dump()));
        // Echoes the settings it was given, as a helper that accepted them unchanged would.
        helper.on(std::string(sel::setHelperSettings), [](const json& args) -> std::optional<json> {
            return json::array({args[0], nullptr});
        });
        helper.on(std::string(sel::listSnapshots), [this](const json& args) -> std::optional<json> {
            std::lock_guard lock(scriptLock);
            // Looked up at each call, so a test can change a listing between two refreshes. A
            // volume with no entry gets an empty list, not an error.
            auto list = listings[args[0].get<std::string>()];
            return jsonTextReply(protocol::encodeJSON(list));
        });
        helper.on(std::string(sel::snapshotUsageTotal), [](const json& args) -> std::optional<json> {
            protocol::VolumeSnapshotUsage u;
            u.volumeUUID = args[0].get<std::string>();
            u.totalBytes = 100;
            return dataReply(protocol::encodeJSON(u));
        });
        // Each volume's schedule reads as disabled unless a test scripts another answer.
        SchedulePolicy off = SchedulePolicy::defaults();
        off.enabled = false;
        helper.answer(std::string(sel::getSchedule), dataReply(toJSON(off).dump()));
        helper.answer(std::string(sel::indexedXIDs), json::array({dataArg(json::array()), nullptr}));
        helper.answer(std::string(sel::helperVersion), json::array({"1.0"}));
        // Set before the refresh, so that the manager finds the service enabled when it looks.
        service.current = ServiceStatus::enabled;
        manager.refreshInstallState();
        // Health probes answer, so a refreshed connection ends.
        for (int i = 0; i < 200; ++i) endpoint.healths.push_back(protocol::HelperHealthStatus{});
    }
    ~ControllerTest() override {
        // The controller goes first, while the fakes it refers to still live; settling afterwards
        // lets calls it had started finish before those members are destroyed.
        controller.reset();
        settle();
    }

    // Runs GUI work until no helper call but the `held` ones is in flight
    // and nothing is queued.
    void settle() {
        // Real time, since the fake clock stands still here. Running out of it ends the wait
        // without failing the test.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Three idle passes in a row are needed because handling one event can start another call.
        // Idle, idle, busy sets the count back to 0, and three more idle passes must follow.
        int quiet = 0;
        while (quiet < 3 && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QCoreApplication::sendPostedEvents();
            // Calls held on purpose never finish by themselves; without the allowance each settle
            // would wait out its full deadline.
            if (calls.inFlight <= held)
                ++quiet;
            else {
                quiet = 0;
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    // Runs GUI work until `done` holds (bounded: a broken case fails, it does not hang).
    template <class P>
    bool settleUntil(P done) {
        // The fake clock is not moved here, so a condition that waits for a pause to end needs
        // `advanceUntil` instead.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            std::this_thread::sleep_for(1ms);
        }
        // Finishes what the condition's own change set off. `done` is not asked again, so later
        // work may have altered it by the time this returns true.
        settle();
        return true;
    }
    // Moves the clock in steps until `done` holds; false after `limit`.
    template <class P>
    bool advanceUntil(P done, runtime::Duration limit, runtime::Duration step = 100ms) {
        // Steps are not cut to what is left: a limit of 250 ms with steps of 100 ms can move the
        // clock 300 ms.
        for (auto left = limit; left > 0ns && !done(); left -= step) {
            clock.advance(step);
            settle();
        }
        // Asked once more, so a condition met by the last step still counts.
        return done();
    }
    void advance(runtime::Duration d, runtime::Duration step = 100ms) {
        for (auto left = d; left > 0ns; left -= step) {
            // The last step is shortened, so the total is exact: 250 ms goes as 100, 100 and 50.
            // Settling between steps lets a pause begun by one step's work start at that step's
            // time.
            clock.advance(std::min(left, step));
            settle();
        }
    }
    void goOnline() {
        service.current = ServiceStatus::enabled;
        // The answer must be queued before the connection is refreshed. It goes behind any pings
        // still waiting.
        endpoint.pings.push_back(std::string("1.0"));
        manager.refreshInstallState();
        manager.refreshConnection(5);
        settle();
    }
    // Access granted and probed; the re-check's own connection check stays unanswered.
    void grantAccess() {
        access.granted = true;
        controller->recheckFullDiskAccess();
        settle();
    }
    void goOffline(const std::string& reason) {
        // Drops answers left over from earlier, so that a queued success cannot be served ahead of
        // this failure.
        endpoint.pings.clear();
        endpoint.pings.push_back(Result<std::string>(testing::failure(reason)));
        manager.refreshConnection(5);
        settle();
    }
    // Copies in the order the helper lists them; calls arriving later do not show in the result.
    std::vector<client::testing::ReceivedCall> callsOf(std::string_view method) {
        std::vector<client::testing::ReceivedCall> out;
        for (auto& c : helper.calls())
            if (c.method == method) out.push_back(c);
        return out;
    }
    // The list holds this volume alone, so any volume applied before is gone from it.
    void select(const APFSVolume& v) {
        controller->applyVolumes({v}, false, false);
        settle();
    }

    // Declaration order matters from here on: the directory gives the helper its socket path, the
    // helper gives the client that path, and the controller, which uses nearly all of them, stays
    // last.
    tr::testing::TempDir dir{"app-controller"};
    client::testing::FakeHelper helper{dir.file("helper.sock")};
    std::shared_ptr<client::testing::FakeCallClock> callClock = std::make_shared<client::testing::FakeCallClock>();
    client::HelperClient client{
        client::HelperClient::Configuration{helper.socketPath(), client::testing::FakeHelper::selfRequirement(), callClock}};
    // Guards `listings`, which the helper's handler reads while a test may be changing it.
    std::mutex scriptLock;
    std::map<std::string, std::vector<SnapshotRecord>> listings;

    fakes::FakeServiceManager service;
    FakeHelperEndpoint endpoint;
    InlineOffloader inlineOffloader;
    // Runs the controller's helper calls; `settle` watches its `inFlight` count.
    ThreadOffloader calls;
    InMemoryNotificationInbox inbox;
    // Starts at midnight UTC exactly (20454 days of 86400 s). Uptime starts at a quite different
    // value, so mixing up the two clocks would show.
    runtime::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)),
                             runtime::Uptime(std::chrono::seconds(1000))};
    Preferences preferences{dir.path() + "/prefs", [](const std::string&) {}};
    HelperManager manager{{service, endpoint, preferences, inbox, clock, inlineOffloader, nullptr, "", "1", {}}};
    FakeFullDiskAccess access;
    FakeFileManager fileManager;
    FakeBroadcaster broadcaster;
    SnapshotListChangeTracker listChanges;
    SnapshotSizesTracker sizes;
    FreeSpaceTracker freeSpaceStates;
    std::vector<APFSVolume> scanned;
    int scans = 0;
    // The file systems' own statistics, by mount path (none: unreadable).
    std::map<std::string, volumes::SpaceFigures> space;
    // Runs once inside the next space read (off the GUI thread in the product).
    std::function<void()> duringSpaceRead;
    std::map<std::string, bool> quotasOffAt;  // by mount path; absent: cannot be told
    std::vector<std::vector<APFSVolume>> spotlightSyncs;
    std::vector<bool> ingests;
    std::vector<std::pair<std::string, std::string>> systemNotices;
    std::set<std::string> mountPoints;
    std::optional<std::string> homeMount = "/";
    std::string eulaPath = dir.file("EULA.txt");
    bool locationOK = true;
    int held = 0;  // helper calls a test holds on purpose
    // Read when `services()` is called, so pointing it elsewhere affects only a controller built
    // afterwards.
    Offloader* scanOffloader = &inlineOffloader;
    int exits = 0, terminations = 0;

    // The callbacks read the fixture's fields when they are called, so changing `scanned`, `space`
    // or `homeMount` in mid-test takes effect at the next call.
    AppController::Services services() {
        AppController::Services s{client, manager, preferences, inbox, access, fileManager, broadcaster, clock, calls,
                                   *scanOffloader,
                                   [this](bool, bool) {
                                       ++scans;
                                       return scanned;
                                   },
                                   eulaPath, &listChanges, &sizes};
        s.freeSpace = &freeSpaceStates;
        s.measureSpace = [this](const std::string& path,
                                const std::vector<std::string>&) -> std::optional<volumes::SpaceFigures> {
            // The hook is taken out before it runs, so a space read it causes does not run it
            // again. It runs ahead of the lookup, so figures it changes are the ones this read
            // returns.
            if (auto hook = std::exchange(duringSpaceRead, nullptr)) hook();
            auto it = space.find(path);
            if (it == space.end()) return std::nullopt;
            return it->second;
        };
        s.quotasOff = [this](const std::string& path) -> std::optional<bool> {
            auto it = quotasOffAt.find(path);
            if (it == quotasOffAt.end()) return std::nullopt;
            return it->second;
        };
        s.checkLocation = [this] { return locationOK; };
        s.ingestActivity = [this](bool user) { ingests.push_back(user); };
        s.postSystemNotification = [this](const std::string& t, const std::string& b) {
            systemNotices.emplace_back(t, b);
        };
        s.syncSpotlight = [this](const std::vector<APFSVolume>& v) { spotlightSyncs.push_back(v); };
        s.isMountPoint = [this](const std::string& p) { return mountPoints.count(p) > 0; };
        s.homeMount = [this] { return homeMount; };
        // Ending the application and leaving the process are only counted; the test carries on.
        s.terminate = [this] { ++terminations; };
        s.exitProcess = [this] { ++exits; };
        return s;
    }
    std::unique_ptr<AppController> controller = std::make_unique<AppController>(services());
};

// The two volumes the listing and operation tests select between.
inline const auto kData = volume("V1", "Data", "/");
// Both volumes keep the default "btrfs" kind and so have `isAPFSData` set.
inline const auto kOther = volume("V2", "Other", "/media/other");

}  // namespace tr::app::testing
