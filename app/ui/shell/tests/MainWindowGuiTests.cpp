// Under Xvfb, end to end: the installed application started from its
// desktop entry's Exec line against the installed helper on a btrfs
// fixture, shown a mount table cut to the fixture, on a private session
// bus. The main window lists the fixture volume, selects it and lists its
// snapshots; the licence sheet, the settings and About windows open; a
// second start hands its link to the first and exits (while the licence
// sheet is up, the link's window waits, and so do the desktop's actions and
// every request of the file manager). Screenshots land in
// <build>/test-artifacts/app/.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <QApplication>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QPixmap>
#include <QScreen>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "findersync/core/FinderLinks.hpp"
#include "shared/protocol/FinderProtocol.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/SessionBus.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The Exec line of a desktop entry as argv, its field codes given `link`.
std::vector<std::string> execLine(const std::string& desktopFile, const std::string& link) {
    std::ifstream in(desktopFile);
    std::string line, exec;
    while (std::getline(in, line))
        if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
    std::vector<std::string> argv;
    std::string word;
    bool quoted = false, any = false;
    auto flush = [&] {
        if (!any) return;
        if (word == "%u" || word == "%U") {
            if (!link.empty()) argv.push_back(link);
        } else {
            argv.push_back(word);
        }
        word.clear();
        any = false;
    };
    for (char c : exec) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            flush();
        } else {
            word += c;
            any = true;
        }
    }
    flush();
    return argv;
}

// `argv` started with exactly `env`; as `user` (and its group) when given.
pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> env,
            const tr::testing::TemporaryAccount* user = nullptr) {
    std::vector<char*> args, envp;
    auto copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(user->primaryGroup(), user->primaryGroup(),
                                                                  user->primaryGroup()) != 0 ||
                     ::setresuid(user->uid(), user->uid(), user->uid()) != 0))
            ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process this test started, ended with it.
struct Started {
    pid_t pid = -1;
    Started() = default;
    explicit Started(pid_t p) : pid(p) {}
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started() { stop(); }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

// The exit status of a process, or -1 when it did not end within `limit`.
int waitExit(pid_t pid, std::chrono::seconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

template <class P>
bool waitUntil(P done, std::chrono::seconds limit = 30s) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return done();
}

// Titles of the windows on the display.
std::string windowTitles() { return tr::testing::run({"xwininfo", "-root", "-tree"}).out; }
bool windowShown(const std::string& title) { return windowTitles().find("\"" + title + "\"") != std::string::npos; }

void screenshot(const std::string& path) {
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(path))) << path;
}

// The installed application's surroundings: a btrfs fixture, the installed
// helper, a home of its own, a mount table cut to the fixture and a session
// bus of the test's own.
struct InstalledApplication {
    tr::testing::BtrfsFixture fixture;
    tr::testing::InstalledHelper helper;
    tr::testing::TempDir home{"app-shell-home"};
    tr::testing::ProgramFolders programFolders;
    const tr::testing::InstalledBuild& build = tr::testing::InstalledBuild::shared();
    const std::string artifacts = std::string(std::getenv("TESSARUNE_BUILD_DIR")) + "/test-artifacts/app";
    const std::string desktopFile = build.prefix() + "/share/applications/com.brambleoak.tessarune.desktop";
    const std::string prefsDir = home.path() + "/config/Tessarune";
    std::string busAddress;
    Started bus;
    std::vector<std::string> env;

    InstalledApplication() {
        static int argc = 1;
        static char name[] = "tr_app_gui_tests";
        static char* args[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QApplication(argc, args);
        tr::testing::runChecked({"mkdir", "-p", artifacts, prefsDir});

        // Only the fixture's mounts: the machine's own volumes never show.
        const std::string table = home.path() + "/mountinfo";
        {
            std::ifstream in("/proc/self/mountinfo");
            std::ofstream out(table);
            for (std::string l; std::getline(in, l);) {
                std::istringstream fields(l);
                std::string id, parent, devno, root, mountPoint;
                fields >> id >> parent >> devno >> root >> mountPoint;
                if (mountPoint == fixture.volume()) out << l << "\n";
            }
        }

        const std::string busPath = home.path() + "/bus";
        busAddress = "unix:path=" + busPath;
        bus.pid = spawn({"/usr/bin/dbus-daemon", "--config-file=" + tr::testing::sessionBusConfig(), "--nofork",
                         "--nopidfile", "--address=" + busAddress},
                        {"PATH=/usr/bin:/bin"});
        waitUntil([&] { return ::access(busPath.c_str(), F_OK) == 0; }, 10s);

        env = {"TESSARUNE_ROOT=" + helper.root(), "TESSARUNE_MOUNTINFO=" + table,
               "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/config",
               "XDG_DATA_HOME=" + home.path() + "/data", "QT_QPA_PLATFORM=xcb",
               "PATH=/usr/bin:/bin", std::string("DISPLAY=") + std::getenv("DISPLAY"),
               "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
               // a helper the application starts in place of the test's logs its peers too
               "TESSARUNE_HELPER_DEBUG=1"};
        if (const char* xa = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xa);
        for (auto& variable : programFolders.environment()) env.push_back(variable);
    }

    std::vector<std::string> exec(const std::string& link = "") const { return execLine(desktopFile, link); }

    void writePrefs(const nlohmann::json& prefs) const {
        std::ofstream(prefsDir + "/preferences.json") << prefs.dump();
        ::chmod((prefsDir + "/preferences.json").c_str(), 0600);
    }
    // The installed licence, accepted.
    nlohmann::json acceptedLicence() const {
        QFile eula(QString::fromStdString(build.prefix() + "/share/Tessarune/EULA.txt"));
        EXPECT_TRUE(eula.open(QIODevice::ReadOnly));
        const std::string digest =
            QCryptographicHash::hash(eula.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
        return {{"setup.onboardingCompleted", true},
                {"EULAAcceptedVersion", "2026-09-14"},
                {"EULAAcceptedHash", digest},
                {"EULAAcceptedTimestamp", 1.8e9}};
    }

    // The app's own connection lists the fixture volume's snapshots: it was
    // listed and selected.
    bool listedBy(pid_t pid) {
        const std::string peer = "Peer pid=" + std::to_string(pid) + " classified as client=gui";
        const std::string listing = lower("Call listSnapshots(volume=" + fixture.subvolumeUUID());
        return waitUntil(
            [&] {
                const std::string log = helper.log();
                auto at = log.find(peer);
                return at != std::string::npos && lower(log.substr(at)).find(listing) != std::string::npos;
            },
            60s);
    }

    // Its own Quit, asked for over the session bus (as the uninstall by hand
    // does): it ends as from its Quit menu, or with a sheet up as from the
    // sheet's Quit.
    void quitOverBus() const { activateAction("quit"); }
    // A desktop action (org.freedesktop.Application.ActivateAction), as a
    // launcher or the shell asks for it.
    void activateAction(const char* name) const {
        auto connection = QDBusConnection::connectToBus(QString::fromStdString(busAddress), "action");
        auto call = QDBusMessage::createMethodCall("com.brambleoak.tessarune", "/com/brambleoak/tessarune",
                                                   "org.freedesktop.Application", "ActivateAction");
        call << QString(name) << QVariantList() << QVariantMap();
        auto reply = connection.call(call, QDBus::Block, 10000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << name << " " << reply.errorMessage().toStdString();
        QDBusConnection::disconnectFromBus("action");
    }
};

TEST(MainWindowGui, InstalledApplicationFromItsDesktopEntryShowsTheFixtureVolumeAndItsWindows) {
    InstalledApplication rig;
    auto& fixture = rig.fixture;
    auto& helper = rig.helper;
    const auto& build = rig.build;
    const auto& artifacts = rig.artifacts;
    const auto& desktopFile = rig.desktopFile;
    const auto& env = rig.env;

    // Indexing off: with no snapshot indexed the detail pane opens on its
    // Snapshots tab, so the screenshots show the fixture's snapshot list.
    auto mode = helper.runClient({build.prefix() + "/bin/trune", "index-mode", "off"});
    ASSERT_EQ(mode.status, 0) << mode.out << mode.err << helper.log();
    for (const char* label : {"first", "second"}) {
        auto taken = helper.runClient({build.prefix() + "/bin/trune", "snapshot", fixture.volume() + "@" + label});
        ASSERT_EQ(taken.status, 0) << taken.err << helper.log();
    }

    const auto exec = rig.exec();
    ASSERT_EQ(exec, std::vector<std::string>{build.prefix() + "/bin/Tessarune"}) << "from " << desktopFile;
    auto writePrefs = [&](const nlohmann::json& prefs) { rig.writePrefs(prefs); };
    auto listedBy = [&](pid_t pid) { return rig.listedBy(pid); };
    auto quitOverBus = [&] { rig.quitOverBus(); };

    // First start: the licence is not accepted yet, so its sheet is up.
    writePrefs({{"setup.onboardingCompleted", true}});
    {
        Started app(spawn(exec, env));
        ASSERT_TRUE(listedBy(app.pid)) << helper.log();
        ASSERT_TRUE(waitUntil([] { return windowShown("Tessarune"); }));
        std::this_thread::sleep_for(2s);  // the listing reaches the window
        EXPECT_TRUE(app.running()) << "the application ended";
        // A link's window waits behind the licence: none beside the sheet,
        // and neither do the windows of the desktop's actions. (The file
        // manager's requests: FileManagerLinksGui below.)
        pid_t link = spawn(execLine(desktopFile, "tessarune://search"), env);
        EXPECT_EQ(waitExit(link, 30s), 0);
        for (const char* name : {"search", "settings", "about"}) rig.activateAction(name);
        EXPECT_FALSE(waitUntil(
            [] {
                return windowShown("Temporal Search") || windowShown("Tessarune Settings") ||
                       windowShown("About Tessarune");
            },
            8s))
            << windowTitles();
        screenshot(artifacts + "/licence-sheet.png");
        quitOverBus();
        EXPECT_EQ(waitExit(app.pid, 30s), 0) << "the licence sheet's window refuses a plain quit";
        app.pid = -1;
    }

    // Second start with the licence accepted: the main window alone.
    writePrefs(rig.acceptedLicence());
    Started app(spawn(exec, env));
    ASSERT_TRUE(listedBy(app.pid)) << helper.log();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(app.running()) << "the application ended";
    screenshot(artifacts + "/main-window.png");

    // The settings and About windows, asked for over the session bus.
    auto action = [&](const char* name) { rig.activateAction(name); };
    action("settings");
    EXPECT_TRUE(waitUntil([] { return windowShown("Tessarune Settings"); })) << windowTitles();
    std::this_thread::sleep_for(500ms);
    screenshot(artifacts + "/settings.png");
    action("about");
    EXPECT_TRUE(waitUntil([] { return windowShown("About Tessarune"); })) << windowTitles();
    std::this_thread::sleep_for(500ms);
    screenshot(artifacts + "/about.png");

    // A second start from the desktop entry with a link: the first opens it,
    // the second exits at once.
    EXPECT_FALSE(windowShown("Temporal Search"));
    pid_t second = spawn(execLine(desktopFile, "tessarune://search"), env);
    EXPECT_EQ(waitExit(second, 30s), 0);
    EXPECT_TRUE(waitUntil([] { return windowShown("Temporal Search"); })) << windowTitles();
    EXPECT_TRUE(app.running());

    quitOverBus();
    EXPECT_EQ(waitExit(app.pid, 30s), 0);
    app.pid = -1;
}

// The licence is each user's: a user with a fresh configuration is asked
// although root accepted, and the acceptance goes to that user's own
// preferences, leaving root's as they were.
TEST(MainWindowGui, EachUserIsAskedForTheLicenceAndTheAcceptanceIsTheirsAlone) {
    InstalledApplication rig;
    rig.writePrefs(rig.acceptedLicence());
    const std::string rootPrefs = rig.prefsDir + "/preferences.json";
    const std::string rootBefore = readFile(rootPrefs);

    tr::testing::TemporaryAccount account;
    tr::testing::TempDir home("app-shell-user");
    for (const char* sub : {"", "/runtime"}) {
        const std::string dir = home.path() + sub;
        ::mkdir(dir.c_str(), 0700);
        ASSERT_EQ(::chown(dir.c_str(), account.uid(), account.primaryGroup()), 0) << dir;
        ::chmod(dir.c_str(), 0700);
    }
    // What the user's start reads: the fixture's mount table, the display's
    // key, the helper's socket.
    auto give = [&](const std::string& from, const std::string& name) {
        const std::string to = home.path() + "/" + name;
        std::ofstream(to, std::ios::binary) << readFile(from);
        EXPECT_EQ(::chown(to.c_str(), account.uid(), account.primaryGroup()), 0) << to;
        return to;
    };
    ::chmod(rig.helper.root().c_str(), 0755);
    std::vector<std::string> env = {"TESSARUNE_ROOT=" + rig.helper.root(),
                                    "TESSARUNE_MOUNTINFO=" + give(rig.home.path() + "/mountinfo", "mountinfo"),
                                    "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/config",
                                    "XDG_DATA_HOME=" + home.path() + "/data",
                                    "XDG_RUNTIME_DIR=" + home.path() + "/runtime", "QT_QPA_PLATFORM=xcb",
                                    "PATH=/usr/bin:/bin", std::string("DISPLAY=") + std::getenv("DISPLAY"),
                                    // no session bus: this start runs on its own
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.path() + "/no-bus"};
    if (const char* xa = std::getenv("XAUTHORITY")) env.push_back("XAUTHORITY=" + give(xa, "Xauthority"));

    const std::string userPrefs = home.path() + "/config/Tessarune/preferences.json";
    Started app(spawn(rig.exec(), env, &account));
    // The sheet is the only way to accept: its default button is Accept,
    // the main window behind it takes no key.
    auto windows = [&] {
        auto found = tr::testing::run(
            {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app.pid), "--name", "^Tessarune$"});
        return tr::testing::outputLines(found.out);
    };
    ASSERT_TRUE(waitUntil([&] { return windows().size() >= 2; }, 60s))
        << "no sheet over the main window; running: " << app.running();
    screenshot(rig.artifacts + "/licence-sheet-second-user.png");
    EXPECT_EQ(readFile(userPrefs).find("EULAAccepted"), std::string::npos) << "accepted before the sheet";
    EXPECT_TRUE(waitUntil(
        [&] {
            auto accepted = [&] { return readFile(userPrefs).find("EULAAcceptedHash") != std::string::npos; };
            // Stops at the acceptance: the set-up sheet that follows is no target.
            for (const auto& id : windows()) {
                if (accepted()) break;
                tr::testing::run({"xdotool", "windowfocus", "--sync", id});
                tr::testing::run({"xdotool", "key", "Return"});
            }
            return accepted();
        },
        60s))
        << "the user's acceptance was not written; running: " << app.running();

    const auto accepted = nlohmann::json::parse(readFile(userPrefs), nullptr, false);
    const auto expected = rig.acceptedLicence();
    EXPECT_EQ(accepted.value("EULAAcceptedVersion", ""), expected["EULAAcceptedVersion"].get<std::string>()) << accepted.dump();
    EXPECT_EQ(accepted.value("EULAAcceptedHash", ""), expected["EULAAcceptedHash"].get<std::string>()) << accepted.dump();
    struct stat st {};
    ASSERT_EQ(::stat(userPrefs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account.uid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(rootPrefs), rootBefore) << "root's preferences changed";
    app.stop();
    EXPECT_TRUE(waitUntil([&] {
        return tr::testing::run({"pgrep", "-u", std::to_string(account.uid())}).out.empty();
    }, 10s)) << "the user's start left a process";
}

// The file manager's requests with the application never opened: the
// host starts it with a ticketed snapshot request in its environment, and
// hands it the item menu's ticketed request and a versions link while the
// licence sheet is up. Nothing is taken or opened behind the sheet, and its
// Quit drops what waited (a snapshot had been taken behind it at once).
// With the licence accepted the same requests go.
TEST(FileManagerLinksGui, RequestsWaitForTheLicenceAndItsQuitDropsThem) {
    InstalledApplication rig;
    auto& fixture = rig.fixture;
    auto& helper = rig.helper;
    const std::string trune = rig.build.prefix() + "/bin/trune";
    for (const char* label : {"first", "second"}) {
        auto taken = helper.runClient({trune, "snapshot", fixture.volume() + "@" + label});
        ASSERT_EQ(taken.status, 0) << taken.err << helper.log();
    }
    // Comparing indexes both: a versions link has a window to open.
    auto compared = helper.runClient({trune, "diff", fixture.volume() + "@first", fixture.volume() + "@second"});
    ASSERT_EQ(compared.status, 0) << compared.err << helper.log();

    // The file-manager extension's part: tickets from the helper.
    const std::string issuer =
        tr::testing::InstalledBuild::shared().addTestClient("finderSync", TESSARUNE_TICKET_ISSUER);
    auto ticket = [&](const std::string& action, const std::string& payload) {
        auto issued = helper.runClient(
            {issuer, helper.socketPath(), tr::testing::InstalledBuild::shared().helperExecutable(), action, payload});
        EXPECT_EQ(issued.status, 0) << issued.err << helper.log();
        return issued.out.substr(0, issued.out.find('\n'));
    };
    auto safetySnapshots = [&] {
        auto listed = helper.runClient({trune, "list", "-t", "snapshot", fixture.volume()});
        EXPECT_EQ(listed.status, 0) << listed.err;
        size_t n = 0;
        for (const auto& line : tr::testing::outputLines(listed.out)) n += line.find(".safety.") != std::string::npos;
        return n;
    };
    auto versionWindowShown = [] { return windowTitles().find("\"Version Control: ") != std::string::npos; };
    auto startedWithLink = [&](const std::string& link) {
        auto env = rig.env;
        env.push_back(std::string(protocol::kOpenLinkVariable) + "=" + link);
        return spawn(rig.exec(), env);
    };
    auto handOver = [&](const std::string& link) { EXPECT_EQ(waitExit(spawn(rig.exec(link), rig.env), 30s), 0) << link; };
    const std::string folder = fixture.volume();
    const std::string batch = *findersync::encodePaths({folder});
    ASSERT_EQ(safetySnapshots(), 0u);

    // A fresh configuration: no preferences at all, so the licence sheet is up.
    {
        Started app(startedWithLink(findersync::snapshotLink(folder, ticket("snapshot", folder))));
        ASSERT_TRUE(rig.listedBy(app.pid)) << helper.log();
        ASSERT_TRUE(waitUntil([] { return windowShown("Tessarune"); }));
        handOver(findersync::snapshotsLink(batch, ticket("snapshots", batch)));
        handOver(findersync::versionsLink(folder));
        EXPECT_FALSE(waitUntil([&] { return safetySnapshots() > 0 || versionWindowShown(); }, 8s))
            << "behind the licence sheet: " << safetySnapshots() << " snapshots taken; " << windowTitles();
        screenshot(rig.artifacts + "/licence-sheet-file-manager.png");
        rig.quitOverBus();
        EXPECT_EQ(waitExit(app.pid, 30s), 0);
        app.pid = -1;
        EXPECT_EQ(safetySnapshots(), 0u) << "the sheet's Quit drops what waited";
    }

    // Accepted: the start's request and a versions link go.
    rig.writePrefs(rig.acceptedLicence());
    Started app(startedWithLink(findersync::snapshotLink(folder, ticket("snapshot", folder))));
    EXPECT_TRUE(waitUntil([&] { return safetySnapshots() == 1; }, 60s)) << helper.log();
    handOver(findersync::versionsLink(folder));
    EXPECT_TRUE(waitUntil(versionWindowShown)) << windowTitles();
    rig.quitOverBus();
    EXPECT_EQ(waitExit(app.pid, 30s), 0);
    app.pid = -1;
}

}  // namespace
}  // namespace tr::app
