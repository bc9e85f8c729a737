// Under Xvfb, end to end: the installed application started from its
// desktop entry's Exec line against the installed helper on a btrfs
// fixture, shown a mount table cut to the fixture, on a private session
// bus. The main window lists the fixture volume, selects it and lists its
// snapshots; the licence sheet, the settings and About windows open; a
// second start hands its link to the first and exits (while the licence
// sheet is up, the link's window waits). Screenshots land in
// <build>/test-artifacts/app/.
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

#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/SessionBus.hpp"
#include "tests/support/TempDir.hpp"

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

pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> env) {
    std::vector<char*> args, envp;
    auto copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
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

TEST(MainWindowGui, InstalledApplicationFromItsDesktopEntryShowsTheFixtureVolumeAndItsWindows) {
    static int argc = 1;
    static char name[] = "tr_app_gui_tests";
    static char* args[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, args);

    tr::testing::BtrfsFixture fixture;
    tr::testing::InstalledHelper helper;
    tr::testing::TempDir home("app-shell-home");
    tr::testing::ProgramFolders programFolders;
    const auto& build = tr::testing::InstalledBuild::shared();
    const std::string artifacts = std::string(std::getenv("TESSARUNE_BUILD_DIR")) + "/test-artifacts/app";
    tr::testing::runChecked({"mkdir", "-p", artifacts});

    // Indexing off: with no snapshot indexed the detail pane opens on its
    // Snapshots tab, so the screenshots show the fixture's snapshot list.
    auto mode = helper.runClient({build.prefix() + "/bin/trune", "index-mode", "off"});
    ASSERT_EQ(mode.status, 0) << mode.out << mode.err << helper.log();
    for (const char* label : {"first", "second"}) {
        auto taken = helper.runClient({build.prefix() + "/bin/trune", "snapshot", fixture.volume() + "@" + label});
        ASSERT_EQ(taken.status, 0) << taken.err << helper.log();
    }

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

    // A session bus of the test's own.
    const std::string busPath = home.path() + "/bus";
    Started bus(spawn({"/usr/bin/dbus-daemon", "--config-file=" + tr::testing::sessionBusConfig(), "--nofork", "--nopidfile", "--address=unix:path=" + busPath},
                      {"PATH=/usr/bin:/bin"}));
    ASSERT_TRUE(waitUntil([&] { return ::access(busPath.c_str(), F_OK) == 0; }, 10s));
    const std::string busAddress = "unix:path=" + busPath;

    std::vector<std::string> env = {"TESSARUNE_ROOT=" + helper.root(), "TESSARUNE_MOUNTINFO=" + table,
                                    "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/config",
                                    "XDG_DATA_HOME=" + home.path() + "/data", "QT_QPA_PLATFORM=xcb",
                                    "PATH=/usr/bin:/bin", std::string("DISPLAY=") + std::getenv("DISPLAY"),
                                    "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
                                    // a helper the application starts in place of the test's logs its peers too
                                    "TESSARUNE_HELPER_DEBUG=1"};
    if (const char* xa = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xa);
    for (auto& variable : programFolders.environment()) env.push_back(variable);

    const std::string desktopFile = build.prefix() + "/share/applications/com.brambleoak.tessarune.desktop";
    const auto exec = execLine(desktopFile, "");
    ASSERT_EQ(exec, std::vector<std::string>{build.prefix() + "/bin/Tessarune"}) << "from " << desktopFile;

    const std::string prefsDir = home.path() + "/config/Tessarune";
    tr::testing::runChecked({"mkdir", "-p", prefsDir});
    auto writePrefs = [&](const nlohmann::json& prefs) {
        std::ofstream(prefsDir + "/preferences.json") << prefs.dump();
        ::chmod((prefsDir + "/preferences.json").c_str(), 0600);
    };
    // The app's own connection lists the fixture volume's snapshots: it was
    // listed and selected.
    auto listedBy = [&](pid_t pid) {
        const std::string peer = "Peer pid=" + std::to_string(pid) + " classified as client=gui";
        const std::string listing = lower("Call listSnapshots(volume=" + fixture.subvolumeUUID());
        return waitUntil(
            [&] {
                const std::string log = helper.log();
                auto at = log.find(peer);
                return at != std::string::npos && lower(log.substr(at)).find(listing) != std::string::npos;
            },
            60s);
    };

    // Its own Quit, asked for over the session bus (as the uninstall by hand
    // does): it ends as from its Quit menu, or with a sheet up as from the
    // sheet's Quit.
    auto quitOverBus = [&] {
        auto bus = QDBusConnection::connectToBus(QString::fromStdString(busAddress), "quit");
        auto call = QDBusMessage::createMethodCall("com.brambleoak.tessarune", "/com/brambleoak/tessarune",
                                                   "org.freedesktop.Application", "ActivateAction");
        call << QString("quit") << QVariantList() << QVariantMap();
        auto reply = bus.call(call, QDBus::Block, 10000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        QDBusConnection::disconnectFromBus("quit");
    };

    // First start: the licence is not accepted yet, so its sheet is up.
    writePrefs({{"setup.onboardingCompleted", true}});
    {
        Started app(spawn(exec, env));
        ASSERT_TRUE(listedBy(app.pid)) << helper.log();
        ASSERT_TRUE(waitUntil([] { return windowShown("Tessarune"); }));
        std::this_thread::sleep_for(2s);  // the listing reaches the window
        EXPECT_TRUE(app.running()) << "the application ended";
        // A link's window waits behind the licence: none beside the sheet.
        // (The versions link, the file manager's "Restore Previous
        // Version…", waits the same way; with no snapshot indexed here it
        // would open no window anyway.)
        pid_t link = spawn(execLine(desktopFile, "tessarune://search"), env);
        EXPECT_EQ(waitExit(link, 30s), 0);
        EXPECT_FALSE(waitUntil([] { return windowShown("Temporal Search"); }, 8s)) << windowTitles();
        screenshot(artifacts + "/licence-sheet.png");
        quitOverBus();
        EXPECT_EQ(waitExit(app.pid, 30s), 0) << "the licence sheet's window refuses a plain quit";
        app.pid = -1;
    }

    // Second start with the licence accepted: the main window alone.
    QFile eula(QString::fromStdString(build.prefix() + "/share/Tessarune/EULA.txt"));
    ASSERT_TRUE(eula.open(QIODevice::ReadOnly));
    const std::string digest = QCryptographicHash::hash(eula.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
    writePrefs({{"setup.onboardingCompleted", true},
                {"EULAAcceptedVersion", "2026-09-14"},
                {"EULAAcceptedHash", digest},
                {"EULAAcceptedTimestamp", 1.8e9}});
    Started app(spawn(exec, env));
    ASSERT_TRUE(listedBy(app.pid)) << helper.log();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(app.running()) << "the application ended";
    screenshot(artifacts + "/main-window.png");

    // The settings and About windows, asked for over the session bus.
    auto session = QDBusConnection::connectToBus(QString::fromStdString(busAddress), "e2e");
    ASSERT_TRUE(session.isConnected());
    auto action = [&](const char* name) {
        auto call = QDBusMessage::createMethodCall("com.brambleoak.tessarune", "/com/brambleoak/tessarune",
                                                   "org.freedesktop.Application", "ActivateAction");
        call << QString(name) << QVariantList() << QVariantMap();
        auto reply = session.call(call, QDBus::Block, 10000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << name << " " << reply.errorMessage().toStdString();
    };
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
    QDBusConnection::disconnectFromBus("e2e");
}

}  // namespace
}  // namespace tr::app
