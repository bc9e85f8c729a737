// The application started for a link when it does not run: the link is in
// its environment, and nothing of it on a command line that any user reads.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>

#include "findersync/host/ApplicationLink.hpp"
#include "findersync/host/tests/HostTestSupport.hpp"
#include "shared/protocol/FinderProtocol.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::findersync {
namespace {

TEST(ApplicationLink, AStartedApplicationFindsTheLinkInItsEnvironmentOnly) {
    findersync::testing::ensureApplication();
    tr::testing::TempDir prefix("link-prefix");
    std::filesystem::create_directories(prefix.path() + "/bin");
    const std::string seen = prefix.file("seen");
    // Writes how many arguments it got, then the variable, once done.
    const std::string program = prefix.path() + "/bin/Tessarune";
    tr::testing::writeFile(program, "#!/bin/sh\nprintf '%s:' \"$#\" > '" + seen + ".part'\nprintf '%s' \"$" +
                                        protocol::kOpenLinkVariable + "\" >> '" + seen + ".part'\nmv '" + seen +
                                        ".part' '" + seen + "'\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

    const std::string link = "tessarune://snapshot?path=%2Fhome%2Fa&ticket=0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1D01";
    // No session bus: the application cannot be running on it.
    ASSERT_TRUE(openInApplication(QDBusConnection("no-bus"), link, false, prefix.path()));
    for (int i = 0; i < 200 && !std::filesystem::exists(seen); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(tr::testing::readFile(seen), "0:" + link) << "no argument, the link in the environment";
}

// Started for a caller, the application gets the caller's display and
// session, not the host's (the bus's activation environment): a variable
// the caller lacks is not passed on either. A start that ends at once is
// reported with the display it was given; the host only knew that the
// start itself had worked, and the user saw nothing happen.
TEST(ApplicationLink, AStartedApplicationRunsInTheCallersSessionAndAStartThatEndsAtOnceIsReported) {
    findersync::testing::ensureApplication();
    tr::testing::TempDir prefix("link-prefix");
    std::filesystem::create_directories(prefix.path() + "/bin");
    const std::string program = prefix.path() + "/bin/Tessarune";
    const std::string seen = prefix.file("seen");

    // The caller: a process of this user with a session of its own.
    QProcess caller;
    auto callerEnvironment = QProcessEnvironment::systemEnvironment();
    callerEnvironment.insert("DISPLAY", ":7");
    callerEnvironment.insert("XDG_SESSION_TYPE", "x11");
    callerEnvironment.remove("WAYLAND_DISPLAY");
    caller.setProcessEnvironment(callerEnvironment);
    caller.start("/bin/sleep", {"30"});
    ASSERT_TRUE(caller.waitForStarted());
    const auto session = sessionEnvironmentOf(pid_t(caller.processId()));
    caller.kill();
    caller.waitForFinished();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->at("DISPLAY"), ":7");
    EXPECT_EQ(session->at("XDG_SESSION_TYPE"), "x11");
    EXPECT_FALSE(session->count("WAYLAND_DISPLAY"));
    EXPECT_FALSE(session->count("PATH")) << "only the session's variables";
    EXPECT_FALSE(sessionEnvironmentOf(0));

    // The host's own environment names another display.
    ::setenv("DISPLAY", ":0", 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-9", 1);
    struct Restore {
        ~Restore() {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
        }
    } restore;
    struct Case {
        const char* name;
        std::string body;
        bool reported;
    };
    const std::string stop = prefix.file("stop");
    const std::string started = prefix.file("started");
    // What the host started writes its pid, then what it was given.
    const std::string record = "exec >/dev/null 2>&1\nprintf '%s' \"$$\" > '" + started + ".part'\nmv '" + started +
                               ".part' '" + started + "'\nprintf '%s|%s' \"$DISPLAY\" \"${WAYLAND_DISPLAY-unset}\" > '" +
                               seen + ".part'\nmv '" + seen + ".part' '" + seen + "'\n";
    const std::vector<Case> cases = {
        // Runs until the case ends.
        {"runs", record + "while [ ! -e '" + stop + "' ]; do sleep 0.1; done\n", false},
        {"ends at once", record + "exit 1\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(seen);
        std::filesystem::remove(started);
        std::filesystem::remove(stop);
        // The case ends with what it started: told to stop, and waited for,
        // so the next case's removal of the stop file never reaches it.
        struct EndsWithTheCase {
            const std::string& stop;
            const std::string& started;
            ~EndsWithTheCase() {
                tr::testing::writeFile(stop, "");
                if (!std::filesystem::exists(started)) return;
                const std::string stat = "/proc/" + tr::testing::readFile(started) + "/stat";
                bool ended = false;
                for (int i = 0; i < 400 && !ended; ++i) {
                    // Gone, or a zombie its new parent has not reaped yet.
                    std::ifstream in(stat);
                    std::string line;
                    std::getline(in, line);
                    const auto close = line.rfind(')');
                    ended = close == std::string::npos || line.compare(close, 4, ") Z ") == 0;
                    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
                }
                EXPECT_TRUE(ended) << "what the case started still runs";
            }
        } endsWithTheCase{stop, started};
        tr::testing::writeFile(program, "#!/bin/sh\n" + c.body);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        // The one that runs ends after its case: its late report goes nowhere.
        auto reports = std::make_shared<std::vector<std::pair<StartFailure, std::string>>>();
        const auto& failures = *reports;
        ASSERT_TRUE(openInApplication(QDBusConnection("no-bus"), "tessarune://search", true, prefix.path(), session,
                                      [reports](StartFailure failure, const std::string& why) {
                                          reports->push_back({failure, why});
                                      }));
        for (int i = 0; i < 400 && !std::filesystem::exists(seen); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_EQ(tr::testing::readFile(seen), ":7|unset");
        // Checked every quarter second: up to 10 s for the report, or a
        // second and a half of checks that the one that runs passes.
        const auto limit = std::chrono::steady_clock::now() + (c.reported ? std::chrono::seconds(10)
                                                                          : std::chrono::milliseconds(1500));
        while (failures.empty() && std::chrono::steady_clock::now() < limit) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_EQ(failures.size(), c.reported ? 1u : 0u);
        if (!c.reported) continue;
        EXPECT_EQ(failures[0].first, StartFailure::endedAtOnce);
        EXPECT_NE(failures[0].second.find("DISPLAY=:7 WAYLAND_DISPLAY=none"), std::string::npos) << failures[0].second;
    }
}

// A start that never ran is told as such, at once: the user is not told
// that the application closed as soon as it started.
TEST(ApplicationLink, AStartThatNeverRanIsToldItCouldNotBeStarted) {
    findersync::testing::ensureApplication();
    tr::testing::TempDir prefix("link-prefix");
    std::filesystem::create_directories(prefix.path() + "/bin");
    const std::string program = prefix.path() + "/bin/Tessarune";
    struct Case {
        const char* name;
        bool present;
    } cases[] = {{"no program", false}, {"a program that may not be run", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(program);
        if (c.present) {
            tr::testing::writeFile(program, "#!/bin/sh\nexit 0\n");
            ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
        }
        std::vector<std::pair<StartFailure, std::string>> failures;
        EXPECT_FALSE(openInApplication(QDBusConnection("no-bus"), "tessarune://search", true, prefix.path(), {},
                                       [&failures](StartFailure failure, const std::string& why) {
                                           failures.push_back({failure, why});
                                       }));
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].first, StartFailure::notStarted);
        EXPECT_NE(failures[0].second.find("could not be started"), std::string::npos) << failures[0].second;
        EXPECT_EQ(std::string(failedStartBody(failures[0].first)).find("closed"), std::string::npos)
            << failedStartBody(failures[0].first);
    }
    EXPECT_EQ(std::string(failedStartBody(StartFailure::endedAtOnce)).rfind("It closed as soon as it started", 0), 0u);
}

}  // namespace
}  // namespace tr::findersync
