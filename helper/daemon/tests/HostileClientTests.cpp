// The installed helper against a hostile local user. The helper only talks
// to the installed clients, but that check is about the executable, and any
// user can run the installed `trune` with a library of their own preloaded
// (LD_PRELOAD is honoured for programs that are not set-uid): the library
// built from HostileClient.cpp does just that, as a temporary account, and
// speaks raw frames. Each test then checks that root is still served.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/xpc/Message.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string installedClient() {
    static std::string path = InstalledBuild::shared().addTestClient("cli", TESSARUNE_TEST_CLIENT);
    return path;
}

std::string hostileLibrary() {
    static std::string path =
        InstalledBuild::shared().placeExecutable("libexec/tests/libtessarune-hostile.so", TESSARUNE_HOSTILE_LIBRARY);
    return path;
}

class HostileUser : public ::testing::Test {
protected:
    // The hostile library inside the installed trune, as the account.
    std::vector<std::string> hostile(const std::vector<std::string>& mode) const {
        std::vector<std::string> argv = {"/usr/bin/env", "LD_PRELOAD=" + hostileLibrary(),
                                         "TR_HOSTILE_SOCKET=" + helper.socketPath(), helper.prefix() + "/bin/trune"};
        argv.insert(argv.end(), mode.begin(), mode.end());
        return argv;
    }
    CommandResult runHostile(const std::vector<std::string>& mode) const {
        return helper.runClient(hostile(mode), account.uid(), account.primaryGroup());
    }

    // Root asks for the protocol version on a fresh connection.
    void expectRootServed() {
        auto r = helper.runClient({installedClient(), "call", "protocolVersionWithReply:", "[]"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\"id\":1,\"reply\":[20]}\n") << helper.log();
        EXPECT_FALSE(helper.waitForExit(0ms)) << "the helper ended\n" << helper.log();
    }

    bool waitForLog(const std::string& text, std::chrono::seconds limit = 20s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (helper.log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    TemporaryAccount account;
    InstalledHelper helper;
};

// A flood that runs until the test closes its standard input.
class Flood {
public:
    Flood(const InstalledHelper& helper, const std::vector<std::string>& argv, uid_t uid, gid_t gid) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> env = {"TESSARUNE_ROOT=" + helper.root(), "PATH=/usr/bin:/bin"};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(126);
            std::vector<char*> a, e;
            for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
            e.push_back(nullptr);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Flood() { end(); }

    // The flood's first line ("ready <n>").
    std::string firstLine() {
        std::string line;
        char c;
        while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void end() {
        if (pid_ <= 0) return;
        ::close(input_);
        ::close(output_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
};

// Four processes of the account that connect to the helper and close again
// for `seconds`, each connection from a child of its own (which exits at
// once) or from the loop itself. False when the helper ended meanwhile.
bool connectLoops(InstalledHelper& helper, uid_t uid, gid_t gid, int seconds, bool childPerConnection) {
    const std::string socketPath = helper.socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    socketPath.copy(address.sun_path, socketPath.size());
    std::vector<pid_t> loops;
    for (int copy = 0; copy < 4; ++copy) {
        const pid_t loop = ::fork();
        if (loop < 0) throw std::runtime_error("fork");
        if (loop == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(126);
            // Only what is safe after fork: raw calls and the monotonic clock.
            auto connectOnce = [&] {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
                ::close(fd);
            };
            timespec now{}, until{};
            ::clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_sec += seconds;
            do {
                if (childPerConnection) {
                    const pid_t client = ::fork();
                    if (client == 0) {
                        connectOnce();
                        ::_exit(0);
                    }
                    if (client > 0) ::waitpid(client, nullptr, 0);
                } else {
                    connectOnce();
                }
                ::clock_gettime(CLOCK_MONOTONIC, &now);
            } while (now.tv_sec < until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec < until.tv_nsec));
            ::_exit(0);
        }
        loops.push_back(loop);
    }
    bool helperEnded = false;
    for (size_t running = loops.size(); running > 0 && !helperEnded;) {
        helperEnded = helper.waitForExit(200ms).has_value();
        running = 0;
        for (pid_t loop : loops) running += ::waitpid(loop, nullptr, WNOHANG) == 0 ? 1 : 0;
    }
    for (pid_t loop : loops) {
        if (::waitpid(loop, nullptr, WNOHANG) != 0) continue;
        ::kill(loop, SIGKILL);
        ::waitpid(loop, nullptr, 0);
    }
    return !helperEnded;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Clients that connect and exit at once: the helper often reads the
// credentials of a process that is already gone. Such a peer is refused
// and the helper goes on; four loops of fork, connect, exit and reap used
// to end it within seconds.
TEST_F(HostileUser, PeersThatVanishAtOnceEndNothing) {
    const bool helperLasted = connectLoops(helper, account.uid(), account.primaryGroup(), 20, true);
    ASSERT_TRUE(helperLasted) << helper.log().substr(helper.log().size() > 4096 ? helper.log().size() - 4096 : 0);
    expectRootServed();
}

// Any user may connect with a program of their own, which the executable
// check rejects: each rejection used to write its ERROR line, so a few
// processes washed the log and its previous copy clean in seconds. Such
// lines come at most once a second per uid, counting the ones left out,
// and what the log held before stays.
TEST_F(HostileUser, RejectedConnectionsLeaveTheLogItsEarlierLines) {
    const std::string earlier = "TessaruneHelper starting";
    ASSERT_NE(helper.log().find(earlier), std::string::npos) << helper.log();
    constexpr int kSeconds = 25;
    ASSERT_TRUE(connectLoops(helper, account.uid(), account.primaryGroup(), kSeconds, false)) << helper.log();
    const std::string log = helper.log();
    EXPECT_NE(log.find(earlier), std::string::npos) << "the log lost its earlier lines";
    const std::string rejected = "Rejecting connection from pid=";
    const size_t lines = occurrences(log, rejected);
    EXPECT_GE(lines, 1u) << log.substr(log.size() > 4096 ? log.size() - 4096 : 0);
    // One a second, and the first of the run: a slack of a few for the
    // second boundaries.
    EXPECT_LE(lines, size_t(kSeconds + 3)) << log.substr(log.size() > 4096 ? log.size() - 4096 : 0);
    EXPECT_NE(log.find("uid=" + std::to_string(account.uid()) + ": peer failed the designated requirement ("),
              std::string::npos)
        << "a line names the count of those left out";
    expectRootServed();
}

// Arguments nested far deeper than any call of ours are refused while the
// frame is parsed; the call gets the malformed-request error and the
// connection and the helper go on.
TEST_F(HostileUser, DeepNestingIsRefusedWithoutHarm) {
    for (const char* kind : {"array", "object"}) {
        SCOPED_TRACE(kind);
        auto r = runHostile({"deep", "200000", kind});
        ASSERT_EQ(r.status, 0) << r.err;
        auto out = outputLines(r.out);
        ASSERT_EQ(out.size(), 2u) << r.out << helper.log();
        ASSERT_NE(out[0], "closed") << helper.log();
        auto refused = json::parse(out[0]);
        EXPECT_EQ(refused["id"], 1);
        EXPECT_NE(refused["error"].dump().find("was malformed: nesting deeper than 64 levels"), std::string::npos)
            << out[0];
        EXPECT_EQ(out[1], "{\"id\":2,\"reply\":[20]}");
        expectRootServed();
    }
}

// JSON inside a data argument is parsed by the method, past the frame's
// depth check: nesting beyond 64 levels is refused while it is parsed, as
// a malformed argument, instead of being built into a tree in the helper.
TEST_F(HostileUser, DeepNestingInsideADataArgumentIsRefused) {
    const int levels = 40000;  // the whole call stays within one argv string
    const std::string specs = R"([{"name":"n","volumeUUID":"U","xid":1,"extra":)" + std::string(levels, '[') +
                              std::string(levels, ']') + "}]";
    const json args = json::array({xpc::base64Encode(specs)});
    auto r = helper.runClient({installedClient(), "call", "mountSnapshotsWithSpecsJSON:reply:", args.dump()},
                              account.uid(), account.primaryGroup());
    ASSERT_EQ(r.status, 0) << r.err << helper.log();
    auto out = outputLines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    auto reply = json::parse(out[0]);
    ASSERT_TRUE(reply["reply"].is_array()) << out[0];
    EXPECT_TRUE(reply["reply"][0].is_null()) << out[0];
    EXPECT_NE(reply["reply"][1].dump().find("isn't in the correct format"), std::string::npos) << out[0];
    expectRootServed();
}

// One user holds at most 64 connections; the others are refused with a
// line in the log, root is served meanwhile, and the user's connections
// come back once the flood ends.
TEST_F(HostileUser, ConnectionsPerUserAreCapped) {
    Flood flood(helper, hostile({"hold", "100"}), account.uid(), account.primaryGroup());
    ASSERT_EQ(flood.firstLine(), "ready 100");
    EXPECT_TRUE(waitForLog("Refusing connection from pid=")) << helper.log();
    EXPECT_NE(helper.log().find("uid=" + std::to_string(account.uid()) + ": this user holds 64 connections already"),
              std::string::npos)
        << helper.log();
    expectRootServed();
    flood.end();
    // The helper notices the ended connections as their readers wake.
    CommandResult r;
    for (int attempt = 0; attempt < 50; ++attempt) {
        r = runHostile({"call", "protocolVersionWithReply:", "[]", "1", "0"});
        if (r.out != "closed\n") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(r.out, "{\"id\":1,\"reply\":[20]}\n") << helper.log();
}

// Fifteen users each holding their 64 connections leave the reserve to
// root and the administrators, and through their shares room for one more
// user: root, an administrator and a sixteenth user are each answered.
TEST_F(HostileUser, FifteenUsersAtTheirConnectionBoundLeaveEveryoneElseServed) {
    std::vector<std::unique_ptr<TemporaryAccount>> users;
    std::vector<std::unique_ptr<Flood>> floods;
    for (int i = 0; i < 15; ++i) {
        users.push_back(std::make_unique<TemporaryAccount>());
        floods.push_back(std::make_unique<Flood>(helper, hostile({"hold", "64"}), users.back()->uid(),
                                                 users.back()->primaryGroup()));
        // One user after another: each is admitted while the ones before hold theirs.
        ASSERT_EQ(floods.back()->firstLine(), "ready 64");
    }
    TemporaryAccount administrator;
    runChecked({"gpasswd", "-a", administrator.name(), "sudo"});
    const std::string version = "{\"id\":1,\"reply\":[20]}\n";
    auto asAdministrator = helper.runClient({installedClient(), "call", "protocolVersionWithReply:", "[]"},
                                            administrator.uid(), administrator.primaryGroup());
    EXPECT_EQ(asAdministrator.out, version) << asAdministrator.err << helper.log().substr(helper.log().size() - 4096);
    expectRootServed();
    auto sixteenth = runHostile({"call", "protocolVersionWithReply:", "[]", "1", "0"});
    EXPECT_EQ(sixteenth.out, version) << helper.log().substr(helper.log().size() - 4096);
    EXPECT_TRUE(waitForLog("its share of 60 while the helper is nearly full")) << "the fifteenth user's share";
}

// Out of descriptors, the helper pauses instead of spinning, and gives the
// descriptors of ended connections back at once: when the flood ends, root
// is served again. The flood's connections are taken while descriptors are
// plenty; lowering the limit to 64 below them leaves none free.
TEST_F(HostileUser, DescriptorExhaustionEndsWithTheFlood) {
    Flood flood(helper, hostile({"hold", "40"}), account.uid(), account.primaryGroup());
    ASSERT_EQ(flood.firstLine(), "ready 40");
    const std::string accepted = "classified as client=cli user=" + account.name();
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto count = [&] {
        const std::string log = helper.log();
        size_t n = 0;
        for (size_t at = log.find(accepted); at != std::string::npos; at = log.find(accepted, at + 1)) ++n;
        return n;
    };
    while (count() < 40 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(count(), 40u) << helper.log();
    const rlimit few{64, 64};
    ASSERT_EQ(::prlimit(helper.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    // A few more knock while there is no descriptor to take them.
    Flood knocking(helper, hostile({"hold", "4"}), account.uid(), account.primaryGroup());
    ASSERT_EQ(knocking.firstLine(), "ready 4");
    EXPECT_TRUE(waitForLog("Cannot accept connections for now (Too many open files)")) << helper.log();
    // Meanwhile the accept loop waits: a loop that retried at once would
    // burn a whole core for as long as the knocking lasts.
    const double spentBefore = helper.cpuSeconds();
    std::this_thread::sleep_for(2s);
    EXPECT_LT(helper.cpuSeconds() - spentBefore, 0.5);
    flood.end();
    knocking.end();
    // Generous: the helper needs well under a second once the flood is gone.
    const auto before = std::chrono::steady_clock::now();
    expectRootServed();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

// Bytes of unfinished frames are capped per user (two connections of
// 60 MiB fit, a third is closed), and a frame must be finished within 30 s
// of its first byte.
TEST_F(HostileUser, UnfinishedFramesAreBoundedInBytesAndTime) {
    std::thread root([this] {
        std::this_thread::sleep_for(2s);
        expectRootServed();
    });
    auto r = runHostile({"partial", "3", std::to_string(60u << 20)});
    root.join();
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = outputLines(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0], "open");
    EXPECT_EQ(out[1], "open");
    EXPECT_EQ(out[2], "closed") << helper.log();
    EXPECT_EQ(out[3].rfind("first closed after ", 0), 0u) << out[3];
    EXPECT_NE(helper.log().find("passed their cap"), std::string::npos) << helper.log();
    EXPECT_NE(helper.log().find("a frame was not completed within 30 s of its first byte"), std::string::npos);
}

// A pin's reason is short in bytes as well as in characters, and one user
// holds at most 256 live pins.
TEST_F(HostileUser, PinsAreBoundedInSizeAndNumber) {
    const std::string path = helper.under("/media") + "/Data-1@snap-1";
    // The reasons are one character each: "e" and combining accents.
    struct Case {
        const char* name;
        size_t bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"one character in 1,023 bytes", 1023, true},
        {"one character in 1,025 bytes", 1025, false},
        {"one character in 10 MB", 10u << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = runHostile({"call", "pinSnapshotMountsWithPaths:reason:token:reply:",
                             json::array({json::array({path}), "@MARKS@", nullptr}).dump(), "1",
                             std::to_string(c.bytes)});
        ASSERT_EQ(r.status, 0) << r.err;
        auto reply = json::parse(r.out);
        EXPECT_EQ(reply["reply"][0].is_string(), c.accepted) << r.out;
    }
    auto r = runHostile({"call", "pinSnapshotMountsWithPaths:reason:token:reply:",
                         json::array({json::array({path}), "r", nullptr}).dump(), "256", "0"});
    auto out = outputLines(r.out);
    ASSERT_EQ(out.size(), 256u);
    // One pin from the table is live too: the 256th call is the 257th pin.
    for (size_t i = 0; i < 255; ++i) ASSERT_TRUE(json::parse(out[i])["reply"][0].is_string()) << i << out[i];
    EXPECT_NE(out[255].find("Too many mount pins"), std::string::npos) << out[255];
    expectRootServed();
}

// A client value of 20 MB costs the log a few hundred bytes, not 20 MB.
TEST_F(HostileUser, HugeArgumentsBarelyGrowTheLog) {
    const auto before = std::filesystem::file_size(helper.logFile());
    auto r = runHostile({"call", "listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:", "[\"@BIG@\",false,false]",
                         "2", std::to_string(20u << 20)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(outputLines(r.out).size(), 2u) << r.out;
    // What the call wrote; disk events of other mounts on the machine may
    // add their own lines meanwhile.
    std::istringstream added(helper.log().substr(before));
    size_t grown = 0;
    for (std::string line; std::getline(added, line);)
        if (line.find("File-manager root inventory invalidated: disk-") == std::string::npos) grown += line.size() + 1;
    EXPECT_LT(grown, 4096u) << helper.log().substr(before, 4096);
    EXPECT_NE(helper.log().find("\xe2\x80\xa6(20971520 bytes)"), std::string::npos);
    expectRootServed();
}

}  // namespace
}  // namespace tr::testing
