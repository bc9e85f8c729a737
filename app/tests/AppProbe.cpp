// An installed gui-class client for the end-to-end tests: runs the
// application's own objects against the installed helper and prints what
// they saw.
//   manager <socket> <helper> <prefix>      the helper manager goes online
//   snapshot <socket> <helper> <volumeUUID> <dataDir>
//                                           a created snapshot reaches the
//                                           tracker and the activity store
//   controller <socket> <helper> <prefix> <mountinfo> <dataDir> <trune> <volumeMount>
//                                           the controller starts, lists the
//                                           volume and runs its operations
//   snapshot-all <socket> <helper> <prefix> <mountinfo> <dataDir>
//                                           "Snapshot All Volumes Now" and
//                                           what it showed
//   inbox <socket> <helper> <dataDir>       an app-side critical notice is
//                                           forwarded; the helper's live notice
//                                           becomes one row; a catch-up adds nothing
//   inbox-mail <socket> <helper> <dataDir>  a notice with a 2,000-byte link,
//                                           then another, both forwarded
//   inbox-reread <socket> <helper> <dataDir> records appended to the log,
//                                           one deleted, one resolved, then
//                                           the state file removed and read again
//   leases <socket> <helper> <volumeUUID>  snapshot mounts leased by two
//                                           windows, pinned, and unmounted
//                                           as each window goes
//   uninstall <socket> <helper> <prefix> <dataDir> <seconds>
//                                           the uninstall keeping snapshots,
//                                           its result alert up for <seconds>
#include <algorithm>
#include <chrono>
#include <map>
#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "app/core/shell/ActivityStore.hpp"
#include "app/core/controller/AppController.hpp"
#include "app/core/helper/HelperManager.hpp"
#include "app/core/controller/HelperStatusBridge.hpp"
#include "app/core/helper/HelperUninstall.hpp"
#include "app/core/inbox/NotificationStore.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/events/NotificationLog.hpp"
#include "app/core/inbox/NotificationAuthorization.hpp"
#include "app/core/versions/SnapshotMountLeases.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "app/platform/FreedesktopNotifier.hpp"
#include "app/platform/FullDiskAccessProbe.hpp"
#include "app/platform/tests/FakeNotificationServer.hpp"
#include "app/platform/SystemdServiceManager.hpp"
#include "app/tests/ProbeWiring.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/core/BuildInfo.hpp"
#include "shared/core/Paths.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"
#include "shared/volumes/VolumeService.hpp"

using namespace tr;
using namespace tr::app;

namespace {

// Runs the event loop until `done` holds or 30 seconds passed.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The timer's timeout is connected to nothing; what counts is isActive(). A single-shot timer
    // turns inactive once it has fired, and it fires through the same event processing that brings
    // the answers `done` waits for.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(int(limit.count()));
    while (!done() && deadline.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    // Asked once more after the loop, so a condition met in the very last round counts although
    // the deadline has passed. A predicate that stays false turns the call into a plain wait with
    // the event loop running, which other modes use for holds.
    return done();
}

// The status says whether the helper came online and its health probe ran; the lines printed on
// the way carry the rest. With `reconcile`, that step has to finish first, and running out of time
// there ends the mode before monitoring starts.
int manager(client::HelperClient& client, const std::string& prefix, bool reconcile) {
    SystemdServiceManager::Options options;
    options.systemd = false;
    options.prefix = prefix;
    options.asRoot = true;
    SystemdServiceManager service(options);
    ClientHelperEndpoint endpoint(QCoreApplication::instance(), client);
    // Under the test's root: the reconciliation writes its build, and a
    // fixed path would be written on the machine and seen by the next run.
    Preferences preferences(paths::underRoot("/app-preferences"));
    // The inbox and the flag are declared ahead of the manager because it is given the one and its
    // log callback writes the other; destroyed in reverse order, both outlast it.
    InMemoryNotificationInbox inbox;
    bool probed = false;
    HelperManager helper({service, endpoint, preferences, inbox, runtime::Clock::system(), HelperCalls::shared(),
                          nullptr, build::kVersion, build::kBuildNumber, [&](bool, const std::string& line) {
                              std::printf("log=%s\n", line.c_str());
                              // The health probe has no callback here, so its failure is
                              // recognised by the word "health" in a log line. Rewording that
                              // message in the manager would make the wait below run into its
                              // deadline with a helper that has no health report.
                              if (line.find("health") != std::string::npos) probed = true;
                          }});
    // Declared after the manager so that it is destroyed first, at each return: calls still queued
    // on the client are ended while the objects they use exist.
    probe::EndQueuedWork endQueuedWork{client};
    // The first start's reconciliation, as the application runs it.
    if (reconcile) {
        bool reconciled = false;
        helper.reconcileAfterAppUpdate([&] { reconciled = true; });
        if (!runUntil([&] { return reconciled; })) return 1;
        std::printf("reconciled=yes\n");
    }
    helper.startMonitoring();
    // A helper without the health report answers the probe with an error,
    // which the manager logs; either way the probe ran.
    bool ok = runUntil([&] { return helper.connection().isOnline() && (helper.health() || probed); });
    // Printed on its own, apart from the connection, so a run that fails tells a probe that never
    // came back from a helper that was not online.
    if (helper.health() || probed) std::printf("probed=yes\n");
    std::printf("state=%s\n", helper.state().kind == InstallState::Kind::enabled ? "enabled" : "other");
    std::printf("connection=%s %s\n", helper.connection().isOnline() ? "online" : "not-online",
                helper.connection().text.c_str());
    std::printf("app=%s\n", build::kVersion);
    if (helper.health()) std::printf("health=%s\n", std::string(protocol::rawValue(helper.health()->overall())).c_str());
    return ok ? 0 : 1;
}

int snapshot(client::HelperClient& client, const std::string& volume, const std::string& dataDir) {
    auto& tracker = SnapshotListChangeTracker::shared();
    // Comes before the create, since the wait further down is for the change the helper pushes
    // because of that create.
    client.warmUpEventChannel();
    // A blocking call on this thread. The tracker is looked at afterwards, once runUntil has the
    // event loop turning again.
    auto created = client.createSnapshot(volume, "app");
    if (!created) {
        std::printf("error=%s\n", created.error().description.c_str());
        return 1;
    }
    std::printf("created=%s\n", created->c_str());
    // The helper pushes the UUID in its own case.
    bool ok = runUntil([&] { return tracker.latest() && lowerCased(tracker.latest()->volumeUUID) == lowerCased(volume); });
    if (tracker.latest()) std::printf("changed=%s\n", lowerCased(tracker.latest()->volumeUUID).c_str());
    // Opened on the caller's data folder after the push was waited for, and filled in one blocking
    // pass. The ingest runs even when the push did not come, so both results are printed; the
    // status needs both.
    ActivityStore store(dataDir);
    auto ingested = store.ingestBlocking();
    if (!ingested) std::printf("ingest-error=%s\n", ingested.error().description.c_str());
    for (const auto& e : store.newest(50))
        std::printf("activity=%s %s %s\n", std::string(rawValue(e.kind)).c_str(), e.succeeded ? "ok" : "failed",
                    e.snapshotName.value_or("").c_str());
    return ok && ingested ? 0 : 1;
}

// 22 snapshots: #0 mounted before (as `trune mount` does), #1-#20 leased by
// window A, #1 and #21 by window B. B goes, then A.
int leases(client::HelperClient& client, const std::string& volumeUUID) {
    // Numbered #0 to #21 from here on. Window A takes 21 of them and B two, with #1 held by both,
    // so one snapshot has two holders and one (#21) has B alone.
    constexpr int kSnapshots = 22;
    for (int i = 0; i < kSnapshots; ++i)
        if (auto created = client.createSnapshot(volumeUUID, "lease" + std::to_string(i)); !created) {
            std::printf("error=%s\n", created.error().description.c_str());
            return 1;
        }
    auto listed = client.listSnapshots(volumeUUID, false, false);
    // At least 22 rows are required because the code below indexes snaps[0] to snaps[21] without
    // another check. Further rows on the volume are left unused.
    if (!listed || listed->size() < size_t(kSnapshots)) return 1;
    std::vector<client::SnapshotRecord> snaps(listed->begin(), listed->end());
    // Ascending xid gives each snapshot a fixed number for the rest of the run. That number is the
    // position after this sort and is not read from the "lease<i>" label; on a volume that already
    // held snapshots the two differ.
    std::sort(snaps.begin(), snaps.end(), [](const auto& a, const auto& b) { return a.xid < b.xid; });
    // Mounted through the client directly, with no lease holder behind it. Window A leases the
    // same snapshot later, and the end of the run shows whether its mount outlives that lease.
    auto before = client.mountSnapshot(snaps[0].name, volumeUUID, snaps[0].xid);
    if (!before) {
        std::printf("error=%s\n", before.error().description.c_str());
        return 1;
    }
    // The volume's name as the helper names its mount points.
    const auto place = TessaruneXPC::parseMountPath(*before);
    if (!place) {
        std::printf("error=mounted outside %s: %s\n", TessaruneXPC::mountRoot().c_str(), before->c_str());
        return 1;
    }
    const std::string& component = place->component;
    // Cuts the UUID and the one character before it off the end of the folder name. A component of
    // 41 characters with a UUID of 36 leaves 41 - 36 - 1 = 4 characters of volume name. The
    // component must be longer than the UUID, or the subtraction wraps around.
    const std::string volumeName = component.substr(0, component.size() - volumeUUID.size() - 1);

    ClientMountLeaseEndpoint endpoint(QCoreApplication::instance(), client);
    SnapshotMountLeases leases(endpoint, runtime::Clock::system(), [](const std::string& line) {
        std::printf("log=%s\n", line.c_str());
    });
    probe::EndQueuedWork endQueuedWork{client};
    std::map<int, std::string> paths;
    int answers = 0;
    // The answer may come after this lambda has returned, so `i` is captured by value while the
    // counter and the path table are shared by reference. Failures are counted as answers too,
    // which lets the wait below end on them instead of on a missing reply.
    auto acquire = [&](int i, const std::string& holder) {
        leases.acquire({volumeUUID, volumeName, snaps[i].xid, snaps[i].name}, holder, [&, i](Result<std::string> r) {
            ++answers;
            if (r) paths[i] = *r;
            else std::printf("acquire-error=%s\n", r.error().description.c_str());
        });
    };
    // A asks for #0 to #20, which is 21 requests, and B for #1 and #21: 21 + 2 = 23, the number of
    // answers awaited below. Changing these loops means changing that number.
    for (int i = 0; i <= 20; ++i) acquire(i, "A");
    acquire(1, "B");
    acquire(21, "B");
    auto key = [&](int i) { return SnapshotMountLeases::Key{volumeUUID, snaps[i].xid}; };
    // Every snapshot, #0 included, has to be pinned before the refusals are tried. An answer alone
    // is not enough, since an error is an answer as well.
    auto allPinned = [&] {
        for (int i = 0; i < kSnapshots; ++i)
            if (!leases.isPinned(key(i))) return false;
        return true;
    };
    if (!runUntil([&] { return answers == 23 && allPinned(); })) {
        std::printf("pinned=no answers=%d\n", answers);
        return 1;
    }
    std::printf("leased-path=%s\n", paths[1].c_str());
    std::printf("before-path=%s\n", before->c_str());
    // The same user's unmount of a leased mount: refused while pinned.
    int refused = 0;
    std::string refusal;
    // Starts at #1, since #0 is unmounted on purpose at the end. With every mount pinned the count
    // reaches 21; the text kept is that of the last refusal. Each path is sent in a call of its
    // own, so front() is its outcome.
    for (int i = 1; i < kSnapshots; ++i) {
        auto outcomes = client.unmountSnapshots({paths[i]});
        if (outcomes && !outcomes->empty() && outcomes->front().error) {
            ++refused;
            refusal = *outcomes->front().error;
        }
    }
    std::printf("refused=%d\nrefusal=%s\n", refused, refusal.c_str());
    // Both ends are included, and each path that is still a mounted snapshot adds one. The table
    // answers from the paths handed out above, so the counts describe the real mounts and not what
    // the lease object believes.
    auto mountedCount = [&](int from, int to) {
        int n = 0;
        for (int i = from; i <= to; ++i) n += TessaruneXPC::isMountedSnapshotPath(paths[i]);
        return n;
    };
    // B goes first because of #1: A still holds it, so its mount has to stay while #21, which was
    // B's alone, goes. The expected line is 20 mounted of #1-#20 and #21 unmounted.
    leases.release("B");
    runUntil([&] { return !TessaruneXPC::isMountedSnapshotPath(paths[21]); }, std::chrono::seconds(20));
    std::printf("after-b=%d mounted of #1-#20, #21 %s\n", mountedCount(1, 20),
                TessaruneXPC::isMountedSnapshotPath(paths[21]) ? "mounted" : "unmounted");
    // With the last holder gone #1 to #20 are to follow, up to twenty unmounts, hence the longer
    // limit. The wait leaves #0 out and the printed line reports it separately, because it was
    // mounted before any lease.
    leases.release("A");
    runUntil([&] { return mountedCount(1, 21) == 0; }, std::chrono::seconds(60));
    std::printf("after-a=%d mounted of #1-#21, #0 %s\n", mountedCount(1, 21),
                TessaruneXPC::isMountedSnapshotPath(*before) ? "mounted" : "unmounted");
    // Ours to end, as `trune unmount` would.
    auto last = client.unmountSnapshots({*before});
    // "yes" takes three things: the call was answered, it returned an outcome for the path, and
    // that outcome has no error.
    std::printf("before-unmounted=%s\n", last && !last->empty() && !last->front().error ? "yes" : "no");
    // Once the pins were reached the status is 0 whatever the later counts were. A caller has to
    // compare the printed refused, after-b, after-a and before-unmounted lines.
    return 0;
}

// Stands where the desktop's file manager would be. It prints the path it was asked to show and
// reports success, so a reveal can be checked without a desktop and the controller takes it as
// done.
class PrintingFileManager final : public FileManager {
public:
    bool showFolder(const std::string& p) override {
        std::printf("revealed-folder=%s\n", p.c_str());
        return true;
    }
    bool showItem(const std::string& p) override {
        std::printf("revealed-item=%s\n", p.c_str());
        return true;
    }
};

// The controller's services need a broadcaster; this one drops the announcement, so a settings
// change made by the probe is not announced from here.
class SilentBroadcaster final : public SettingsBroadcaster {
public:
    void settingsChanged() override {}
};

// Runs a program to its end and returns its exit code. The first element must be a full path,
// since execv searches no PATH. The calling thread blocks meanwhile, so events pushed during the
// run are handled when the loop turns next.
int runProgram(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        // execv wants writable pointers but does not change the strings. They belong to `argv`, of
        // which the child has its own copy until the new program replaces it; the null pointer
        // added next ends the list.
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program that did not exit by itself, such as one ended by a signal, gives -1. An exec that
    // failed gives 127, from the child's _exit, which skips the exit handlers and stdio buffers
    // inherited from the probe.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs one operation to its end and prints the status line it left.
void operation(AppController& c, const char* name, const std::function<void(AppController::Done)>& op) {
    // Operations report through a callback, so the flag and the event loop turn each into a
    // blocking step and the next one sees its result. After 30 seconds without the callback the
    // status message of that moment is printed, and the run goes on.
    bool done = false;
    op([&] { done = true; });
    runUntil([&] { return done; });
    std::printf("%s=%s\n", name, c.statusMessage().c_str());
    // The error alert is a second channel beside the status line and is printed when one is set,
    // under the operation's own name.
    if (c.actionError()) std::printf("%s-alert=%s\n", name, c.actionError()->message.c_str());
}

// The controller's objects over the installed helper, started directly from
// the prefix as root without systemd; the modes that run a controller share it.
struct ControllerWiring {
    ControllerWiring(client::HelperClient& client, const std::string& prefix, const std::string& dataDir)
        : service(probe::ProbeWiring::serviceOptions(prefix)),
          endpoint(QCoreApplication::instance(), client),
          preferences(dataDir + "/prefs"),
          helper({service, endpoint, preferences, inbox, runtime::Clock::system(), HelperCalls::shared(), nullptr,
                  build::kVersion, build::kBuildNumber, [](bool, const std::string&) {}}),
          client_(client),
          prefix_(prefix) {
        // Records the running build as the one already reconciled, before any controller exists,
        // so a start through this wiring looks like one with no update behind it. The manager mode
        // tests the reconciliation on its own.
        preferences.setString(HelperManager::kReconciledBuildKey, build::kBuildNumber);
    }
    // The volume listing is the part each mode supplies: the fixture's volume, the volumes found
    // through a given mount table, or none. The rest refers to this object's members, so the
    // wiring must outlive the controller built from the result.
    AppController::Services services(std::function<std::vector<volumes::APFSVolume>(bool, bool)> listVolumes) {
        AppController::Services s{client_, helper, preferences, inbox, access, files, broadcaster,
                                  runtime::Clock::system(), HelperCalls::shared(), scans, std::move(listVolumes),
                                  prefix_ + "/share/Tessarune/EULA.txt", &SnapshotListChangeTracker::shared(),
                                  &SnapshotSizesTracker::shared()};
        // A request to quit must not end the probe, which still has lines to print and queued work
        // to end.
        s.terminate = [] {};
        return s;
    }
    // The licence on screen counts as accepted.
    void acceptLicence(AppController& c) {
        // Without a digest there is nothing to accept and nothing is stored. Version and digest
        // are written together, and the callers do it before bootstrap(), so the controller finds
        // the acceptance when it starts.
        if (auto digest = c.eulaDigest()) {
            preferences.setString(AppController::kEULAVersionKey, AppController::kEULAVersion);
            preferences.setString(AppController::kEULAHashKey, *digest);
        }
    }

    // Members are built in the order declared here, whatever the initialiser list says. The helper
    // manager is constructed from the four before it and must stay behind them.
    SystemdServiceManager service;
    ClientHelperEndpoint endpoint;
    Preferences preferences;
    InMemoryNotificationInbox inbox;
    HelperManager helper;
    LinuxFullDiskAccessProbe access;
    PrintingFileManager files;
    SilentBroadcaster broadcaster;
    // The queue for volume scans. Modes that build a controller hand it to EndQueuedWork together
    // with the client, so scans are ended before the controller goes.
    QueueOffloader scans{runtime::DispatchQueue::concurrent("tests.volumes")};

private:
    client::HelperClient& client_;
    std::string prefix_;
};

int controller(client::HelperClient& client, char** argv) {
    // argv[2] and argv[3], the socket and the helper, are already in the client that main built.
    // The indexes up to 8 hold because main calls this mode with argc 9 and nothing else.
    const std::string prefix = argv[4], mountInfo = argv[5], dataDir = argv[6], trune = argv[7], mount = argv[8];
    ControllerWiring w(client, prefix, dataDir);
    auto& inbox = w.inbox;
    // Only the fixture's volume: no test snapshots the machine's own.
    auto volumes = probe::fixtureVolumes(prefix, mountInfo);
    auto s = w.services([&volumes](bool d, bool f) { return volumes.listVolumes(d, f); });
    // Reports the fixture's mount as the home mount, in place of one looked up on the machine.
    s.homeMount = [mount]() -> std::optional<std::string> { return mount; };
    AppController c(s);
    // Calls and scans still queued at any return borrow the objects above.
    probe::EndQueuedWork endQueuedWork{client, {&w.scans}};
    w.acceptLicence(c);
    c.bootstrap();
    // Readiness alone comes too early. The steps below need a selected volume, a first listing,
    // and no listing under way, because they look results up in c.snapshots().
    bool ready = runUntil([&] {
        return c.readiness().is(SetupReadiness::Kind::ready) && c.selected() && c.lastListedVolumeID() &&
               !c.isLoadingSnapshots();
    });
    std::printf("readiness=%s\n", ready ? "ready" : c.readiness().detail().c_str());
    std::printf("volumes=%zu\n", c.volumes().size());
    // Without a selection there is no volume to work on. A controller that has one but is not
    // ready carries on, so the later lines still show how far it gets, and the status at the end
    // is 1.
    if (!c.selected()) return 1;
    // A copy, so every operation below gets the same volume even if the controller's selection or
    // list changes in between.
    const auto volume = *c.selected();
    std::printf("selected=%s %s\n", volume.id.c_str(), volume.mountPath.value_or("").c_str());
    std::printf("eula-sheet=%s\n", c.showEULASheet() ? "shown" : "hidden");

    // Create, tag, mount, reveal, unmount and delete follow one another on the same snapshot. Each
    // relies on the one before: reveal comes while it is mounted, delete after it was unmounted.
    operation(c, "create", [&](auto d) {
        c.createSnapshot(volume, "e2e", AppController::ManualSnapshotDisposition::protected_, d);
    });
    // The call returns no name, so the new snapshot is the row whose name completes the status
    // line "Created <name>". A failed create leaves another message, no row matches, and the mode
    // ends with 1.
    std::optional<protocol::SnapshotRecord> made;
    for (const auto& r : c.snapshots())
        if (c.statusMessage() == "Created " + r.name) made = r;
    if (!made) return 1;
    std::printf("listed=%s protected=%s\n", made->name.c_str(), made->isProtected ? "yes" : "no");
    operation(c, "tag", [&](auto d) { c.setTag("keep", *made, volume, d); });
    // `made` is a copy from before the tag was set, so the tag is read from the controller's
    // current row. Rows are matched by xid throughout, the same value the record was found with.
    for (const auto& r : c.snapshots())
        if (r.xid == made->xid) std::printf("tag=%s\n", r.tag.value_or("").c_str());
    bool mounted = false;
    c.mountSnapshot(*made, volume, [&] { mounted = true; });
    runUntil([&] { return mounted; });
    std::printf("mount=%s\n", c.statusMessage().c_str());
    if (c.actionError()) std::printf("mount-alert=%s\n", c.actionError()->message.c_str());
    std::printf("mount-path=%s\n", c.snapshotMountPath(*made, volume).c_str());
    operation(c, "reveal", [&](auto d) { c.revealInFileManager(*made, volume, d); });
    operation(c, "unmount", [&](auto d) { c.unmountSnapshots({*made}, volume, d); });
    // Takes the row as listed now, so the delete gets the record with its tag and its state after
    // the unmount, and not the copy from creation.
    for (const auto& r : c.snapshots())
        if (r.xid == made->xid) made = r;
    operation(c, "delete", [&](auto d) { c.deleteSnapshots({*made}, volume, d); });
    // Starts as true and is cleared by one row with the same xid, so an empty list counts as
    // deleted.
    bool gone = true;
    for (const auto& r : c.snapshots()) gone = gone && r.xid != made->xid;
    std::printf("deleted-from-list=%s\n", gone ? "yes" : "no");

    // A snapshot made elsewhere shows after the pushed change.
    size_t before = c.snapshots().size();
    // A separate process makes this one, so the controller hears of it through the helper's push
    // alone. The row count was taken before the run; the wait then needs it to have grown.
    int rc = runProgram({trune, "snapshot", mount + "@outside"});
    std::printf("trune=%d\n", rc);
    bool listed = runUntil([&] { return c.snapshots().size() > before; });
    for (const auto& r : c.snapshots())
        if (r.name.find("outside") != std::string::npos) std::printf("pushed-listing=%s\n", r.name.c_str());
    std::printf("listed-after-push=%s\n", listed ? "yes" : "no");

    // The controller was given the fixture's volume and no other, so "all volumes" is that one
    // here.
    bool all = false;
    c.snapshotAllVolumes([&] { all = true; });
    runUntil([&] { return all; });
    std::printf("all=%s\n", c.statusMessage().c_str());
    std::printf("all-notice=%s\n", inbox.posted.empty() ? "" : inbox.posted.back().title.c_str());
    // Covers the start and the pushed listing. How the single operations ended is told by their
    // lines, not by the status.
    return ready && listed ? 0 : 1;
}

// The action runs on a fresh controller: bootstrap() is not called and the licence is not
// accepted, so nothing has selected or listed a volume beforehand.
int snapshotAll(client::HelperClient& client, char** argv) {
    const std::string prefix = argv[4], mountInfo = argv[5], dataDir = argv[6];
    ControllerWiring w(client, prefix, dataDir);
    volumes::VolumeService volumes(prefix + "/libexec/diskutil", nullptr, mountInfo);
    AppController c(w.services([&volumes](bool d, bool f) { return volumes.listVolumes(d, f); }));
    probe::EndQueuedWork endQueuedWork{client, {&w.scans}};
    bool done = false;
    c.snapshotAllVolumes([&done] { done = true; });
    runUntil([&done] { return done; });
    std::printf("all=%s\n", c.statusMessage().c_str());
    if (c.actionError()) {
        std::printf("alert-title=%s\n", c.actionError()->title.c_str());
        // One line: its paragraphs joined by " | ".
        QString message = QString::fromStdString(c.actionError()->message);
        std::printf("alert=%s\n", message.replace("\n\n", " | ").toStdString().c_str());
    }
    // 0 means the action came to its end in time, with failed snapshots too; those show in the
    // status line and the alert.
    return done ? 0 : 1;
}

// Answers every question with its first button (go on, keep the
// snapshots) and keeps the result alert up for a while, as a person
// reading it would; the event loop runs meanwhile, as under a modal alert.
class ReadingPrompter final : public Prompter {
public:
    // `underResult` prints what the window shows under the result alert.
    ReadingPrompter(int holdMs, std::function<void()> underResult) : holdMs_(holdMs), underResult_(std::move(underResult)) {}
    // Returns 0, the first button, for each alert, and turns line breaks into "|" so that an
    // alert's text stays on one output line.
    int runModal(Style, const std::string& message, const std::string& informative,
                 const std::vector<std::string>&) override {
        std::printf("alert=%s\n", message.c_str());
        std::string text = informative;
        std::replace(text.begin(), text.end(), '\n', '|');
        std::printf("alert-text=%s\n", text.c_str());
        // Output into a pipe is held back in a buffer. Flushed here, the alert is visible to the
        // reading test while the hold goes on, which is when it may look at the system.
        std::fflush(stdout);
        // Matched by the exact title, so the questions before it are answered at once and the
        // result alone is held. If the application renames that alert, the hold and both gate
        // lines drop out.
        if (message == "Tessarune services were disabled") {
            underResult_();
            runUntil([] { return false; }, std::chrono::milliseconds(holdMs_));
            // The same line before and after the hold: events ran in between, so a difference
            // shows that the window changed under the open alert.
            underResult_();
        }
        return 0;
    }

private:
    int holdMs_;
    std::function<void()> underResult_;
};

// Keeps the login item out of the run: it reads as switched off, and registering or unregistering
// changes nothing on the machine.
class NoLoginItem final : public LoginItemService {
public:
    bool isEnabled() override { return false; }
    Status registerItem() override { return {}; }
    Status unregisterItem() override { return {}; }
    void openSettings() override {}
};

int uninstall(client::HelperClient& client, char** argv) {
    const std::string prefix = argv[4], dataDir = argv[5];
    // Seconds to milliseconds: "3" gives 3000. Text that is no number gives 0, and the alert is
    // not held.
    const int holdMs = std::atoi(argv[6]) * 1000;
    ControllerWiring w(client, prefix, dataDir);
    // The listing is empty, so this controller has no volume to work on while the uninstall runs;
    // the uninstaller below is given an empty listing as well.
    AppController c(w.services([](bool, bool) { return std::vector<volumes::APFSVolume>{}; }));
    probe::EndQueuedWork endQueuedWork{client, {&w.scans}};
    w.acceptLicence(c);
    c.bootstrap();
    // Asks whether the helper was online at some point in this launch. Without that there is no
    // running helper to uninstall, and the mode stops before touching anything.
    const bool online = runUntil([&] { return c.hasBeenOnlineThisLaunch(); });
    std::printf("online=%s\n", online ? "yes" : "no");
    if (!online) return 1;
    ReadingPrompter prompter(holdMs, [&c] {
        std::printf("gate-under-alert=%s|%s\n", c.readiness().title().c_str(), c.readiness().detail().c_str());
        std::fflush(stdout);
    });
    NoLoginItem loginItem;
    bool quit = false;
    // Uses the same helper manager, service and preferences as the controller above, so what it
    // does to the helper can show in the readiness printed under the alert. Quitting sets a flag
    // instead of ending the process.
    HelperUninstall uninstaller({w.helper, w.service, loginItem, prompter, w.preferences, HelperCalls::shared(),
                                 [] { return std::vector<volumes::APFSVolume>{}; },
                                 {},
                                 {},
                                 [] { return std::vector<std::string>{}; },
                                 {},
                                 {dataDir + "/user"},
                                 [&quit] { quit = true; },
                                 nullptr,
                                 {},  // the mount table, below this run's root
                                 [&client](const std::vector<std::string>& paths) {
                                     return client.unmountSnapshots(paths);
                                 }});
    bool ended = false;
    uninstaller.confirmUninstall([&ended] { ended = true; });
    // The alert's hold runs nested inside this wait, and this deadline goes on counting meanwhile,
    // so the hold is added to the 60 seconds for the work itself: 3 seconds of hold give 63.
    runUntil([&] { return ended; }, std::chrono::milliseconds(holdMs) + std::chrono::seconds(60));
    std::printf("quit=%s\n", quit ? "yes" : "no");
    // Success is the request to quit, the last thing expected of an uninstall that went through;
    // the completion callback alone is not taken as success.
    return quit ? 0 : 1;
}

// A row with a helper ID came from the helper's log; the others were posted by the application.
void printRows(const NotificationStore& inbox) {
    for (const auto& row : inbox.items())
        std::printf("row=%s|%s|%s\n", row.title.c_str(), row.importanceRaw.c_str(), row.helperID ? "helper" : "app");
}

// The desktop notifications go to a fake server on the private session bus
// (the probe runs under dbus-run-session), so the count is the server's.
// With `trune` given, a recipient is set once the failure notice is in, and
// the helper's resolve must reach the same row.
int inbox(client::HelperClient& client, NotificationStore::Options options, HelperEventTargets& targets,
          const std::string& trune) {
    // In place before the notifier is created, so the notifier meets this server on the bus.
    FakeService<FakeNotifications> server("probe-notifications", "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications");
    FreedesktopNotifier notifier;
    NotificationAuthorization authorization(notifier, [] { return true; });
    int forwardedOK = 0;
    options.forward = [&client, &forwardedOK](const HelperNotification& record, std::function<void(Status)> done) {
        // The call is made through HelperCalls and its answer handled in the application object's
        // context. The record is captured by value because the work can outlast this callback.
        HelperCalls::shared().call<Status>(
            QCoreApplication::instance(), [&client, record] { return client.forwardNotification(record); },
            [done, &forwardedOK](Status s) {
                std::printf("forward=%s\n", s ? "ok" : s.error().description.c_str());
                // Counts successes only, unlike the counter in forwardingOptions, so the wait
                // below cannot be met by a refused forward.
                if (s) ++forwardedOK;
                done(s);
            });
    };
    options.alert = [&authorization](const std::string& title, const std::string& body,
                                     const std::optional<std::string>& link) { authorization.post(title, body, link); };
    NotificationStore store(std::move(options));
    // From here the event receivers made by main's factory can reach this store. It has to be set
    // before the event channel is warmed up, or an early notice would find no inbox.
    targets.inbox = &store;
    probe::EndQueuedWork endQueuedWork{client};
    client.warmUpEventChannel();
    bool synced = false;
    // The catch-up is over before the notice is posted, so the delivery failure that follows the
    // notice has to arrive as a live event and not through this sync.
    store.syncWithHelper([&] { synced = true; });
    runUntil([&] { return synced; });
    InboxPost notice;
    notice.title = "Tessarune snapshot failed";
    notice.message = "The daily snapshot of Data could not be made.";
    notice.category = NotificationCategory::failure;
    notice.importance = NotificationImportance::critical;
    store.post(notice);
    auto rowTitled = [&](const std::string& title) {
        for (const auto& r : store.items())
            if (r.title == title) return true;
        return false;
    };
    // Two separate effects of the one notice: the forward was accepted, and the helper's own
    // notice about its mail came back as a row.
    bool ok = runUntil([&] { return forwardedOK > 0 && rowTitled("Email notifications are not being delivered"); });
    std::printf("live=%s\n", rowTitled("Email notifications are not being delivered") ? "yes" : "no");
    if (!trune.empty()) {
        QProcess set;
        set.start(QString::fromStdString(trune), {"email", "set", "to=ops@example.test"});
        // The exit code is read only after the program has finished within 30 seconds; otherwise
        // its standard error is printed in place of "yes".
        const bool done = set.waitForFinished(30000) && set.exitCode() == 0;
        std::printf("recipient-set=%s\n", done ? "yes" : set.readAllStandardError().toStdString().c_str());
        // The wait stands first in the expression so that it runs even when the earlier one
        // failed, and `ok` still keeps that failure.
        ok = runUntil([&] { return rowTitled("Email notifications are being delivered again"); }) && ok;
    }
    // Counted after the live notices are in. The second sync reads the same log again, so each
    // record already shown must be recognised and the difference be 0.
    const size_t before = store.items().size();
    synced = false;
    store.syncWithHelper([&] { synced = true; });
    runUntil([&] { return synced; });
    std::printf("catch-up-added=%zu\n", store.items().size() - before);
    printRows(store);
    // A late second alert would land within this turn.
    runUntil([] { return false; }, std::chrono::seconds(1));
    // Taken after the last wait and held while the summaries are read, since the fake server adds
    // to them under the same lock.
    std::lock_guard hold(server->lock);
    for (const auto& summary : server->summaries) std::printf("notify=%s\n", summary.toStdString().c_str());
    return ok ? 0 : 1;
}

// The options refer to the caller's counter and client, so both must outlive the store. No alert
// callback is set, so these modes do not touch the desktop notifications.
NotificationStore::Options forwardingOptions(client::HelperClient& client, std::string dataDir, int& forwarded) {
    NotificationStore::Options options;
    options.dataDirectory = std::move(dataDir);
    options.forward = [&client, &forwarded](const HelperNotification& record, std::function<void(Status)> done) {
        HelperCalls::shared().call<Status>(
            QCoreApplication::instance(), [&client, record] { return client.forwardNotification(record); },
            [done, &forwarded](Status s) {
                std::printf("forward=%s\n", s ? "ok" : s.error().description.c_str());
                // Every answer counts, refusals too, because the mail mode expects one of its
                // forwards to be turned down.
                ++forwarded;
                done(s);
            });
    };
    return options;
}

int inboxMail(client::HelperClient& client, const std::string& dataDir) {
    int forwarded = 0;
    NotificationStore store(forwardingOptions(client, dataDir, forwarded));
    probe::EndQueuedWork endQueuedWork{client};
    InboxPost first;
    first.title = "Linked notice";
    first.message = "Its link is too long to forward.";
    first.importance = NotificationImportance::critical;
    // The fixed part has 24 characters, so the link is 24 + 2000 = 2024 bytes long.
    first.deepLink = "tessarune://volume?uuid=" + std::string(2000, 'A');
    store.post(first);
    // Copied from the first, so it is critical as well and differs in its title and in having no
    // link. If it goes through, the long link was what held the first one up.
    InboxPost next = first;
    next.title = "Next notice";
    next.deepLink.reset();
    store.post(next);
    // Two answers show that the first notice did not block the second. The empty pending list
    // shows that the refused one is not kept for another try. More than two answers are accepted.
    const bool ok = runUntil([&] { return forwarded >= 2 && store.pendingForwards().empty(); });
    std::printf("pending=%zu\n", store.pendingForwards().size());
    return ok ? 0 : 1;
}

int inboxReread(client::HelperClient& client, const std::string& dataDir) {
    int forwarded = 0;
    // Writes straight into the notification log, past the helper. `ago` is in seconds: 300 dates a
    // record five minutes back.
    auto append = [](const std::string& title, std::optional<std::string> key, HelperNotification::Kind kind,
                     double ago) {
        HelperNotification n;
        n.id = toUpper(makeUUIDString());
        n.timestamp = Date::now().adding(-ago);
        n.kind = kind;
        n.title = title;
        n.message = "m";
        n.dedupeKey = std::move(key);
        if (auto err = NotificationLog::shared().append(n)) std::printf("append-error=%s\n", err->description.c_str());
    };
    using Kind = HelperNotification::Kind;
    // Two keys, each with two posts, so repeats of one matter can be told from another; the second
    // matter is then resolved. The ages fall from 300 to 50, so the order in the log and the order
    // in time agree.
    append("Low space", "low:/", Kind::post, 300);
    append("Low space again", "low:/", Kind::post, 200);
    append("Mass change", "mass:/", Kind::post, 150);
    append("Mass change again", "mass:/", Kind::post, 100);
    append("Mass change over", "mass:/", Kind::resolve, 50);
    {
        // Scoped so that this store is gone before its state file is removed below and cannot
        // write it again.
        NotificationStore store(forwardingOptions(client, dataDir, forwarded));
        bool synced = false;
        store.syncWithHelper([&] { synced = true; });
        runUntil([&] { return synced; });
        for (const auto& row : store.items())
            if (row.title == "Low space again") store.remove(row.id);
        printRows(store);
    }
    // The next store starts in the same folder without the first one's state. What it shows after
    // its sync therefore comes from the log, where the deletion and the resolve must have left
    // their mark.
    std::filesystem::remove(dataDir + "/" + NotificationStore::kStateFileName);
    NotificationStore again(forwardingOptions(client, dataDir, forwarded));
    bool synced = false;
    again.syncWithHelper([&] { synced = true; });
    runUntil([&] { return synced; });
    std::printf("after-reread\n");
    printRows(again);
    // Says only that the second sync ended. Whether the rows are right is for the caller to see by
    // comparing those before "after-reread" with those after it.
    return synced ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first: the timers, the event loop and the callbacks of every mode need the application
    // object, and as the first local it is destroyed last.
    QCoreApplication app(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s manager|snapshot <socket> <helper> ...\n", argv[0]);
        return 64;
    }
    const std::string mode = argv[1];
    // Shared between main and each receiver the factory makes, so a receiver that outlives a
    // mode's function still has it. The inbox mode fills in its store later.
    auto targets = std::make_shared<HelperEventTargets>();
    targets->context = &app;
    // Set before the client exists, so that whichever event channel it opens gets a receiver of
    // this kind.
    client::HelperClient::setEventReceiverFactory([targets] { return std::make_shared<HelperStatusBridge>(targets); });
    client::HelperClient client({argv[2], client::HelperRequirement{0, argv[3]}, nullptr});
    // Stays 64, the usage status, when the mode is unknown or its argument count does not fit,
    // since then none of the lines below runs.
    int rc = 64;
    // The one mode without an exact count: a fifth argument other than "reconcile" is ignored.
    if (mode == "manager") rc = manager(client, argv[4], argc > 5 && std::string(argv[5]) == "reconcile");
    if (mode == "snapshot" && argc == 6) rc = snapshot(client, argv[4], argv[5]);
    if (mode == "controller" && argc == 9) rc = controller(client, argv);
    if (mode == "leases" && argc == 5) rc = leases(client, argv[4]);
    if (mode == "uninstall" && argc == 7) rc = uninstall(client, argv);
    if (mode == "inbox-mail" && argc == 5) rc = inboxMail(client, argv[4]);
    if (mode == "inbox-reread" && argc == 5) rc = inboxReread(client, argv[4]);
    if (mode == "inbox" && (argc == 5 || argc == 6)) {
        NotificationStore::Options options;
        options.dataDirectory = argv[4];
        rc = inbox(client, std::move(options), *targets, argc == 6 ? argv[5] : "");
    }
    if (mode == "snapshot-all" && argc == 7) rc = snapshotAll(client, argv);
    std::fflush(stdout);
    return rc;
}
