// The installed helper, started as root under a temporary root, talking to
// a test client that the test installation names in its client list.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "shared/protocol/TessaruneXPC.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;
constexpr uid_t kNobody = 65534;

std::string installedClient() {
    static std::string path = InstalledBuild::shared().addTestClient("cli", TESSARUNE_TEST_CLIENT);
    return path;
}

// The client's lines in order, less the events the helper pushes to every
// connection (free space, volume changes), which other tests' volumes can
// trigger at any moment.
std::vector<json> replies(const CommandResult& r) {
    std::vector<json> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        json value = line == "closed" ? json("closed") : json::parse(line);
        if (value.is_object() && value.contains("event")) continue;
        out.push_back(std::move(value));
    }
    return out;
}

TEST(InstalledHelper, StartsLogsItsStartAndAnswersTheProtocolVersion) {
    const std::string client = installedClient();
    InstalledHelper helper;
    auto r = helper.runClient({client, "call", "protocolVersionWithReply:", "[]"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = replies(r);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], json::parse(R"({"id":1,"reply":[20]})"));

    const std::string log = helper.log();
    const std::vector<std::string> inOrder = {
        "] [INFO ] [pid=",
        "TessaruneHelper starting",
        "uid=0 euid=0 gid=0",
        "Service name: com.brambleoak.tessarune.helper",
        "Bundle: com.brambleoak.tessarune.helper  exe=" + InstalledBuild::shared().helperExecutable(),
        "Scheduler started",
        "Listening on socket " + helper.socketPath(),
        "Designated requirement (peer must satisfy this):",
        "  root-owned executable of " + helper.prefix(),
        "Entering the event loop, ready to accept connections",
        "Peer pid=",
        "classified as client=cli user=root: connection accepted (",
    };
    size_t at = 0;
    for (const auto& text : inOrder) {
        auto found = log.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << text << "\n" << log;
        at = found;
    }
    struct stat st {};
    ASSERT_EQ(::stat(helper.socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(InstalledHelper, AcceptsOnlyTrustedInstalledClients) {
    const std::string client = installedClient();
    InstalledHelper helper;
    // A copy that the installation does not name, and the named one made
    // writable by its group: neither may talk to the helper.
    const std::string stray = helper.root() + "/stray-client";
    std::filesystem::copy_file(client, stray);
    ASSERT_EQ(::chmod(stray.c_str(), 0755), 0);

    struct Case {
        const char* name;
        std::string executable;
        mode_t mode;
        bool accepted;
    };
    const Case cases[] = {
        {"not an installed client", stray, 0755, false},
        {"installed but group-writable", client, 0775, false},
        {"installed", client, 0755, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(c.executable.c_str(), c.mode), 0);
        auto r = helper.runClient({c.executable, "call", "protocolVersionWithReply:", "[]"});
        ::chmod(c.executable.c_str(), 0755);
        auto out = replies(r);
        ASSERT_EQ(out.size(), 1u) << r.out << r.err;
        if (c.accepted) {
            EXPECT_EQ(out[0]["reply"], json::array({TessaruneXPC::protocolVersion}));
        } else {
            EXPECT_EQ(out[0], "closed");
        }
    }
    EXPECT_NE(helper.log().find("peer failed the designated requirement"), std::string::npos);
}

TEST(InstalledHelper, NonAdministratorsReadButCannotChange) {
    const std::string client = installedClient();
    InstalledHelper helper;
    auto r = helper.runClient({client, "call", "protocolVersionWithReply:", "[]", "createSnapshotOnVolume:label:reply:",
                               R"(["0A1B2C3D-0000-0000-0000-000000000000","x"])", "requestQuitWithReply:", "[]"},
                              kNobody);
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = replies(r);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0]["reply"], json::array({TessaruneXPC::protocolVersion}));
    // The refusal sits in the reply block's error slot when it has one...
    const json& refused = out[1]["reply"][1];
    EXPECT_TRUE(out[1]["reply"][0].is_null());
    EXPECT_EQ(refused["code"], 1040);
    EXPECT_NE(refused["description"].get<std::string>().find("only an administrator"), std::string::npos);
    // ...and in the frame when it has none.
    EXPECT_EQ(out[2]["error"]["code"], 1040);
    EXPECT_NE(helper.log().find("user=nobody"), std::string::npos);
    EXPECT_TRUE(helper.running());
    EXPECT_FALSE(helper.waitForExit(std::chrono::milliseconds(0)).has_value());
}

// An empty folder and, beside it, `files` empty files at the foot of a chain
// of folders whose names make each file's path about 3,600 bytes long, all
// control characters that take six bytes each in a comparison's JSON: the
// two compared give a row of about 22 KB per file. Readable by every user.
struct ComparedFolders {
    explicit ComparedFolders(size_t files) {
        namespace fs = std::filesystem;
        fs::permissions(dir.path(), fs::perms(0755));
        fs::create_directory(empty);
        std::string deep = full;
        for (int level = 0; level < 18; ++level) deep += "/" + std::string(200, '\x01');
        fs::create_directories(deep);
        for (size_t i = 0; i < files; ++i) {
            const int fd = ::open((deep + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) throw std::runtime_error("cannot create a file of the tree");
            ::close(fd);
        }
    }
    TempDir dir;
    std::string empty = dir.file("empty"), full = dir.file("full");
};

// A large answer being written to a client that reads it closes neither
// that connection, when 200 replies queue behind it as pushes do, nor
// another of the same user whose small frames wait meanwhile.
TEST(InstalledHelper, ALargeAnswerBeingWrittenClosesNoConnectionOfItsUser) {
    const std::string client = installedClient();
    TemporaryAccount account;
    InstalledHelper helper;
    ComparedFolders folders(1500);
    auto r = helper.runClient({client, "behind", folders.empty, folders.full, "200"}, account.uid(),
                              account.primaryGroup());
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = outputLines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out << helper.log();
    size_t answer = 0, after = 0;
    EXPECT_EQ(std::sscanf(out[0].c_str(), "first %zu %zu", &answer, &after), 2) << out[0] << helper.log();
    EXPECT_GT(answer, size_t(36u << 20)) << "the answer is over the user's bound of waiting frames";
    EXPECT_EQ(after, 200u) << helper.log();
    EXPECT_EQ(out[1], "second 2000") << helper.log();
    EXPECT_EQ(helper.log().find("closing connection from pid="), std::string::npos) << helper.log();
}

// A comparison whose answer no frame can hold is answered with an error
// that says how to narrow it, and the connection goes on.
TEST(InstalledHelper, AComparisonTooLargeForOneAnswerSaysHowToNarrowIt) {
    const std::string client = installedClient();
    TemporaryAccount account;
    InstalledHelper helper;
    ComparedFolders folders(2500);
    auto r = helper.runClient({client, "call", "compareLocalPathsWithPathA:pathB:applyExclusions:subtreePath:reply:",
                               json::array({folders.empty, folders.full, false, nullptr}).dump(),
                               "protocolVersionWithReply:", "[]"},
                              account.uid(), account.primaryGroup());
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = replies(r);
    ASSERT_EQ(out.size(), 2u) << r.out << helper.log();
    ASSERT_NE(out[0], "closed") << helper.log();
    EXPECT_TRUE(out[0]["reply"][0].is_null()) << out[0].dump().substr(0, 400);
    const json& error = out[0]["reply"][1];
    EXPECT_EQ(error["code"], 1099);
    EXPECT_EQ(error["description"],
              "This comparison found too many changes to send in one answer (more than 64 MB). Compare a folder "
              "inside these two instead.");
    EXPECT_EQ(out[1], json::parse(R"({"id":2,"reply":[20]})"));
}

TEST(InstalledHelper, AMalformedFrameClosesOnlyThatConnection) {
    const std::string client = installedClient();
    InstalledHelper helper;
    auto r = helper.runClient({client, "malformed"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = replies(r);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0]["reply"], json::array({TessaruneXPC::protocolVersion}));
    EXPECT_EQ(out[1], "closed");
    EXPECT_EQ(out[2], json::parse(R"({"id":2,"reply":[20]})"));
    EXPECT_NE(helper.log().find("malformed frame"), std::string::npos);
}

TEST(InstalledHelper, QuitRequestDrainsAndExitsZero) {
    const std::string client = installedClient();
    InstalledHelper helper;
    auto r = helper.runClient({client, "call", "requestQuitWithReply:", "[]"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = replies(r);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0]["reply"], json::array({true}));
    auto status = helper.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    const std::string log = helper.log();
    auto quit = log.find("quit requested: draining outstanding work (timeout 60s)");
    ASSERT_NE(quit, std::string::npos) << log;
    EXPECT_NE(log.find("quit: drain complete; exiting", quit), std::string::npos) << log;
}

// The folder it was started in stays free: a helper that kept it as its
// working directory would hold that volume busy for as long as it runs.
TEST(InstalledHelper, TheFolderItWasStartedInCanBeUnmountedWhileItRuns) {
    const std::string client = installedClient();
    TempDir volume("started-in");
    ASSERT_EQ(::mount("tmpfs", volume.path().c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    struct Mounted {
        std::string path;
        ~Mounted() { ::umount2(path.c_str(), MNT_DETACH); }
    } mounted{volume.path()};
    const std::string inside = volume.path() + "/work";
    ASSERT_EQ(::mkdir(inside.c_str(), 0755), 0) << std::strerror(errno);

    InstalledHelper helper({.workingDirectory = inside});
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(helper.pid()) + "/cwd"), "/");
    EXPECT_EQ(::umount2(volume.path().c_str(), 0), 0) << std::strerror(errno);
    auto r = helper.runClient({client, "call", "protocolVersionWithReply:", "[]"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(replies(r), std::vector<json>{json::parse(R"({"id":1,"reply":[20]})")}) << helper.log();
}

// A second helper on the same root stops at once with one line, before it
// touches the first one's socket or state; the first goes on serving, and
// once it has ended a new helper starts there as usual.
TEST(InstalledHelper, ASecondHelperOnTheSameRootExits) {
    const std::string client = installedClient();
    InstalledHelper helper;
    struct stat before {};
    ASSERT_EQ(::stat(helper.socketPath().c_str(), &before), 0);
    // Bounded: a second helper that did start would otherwise run for good.
    auto second = helper.runClient({"/usr/bin/timeout", "-s", "KILL", "20", InstalledBuild::shared().helperExecutable()});
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("Another helper holds the state folder " +
                              helper.under("/var/lib/com.brambleoak.Tessarune") + "; exiting"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
    struct stat after {};
    ASSERT_EQ(::stat(helper.socketPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    auto r = helper.runClient({client, "call", "protocolVersionWithReply:", "[]"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(replies(r), std::vector<json>{json::parse(R"({"id":1,"reply":[20]})")});

    helper.stop();
    helper.start();
    r = helper.runClient({client, "call", "protocolVersionWithReply:", "[]"});
    EXPECT_EQ(replies(r), std::vector<json>{json::parse(R"({"id":1,"reply":[20]})")}) << helper.log();
}

// A stop by the service manager: one line in the log, and the socket file
// that the helper bound goes with it (a socket file left behind looks like a
// helper that no longer answers).
TEST(InstalledHelper, SigtermLogsAndRemovesTheSocketItBound) {
    InstalledHelper helper;
    struct stat st {};
    ASSERT_EQ(::stat(helper.socketPath().c_str(), &st), 0);
    ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
    auto status = helper.waitForExit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(::stat(helper.socketPath().c_str(), &st), 0);
    const std::string log = helper.log();
    EXPECT_NE(log.find("SIGTERM received; helper exiting (removed its socket "), std::string::npos) << log;
}

// Under socket activation the socket file is the service manager's: the
// helper leaves it for the next start. systemd-socket-activate plays the
// socket unit: it binds the socket and execs the helper with it on the first
// connection.
TEST(InstalledHelper, SigtermLeavesASocketThatSystemdPassedIn) {
    InstalledHelper helper({.start = false});
    const std::string socket = helper.socketPath();
    const std::string exe = InstalledBuild::shared().helperExecutable();
    const std::string rootVariable = "TESSARUNE_ROOT=" + helper.root();
    const std::string logFile = helper.logFile();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log < 0 || ::dup2(log, 2) < 0) ::_exit(126);
        ::execlp("systemd-socket-activate", "systemd-socket-activate", "-l", socket.c_str(), "-E",
                 rootVariable.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    auto waitFor = [](const std::function<bool()>& condition) {
        for (int i = 0; i < 400 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return condition();
    };
    struct stat st {};
    ASSERT_TRUE(waitFor([&] { return ::stat(socket.c_str(), &st) == 0; }));
    // The first connection starts the helper in the activator's process.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return helper.log().find("Entering the event loop") != std::string::npos; })) << helper.log();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_NE(helper.log().find("SIGTERM received; helper exiting (its socket belongs to systemd; left in place)"),
              std::string::npos)
        << helper.log();
    ::unlink(socket.c_str());
}

TEST(InstalledHelper, LinksTheCommandLineToolUnderTheRoot) {
    const std::string client = installedClient();
    // Until the real tool is part of the build, a stand-in takes its place.
    const std::string tool = InstalledBuild::shared().placeExecutable("bin/trune", client);
    InstalledHelper helper;
    for (const char* name : {"trune", "tessarune"}) {
        const std::string link = helper.under("/usr/local/bin/") + name;
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(link, ec).string(), tool) << name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(helper.under("/usr/local/bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(helper.log().find("CLI symlink: created /usr/local/bin"), std::string::npos);
}

}  // namespace
}  // namespace tr::testing
