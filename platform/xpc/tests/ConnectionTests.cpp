#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/xpc/Connection.hpp"
#include "platform/xpc/Socket.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::xpc {
namespace {

struct Pair {
    std::unique_ptr<Connection> a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = std::make_unique<Connection>(UniqueFd(fds[0]));
        b = std::make_unique<Connection>(UniqueFd(fds[1]));
    }
};

TEST(Connection, DeliversMessagesSentFromManyThreadsWhole) {
    Pair p;
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(p.a->send(Event{"e", json::array({t, i, std::string(3000, 'x')})}).ok());
        });
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
        auto r = p.b->receive(std::chrono::seconds(10));
        ASSERT_EQ(r.status, ReceiveStatus::message) << r.problem;
        int t = r.message["args"][0], i = r.message["args"][1];
        EXPECT_EQ(i, next[t]++);  // per sender, in order
    }
    for (auto& s : senders) s.join();
}

TEST(Connection, ReportsCloseTimeoutAndMalformedInput) {
    Pair p;
    EXPECT_EQ(p.b->receive(std::chrono::milliseconds(0)).status, ReceiveStatus::timedOut);
    ASSERT_TRUE(p.a->sendRaw(std::string("\0\0\0\x05[1,2]", 9)).ok());
    auto bad = p.b->receive(std::chrono::seconds(5));
    EXPECT_EQ(bad.status, ReceiveStatus::malformed);
    EXPECT_NE(bad.problem.find("not a JSON object"), std::string::npos);

    Pair q;
    ASSERT_TRUE(q.a->sendRaw(std::string("\0\0\0\x10{\"id\"", 9)).ok());  // cut-off frame
    q.a.reset();
    EXPECT_EQ(q.b->receive().status, ReceiveStatus::closed);
    EXPECT_FALSE(q.b->send(json{{"x", 1}}).ok());  // peer gone: an error, not SIGPIPE
}

// Limits on unfinished input: a frame must end in time, and the bytes held
// for unfinished frames are charged to an account that can refuse them.
// Whole frames pass and give their charge back; so does a connection that goes.
TEST(Connection, ReceiveLimitsEndSlowOrBulkyUnfinishedFrames) {
    const std::string whole = *encodeFrame(json{{"id", 1}, {"method", "m:"}});
    const std::string begun = std::string("\0\0\x10\0", 4) + std::string(2000, ' ');  // 4 KiB announced
    struct Case {
        const char* name;
        std::string bytes;
        std::chrono::milliseconds deadline;
        int64_t cap;
        ReceiveStatus expected;
        const char* problem;
    };
    const Case cases[] = {
        {"whole frame", whole, std::chrono::milliseconds(100), 1000, ReceiveStatus::message, ""},
        {"unfinished past its deadline", begun, std::chrono::milliseconds(100), 1 << 20, ReceiveStatus::overLimit,
         "not completed within"},
        {"unfinished over the cap", begun, std::chrono::seconds(30), 1000, ReceiveStatus::overLimit, "passed their cap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t held = 0;
        {
            Pair p;
            p.b->setReceiveLimits({.frameDeadline = c.deadline, .chargeBufferedBytes = [&](int64_t delta) {
                                       held += delta;
                                       return held <= c.cap;
                                   }});
            ASSERT_TRUE(p.a->sendRaw(c.bytes).ok());
            auto r = p.b->receive(std::chrono::seconds(10));
            EXPECT_EQ(r.status, c.expected);
            EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
            if (c.expected == ReceiveStatus::message) {
                EXPECT_EQ(held, 0);
            }
        }
        EXPECT_EQ(held, 0);
    }
}

TEST(Connection, ShutdownWakesABlockedReader) {
    Pair p;
    std::thread reader([&] { EXPECT_EQ(p.b->receive().status, ReceiveStatus::closed); });
    std::this_thread::yield();
    p.b->shutdown();
    reader.join();
}

TEST(PeerCredentials, IdentifyTheProcessAndItsExecutable) {
    testing::TempDir dir;
    auto listener = listenUnix(dir.file("s.sock"), 0666);
    ASSERT_TRUE(listener.ok()) << listener.error().description;
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("s.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    auto client = connectUnix(dir.file("s.sock"));
    ASSERT_TRUE(client.ok());
    Connection server(acceptConnection(listener->get()));
    const auto& peer = server.peer();
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_TRUE(peer->pidfd.valid());
    EXPECT_TRUE(peer->executableKnown);
    struct stat self {};
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    EXPECT_EQ(peer->executableInode, self.st_ino);
    EXPECT_TRUE(peer->stillAlive());

    // A second bind replaces a stale socket but never another kind of file.
    EXPECT_TRUE(listenUnix(dir.file("s.sock"), 0666).ok());
    testing::writeFile(dir.file("plain"), "x");
    EXPECT_FALSE(listenUnix(dir.file("plain"), 0666).ok());
    EXPECT_EQ(testing::readFile(dir.file("plain")), "x");
}

TEST(PeerCredentials, NoLongerAliveOnceThePeerExited) {
    testing::TempDir dir;
    auto listener = listenUnix(dir.file("s.sock"), 0666);
    ASSERT_TRUE(listener.ok());
    pid_t c2 = ::fork();
    if (c2 == 0) {
        auto fd = connectUnix(dir.file("s.sock"));
        char b;
        if (fd.ok()) (void)::read(fd->get(), &b, 1);  // wait for the parent
        ::_exit(0);
    }
    Connection server(acceptConnection(listener->get()));
    const auto& peer = server.peer();
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(peer->pid, c2);
    EXPECT_TRUE(peer->stillAlive());
    server.shutdown();
    ::waitpid(c2, nullptr, 0);
    EXPECT_FALSE(peer->stillAlive());
}

}  // namespace
}  // namespace tr::xpc
