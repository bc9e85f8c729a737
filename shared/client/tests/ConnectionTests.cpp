// Connections per purpose, their loss and re-creation, reply matching,
// pushed events and the pinning of the helper, against a fake helper on a
// real socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "shared/client/tests/ClientHarness.hpp"
#include "platform/xpc/Socket.hpp"
#include "shared/client/ClientError.hpp"
#include "tests/support/TempDir.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::client {
namespace {

using namespace testing;
namespace sel = protocol::sel;

// Cached connections are compared by pointer and by the helper's own index. Two protocolVersion
// calls and one reindex give three recorded calls, the first two on one connection and the third
// on another, so the helper has accepted 2.
TEST(HelperConnections, OneConnectionPerPurposeReusedAcrossCalls) {
    ClientHarness h;
    h.helper.answer(std::string(sel::protocolVersion), json::array({TessaruneXPC::protocolVersion}));
    // A reply holding a lone null comes back as a plain "ok".
    h.helper.answer(std::string(sel::reindexAllVolumes), json::array({nullptr}));
    EXPECT_EQ(describe(h.client.getProtocolVersion()), "ok:20");
    auto query = h.client.connection(ConnectionPurpose::query);
    EXPECT_EQ(describe(h.client.getProtocolVersion()), "ok:20");
    EXPECT_EQ(h.client.connection(ConnectionPurpose::query), query);
    EXPECT_EQ(describe(h.client.reindexAllVolumes()), "ok");
    // This asks after the reindex call, so it gets the connection that call opened. The accepted
    // count below would be 3 if it made another.
    EXPECT_NE(h.client.connection(ConnectionPurpose::mutation), query);
    auto calls = h.helper.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].connection, calls[1].connection);
    EXPECT_NE(calls[0].connection, calls[2].connection);
    EXPECT_EQ(h.helper.connectionsAccepted(), 2u);
}

// A process that shares the mutation connection with the query one makes
// one connection for both, and one again once the helper dropped it.
TEST(HelperConnections, ASharedPurposeCallsOverTheOtherPurposesConnection) {
    ClientHarness h;
    // Set before the first call, so neither purpose has a connection of its own yet.
    h.client.shareConnection(ConnectionPurpose::mutation, ConnectionPurpose::query);
    h.helper.answer(std::string(sel::protocolVersion), json::array({TessaruneXPC::protocolVersion}));
    h.helper.answer(std::string(sel::reindexAllVolumes), json::array({nullptr}));
    EXPECT_EQ(describe(h.client.getProtocolVersion()), "ok:20");
    EXPECT_EQ(describe(h.client.reindexAllVolumes()), "ok");
    EXPECT_EQ(h.client.connection(ConnectionPurpose::mutation), h.client.connection(ConnectionPurpose::query));
    EXPECT_TRUE(h.client.hasConnection(ConnectionPurpose::mutation));
    EXPECT_EQ(h.helper.connectionsAccepted(), 1u);

    h.helper.dropConnections();
    // The client notices the drop on another thread. Without this wait the next call could still
    // pick up the dying connection and fail.
    ASSERT_TRUE(waitUntilDropped(h.client, ConnectionPurpose::query));
    // The mutation call goes first this time, so the new connection is made through the sharing
    // purpose and the query call has to find it.
    EXPECT_EQ(describe(h.client.reindexAllVolumes()), "ok");
    EXPECT_EQ(describe(h.client.getProtocolVersion()), "ok:20");
    auto calls = h.helper.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].connection, calls[1].connection);
    EXPECT_EQ(calls[2].connection, calls[3].connection);
    EXPECT_NE(calls[1].connection, calls[2].connection);
    // The fake never removes an entry from its list, so 2 is the total over the whole test: one
    // before the drop and one after.
    EXPECT_EQ(h.helper.connectionsAccepted(), 2u);
}

TEST(HelperConnections, BrokenConnectionFailsItsCallAndTheNextCallMakesANewOne) {
    ClientHarness h;
    // No answer is scripted for the method, so the call stays open until the connection breaks
    // under it.
    auto pending = inBackground([&] { return h.client.getProtocolVersion(); });
    // The drop must hit a call that is already in flight. Dropping earlier would find no
    // connection to shut down.
    h.helper.waitForCalls(1);
    // Kept so that the replacement can be told from it, and its validity read, after the client
    // has let go of it.
    auto old = h.client.connection(ConnectionPurpose::query);
    h.helper.dropConnections();
    auto failed = pending.get();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().domain, kConnectionErrorDomain);
    // A connection that was up and then lost reports interrupted. One that never came up, or that
    // sent garbage, reports invalid in the tests further down.
    EXPECT_EQ(failed.error().code, kConnectionInterrupted);

    // Scripted only now, so the first call had no way to succeed.
    h.helper.answer(std::string(sel::protocolVersion), json::array({TessaruneXPC::protocolVersion}));
    ASSERT_TRUE(waitUntilDropped(h.client, ConnectionPurpose::query));
    EXPECT_EQ(describe(h.client.getProtocolVersion()), "ok:20");
    EXPECT_NE(h.client.connection(ConnectionPurpose::query), old);
    EXPECT_FALSE(old->isValid());
}

TEST(HelperConnections, InvalidateAllEmptiesTheCacheAndOldHandlersLeaveNewConnectionsAlone) {
    ClientHarness h;
    h.helper.answer(std::string(sel::protocolVersion), json::array({TessaruneXPC::protocolVersion}));
    ASSERT_TRUE(h.client.getProtocolVersion().ok());
    auto old = h.client.connection(ConnectionPurpose::query);
    h.client.invalidateAllConnections();
    EXPECT_FALSE(h.client.hasConnection(ConnectionPurpose::query));
    // Made straight after the invalidation, when the old connection's end handler may still be
    // about to run. Such a late handler must not remove this newer entry from the cache.
    auto fresh = h.client.connection(ConnectionPurpose::query);
    EXPECT_NE(fresh, old);
    EXPECT_FALSE(old->isValid());
    EXPECT_EQ(describe(h.client.getProtocolVersion()), "ok:20");
    // Still the same pointer after a full call, so nothing replaced the new connection in the
    // meantime.
    EXPECT_EQ(h.client.connection(ConnectionPurpose::query), fresh);
    EXPECT_TRUE(fresh->isValid());
}

TEST(HelperConnections, RepliesOutOfOrderReachTheirOwnCalls) {
    ClientHarness h;
    auto first = inBackground([&] { return h.client.startFileRestore("V", "/a", 1, false, false, {}, {}); });
    // The second call starts only once the first is recorded, which fixes calls[0] as "/a" and
    // calls[1] as "/b".
    h.helper.waitForCalls(1);
    auto second = inBackground([&] { return h.client.startFileRestore("V", "/b", 2, false, false, {}, {}); });
    auto calls = h.helper.waitForCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].id, calls[1].id);
    // Answered in reverse order. A client that paired replies with calls by arrival would hand
    // "job-b" to the first caller, so the match has to go by id.
    h.helper.reply(calls[1], json::array({"job-b", nullptr}));
    EXPECT_EQ(describe(second.get()), "ok:job-b");
    h.helper.reply(calls[0], json::array({"job-a", nullptr}));
    EXPECT_EQ(describe(first.get()), "ok:job-a");
}

TEST(HelperConnections, RefusalBeforeTheMethodRanReachesTheCallUnchanged) {
    ClientHarness h;
    auto refused = TessaruneError::make(TessaruneErrorCode::insufficientPrivileges, "Not allowed.");
    auto pending = inBackground([&] { return h.client.reindexAllVolumes(); });
    auto calls = h.helper.waitForCalls(1);
    // The reply carries an empty argument array beside the error, so the caller's result can only
    // come from the error field.
    h.helper.replyError(calls[0], refused);
    auto r = pending.get();
    ASSERT_FALSE(r.ok());
    // Compares the whole Error with the one sent, so a client that wrapped or reworded it would
    // fail here.
    EXPECT_EQ(r.error(), refused);
}

TEST(HelperConnections, MalformedFrameEndsTheConnection) {
    ClientHarness h;
    auto pending = inBackground([&] { return h.client.getProtocolVersion(); });
    // Besides putting a call in flight, this ensures connection 0 exists, since sendRaw looks it
    // up by index and throws when it is absent.
    h.helper.waitForCalls(1);
    // Four bytes giving a length of 2, then the two bytes "[]": readable JSON, but no message. The
    // explicit size 6 is needed because the leading zero byte would otherwise end the string at
    // once.
    h.helper.sendRaw(0, std::string("\0\0\0\x02[]", 6));
    auto r = pending.get();
    ASSERT_FALSE(r.ok());
    // The helper has not closed its end, so the client itself gives up the connection, and the
    // open call fails with invalid instead of interrupted.
    EXPECT_EQ(r.error().code, kConnectionInvalid);
}

// Records every event in arrival order.
class RecordingReceiver final : public protocol::TessaruneClientProtocol {
public:
    // Guards seen, which is filled by the thread that delivers events while the test thread waits
    // on it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;

    void add(std::string s) {
        std::lock_guard g(lock);
        seen.push_back(std::move(s));
        changed.notify_all();
    }
    // Returns a copy of what has arrived, after at most ten seconds. On a time-out the list is
    // simply shorter than n, and the caller's comparison shows which events are absent.
    std::vector<std::string> waitFor(size_t n) {
        std::unique_lock g(lock);
        // The predicate is checked before sleeping, so events that came in before the call are
        // counted too.
        changed.wait_for(g, std::chrono::seconds(10), [&] { return seen.size() >= n; });
        return seen;
    }
    void freeSpaceUpdate(protocol::Data d) override { add("freeSpace " + d.bytes); }
    void scheduleEvent(std::string v, std::string c, std::string e, std::string m) override {
        add("schedule " + v + " " + c + " " + e + " " + m);
    }
    void indexProgress(std::string v, uint64_t x, std::string p, int64_t n) override {
        add("index " + v + " " + std::to_string(x) + " " + p + " " + std::to_string(n));
    }
    void snapshotSizesUpdate(std::string v, protocol::Data d) override { add("sizes " + v + " " + d.bytes); }
    // The last two strings are printed in brackets so that empty ones stay visible in the expected
    // text.
    void monitorAlarm(std::string v, std::string n, std::string r, int64_t c, int64_t w, std::string s,
                      std::string e) override {
        add("alarm " + v + " " + n + " " + r + " " + std::to_string(c) + " " + std::to_string(w) + " [" + s + "] [" +
            e + "]");
    }
    void snapshotsChanged(std::string v) override { add("changed " + v); }
    void notificationPosted(protocol::Data d) override { add("notification " + d.bytes); }
};

// The factory is static and outlives each test's client. The lambdas set here capture locals by
// reference, so it has to be cleared before another test opens a history connection.
class EventReceiverFactoryTest : public ::testing::Test {
protected:
    void TearDown() override { HelperClient::setEventReceiverFactory(nullptr); }
};

TEST_F(EventReceiverFactoryTest, EventsReachTheHistoryReceiverInOrder) {
    // Declared before the harness, so the client is destroyed first and the receivers are still
    // held here while it shuts down.
    std::vector<std::shared_ptr<RecordingReceiver>> made;
    HelperClient::setEventReceiverFactory([&] {
        made.push_back(std::make_shared<RecordingReceiver>());
        return made.back();
    });
    ClientHarness h;
    h.helper.answer(std::string(sel::helperVersion), json::array({"1.0"}));
    // Opens the history connection by asking for the helper's version. The pushes below need it,
    // because they address connection 0.
    h.client.warmUpEventChannel();
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(h.helper.calls().at(0).method, sel::helperVersion);

    h.helper.push(0, std::string(sel::snapshotsChanged), json::array({"V1"}));
    // The second argument is 2^64 - 1, which does not fit a signed 64-bit integer. It must come
    // out as the same digits and not as -1.
    h.helper.push(0, std::string(sel::indexProgress), json::array({"V1", 18446744073709551615ull, "done", 7}));
    h.helper.push(0, std::string(sel::freeSpaceUpdate), json::array({dataArgText("[1]")}));
    // The two nulls stand in string positions and arrive as empty strings, printed as "[] []".
    h.helper.push(0, std::string(sel::monitorAlarm), json::array({"V1", "Data", "/", 5, 60, nullptr, nullptr}));
    h.helper.push(0, std::string(sel::scheduleEvent), json::array({"V1", "hourly", "created", "ok"}));
    // An unknown event is skipped without ending the connection, as the valid ones pushed after it
    // show.
    h.helper.push(0, "noSuchEvent:", json::array({"x"}));
    h.helper.push(0, std::string(sel::snapshotsChanged), json::array({42}));  // wrong shape: dropped
    h.helper.push(0, std::string(sel::snapshotSizesUpdate), json::array({"V1", dataArgText("{}")}));
    h.helper.push(0, std::string(sel::notificationPosted), json::array({dataArgText("{\"id\":1}")}));
    // Nine events are pushed. The unknown one and the misshapen one are dropped, which leaves
    // seven.
    auto seen = made[0]->waitFor(7);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "changed V1",
                        "index V1 18446744073709551615 done 7",
                        "freeSpace [1]",
                        "alarm V1 Data / 5 60 [] []",
                        "schedule V1 hourly created ok",
                        "sizes V1 {}",
                        "notification {\"id\":1}",
                    }));
}

TEST_F(EventReceiverFactoryTest, OnlyTheHistoryConnectionGetsTheReceiverAndARemadeOneGetsANewObject) {
    int made = 0;
    HelperClient::setEventReceiverFactory([&] {
        ++made;
        return std::make_shared<RecordingReceiver>();
    });
    ClientHarness h;
    // Asking for a connection is enough to create it, so this test needs no calls and no scripted
    // answers.
    h.client.connection(ConnectionPurpose::query);
    h.client.connection(ConnectionPurpose::mutation);
    h.client.connection(ConnectionPurpose::mount);
    EXPECT_EQ(made, 0);
    h.client.connection(ConnectionPurpose::history);
    // The second request finds the cached connection, so the factory runs once for the pair.
    h.client.connection(ConnectionPurpose::history);
    EXPECT_EQ(made, 1);
    h.client.invalidateAllConnections();
    // The invalidation threw the history connection away. Its successor asks the factory again
    // instead of taking over the old receiver.
    h.client.connection(ConnectionPurpose::history);
    EXPECT_EQ(made, 2);
}

// A helper that accepts but stops reading: a call larger than the socket's
// buffer must still end at its time-out instead of holding its caller in
// the write for good.
TEST(HelperConnections, AWriteTheHelperDoesNotTakeEndsAtTheCallsTimeOut) {
    tr::testing::TempDir dir;
    const std::string path = dir.file("stuck.sock");
    // A bare listener is used because FakeHelper reads whatever it is sent, which would drain the
    // buffer this test needs full.
    auto listener = xpc::listenUnix(path, 0666);
    ASSERT_TRUE(listener.ok());
    // Holds the accepted socket open and unread until the test ends. Closing it would fail the
    // call with a connection error before the time-out could.
    std::promise<UniqueFd> accepted;
    std::thread acceptor([&] { accepted.set_value(UniqueFd(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC))); });
    auto clock = std::make_shared<FakeCallClock>();
    HelperClient client({path, FakeHelper::selfRequirement(), clock});
    const std::vector<std::string> paths(2000, std::string(4000, 'p'));  // ~8 MB, far beyond the buffer
    // The call's limit is 120 seconds and each step of the loop below moves the clock by 121, so
    // one step is enough once the timer is set. The steps repeat because the first may come before
    // the call has scheduled it.
    auto pending = inBackground([&] { return client.unmountSnapshots(paths); });
    // The watchdog counts the fake clock; real time only bounds the test.
    for (int i = 0; i < 600 && pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
        clock->advance(121);
    // Checked before get(), which would block without limit if the call were still stuck in its
    // write.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result.ok());
    // The text names the call's own limit of 120 seconds, not the time the fake clock has moved in
    // total.
    EXPECT_EQ(result.error().description, standardTimeoutText(120));
    // Half a frame went out: that connection is finished.
    EXPECT_TRUE(waitUntilDropped(client, ConnectionPurpose::mount));
    acceptor.join();
}

// A client whose callers read their own replies: one connection per caller
// in flight, none of the purposes' connections, and a connection left
// behind by a call that ended badly is never handed to the next.
struct CallerReadHarness {
    // The order of the members matters: the socket lies in the directory and the client needs the
    // helper's path and the clock. Destruction runs backwards, so the client goes before the
    // helper it talks to.
    tr::testing::TempDir dir{"tessarune-client"};
    FakeHelper helper{dir.file("helper.sock")};
    std::shared_ptr<FakeCallClock> clock = std::make_shared<FakeCallClock>();
    // The trailing true selects the mode in which callers read their own replies.
    HelperClient client{HelperClient::Configuration{helper.socketPath(), FakeHelper::selfRequirement(), clock, true}};
};

TEST(CallerReadConnections, EachCallerInFlightHasAConnectionOfItsOwnAndGetsItsOwnReply) {
    CallerReadHarness h;
    auto first = inBackground([&] { return h.client.getProtocolVersion(); });
    // Makes sure the first caller is really in flight, so its connection is taken when the second
    // one looks for one.
    h.helper.waitForCalls(1);
    auto second = inBackground([&] { return h.client.getProtocolVersion(); });
    auto calls = h.helper.waitForCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].connection, calls[1].connection);
    // The values differ, 22 and 21, so a swapped reply would show in the result. The later call is
    // answered first to prove that neither caller waits for the other.
    h.helper.reply(calls[1], json::array({22}));
    EXPECT_EQ(describe(second.get()), "ok:22");
    h.helper.reply(calls[0], json::array({21}));
    EXPECT_EQ(describe(first.get()), "ok:21");

    // One caller at a time from now on: a kept connection serves it.
    h.helper.answer(std::string(sel::protocolVersion), json::array({TessaruneXPC::protocolVersion}));
    EXPECT_EQ(describe(h.client.getProtocolVersion()), "ok:20");
    EXPECT_EQ(describe(h.client.getProtocolVersion()), "ok:20");
    // Both connections were idle again after the two replies, so the two later calls opened no
    // third.
    EXPECT_EQ(h.helper.connectionsAccepted(), 2u);
    // Connections of this mode are kept apart from the cache by purpose, which stays empty even
    // after four query calls.
    EXPECT_FALSE(h.client.hasConnection(ConnectionPurpose::query));
}

TEST(CallerReadConnections, ARefusalReachesTheCallAndABreakFailsItThenTheNextCallConnectsAgain) {
    CallerReadHarness h;
    auto refused = TessaruneError::make(TessaruneErrorCode::insufficientPrivileges, "Not allowed.");
    auto pending = inBackground([&] { return h.client.reindexAllVolumes(); });
    h.helper.replyError(h.helper.waitForCalls(1)[0], refused);
    auto r = pending.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), refused);

    auto cut = inBackground([&] { return h.client.getProtocolVersion(); });
    // Waits for two because the refused call is still in the helper's record.
    h.helper.waitForCalls(2);
    h.helper.dropConnections();
    auto failed = cut.get();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().domain, kConnectionErrorDomain);
    EXPECT_EQ(failed.error().code, kConnectionInterrupted);
    // Still one: a refusal is a complete reply, so its connection was kept and served the second
    // call.
    EXPECT_EQ(h.helper.connectionsAccepted(), 1u);

    h.helper.answer(std::string(sel::protocolVersion), json::array({TessaruneXPC::protocolVersion}));
    // No wait for the drop is needed here. The failed caller read the break itself, so the
    // connection was already given up when its call returned.
    EXPECT_EQ(describe(h.client.getProtocolVersion()), "ok:20");
    EXPECT_EQ(h.helper.connectionsAccepted(), 2u);
}

TEST(CallerReadConnections, ATimedOutCallFailsWithItsTextAndItsLateReplyReachesNoOtherCall) {
    CallerReadHarness h;
    auto pending = inBackground([&] { return h.client.getProtocolVersion(); });
    // The record keeps the connection index and the call id, which the late reply further down is
    // addressed with.
    auto held = h.helper.waitForCalls(1)[0];
    // The deadline counts the fake clock; real time only bounds the test.
    for (int i = 0; i < 600 && pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
        h.clock->advance(16);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The limit of this call is 15 seconds, and each step of 16 passes it.
    EXPECT_EQ(describe(pending.get()), clientErr(standardTimeoutText(15)));

    auto next = inBackground([&] { return h.client.getProtocolVersion(); });
    auto calls = h.helper.waitForCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    // The old connection still has a reply owing, so handing it to the next caller could feed that
    // caller the wrong answer.
    EXPECT_NE(calls[1].connection, held.connection);
    // Sent before the right reply and with another value, so a mix-up would surface as "ok:99".
    h.helper.reply(held, json::array({99}));
    h.helper.reply(calls[1], json::array({TessaruneXPC::protocolVersion}));
    EXPECT_EQ(describe(next.get()), "ok:20");
}

// A caller's own step between the write of its request and the wait for
// its reply: the helper has the call by then, and a reply that comes while
// the step runs still reaches the call, whoever reads the connection.
TEST(CallerReadConnections, MeanwhileRunsOnceTheRequestIsWrittenAndTheReplyStillArrives) {
    for (bool callerReads : {true, false}) {
        SCOPED_TRACE(callerReads ? "the caller reads" : "the connection's thread reads");
        // Directory, helper and client are new for each mode, so the call count starts from zero
        // and waitForCalls(1) means this pass's call.
        tr::testing::TempDir dir{"tessarune-client"};
        FakeHelper helper{dir.file("helper.sock")};
        HelperClient client{HelperClient::Configuration{helper.socketPath(), FakeHelper::selfRequirement(),
                                                        std::make_shared<FakeCallClock>(), callerReads}};
        auto refused = TessaruneError::make(TessaruneErrorCode::insufficientPrivileges, "Not allowed.");
        int steps = 0;
        auto r = client.fileVersions("V", "/f", [&] {
            ++steps;
            // Proves the order from inside the step. If the step ran before the request was
            // written, this would wait out its ten seconds and return an empty list.
            auto calls = helper.waitForCalls(1);
            // A failed ASSERT leaves only this lambda, not the test, so the result is checked
            // again after the call.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].method, sel::fileVersions);
            // The reply is sent while the caller is still busy in its step. It has to be kept
            // until the caller gets round to waiting for it.
            helper.replyError(calls[0], refused);
        });
        EXPECT_EQ(steps, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), refused);
    }
}

TEST(HelperConnections, WarmUpSwallowsEveryFailure) {
    tr::testing::TempDir dir;
    auto clock = std::make_shared<testing::FakeCallClock>();
    // Nothing has created a socket at this path, so connecting fails at once.
    HelperClient client({dir.file("nobody-listens.sock"), FakeHelper::selfRequirement(), clock});
    client.warmUpEventChannel();  // returns: the connection's error ends it
    SUCCEED();
}

TEST(HelperConnections, NoHelperListeningFailsWithTheConnectionErrorAndIsRetriedNextCall) {
    tr::testing::TempDir dir;
    auto clock = std::make_shared<testing::FakeCallClock>();
    HelperClient client({dir.file("helper.sock"), FakeHelper::selfRequirement(), clock});
    auto r = client.getProtocolVersion();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().domain, kConnectionErrorDomain);
    // There was never a connection to interrupt, so the code is invalid.
    EXPECT_EQ(r.error().code, kConnectionInvalid);

    // The helper comes up on the same path the client already failed on.
    FakeHelper helper(dir.file("helper.sock"));
    helper.answer(std::string(sel::protocolVersion), json::array({TessaruneXPC::protocolVersion}));
    // Lets the failed attempt leave the cache first, since a call made earlier could meet the dead
    // entry.
    ASSERT_TRUE(waitUntilDropped(client, ConnectionPurpose::query));
    EXPECT_EQ(describe(client.getProtocolVersion()), "ok:20");
}

TEST(HelperPinning, APeerOfAnotherUidOrExecutableIsRefused) {
    struct Case {
        const char* name;
        HelperRequirement requirement;
        const char* reasonPart;
    };
    auto self = FakeHelper::selfRequirement();
    // The first two cases each spoil one half of a requirement that otherwise fits this process.
    // The third names a file that does not exist, which gives a reason of its own.
    const Case cases[] = {
        {"uid", {self.uid + 1, self.executable}, "runs as uid"},
        {"executable", {self.uid, "/bin/sh"}, "is not the helper"},
        {"missing executable", {self.uid, "/nonexistent/helper"}, "cannot be found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tr::testing::TempDir dir;
        FakeHelper helper(dir.file("helper.sock"));
        // Scripted so that a client which skipped the check would get "ok:20" and fail the test,
        // instead of hanging on an unanswered call.
        helper.answer(std::string(sel::protocolVersion), json::array({TessaruneXPC::protocolVersion}));
        HelperClient client({helper.socketPath(), c.requirement, std::make_shared<testing::FakeCallClock>()});
        auto r = client.getProtocolVersion();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().domain, kConnectionErrorDomain);
        EXPECT_EQ(r.error().code, kConnectionInvalid);
        EXPECT_NE(r.error().description.find(c.reasonPart), std::string::npos) << r.error().description;
        // The peer is checked before anything is sent, so the refused process never sees the
        // request.
        EXPECT_TRUE(helper.calls().empty());
    }
}

// The pid a pidfd names, from its fdinfo.
std::string pidOfDescriptor(int fd) {
    // For a pidfd the kernel lists a line such as "Pid:\t1234" here. Other descriptors have no
    // such line and give "none".
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Pid:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 4));
    return "none";
}

TEST(HelperPinning, TheAcceptedHelperProcessIsHandedOutAsADescriptor) {
    ClientHarness h;
    UniqueFd process = h.client.helperProcessDescriptor(ConnectionPurpose::mutation);
    ASSERT_TRUE(process.valid());
    // The fake helper runs inside the test process, so the process behind the socket is the test
    // itself.
    EXPECT_EQ(pidOfDescriptor(process.get()), std::to_string(::getpid()));
    // Each caller gets its own descriptor.
    UniqueFd again = h.client.helperProcessDescriptor(ConnectionPurpose::mutation);
    EXPECT_TRUE(again.valid());
    EXPECT_NE(again.get(), process.get());

    auto self = FakeHelper::selfRequirement();
    HelperClient refusing({h.helper.socketPath(), HelperRequirement{self.uid + 1, self.executable},
                           std::make_shared<testing::FakeCallClock>()});
    // A helper that fails the check yields an invalid descriptor, so no handle to a refused
    // process gets out.
    EXPECT_FALSE(refusing.helperProcessDescriptor(ConnectionPurpose::mutation).valid());
}

// The helper side runs in a child under an unprivileged uid; the client
// demands the real helper's uid 0.
TEST(HelperPinning, AHelperThatIsNotRootIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper side under another uid";
    tr::testing::TempDir dir;
    // The child creates the socket after giving up root, so the directory must be writable for
    // others.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string socket = dir.file("helper.sock");
    // The child writes one byte here once it listens. Without it the client could try to connect
    // before the socket exists.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: after setuid the process has no right left to change it. The child
        // leaves through _exit so that it neither runs the parent's test teardown nor removes the
        // shared directory.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto fd = xpc::listenUnix(socket, 0666);
        if (!fd) ::_exit(3);
        char one = 1;
        (void)!::write(ready[1], &one, 1);
        UniqueFd c = xpc::acceptConnection(fd->get());
        char buf[64];
        // Holds the connection open until the client closes it, so the failure seen comes from the
        // uid check and not from a lost peer.
        while (c && ::read(c.get(), buf, sizeof buf) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its write end, so a child that died early gives 0 here and fails the
    // test instead of blocking it.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    auto self = FakeHelper::selfRequirement();
    // The forked child runs the same executable as the test, so that half of the requirement fits
    // and only the uid differs.
    HelperClient client({socket, HelperRequirement{0, self.executable}, std::make_shared<testing::FakeCallClock>()});
    auto r = client.getProtocolVersion();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().description.find("runs as uid 65534"), std::string::npos) << r.error().description;
    client.invalidateAllConnections();
    int status = 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace tr::client
