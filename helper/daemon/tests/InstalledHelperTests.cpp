// The installed helper, started as root under a temporary root, talking to
// a test client that the test installation names in its client list.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/InstalledHelper.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;
constexpr uid_t kNobody = 65534;

std::string installedClient() {
    static std::string path = InstalledBuild::shared().addTestClient("cli", TESSARUNE_TEST_CLIENT);
    return path;
}

std::vector<json> replies(const CommandResult& r) {
    std::vector<json> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) out.push_back(line == "closed" ? json("closed") : json::parse(line));
    return out;
}

TEST(InstalledHelper, StartsLogsItsStartAndAnswersTheProtocolVersion) {
    const std::string client = installedClient();
    InstalledHelper helper;
    auto r = helper.runClient({client, "call", "protocolVersionWithReply:", "[]"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = replies(r);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], json::parse(R"({"id":1,"reply":[18]})"));

    const std::string log = helper.log();
    const std::vector<std::string> inOrder = {
        "] [INFO ] [pid=",
        "TessaruneHelper starting",
        "uid=0 euid=0 gid=0",
        "Mach service: com.brambleoak.tessarune.helper",
        "Bundle: com.brambleoak.tessarune.helper  exe=" + InstalledBuild::shared().helperExecutable(),
        "Scheduler started",
        "Listening on Mach service com.brambleoak.tessarune.helper",
        "Designated requirement (peer must satisfy this):",
        "  root-owned executable of " + helper.prefix(),
        "Entering RunLoop, ready to accept XPC connections",
        "Peer pid=",
        "classified as client=cli user=root",
        "Accepted XPC connection from pid=",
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
            EXPECT_EQ(out[0]["reply"], json::array({18}));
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
    EXPECT_EQ(out[0]["reply"], json::array({18}));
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

TEST(InstalledHelper, AMalformedFrameClosesOnlyThatConnection) {
    const std::string client = installedClient();
    InstalledHelper helper;
    auto r = helper.runClient({client, "malformed"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = replies(r);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0]["reply"], json::array({18}));
    EXPECT_EQ(out[1], "closed");
    EXPECT_EQ(out[2], json::parse(R"({"id":2,"reply":[18]})"));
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
