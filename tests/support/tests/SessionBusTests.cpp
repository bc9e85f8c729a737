// A test's private session bus starts nothing the machine has installed:
// Debian's file manager, for one, puts its FileManager1 service file in the
// desktop's service folders, and a test that expects no file manager would
// meet that one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/SessionBus.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr::testing;

namespace {

// `command` under a bus of `busArgv`, with XDG_DATA_DIRS (where the desktop
// configuration finds the machine's service folders) set to `dataDirs`.
CommandResult underBusWithData(const std::string& dataDirs, std::vector<std::string> busArgv,
                               const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"env", "XDG_DATA_DIRS=" + dataDirs, "XDG_DATA_HOME=" + dataDirs};
    argv.insert(argv.end(), busArgv.begin(), busArgv.end());
    argv.insert(argv.end(), command.begin(), command.end());
    return run(argv);
}

const std::vector<std::string> startFileManager = {
    "dbus-send", "--session", "--print-reply", "--reply-timeout=2000", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
    "org.freedesktop.DBus.StartServiceByName", "string:org.freedesktop.FileManager1", "uint32:0"};

}  // namespace

TEST(SessionBus, StartsNoProgramFromTheMachinesServiceFolders) {
    TempDir data("session-bus-data");
    ::mkdir(data.file("dbus-1").c_str(), 0755);
    ::mkdir(data.file("dbus-1/services").c_str(), 0755);
    const std::string started = data.file("file-manager-started");
    writeFile(data.file("dbus-1/services/org.freedesktop.FileManager1.service"),
              "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=/usr/bin/touch " + started + "\n");

    // The desktop's configuration starts it: the fake stands where a real one would.
    auto desktop = underBusWithData(data.path(), {"dbus-run-session", "--"}, startFileManager);
    ASSERT_EQ(::access(started.c_str(), F_OK), 0) << desktop.out << desktop.err;
    ::unlink(started.c_str());

    auto own = underBusWithData(data.path(), underSessionBus({}), startFileManager);
    EXPECT_NE(own.status, 0) << own.out;
    EXPECT_NE(own.err.find("ServiceUnknown"), std::string::npos) << own.err;
    EXPECT_NE(::access(started.c_str(), F_OK), 0) << "the machine's file manager was started";
}

TEST(SessionBus, StartsTheServicesOfTheTestsOwnFolder) {
    TempDir data("session-bus-data");
    TempDir services("session-bus-services");
    const std::string started = data.file("file-manager-started");
    writeFile(services.file("org.freedesktop.FileManager1.service"),
              "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=/usr/bin/touch " + started + "\n");
    const std::string config = writeSessionBusConfig(data.path(), {services.path()});

    underBusWithData(data.path(), {"dbus-run-session", "--config-file=" + config, "--"}, startFileManager);
    EXPECT_EQ(::access(started.c_str(), F_OK), 0) << "the test's own service was not started";
}
