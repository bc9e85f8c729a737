// The application's pieces against the installed helper: the service
// program starts and stops it, the helper manager sees it online, and a
// snapshot reaches the trackers and the activity store.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/xpc/Socket.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/core/BuildInfo.hpp"
#include "shared/core/ByteCount.hpp"
#include "shared/core/UniqueFd.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/SessionBus.hpp"
#include "tests/support/SmtpTestServer.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

std::string serviceProgram() { return InstalledBuild::shared().prefix() + "/libexec/tessarune-service"; }

std::string probe() {
    static std::string path = InstalledBuild::shared().addTestClient("gui", TESSARUNE_APP_PROBE);
    return path;
}

// The pid listening on the socket, or -1.
pid_t listener(const std::string& socketPath) { return tr::xpc::listenerPid(socketPath).value_or(-1); }

// Gone, or a zombie waiting for its parent.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.empty()) return true;
    auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

TEST(InstalledApp, ServiceProgramStartsAndStopsTheHelper) {
    InstalledHelper helper(InstalledHelper::Options{.start = false});
    pid_t started = -1;
    struct Cleanup {
        pid_t* pid;
        ~Cleanup() {
            if (*pid > 0 && !ended(*pid)) ::kill(*pid, SIGKILL);
        }
    } cleanup{&started};

    auto r = helper.runClient({serviceProgram(), "register"});
    ASSERT_EQ(r.status, 0) << r.err << helper.log();
    started = listener(helper.socketPath());
    ASSERT_GT(started, 0);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(started) + "/exe"),
              InstalledBuild::shared().helperExecutable());
    // Registering a running helper succeeds and starts no second one.
    r = helper.runClient({serviceProgram(), "register"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listener(helper.socketPath()), started);

    r = helper.runClient({serviceProgram(), "unregister"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ended(started));  // ended before unregister returned
    r = helper.runClient({serviceProgram(), "unregister"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// scripts/helper.sh against the installed prefix and the test's root.
CommandResult helperScript(const InstalledHelper& helper, const std::string& verb) {
    return helper.runClient({"/usr/bin/env", "PREFIX=" + InstalledBuild::shared().prefix(), "/bin/bash",
                             TESSARUNE_HELPER_SCRIPT, verb});
}

std::optional<pid_t> recordedPid(const InstalledHelper& helper) {
    std::ifstream in(helper.under("/run/com.brambleoak.tessarune.helper.pid"));
    long pid = 0;
    if (!(in >> pid)) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Without systemd the script and the service program find, adopt and stop
// one helper by the same pid file: whichever started it, the other sees it.
TEST(InstalledApp, HelperScriptAndServiceProgramShareOneHelper) {
    const std::string service = serviceProgram();
    struct Case {
        const char* name;
        std::function<CommandResult(const InstalledHelper&)> start, stop;
    };
    const std::vector<Case> cases = {
        {"script starts, service program stops", [](auto& h) { return helperScript(h, "start"); },
         [&](auto& h) { return h.runClient({service, "unregister"}); }},
        {"service program starts, script stops", [&](auto& h) { return h.runClient({service, "register"}); },
         [](auto& h) { return helperScript(h, "stop"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledHelper helper(InstalledHelper::Options{.start = false});
        auto r = c.start(helper);
        ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
        const pid_t started = listener(helper.socketPath());
        ASSERT_GT(started, 0);
        EXPECT_EQ(recordedPid(helper), started);

        r = helperScript(helper, "status");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "helper: running (pid " + std::to_string(started) + ")\n");
        // The second start adopts the first helper.
        for (const auto& again : {helperScript(helper, "start"), helper.runClient({service, "register"})}) {
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(listener(helper.socketPath()), started);
            EXPECT_EQ(recordedPid(helper), started);
        }

        r = c.stop(helper);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(ended(started));
        EXPECT_FALSE(std::filesystem::exists(helper.under("/run/com.brambleoak.tessarune.helper.pid")));
        r = helperScript(helper, "status");
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "helper: not running\n");
    }
}

// A helper started by someone else (not in the pid file) is found as the
// socket's listener and adopted; a pid file naming another program is
// never taken for the helper, and that program is never signalled.
TEST(InstalledApp, RunningHelperIsAdoptedAndAStalePidFileNamesNothing) {
    InstalledHelper helper;
    {
        auto r = helperScript(helper, "status");
        EXPECT_EQ(r.out, "helper: running (pid " + std::to_string(helper.pid()) + ")\n") << r.err;
        r = helper.runClient({serviceProgram(), "register"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(recordedPid(helper), helper.pid());
        EXPECT_FALSE(ended(helper.pid()));
    }
    helper.stop();
    // The test process itself stands for an unrelated program with a reused pid.
    { std::ofstream(helper.under("/run/com.brambleoak.tessarune.helper.pid")) << ::getpid() << "\n"; }
    auto r = helperScript(helper, "status");
    EXPECT_EQ(r.status, 3);
    r = helperScript(helper, "stop");
    EXPECT_EQ(r.out, "helper: not running\n");
    { std::ofstream(helper.under("/run/com.brambleoak.tessarune.helper.pid")) << ::getpid() << "\n"; }
    r = helper.runClient({serviceProgram(), "unregister"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = helper.runClient({serviceProgram(), "register"});
    ASSERT_EQ(r.status, 0) << r.err << helper.log();
    const pid_t started = listener(helper.socketPath());
    EXPECT_NE(started, ::getpid());
    EXPECT_EQ(recordedPid(helper), started);
    r = helper.runClient({serviceProgram(), "unregister"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ended(started));
}

// The application's first start reconciles the helper with a repair; as
// root without systemd that repair adopts the running helper instead of
// stopping it and starting one of its own that no pid file names.
TEST(InstalledApp, FirstStartRepairKeepsTheRunningHelper) {
    InstalledHelper helper;
    auto r = helper.runClient({probe(), "manager", helper.socketPath(), InstalledBuild::shared().helperExecutable(),
                               InstalledBuild::shared().prefix(), "reconcile"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_NE(r.out.find("reconciled=yes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("connection=online "), std::string::npos) << r.out;
    EXPECT_FALSE(ended(helper.pid()));
    EXPECT_EQ(listener(helper.socketPath()), helper.pid());
    EXPECT_EQ(recordedPid(helper), helper.pid()) << r.out << helper.log();
}

TEST(InstalledApp, ServiceProgramRefusesUnknownVerbsAndArguments) {
    InstalledHelper helper(InstalledHelper::Options{.start = false});
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"start"}, {"register", "extra"}, {"unregister", "/media"}}) {
        std::vector<std::string> argv = {serviceProgram()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = helper.runClient(argv);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.err, "usage: tessarune-service register|unregister|mounts|cleanup [mount paths...]\n");
    }
}

// A mount the test makes itself (the helper knows nothing of it), undone
// on every path.
struct TestMount {
    std::string path;
    TestMount(const std::string& device, const std::string& subvolume, std::string at) : path(std::move(at)) {
        std::filesystem::create_directories(path);
        runChecked({"mount", "-t", "btrfs", "-o", "ro,subvol=" + subvolume, device, path});
    }
    ~TestMount() {
        ::umount2(path.c_str(), MNT_DETACH);
    }
    bool mounted() const { return MountTable::isMountPoint(path); }
};

TEST(InstalledApp, CleanupStopsTheHelperFirstThenRemovesOnlyWhatIsOurs) {
    BtrfsFixture volume;
    InstalledHelper helper;
    namespace fs = std::filesystem;
    const std::string stateDir = helper.under("/var/lib/com.brambleoak.Tessarune");
    ASSERT_TRUE(fs::exists(stateDir)) << helper.log();

    // A snapshot of ours and one of another tool, both mounted read-only
    // under the root's /media as the helper would.
    runChecked({"btrfs", "-q", "subvolume", "create", volume.volume() + "/.tessarune-snapshots"});
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", volume.volume(),
                volume.volume() + "/.tessarune-snapshots/com.brambleoak.Tessarune.2026-01-01T00-00-00Z.manual"});
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", volume.volume(), volume.topLevel() + "/other-tool-1"});
    const std::string media = helper.under("/media");
    TestMount ours(volume.loopDevice(), "vol/.tessarune-snapshots/com.brambleoak.Tessarune.2026-01-01T00-00-00Z.manual",
                   media + "/trtest-a@snap-1");
    TestMount foreign(volume.loopDevice(), "other-tool-1", media + "/trtest-b@snap-2");
    ASSERT_TRUE(ours.mounted() && foreign.mounted());
    fs::create_directories(media + "/unmounted@snap-3");
    // Users' mount folders: an empty one of the helper's form goes; one
    // still holding something, or of another form, stays.
    for (const char* name : {"alice", "bob", "carol"}) {
        fs::create_directories(media + "/" + name);
        ASSERT_EQ(::chmod((media + "/" + name).c_str(), 0750), 0);
        runChecked({"setfacl", "-m", "u:4242424:r-x", media + "/" + name});
    }
    fs::create_directories(media + "/bob/data-x@snap-4");
    ASSERT_EQ(::chmod((media + "/carol").c_str(), 0755), 0);

    // Our link goes; a link to another trune stays.
    TempDir elsewhere("cleanup-elsewhere");
    fs::create_directories(elsewhere.path() + "/bin");
    fs::copy_file(InstalledBuild::shared().prefix() + "/bin/trune", elsewhere.path() + "/bin/trune");
    const std::string links = helper.under("/usr/local/bin");
    fs::create_directories(links);
    fs::remove(links + "/trune");
    fs::remove(links + "/tessarune");
    fs::create_symlink(InstalledBuild::shared().prefix() + "/bin/trune", links + "/trune");
    fs::create_symlink(elsewhere.path() + "/bin/trune", links + "/tessarune");

    // Watches for the state folder going while the helper still runs.
    const pid_t helperPid = helper.pid();
    std::atomic<bool> watching{true}, removedWhileRunning{false};
    std::thread watcher([&] {
        while (watching) {
            const bool stateGone = !fs::exists(stateDir);
            if (stateGone && !ended(helperPid)) removedWhileRunning = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    const std::vector<std::string> refused = {"relative/x@snap-1", media + "/../media/trtest-a@snap-1",
                                              elsewhere.path() + "/x@snap-1", media + "/unmounted@snap-3",
                                              foreign.path};
    std::vector<std::string> argv = {serviceProgram(), "cleanup", ours.path};
    argv.insert(argv.end(), refused.begin(), refused.end());
    auto r = helper.runClient(argv);
    watching = false;
    watcher.join();

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ended(helperPid)) << "the helper runs on after the clean-up";
    EXPECT_FALSE(removedWhileRunning) << "the state folder went while the helper still ran";
    EXPECT_FALSE(fs::exists(stateDir));
    EXPECT_FALSE(fs::exists(helper.under("/var/lib/Tessarune")));
    EXPECT_FALSE(fs::exists(helper.logFile()));
    EXPECT_FALSE(ours.mounted());
    EXPECT_TRUE(foreign.mounted()) << "another tool's snapshot mount was unmounted";
    EXPECT_TRUE(fs::exists(media + "/unmounted@snap-3"));
    EXPECT_FALSE(fs::exists(media + "/alice"));
    EXPECT_TRUE(fs::exists(media + "/bob/data-x@snap-4"));
    EXPECT_TRUE(fs::exists(media + "/carol"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(links + "/trune")));
    EXPECT_TRUE(fs::is_symlink(links + "/tessarune"));
    for (const auto& path : refused)
        EXPECT_NE(r.err.find("Refusing " + path + ":"), std::string::npos) << path << "\n" << r.err;

    // A second run finds nothing left to do and succeeds.
    r = helper.runClient({serviceProgram(), "cleanup"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Only a snapshot in its volume's store comes off, whether or not the
// helper runs: a look-alike path is made by anyone who owns a folder or a
// subvolume, so each of these stays mounted.
TEST(InstalledApp, CleanupUnmountsOnlySnapshotsInTheirVolumesStore) {
    BtrfsFixture volume;
    InstalledHelper helper(InstalledHelper::Options{.start = false});
    namespace fs = std::filesystem;
    const std::string vol = volume.volume();
    const std::string prefix = "com.brambleoak.Tessarune.";
    runChecked({"btrfs", "-q", "subvolume", "create", vol + "/.tessarune-snapshots"});
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", vol, vol + "/.tessarune-snapshots/" + prefix + "real"});
    // A store folder below a folder of the volume, with a true snapshot of it.
    fs::create_directories(vol + "/mal/.tessarune-snapshots");
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", vol, vol + "/mal/.tessarune-snapshots/" + prefix + "fake"});
    // The right store, holding a snapshot of another subvolume.
    runChecked({"btrfs", "-q", "subvolume", "create", volume.topLevel() + "/other"});
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", volume.topLevel() + "/other",
                vol + "/.tessarune-snapshots/" + prefix + "alien"});
    // A volume whose store a user made: everything else is in order.
    const std::string userVolume = volume.mountSubvolume("uservol");
    runChecked({"btrfs", "-q", "subvolume", "create", userVolume + "/.tessarune-snapshots"});
    ASSERT_EQ(::chown((userVolume + "/.tessarune-snapshots").c_str(), 65534, 65534), 0);
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", userVolume,
                userVolume + "/.tessarune-snapshots/" + prefix + "user"});

    const std::string media = helper.under("/media");
    TestMount real(volume.loopDevice(), "vol/.tessarune-snapshots/" + prefix + "real", media + "/vol@snap-1");
    TestMount fake(volume.loopDevice(), "vol/mal/.tessarune-snapshots/" + prefix + "fake", media + "/vol@snap-5");
    TestMount alien(volume.loopDevice(), "vol/.tessarune-snapshots/" + prefix + "alien", media + "/vol@snap-6");
    TestMount user(volume.loopDevice(), "uservol/.tessarune-snapshots/" + prefix + "user", media + "/uservol@snap-7");
    auto r = helper.runClient({serviceProgram(), "cleanup", real.path, fake.path, alien.path, user.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(real.mounted());
    EXPECT_FALSE(fs::exists(real.path));
    for (const TestMount* kept : {&fake, &alien, &user}) {
        EXPECT_TRUE(kept->mounted()) << kept->path;
        EXPECT_NE(r.err.find("Refusing " + kept->path + ": the mount is not a snapshot in its volume's snapshot store."),
                  std::string::npos)
            << kept->path << "\n" << r.err;
    }

    // Ours again, in use: it stays, and the exit status says something is left.
    TestMount busy(volume.loopDevice(), "vol/.tessarune-snapshots/" + prefix + "real", real.path);
    UniqueFd inUse(::open(busy.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(inUse) << std::strerror(errno);
    r = helper.runClient({serviceProgram(), "cleanup", busy.path});
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_EQ(r.err, "Could not unmount " + busy.path + ": Device or resource busy.\n");
    EXPECT_TRUE(busy.mounted());
}

// The launcher entry and the login item's template pass the desktop's own
// check; the launcher claims the link scheme and passes links as %u.
TEST(InstalledApp, DesktopEntriesAreValidAndTheLauncherTakesTessaruneLinks) {
    const std::string prefix = InstalledBuild::shared().prefix();
    for (const auto& file : {prefix + "/share/applications/com.brambleoak.tessarune.desktop",
                             prefix + "/share/Tessarune/autostart/com.brambleoak.tessarune.desktop"}) {
        auto r = run({"desktop-file-validate", file});
        EXPECT_EQ(r.status, 0) << file << "\n" << r.out << r.err;
        EXPECT_EQ(r.out + r.err, "") << file;
    }
    std::ifstream in(prefix + "/share/applications/com.brambleoak.tessarune.desktop");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\nExec=" + prefix + "/bin/Tessarune %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tessarune;\n"), std::string::npos) << text;

    // The shell's search asks the running instance, at the path it serves;
    // no activation file starts the application for a search.
    std::ifstream ini(prefix + "/share/gnome-shell/search-providers/com.brambleoak.tessarune.search-provider.ini");
    std::string provider((std::istreambuf_iterator<char>(ini)), {});
    for (const char* line : {"DesktopId=com.brambleoak.tessarune.desktop\n", "BusName=com.brambleoak.tessarune\n",
                             "ObjectPath=/com/brambleoak/tessarune/SearchProvider\n", "Version=2\n"})
        EXPECT_NE(provider.find(line), std::string::npos) << line << provider;
    EXPECT_FALSE(std::filesystem::exists(prefix + "/share/dbus-1/services/com.brambleoak.tessarune.service"));
}

// The probe's inbox run under a private session bus of its own.
CommandResult inboxOnAPrivateBus(const InstalledHelper& helper, const std::string& client, const TempDir& data,
                                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = tr::testing::underSessionBus(
        {client, "inbox", helper.socketPath(), InstalledBuild::shared().helperExecutable(), data.path() + "/Tessarune"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return helper.runClient(argv);
}

// Mail on through the installed trune against the test server, the
// password on standard input; `to` empty leaves no recipient.
CommandResult setMailThroughTrune(const InstalledHelper& helper, const SmtpTestServer& server, const std::string& to) {
    std::vector<std::string> argv = {InstalledBuild::shared().prefix() + "/bin/trune", "email", "set", "host=localhost",
                                     "port=" + std::to_string(server.port()), "security=starttls",
                                     std::string("user=") + SmtpTestServer::kUser, "password=-"};
    if (!to.empty()) argv.push_back("to=" + to);
    argv.insert(argv.end(), {"from=helper@example.test", "enabled=on"});
    return helper.runClient(argv, std::nullopt, 65534, std::string(SmtpTestServer::kPassword) + "\n");
}

size_t occurrences(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++n;
    return n;
}

// With mail on but no recipient the helper's own notice "Email notifications
// are not being delivered" arrives live while the application forwards a
// critical notice of its own: one row and one desktop notification for it
// (counted by a notification server on the probe's private session bus),
// and the catch-up of the log afterwards adds nothing. The application's own
// posters send their desktop notifications themselves, so the server sees
// nothing else.
TEST(InstalledApp, TheInboxForwardsAndTakesTheHelpersLiveNoticeOnce) {
    const std::string client = probe();
    InstalledHelper helper;
    TempDir data("app-inbox");
    auto set = helper.runClient({InstalledBuild::shared().prefix() + "/bin/trune", "email", "set", "host=localhost",
                                 "port=2525", "security=starttls", "from=helper@example.test", "enabled=on"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    auto r = inboxOnAPrivateBus(helper, client, data);
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_NE(r.out.find("forward=ok\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("live=yes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("catch-up-added=0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("row=Tessarune snapshot failed|critical|app\n"), std::string::npos) << r.out;
    EXPECT_EQ(occurrences(r.out, "row=Email notifications are not being delivered|"), 1u) << r.out;
    EXPECT_EQ(occurrences(r.out, "notify=Email notifications are not being delivered\n"), 1u) << r.out;
    // Other tests' volumes with snapshots of their own may be mounted meanwhile:
    // the helper's notice of them is not this test's.
    EXPECT_EQ(occurrences(r.out, "notify=") - occurrences(r.out, "notify=Existing snapshots found\n"), 1u) << r.out;
}

// Once a recipient is set the helper sends what waited and resolves its
// failure notice: the same row turns normal, and the catch-up of the log
// afterwards adds nothing.
TEST(InstalledApp, TheHelpersResolveTurnsTheLiveRowNormal) {
    const std::string client = probe();
    ScopedCertFile trust{SmtpTestServer::trustingCAFile()};  // the helper inherits it
    SmtpTestServer server{SmtpTestServer::Mode::startTLS};
    InstalledHelper helper;
    TempDir data("app-inbox-resolve");
    const std::string trune = InstalledBuild::shared().prefix() + "/bin/trune";
    auto set = setMailThroughTrune(helper, server, "");
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    auto r = inboxOnAPrivateBus(helper, client, data, {trune});
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_NE(r.out.find("recipient-set=yes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("catch-up-added=0\n"), std::string::npos) << r.out;
    EXPECT_EQ(occurrences(r.out, "row=Email notifications are being delivered again|normal|helper\n"), 1u) << r.out;
    EXPECT_EQ(occurrences(r.out, "row=Email notifications are not being delivered|"), 0u) << r.out;
}

// The helper refuses a record with a link over 1 KiB; the inbox leaves the
// link out, so neither that notice nor the next is held up.
TEST(InstalledApp, ANoticeWithALongLinkDoesNotHoldUpTheNext) {
    const std::string client = probe();
    ScopedCertFile trust{SmtpTestServer::trustingCAFile()};  // the helper inherits it
    SmtpTestServer server{SmtpTestServer::Mode::startTLS};
    InstalledHelper helper;
    TempDir data("app-inbox-mail");
    auto set = setMailThroughTrune(helper, server, "ops@example.test");
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    auto r = helper.runClient({client, "inbox-mail", helper.socketPath(), InstalledBuild::shared().helperExecutable(),
                               data.path() + "/Tessarune"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(r.out.find("too large"), std::string::npos) << r.out;
    // Both go out together, as one message of two items, or more when the
    // helper's notice of another test's volume joined them.
    const std::regex together(R"(email: sent ([2-9]|[1-9][0-9]+) item\(s\))");
    for (int i = 0; i < 150 && !std::regex_search(helper.log(), together); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(std::regex_search(helper.log(), together)) << helper.log();
    EXPECT_GE(server.deliveries().size(), 1u);
}

// After the state file is lost the catch-up reads the last 7 days again:
// the deleted notice and the resolved one stay as the user left them.
TEST(InstalledApp, NoDeletedOrResolvedNoticeComesBackAfterTheStateFileIsLost) {
    const std::string client = probe();
    InstalledHelper helper;
    TempDir data("app-inbox-reread");
    auto r = helper.runClient({client, "inbox-reread", helper.socketPath(), InstalledBuild::shared().helperExecutable(),
                               data.path() + "/Tessarune"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    const auto at = r.out.find("after-reread\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string after = r.out.substr(at);
    EXPECT_EQ(after.find("Low space"), std::string::npos) << r.out;
    EXPECT_NE(after.find("row=Mass change over|normal|helper\n"), std::string::npos) << r.out;
    EXPECT_EQ(after.find("row=Mass change again"), std::string::npos) << r.out;
}

TEST(InstalledApp, HelperManagerGoesOnlineWithTheHelpersVersion) {
    const std::string client = probe();
    InstalledHelper helper;
    auto r = helper.runClient({client, "manager", helper.socketPath(), InstalledBuild::shared().helperExecutable(),
                               InstalledBuild::shared().prefix()});
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_NE(r.out.find("state=enabled\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("connection=online ") + build::kVersion + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("probed=yes\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("restarting outdated helper"), std::string::npos) << r.out;
}

TEST(InstalledApp, CreatedSnapshotReachesTheTrackerAndTheActivityStore) {
    const std::string client = probe();
    BtrfsFixture volume;
    InstalledHelper helper;
    TempDir data("app-activity");
    auto r = helper.runClient({client, "snapshot", helper.socketPath(), InstalledBuild::shared().helperExecutable(),
                               volume.subvolumeUUID(), data.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    std::string uuid = volume.subvolumeUUID();
    for (auto& c : uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(r.out.find("changed=" + uuid + "\n"), std::string::npos) << r.out;
    auto created = r.out.find("created=");
    ASSERT_NE(created, std::string::npos) << r.out;
    const std::string name = r.out.substr(created + 8, r.out.find('\n', created) - created - 8);
    EXPECT_NE(r.out.find("activity=createSnapshot ok " + name + "\n"), std::string::npos) << r.out;
}

std::string field(const std::string& out, const std::string& key) { return outputField(out, key); }

TEST(InstalledApp, ControllerStartsListsAndOperatesOnTheFixtureVolume) {
    const std::string client = probe();
    BtrfsFixture volume;
    InstalledHelper helper;
    TempDir data("app-controller-e2e");
    const std::string mountInfo = fixtureMountTable(volume, data.file("mountinfo"));
    const std::string trune = InstalledBuild::shared().prefix() + "/bin/trune";
    auto r = helper.runClient({client, "controller", helper.socketPath(), InstalledBuild::shared().helperExecutable(),
                               InstalledBuild::shared().prefix(), mountInfo, data.path(), trune, volume.volume()});
    const std::string& out = r.out;
    EXPECT_EQ(r.status, 0) << out << r.err << helper.log();
    EXPECT_EQ(field(out, "readiness"), "ready") << out;
    EXPECT_EQ(field(out, "volumes"), "1") << out;
    EXPECT_EQ(field(out, "selected"), volume.subvolumeUUID() + " " + volume.volume()) << out;
    const std::string name = field(out, "listed").substr(0, field(out, "listed").find(' '));
    EXPECT_EQ(field(out, "create"), "Created " + name) << out;
    EXPECT_EQ(field(out, "listed"), name + " protected=yes") << out;
    EXPECT_EQ(field(out, "tag"), "Tagged " + name) << out;
    EXPECT_NE(out.find("\ntag=keep\n"), std::string::npos) << out;
    const std::string path = field(out, "mount-path");
    EXPECT_EQ(path.rfind(helper.root() + "/media/", 0), 0u) << path;
    EXPECT_EQ(field(out, "mount"), "Mounted at " + path) << out;
    EXPECT_EQ(field(out, "reveal"), "Revealed " + path) << out;
    EXPECT_EQ(field(out, "revealed-folder"), path) << out;
    EXPECT_EQ(field(out, "unmount"), "Unmounted 1 snapshot") << out;
    EXPECT_EQ(field(out, "delete").rfind("Deleted 1 snapshot from ", 0), 0u) << out;
    EXPECT_EQ(field(out, "deleted-from-list"), "yes") << out;
    EXPECT_EQ(field(out, "trune"), "0") << out;
    EXPECT_EQ(field(out, "listed-after-push"), "yes") << out;
    EXPECT_EQ(field(out, "all").rfind("Safety snapshots created on 1 volume: ", 0), 0u) << out;
    EXPECT_EQ(field(out, "all-notice"), "Snapshots created") << out;
}

// Leased snapshot mounts under the root's media folder, pinned against the
// same user's unmount, 20 of them at once; each window's release unmounts
// only what it alone held, and a mount made before stays.
TEST(InstalledApp, LeasedSnapshotMountsArePinnedAndUnmountedWithTheirLastHolder) {
    const std::string client = probe();
    BtrfsFixture volume;
    InstalledHelper helper;
    auto r = helper.runClient({client, "leases", helper.socketPath(), InstalledBuild::shared().helperExecutable(),
                               volume.subvolumeUUID()});
    const std::string& out = r.out;
    EXPECT_EQ(r.status, 0) << out << r.err << helper.log();
    EXPECT_EQ(field(out, "leased-path").rfind(helper.root() + "/media/", 0), 0u) << out;
    EXPECT_EQ(field(out, "refused"), "21") << out;
    EXPECT_NE(field(out, "refusal").find("This snapshot is in use: a Version Control window is using it"),
              std::string::npos)
        << out;
    EXPECT_EQ(field(out, "after-b"), "20 mounted of #1-#20, #21 unmounted") << out;
    EXPECT_EQ(field(out, "after-a"), "0 mounted of #1-#21, #0 mounted") << out;
    EXPECT_EQ(field(out, "before-unmounted"), "yes") << out;
    EXPECT_EQ(out.find("log="), std::string::npos) << out;
}

// After a finished uninstall nothing brings the helper back: the result
// alert stays up 30 seconds, past the offline grace and the healing that
// once started a new helper and recreated its state folder. Under it the
// window says Tessarune was uninstalled, not that its service is starting.
TEST(InstalledApp, UninstalledHelperStaysGoneWhileTheResultAlertIsUp) {
    const std::string client = probe();
    InstalledHelper helper;
    TempDir data("app-uninstall-e2e");
    const std::string stateDir = helper.under("/var/lib/com.brambleoak.Tessarune");
    ASSERT_TRUE(std::filesystem::exists(stateDir)) << helper.log();
    struct Cleanup {
        std::string socket;
        ~Cleanup() {
            if (pid_t p = listener(socket); p > 0) ::kill(p, SIGKILL);
        }
    } cleanup{helper.socketPath()};
    auto r = helper.runClient({client, "uninstall", helper.socketPath(), InstalledBuild::shared().helperExecutable(),
                               InstalledBuild::shared().prefix(), data.path(), "30"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "online"), "yes") << r.out;
    EXPECT_NE(r.out.find("\nalert=Tessarune services were disabled\n"), std::string::npos) << r.out << r.err;
    // Under the alert, at its start and its end, the window says what
    // happened ("Starting the background service…" stood there).
    const std::string gate = "gate-under-alert=Tessarune was uninstalled|Its background service was stopped and "
                             "removed. Tessarune quits when you close the message.\n";
    const auto first = r.out.find(gate);
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(gate, first + 1), std::string::npos) << r.out;
    EXPECT_EQ(field(r.out, "quit"), "yes") << r.out;
    EXPECT_EQ(listener(helper.socketPath()), -1) << "a helper runs again after the uninstall";
    EXPECT_TRUE(ended(helper.pid()));
    EXPECT_FALSE(std::filesystem::exists(stateDir)) << "the state folder came back";
}

// The helper's mount of another tool's snapshot is no mount the clean-up
// may remove: it was left, unnamed, after an uninstall that said all was
// done. While the helper runs it is asked to unmount it; another tool's own
// mount of the same form stays, and is not named.
TEST(InstalledApp, UninstallHasTheHelperUnmountItsMountOfAnotherToolsSnapshot) {
    const std::string client = probe();
    BtrfsFixture::Options options;
    options.subvolume = "appvol" + std::to_string(::getpid());  // resolves alone beside parallel runs
    BtrfsFixture volume(options);
    InstalledHelper helper;
    TempDir data("app-uninstall-other-tool");
    struct Cleanup {
        std::string socket;
        std::vector<std::string> mounts;
        ~Cleanup() {
            if (pid_t p = listener(socket); p > 0) ::kill(p, SIGKILL);
            for (const auto& m : mounts) {
                if (MountTable::entryAt(m)) ::umount2(m.c_str(), MNT_DETACH);
                ::rmdir(m.c_str());
            }
        }
    } cleanup{helper.socketPath(), {}};
    runChecked({"mkdir", "-p", volume.topLevel() + "/.othertool-snaps"});
    for (const char* snap : {"/.othertool-snaps/snap-1", "/.othertool-snaps/snap-2"})
        runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", volume.volume(), volume.topLevel() + snap});
    auto mounted = helper.runClient(
        {InstalledBuild::shared().prefix() + "/bin/trune", "mount", options.subvolume + "@.othertool-snaps:snap-1"});
    ASSERT_EQ(mounted.status, 0) << mounted.err << helper.log();
    const std::string made = outputLines(mounted.out).at(0);
    cleanup.mounts.push_back(made);
    ASSERT_EQ(made.rfind(helper.root() + "/media/", 0), 0u) << made;
    auto otherToolMount = [&](const std::string& path, const std::string& snapshot) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << std::strerror(errno);
        cleanup.mounts.push_back(path);
        ASSERT_EQ(::mount(volume.loopDevice().c_str(), path.c_str(), "btrfs", MS_RDONLY,
                          ("subvol=.othertool-snaps/" + snapshot).c_str()),
                  0)
            << std::strerror(errno);
    };
    // Another tool's own mounts: one under its own name, and one named as the
    // helper names its mounts (the subvolume's id in the xid's low 20 bits)
    // but of no snapshot the volume lists under that xid.
    const std::string own = helper.root() + "/media/othertool@snap-1";
    const uint64_t id = std::stoull(
        runChecked({"btrfs", "inspect-internal", "rootid", volume.topLevel() + "/.othertool-snaps/snap-2"}));
    const std::string lookalike = helper.root() + "/media/other-" + volume.subvolumeUUID() + "@snap-" +
                                  std::to_string((uint64_t(4093) << 20) | id);
    otherToolMount(own, "snap-1");
    otherToolMount(lookalike, "snap-2");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    auto r = helper.runClient({client, "uninstall", helper.socketPath(), InstalledBuild::shared().helperExecutable(),
                               InstalledBuild::shared().prefix(), data.path(), "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    const std::string result = "\nalert=Tessarune services were disabled\nalert-text=";
    const auto at = r.out.find(result);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("still busy", at), std::string::npos) << "named:\n" << r.out;
    EXPECT_FALSE(MountTable::entryAt(made)) << "the helper's mount of another tool's snapshot is left";
    EXPECT_TRUE(MountTable::entryAt(lookalike)) << "another tool's own mount was removed";
    EXPECT_TRUE(MountTable::entryAt(own)) << "another tool's own mount was removed";
    EXPECT_EQ(listener(helper.socketPath()), -1);
}

// A user who is no administrator asks for "Snapshot All Volumes Now": the
// helper's refusal reaches an alert, where it once went nowhere.
TEST(InstalledApp, SnapshotAllVolumesShowsTheHelpersRefusalToAUserWhoIsNoAdministrator) {
    const std::string client = probe();
    BtrfsFixture volume;
    InstalledHelper helper;
    TemporaryAccount account;
    TempDir data("app-snapshot-all");
    const std::string mountInfo = fixtureMountTable(volume, data.file("mountinfo"));
    ASSERT_EQ(::chown(data.path().c_str(), account.uid(), account.primaryGroup()), 0);
    ::chmod(helper.root().c_str(), 0755);  // the socket below it
    makeReachableByOthers(volume.volume(), volume.directory());
    auto r = helper.runClient({client, "snapshot-all", helper.socketPath(), InstalledBuild::shared().helperExecutable(),
                               InstalledBuild::shared().prefix(), mountInfo, data.path()},
                              account.uid());
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(field(r.out, "alert-title"), "Snapshot failed") << r.out;
    EXPECT_NE(field(r.out, "alert").find("only an administrator may do"), std::string::npos) << r.out;
}

std::string inboxProbe() {
    static std::string path = InstalledBuild::shared().addTestClient("gui", TESSARUNE_INBOX_PROBE);
    return path;
}

// The largest exclusive figure among the snapshots' quota groups: the
// fixture's top level and its volume are left out.
int64_t largestSnapshotExclusive(const BtrfsFixture& volume) {
    int64_t largest = 0;
    const std::string skip[] = {"0_5", "0_" + std::to_string(volume.subvolumeID())};
    for (const auto& e : std::filesystem::directory_iterator("/sys/fs/btrfs/" + volume.fsUUID() + "/qgroups")) {
        const std::string name = e.path().filename();
        if (name.rfind("0_", 0) != 0 || name == skip[0] || name == skip[1]) continue;
        std::ifstream in(e.path() / "exclusive");
        int64_t bytes = 0;
        in >> bytes;
        largest = std::max(largest, bytes);
    }
    return largest;
}

// The helper has a usage total only with quotas on and a single snapshot;
// 100 MB kept only by that snapshot is far above a tenth of the 512 MB fixture.
TEST(InstalledApp, StorageAdvisorNoticesASnapshotHoldingMuchOfTheVolumeOnlyWhenTheHelperHasATotal) {
    const std::string client = inboxProbe();
    BtrfsFixture volume;
    InstalledHelper helper;
    TempDir data("app-advisor");
    const std::string mountInfo = fixtureMountTable(volume, data.file("mountinfo"));
    const std::string trune = InstalledBuild::shared().prefix() + "/bin/trune";
    {
        std::ofstream big(volume.volume() + "/big.bin", std::ios::binary);
        std::string chunk(1 << 20, 'b');
        for (int i = 0; i < 100; ++i) big << chunk;
    }
    auto taken = helper.runClient({trune, "snapshot", volume.volume() + "@first"});
    ASSERT_EQ(taken.status, 0) << taken.out << taken.err;
    std::filesystem::remove(volume.volume() + "/big.bin");
    ::sync();
    int run = 0;
    auto pass = [&] {
        const std::string dir = data.path() + "/run" + std::to_string(++run);
        auto r = helper.runClient({client, "advisor", helper.socketPath(), InstalledBuild::shared().helperExecutable(),
                                   InstalledBuild::shared().prefix(), mountInfo, dir});
        EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
        EXPECT_EQ(field(r.out, "volumes"), "1") << r.out;
        return r.out;
    };
    EXPECT_EQ(occurrences(pass(), "advice="), 0u) << "quotas off";

    volume.enableQuotas();
    ::sync();
    const std::string out = pass();
    ASSERT_EQ(occurrences(out, "advice="), 1u) << out << helper.log();
    const std::string advice = field(out, "advice");
    const std::string size = byteCountText(largestSnapshotExclusive(volume));
    EXPECT_EQ(advice.rfind("Snapshots holding storage|Snapshots on vol are holding " + size + ", about ", 0), 0u)
        << advice;
    EXPECT_NE(advice.find("% of the disk. Review them to reclaim space."), std::string::npos) << advice;
    EXPECT_NE(advice.find("|tessarune://volume?uuid=" + volume.subvolumeUUID()), std::string::npos) << advice;

    taken = helper.runClient({trune, "snapshot", volume.volume() + "@second"});
    ASSERT_EQ(taken.status, 0) << taken.out << taken.err;
    EXPECT_EQ(occurrences(pass(), "advice="), 0u) << "two snapshots";
}

// Every file under `dir` whose bytes hold `secret`.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& secret) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (bytes.find(secret) != std::string::npos) found.push_back(e.path());
    }
    return found;
}

// The pane against a mail server that wants STARTTLS and a sign-in: an edit
// saves by itself, the test message arrives signed in, Clear removes the
// password, and the password is in no log and no file of the application.
TEST(InstalledApp, EmailPaneSavesTestsAndClearsThroughTheHelper) {
    const std::string client = inboxProbe();
    ScopedCertFile trust{SmtpTestServer::trustingCAFile()};  // the helper inherits it
    SmtpTestServer server{SmtpTestServer::Mode::startTLS};
    InstalledHelper helper;
    TempDir data("app-email-pane");
    const std::string trune = InstalledBuild::shared().prefix() + "/bin/trune";
    auto set = helper.runClient({trune, "email", "set", "host=localhost", "port=" + std::to_string(server.port()),
                                 "security=starttls", "to=ops@example.test", "from=helper@example.test",
                                 "enabled=on"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    auto r = helper.runClient({client, "email", helper.socketPath(), InstalledBuild::shared().helperExecutable(),
                               data.path(), SmtpTestServer::kUser},
                              std::nullopt, 65534, std::string(SmtpTestServer::kPassword) + "\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(field(r.out, "loaded"), "yes") << r.out;
    EXPECT_EQ(field(r.out, "saved"), "yes") << r.out;
    EXPECT_NE(r.out.find("has-password=no\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("has-password=yes\n"), std::string::npos) << r.out;
    EXPECT_EQ(field(r.out, "placeholder"), "Stored. Type to replace.") << r.out;
    EXPECT_EQ(field(r.out, "test"), "Sent to ops@example.test. Check the inbox, and the junk folder the first time.")
        << r.out << helper.log();
    EXPECT_EQ(field(r.out, "cleared"), "yes") << r.out;
    auto deliveries = server.deliveries();
    ASSERT_EQ(deliveries.size(), 1u) << helper.log();
    EXPECT_EQ(deliveries[0].signedInAs, SmtpTestServer::kUser);
    EXPECT_TRUE(deliveries[0].overTLS);
    auto status = helper.runClient({trune, "email", "status"});
    EXPECT_NE(status.out.find(SmtpTestServer::kUser), std::string::npos) << status.out;

    const std::string secret = SmtpTestServer::kPassword;
    EXPECT_EQ(helper.log().find(secret), std::string::npos);
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);  // the journal's fallback
    EXPECT_TRUE(std::filesystem::exists(data.path() + "/config/Tessarune/preferences.json"));
    EXPECT_EQ(filesHolding(data.path(), secret), std::vector<std::string>());
}

// A user who is no administrator sees the helper's refusal, keeps the edit,
// and the helper's settings stay as they were.
TEST(InstalledApp, EmailPaneShowsTheRefusalToAUserWhoIsNoAdministrator) {
    const std::string client = inboxProbe();
    InstalledHelper helper;
    TemporaryAccount account;
    TempDir data("app-email-refused");
    const std::string trune = InstalledBuild::shared().prefix() + "/bin/trune";
    auto set = helper.runClient({trune, "email", "set", "host=mail.example.test", "to=ops@example.test",
                                 "from=helper@example.test"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    const std::string before = helper.runClient({trune, "email", "status"}).out;
    ASSERT_EQ(::chown(data.path().c_str(), account.uid(), account.primaryGroup()), 0);
    ::chmod(helper.root().c_str(), 0755);  // the socket below it
    auto r = helper.runClient({client, "email-refused", helper.socketPath(),
                               InstalledBuild::shared().helperExecutable(), data.path()},
                              account.uid());
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(field(r.out, "loaded"), "yes") << r.out;
    EXPECT_NE(field(r.out, "save-error").find("only an administrator may do"), std::string::npos) << r.out;
    EXPECT_EQ(field(r.out, "host"), "refused.example.test") << r.out;
    EXPECT_EQ(field(r.out, "test").rfind("The settings could not be saved: ", 0), 0u) << r.out;
    EXPECT_EQ(helper.runClient({trune, "email", "status"}).out, before);
}

}  // namespace
}  // namespace tr::testing
