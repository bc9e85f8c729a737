// Under Xvfb, end to end: the installed bin/Tessarune against the installed
// helper on a btrfs fixture, shown a mount table cut to the fixture. The
// main window lists the fixture volume, selects it and lists its snapshots;
// a screenshot lands in <build>/test-artifacts/app/.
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
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

TEST(MainWindowGui, InstalledApplicationShowsTheFixtureVolumeAndItsSnapshots) {
    tr::testing::BtrfsFixture fixture;
    tr::testing::InstalledHelper helper;
    tr::testing::TempDir home("app-shell-home");
    const auto& build = tr::testing::InstalledBuild::shared();
    const std::string artifacts = std::string(std::getenv("TESSARUNE_BUILD_DIR")) + "/test-artifacts/app";
    tr::testing::runChecked({"mkdir", "-p", artifacts});

    auto taken = helper.runClient({build.prefix() + "/bin/trune", "snapshot", fixture.volume()});
    ASSERT_EQ(taken.status, 0) << taken.err << helper.log();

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

    std::vector<std::string> env = {"TESSARUNE_ROOT=" + helper.root(), "TESSARUNE_MOUNTINFO=" + table,
                                    "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/config",
                                    "XDG_DATA_HOME=" + home.path() + "/data", "QT_QPA_PLATFORM=xcb",
                                    "PATH=/usr/bin:/bin", std::string("DISPLAY=") + std::getenv("DISPLAY")};
    if (const char* xa = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xa);
    std::vector<char*> envC;
    for (auto& e : env) envC.push_back(e.data());
    envC.push_back(nullptr);
    std::string exe = build.prefix() + "/bin/Tessarune";
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execve(argv[0], argv, envC.data());
        ::_exit(127);
    }
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{pid};

    // The app's own connection lists the fixture volume's snapshots: it was
    // listed and selected.
    const std::string peer = "Peer pid=" + std::to_string(pid) + " classified as client=gui";
    const std::string listing = lower("XPC listSnapshots(volume=" + fixture.subvolumeUUID());
    bool listed = false;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; !listed && std::chrono::steady_clock::now() < deadline;) {
        const std::string log = helper.log();
        auto at = log.find(peer);
        listed = at != std::string::npos && lower(log.substr(at)).find(listing) != std::string::npos;
        if (!listed) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(listed) << helper.log();
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the application ended";

    // Let the listing reach the window before the picture.
    std::this_thread::sleep_for(2s);
    static int argc = 1;
    static char name[] = "tr_app_gui_tests";
    static char* args[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, args);
    const QString shot = QString::fromStdString(artifacts + "/main-window.png");
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(shot));
}

}  // namespace
}  // namespace tr::app
