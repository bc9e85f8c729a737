// The frame around every call (lookup, arguments, caller, drain gate), the
// shutdown drain and the environment's connection registry, in-process.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "helper/daemon/Dispatcher.hpp"
#include "helper/daemon/HelperEnvironment.hpp"
#include "helper/daemon/HelperListener.hpp"
#include "helper/daemon/ShutdownCoordinator.hpp"
#include "helper/daemon/tests/LogCapture.hpp"
#include "platform/xpc/Frame.hpp"
#include "platform/xpc/Socket.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/TrustedPath.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/runtime/DispatchQueue.hpp"
#include "shared/runtime/ParkedThreads.hpp"

namespace tr::daemon {
namespace {

using nlohmann::json;

// A session whose client end the test holds.
struct Wire {
    std::shared_ptr<Session> session;
    std::unique_ptr<xpc::Connection> client;
    explicit Wire(PeerInfo peer) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        session = std::make_shared<Session>(std::make_unique<xpc::Connection>(UniqueFd(fds[0])), peer);
        client = std::make_unique<xpc::Connection>(UniqueFd(fds[1]));
    }
    json next() {
        auto r = client->receive(std::chrono::seconds(5));
        EXPECT_EQ(r.status, xpc::ReceiveStatus::message);
        return r.message;
    }
};

PeerInfo peer(ClientKind kind, bool administrator) {
    PeerInfo p;
    p.pid = 1;
    p.uid = administrator ? 0 : 65534;
    p.client = kind;
    p.administrator = administrator;
    return p;
}

TEST(Dispatcher, ChecksEveryCallBeforeItsHandler) {
    std::atomic<bool> draining{false};
    Dispatcher dispatcher([&] { return draining.load(); });
    int served = 0;
    dispatcher.setHandler("protocolVersionWithReply:", [&](const auto&, const auto&, const Responder& r) {
        ++served;
        r.reply({18});
    });
    const std::string uuid = "0A1B2C3D-0000-0000-0000-000000000000";
    struct Case {
        const char* name;
        ClientKind client;
        bool administrator;
        bool drain;
        xpc::Call call;
        json expected;  // the reply frame without its id
    };
    const Case cases[] = {
        {"served", ClientKind::cli, false, false, {1, "protocolVersionWithReply:", json::array()}, {{"reply", {18}}}},
        {"unknown method", ClientKind::cli, true, false, {2, "formatDiskWithReply:", json::array()},
         {{"error", unknownMethodError("formatDiskWithReply:")}}},
        {"wrong argument type", ClientKind::cli, true, false,
         {3, "createSnapshotOnVolume:label:reply:", json::array({uuid, 7})},
         {{"error", malformedArgumentsError("createSnapshotOnVolume:label:reply:",
                                            "argument 2 (label) has the wrong type")}}},
        {"missing argument", ClientKind::cli, true, false, {4, "deleteSnapshotWithName:onVolume:force:reply:", json::array({"n", uuid})},
         {{"error", malformedArgumentsError("deleteSnapshotWithName:onVolume:force:reply:",
                                            "expected 3 argument(s), got 2")}}},
        {"data that is not base64", ClientKind::gui, true, false,
         {5, "setHelperSettings:reply:", json::array({"not base64!"})},
         {{"error", malformedArgumentsError("setHelperSettings:reply:", "argument 1 (settings) has the wrong type")}}},
        {"not an administrator, error slot", ClientKind::cli, false, false,
         {6, "createSnapshotOnVolume:label:reply:", json::array({uuid, "x"})},
         {{"reply", {nullptr, administratorRequiredError()}}}},
        {"not an administrator, no error slot", ClientKind::cli, false, false, {7, "requestQuitWithReply:", json::array()},
         {{"error", administratorRequiredError()}}},
        {"draining", ClientKind::cli, true, true, {8, "createSnapshotOnVolume:label:reply:", json::array({uuid, "x"})},
         {{"reply", {nullptr, restartingError()}}}},
        {"not gated while draining", ClientKind::cli, true, true, {9, "setProtectedWithName:onVolume:isProtected:reply:", json::array({"n", uuid, true})},
         {{"reply", {notServedError("setProtectedWithName:onVolume:isProtected:reply:")}}}},
        {"outside the Finder protocol", ClientKind::finderSync, true, false,
         {10, "consumeFinderActionTicketWithTicket:action:payload:reply:", json::array({"t", "snapshot", "[]"})},
         {{"error", unknownMethodError("consumeFinderActionTicketWithTicket:action:payload:reply:")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        draining = c.drain;
        Wire wire(peer(c.client, c.administrator));
        dispatcher.dispatch(wire.session, c.call);
        json expected = c.expected;
        expected["id"] = c.call.id;
        EXPECT_EQ(wire.next(), expected);
    }
    EXPECT_EQ(served, 1);
}

// While draining, a gated method answers 1060 before its arguments or its
// caller are looked at; an ungated one goes on through the usual checks.
TEST(Dispatcher, DrainGateAnswersBeforeArgumentAndCallerChecks) {
    Dispatcher dispatcher([] { return true; });
    int served = 0;
    dispatcher.setHandler("createSnapshotOnVolume:label:reply:", [&](const auto&, const auto&, const Responder& r) {
        ++served;
        r.reply({"x", nullptr});
    });
    const std::string uuid = "0A1B2C3D-0000-0000-0000-000000000000";
    const std::string create = "createSnapshotOnVolume:label:reply:";
    const std::string protect = "setProtectedWithName:onVolume:isProtected:reply:";
    struct Case {
        bool administrator;
        std::string method;
        json args;
        json expected;
    };
    const Case cases[] = {
        {true, create, json::array({uuid, "x"}), {{"reply", {nullptr, restartingError()}}}},
        {false, create, json::array({uuid, "x"}), {{"reply", {nullptr, restartingError()}}}},
        {true, create, json::array({uuid, 7}), {{"reply", {nullptr, restartingError()}}}},
        {false, create, json::array({uuid}), {{"reply", {nullptr, restartingError()}}}},
        {false, "unmountSnapshotAtPath:reply:", json::array({1}), {{"reply", {restartingError()}}}},
        // Not gated: the caller and argument checks still answer.
        {false, protect, json::array({"n", uuid, true}), {{"reply", {administratorRequiredError()}}}},
        {true, protect, json::array({"n", uuid}),
         {{"error", malformedArgumentsError(protect, "expected 3 argument(s), got 2")}}},
    };
    uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + (c.administrator ? " admin " : " user ") + c.args.dump());
        Wire wire(peer(ClientKind::cli, c.administrator));
        dispatcher.dispatch(wire.session, {++id, c.method, c.args});
        json expected = c.expected;
        expected["id"] = id;
        EXPECT_EQ(wire.next(), expected);
    }
    EXPECT_EQ(served, 0);
}

TEST(Dispatcher, AnswersEachCallOnceAndNeverAfterTheConnectionWent) {
    Dispatcher dispatcher(nullptr);
    std::optional<Responder> kept;
    dispatcher.setHandler("protocolVersionWithReply:", [&](const auto&, const auto&, const Responder& r) { kept = r; });
    Wire wire(peer(ClientKind::cli, true));
    dispatcher.dispatch(wire.session, {1, "protocolVersionWithReply:", json::array()});
    kept->reply({18});
    kept->fail(restartingError());  // ignored: already answered
    EXPECT_EQ(wire.next()["reply"], json::array({18}));
    EXPECT_EQ(wire.client->receive(std::chrono::milliseconds(0)).status, xpc::ReceiveStatus::timedOut);

    dispatcher.dispatch(wire.session, {2, "protocolVersionWithReply:", json::array()});
    EXPECT_FALSE(kept->peerGone());
    // As the reader does when the peer closes: work in flight learns it at
    // once, while something still holds the session.
    wire.session->close();
    EXPECT_TRUE(kept->peerGone());
    wire.session.reset();
    kept->reply({18});  // the session is gone: nothing is sent, nothing breaks
}

// What one user who is not an administrator has taken in and not answered is
// bounded by count and by argument bytes; each call gives its share back once
// answered or dropped unanswered. Root, administrators and other users are
// not held to it.
TEST(Dispatcher, CallsInFlightOfAUserAreBoundedByCountAndArgumentBytes) {
    Dispatcher dispatcher(nullptr);
    std::mutex heldLock;
    std::vector<Responder> held;  // calls as a queue would keep them
    dispatcher.setHandler("listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:",
                          [&](const auto&, const auto&, const Responder& r) {
                              std::lock_guard lock(heldLock);
                              held.push_back(r);
                          });
    auto as = [](uid_t uid, bool administrator) {
        PeerInfo p = peer(ClientKind::cli, administrator);
        p.uid = uid;
        return p;
    };
    const std::string small = "0A1B2C3D-0000-0000-0000-000000000000";
    const std::string large(1u << 20, 'x');
    struct Case {
        const char* name;
        std::string argument;
        size_t taken;  // calls taken before the first refusal
    };
    const Case cases[] = {
        {"count", small, CallsInFlight::kCallsPerUser},
        {"bytes", large, CallsInFlight::kArgumentBytesPerUser / (large.size() + 1)},
    };
    constexpr uid_t kUser = 64999;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire(as(kUser, false));
        auto call = [&](Wire& w, uint64_t id) {
            dispatcher.dispatch(w.session, {id, "listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:",
                                            json::array({c.argument, false, false})});
        };
        uint64_t id = 0;
        while (CallsInFlight::shared().callsOf(kUser) == id && id <= CallsInFlight::kCallsPerUser) call(wire, ++id);
        EXPECT_EQ(held.size(), c.taken);
        EXPECT_EQ(CallsInFlight::shared().callsOf(kUser), c.taken);
        // The one past the bound is answered at once with the sentence to try again.
        auto refused = wire.next();
        EXPECT_EQ(refused["id"], id);
        const auto error = refused["reply"][1];
        EXPECT_EQ(error["code"], int(TessaruneErrorCode::internalError)) << refused.dump().substr(0, 300);
        EXPECT_EQ(error["description"], CallsInFlight::shared().refusal());
        EXPECT_NE(CallsInFlight::shared().refusal().find("Try again in a moment."), std::string::npos);

        // Others are served meanwhile.
        Wire other(as(kUser + 1, false)), administrator(as(kUser + 2, true)), root(as(0, true));
        for (Wire* w : {&other, &administrator, &root}) call(*w, 1);
        EXPECT_EQ(held.size(), c.taken + 3);
        for (size_t i = c.taken; i < held.size(); ++i) held[i].fail(restartingError());

        // An answer gives its share back, and so does a call dropped unanswered.
        held.front().reply({json::array(), nullptr});
        EXPECT_EQ(CallsInFlight::shared().callsOf(kUser), c.taken - 1);
        call(wire, ++id);
        EXPECT_EQ(CallsInFlight::shared().callsOf(kUser), c.taken);
        held.clear();
        EXPECT_EQ(CallsInFlight::shared().callsOf(kUser), 0u);
    }
}

TEST(ShutdownCoordinator, WaitsForRegisteredQueuesThenExitsZero) {
    testing::LogCapture log;
    ShutdownCoordinator coordinator;
    std::promise<int> exited;
    std::atomic<bool> stopped{false};
    std::atomic<bool> restoresCancelled{false};
    coordinator.setHooks({.stopEnvironment = [&] { stopped = true; },
                          .cancelRestoreJobs = [&] { restoresCancelled = true; },
                          .exit = [&](int status) { exited.set_value(status); }});
    auto mutation = runtime::DispatchQueue::serial("test.mutation");
    auto query = runtime::DispatchQueue::concurrent("test.query");
    coordinator.registerQueues("service-1", {mutation}, {query});

    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> longJobDone{false};
    mutation->async([&, released] {
        released.wait();
        longJobDone = true;
    });
    query->async([released] { released.wait(); });

    EXPECT_FALSE(coordinator.isDraining());
    EXPECT_TRUE(coordinator.requestQuit(60));
    EXPECT_TRUE(coordinator.isDraining());
    EXPECT_FALSE(coordinator.requestQuit(60));
    auto status = exited.get_future();
    EXPECT_EQ(status.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);
    EXPECT_TRUE(longJobDone);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(restoresCancelled);
    EXPECT_TRUE(log.contains("quit requested: draining outstanding work (timeout 60s)"));
    EXPECT_TRUE(log.contains("quit: drain complete; exiting"));
    coordinator.unregister("service-1");
}

TEST(ShutdownCoordinator, ExitsZeroWhenTheDrainTimesOut) {
    testing::LogCapture log;
    ShutdownCoordinator coordinator;
    std::promise<int> exited;
    coordinator.setHooks({.exit = [&](int status) { exited.set_value(status); }});
    auto mutation = runtime::DispatchQueue::serial("test.stuck");
    coordinator.registerQueues("service-2", {mutation}, {});
    std::promise<void> release;
    auto released = release.get_future().share();
    mutation->async([released] { released.wait(); });
    ASSERT_TRUE(coordinator.requestQuit(0.2));
    auto status = exited.get_future();
    ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);
    EXPECT_TRUE(log.contains(
        "quit: drain timed out after 0s; exiting anyway (in-flight work is abandoned and retried by the next helper)"));
    release.set_value();
    coordinator.unregister("service-2");
}

// A quit's drain and a termination signal may both end the process: the
// final steps run once, whichever comes first, and the one that comes while
// the other runs them waits until they have run before it exits.
TEST(ShutdownCoordinator, FinalStepsRunOnceWhicheverOfTheDrainAndASignalComesFirst) {
    enum class First { signal, drain, drainStillRunningThem };
    for (const First first : {First::signal, First::drain, First::drainStillRunningThem}) {
        SCOPED_TRACE(first == First::signal  ? "the signal first"
                     : first == First::drain ? "the drain first"
                                             : "the signal while the drain runs them");
        testing::LogCapture log;
        ShutdownCoordinator coordinator;
        std::promise<int> exited;
        coordinator.setHooks({.exit = [&](int status) { exited.set_value(status); }});
        std::atomic<int> runs{0};
        std::promise<void> entered, release;
        auto released = release.get_future().share();
        coordinator.addFinalStep([&, released] {
            if (++runs == 1) entered.set_value();
            if (first == First::drainStillRunningThem) released.wait();
        });
        std::atomic<int> laterStepRuns{0};
        coordinator.addFinalStep([&] { ++laterStepRuns; });

        auto status = exited.get_future();
        if (first == First::signal) coordinator.runFinalSteps();
        ASSERT_TRUE(coordinator.requestQuit(60));
        if (first != First::drainStillRunningThem) {
            ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            coordinator.runFinalSteps();
        } else {
            ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
            auto signal = std::async(std::launch::async, [&] { coordinator.runFinalSteps(); });
            EXPECT_EQ(signal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
                << "the signal's exit would cut the drain's write short";
            release.set_value();
            ASSERT_EQ(signal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        }
        EXPECT_EQ(status.get(), 0);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(laterStepRuns, 1);
    }
}

TEST(HelperListener, RefusesEveryConnectionWhileDraining) {
    testing::LogCapture log;
    Dispatcher dispatcher(nullptr);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd keep(fds[1]);
    HelperListener listener(UniqueFd(), InstalledClients("/nonexistent"), dispatcher, {.isDraining = [] { return true; }});
    EXPECT_EQ(listener.shouldAccept(std::make_unique<xpc::Connection>(UniqueFd(fds[0]))), nullptr);
    EXPECT_TRUE(log.contains("Rejecting new connection while helper shutdown is draining"));
    EXPECT_FALSE(log.contains("classified as client"));
}

// Readers run on parked threads: the thread that served one peer serves
// the next connection as that peer, never as the one before.
TEST(HelperListener, AReaderThreadServingConnectionsInTurnKeepsEachPeersIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the second peer runs as nobody";
    tr::testing::TempDir prefix;
    std::filesystem::permissions(prefix.path(), std::filesystem::perms(0755));  // nobody reaches the socket
    std::filesystem::create_directories(prefix.path() + "/etc");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string why;
    if (!isTrustedPath(self, &why)) GTEST_SKIP() << "this test program is not in a root-only folder: " << why;
    {
        std::ofstream conf(InstalledClients::testClientsFile(prefix.path()));
        conf << "cli " << self << "\n";
    }
    const std::string socketPath = prefix.path() + "/helper.sock";
    auto listening = xpc::listenUnix(socketPath, 0666);
    ASSERT_TRUE(listening.ok());

    struct Served {
        pid_t thread;
        pid_t pid;
        uid_t uid;
        bool administrator;
    };
    std::mutex lock;
    std::vector<Served> served;
    Dispatcher dispatcher(nullptr);
    dispatcher.setHandler("protocolVersionWithReply:", [&](const auto& session, const auto&, const Responder& r) {
        {
            std::lock_guard guard(lock);
            served.push_back({gettid(), session->peer().pid, session->peer().uid, session->peer().administrator});
        }
        r.reply({TessaruneXPC::protocolVersion});
    });
    HelperListener listener(std::move(*listening), InstalledClients(prefix.path()), dispatcher, {});
    listener.resume();
    const auto frame = xpc::encodeFrame(xpc::toJSON(xpc::Call{1, "protocolVersionWithReply:", json::array()}));
    ASSERT_TRUE(frame);
    auto waitUntil = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };

    {
        auto fd = xpc::connectUnix(socketPath);
        ASSERT_TRUE(fd.ok());
        xpc::Connection root(std::move(*fd));
        ASSERT_TRUE(root.sendRaw(*frame).ok());
        EXPECT_EQ(root.receive(std::chrono::seconds(10)).status, xpc::ReceiveStatus::message);
    }
    ASSERT_TRUE(waitUntil([&] { return listener.liveSessions() == 0 && runtime::ParkedThreads::parked() > 0; }));

    // The second peer: a child of this program (so an installed client) that
    // has become nobody, speaking raw bytes prepared before the fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char reply[256];
        const bool ok = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                        ::setresuid(65534, 65534, 65534) == 0;
        int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        const bool sent = ok && ::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                          ::write(c, frame->data(), frame->size()) == ssize_t(frame->size());
        _exit(sent && ::read(c, reply, sizeof reply) > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(waitUntil([&] { return listener.liveSessions() == 0; }));

    std::lock_guard guard(lock);
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[1].thread, served[0].thread) << "the second connection did not reuse the parked reader";
    EXPECT_EQ(served[0].pid, ::getpid());
    EXPECT_EQ(served[0].uid, 0u);
    EXPECT_TRUE(served[0].administrator);
    EXPECT_EQ(served[1].pid, child);
    EXPECT_EQ(served[1].uid, 65534u);
    EXPECT_FALSE(served[1].administrator);
}

TEST(HelperEnvironment, RegistryIsWeakPrunedInOrderAndBroadcastsToTheLive) {
    tr::testing::TempDir root;
    paths::setRootForTesting(root.path());  // the environment fixes its state folder there
    auto& environment = HelperEnvironment::shared();
    paths::setRootForTesting("");
    std::vector<std::unique_ptr<Wire>> wires;
    for (int i = 0; i < 3; ++i) {
        wires.push_back(std::make_unique<Wire>(peer(ClientKind::cli, true)));
        environment.registerConnection(wires.back()->session);
    }
    wires[0]->session->close();
    wires[1]->session.reset();  // released: the registry did not keep it alive
    wires.push_back(std::make_unique<Wire>(peer(ClientKind::gui, true)));
    environment.registerConnection(wires.back()->session);
    EXPECT_EQ(environment.registeredConnectionCount(), 2u);

    environment.broadcast({"snapshotsChangedWithVolumeUUID:", json::array({"u"})});
    for (size_t i : {2u, 3u}) EXPECT_EQ(wires[i]->next()["event"], "snapshotsChangedWithVolumeUUID:");
    EXPECT_EQ(wires[0]->client->receive(std::chrono::milliseconds(0)).status, xpc::ReceiveStatus::closed);
}

xpc::Event bulkyEvent(size_t n) {
    return {"snapshotSizesUpdate:", json::array({std::to_string(n), std::string(64 << 10, 'z')})};
}

// What the socket does not take at once waits in the session's own queue:
// a peer that reads late still gets every frame whole and in order.
TEST(Session, FramesWaitingForASlowReaderArriveWholeAndInOrder) {
    Wire wire(peer(ClientKind::gui, true));
    constexpr size_t kEvents = 100;  // 6.4 MB: under the bound, far over the socket's buffer
    for (size_t i = 0; i < kEvents; ++i) ASSERT_TRUE(wire.session->push(bulkyEvent(i))) << i;
    EXPECT_GT(wire.session->queuedBytesForTesting(), 0u);
    ASSERT_TRUE(wire.session->send(xpc::Reply{7, json::array({18}), std::nullopt}));
    for (size_t i = 0; i < kEvents; ++i) {
        auto frame = wire.next();
        ASSERT_EQ(frame["args"][0], std::to_string(i));
        ASSERT_EQ(frame["args"][1].get_ref<const std::string&>().size(), size_t(64 << 10));
    }
    EXPECT_EQ(wire.next()["id"], 7);
    EXPECT_TRUE(wire.session->isOpen());
}

// The sessions of one uid whose peers do not read hold at most the per-user
// bound together: the one that would pass it is closed. Another uid's and
// root's are not counted, and a user's closed sessions give theirs back.
TEST(Session, FramesWaitingForOneUsersPeersAreBoundedTogether) {
    testing::LogCapture log;
    auto as = [](uid_t uid) {
        PeerInfo p = peer(ClientKind::cli, false);
        p.uid = uid;
        return p;
    };
    constexpr size_t kEach = 6u << 20;  // under one session's own bound
    // Fills a session until that much waits; false when it was closed first.
    auto fill = [](Wire& wire) {
        size_t n = 0;
        while (wire.session->queuedBytesForTesting() < kEach)
            if (!wire.session->push(bulkyEvent(n++))) return false;
        return true;
    };
    std::vector<std::unique_ptr<Wire>> mine;
    size_t filled = 0;
    while (mine.size() < 8) {
        mine.push_back(std::make_unique<Wire>(as(65534)));
        if (!fill(*mine.back())) break;
        ++filled;
    }
    // Five fit in 32 MiB, the sixth passes it.
    EXPECT_EQ(filled, Session::kOutgoingQueueBytesPerUser / kEach);
    EXPECT_FALSE(mine.back()->session->isOpen());
    EXPECT_TRUE(log.contains("bytes wait for this user's connections that do not read"));
    Wire other(as(65533)), root(as(0));
    EXPECT_TRUE(fill(other));
    EXPECT_TRUE(fill(root));
    mine.clear();
    Wire again(as(65534));
    EXPECT_TRUE(fill(again));

    // A session's lone large frame counts too, also while its writer holds
    // it: past the lone frames' share no further one passes, and closed
    // sessions give theirs back.
    constexpr size_t kLarge = 8u << 20;
    auto large = [] { return xpc::Event{"snapshotSizesUpdate:", json::array({"0", std::string(kLarge, 'z')})}; };
    std::vector<std::unique_ptr<Wire>> lone;
    std::vector<bool> pushed;
    size_t passed = 0;
    for (size_t i = 0; i < Session::kLoneFrameBytesPerUser / kLarge + 4; ++i) {
        lone.push_back(std::make_unique<Wire>(as(65532)));
        pushed.push_back(lone.back()->session->push(large()));
        passed += pushed.back() ? 1 : 0;
    }
    // A session whose writer gave up on its peer (no progress for the send
    // timeout, as on a slow machine) is closed and gives its share back, so
    // one more may pass for each.
    size_t gaveBack = 0;
    for (size_t i = 0; i < lone.size(); ++i) {
        if (!pushed[i]) {
            EXPECT_FALSE(lone[i]->session->isOpen()) << "refused session " << i << " left open";
        } else if (!lone[i]->session->isOpen()) {
            ++gaveBack;
        }
    }
    EXPECT_GE(passed, Session::kLoneFrameBytesPerUser / kLarge);
    EXPECT_LE(passed, Session::kLoneFrameBytesPerUser / kLarge + gaveBack);
    lone.clear();
    Wire afterwards(as(65532));
    EXPECT_TRUE(afterwards.session->push(large()));
}

// Replies being made count in their user's share of reply bytes beside the
// frames: a large one that would take the user past the share is refused
// unless the user holds nothing (a small one never is), and a lone frame
// past the share closes its session; all users together have a bound too,
// past which only a user who holds nothing begins one. Root is never
// counted, and what is given back may be taken again.
TEST(Session, RepliesBeingMadeCountInTheirUsersShare) {
    auto as = [](uid_t uid) {
        PeerInfo p = peer(ClientKind::cli, false);
        p.uid = uid;
        return p;
    };
    constexpr size_t kMiB = 1u << 20;
    const size_t share = Session::kLoneFrameBytesPerUser;
    Wire mine(as(65531)), root(as(0));
    auto half = mine.session->beginReplyWork(share / 2);
    ASSERT_TRUE(half);
    EXPECT_FALSE(mine.session->beginReplyWork(share / 2 + kMiB)) << "would take the user past the share";
    auto upTo = mine.session->beginReplyWork(share / 2);
    ASSERT_TRUE(upTo) << "fits the share exactly";
    half->release();
    upTo->release();
    {
        // Room asked before costly work: what is still free of the share.
        auto answer = mine.session->beginReplyWork(32 * kMiB);
        EXPECT_TRUE(mine.session->mayBeginReply(share - 32 * kMiB));
        auto more = mine.session->beginReplyWork(kMiB);
        EXPECT_FALSE(mine.session->mayBeginReply(share - 32 * kMiB));
        EXPECT_TRUE(mine.session->mayBeginReply()) << "under the share";
    }
    auto first = mine.session->beginReplyWork(2 * share);
    ASSERT_TRUE(first) << "a user who holds nothing begins one, whatever its size";
    auto second = mine.session->beginReplyWork(Session::kSmallReplyBytes - 1);
    ASSERT_TRUE(second) << "a small reply is never refused";
    EXPECT_FALSE(mine.session->beginReplyWork(Session::kSmallReplyBytes));
    EXPECT_FALSE(mine.session->mayBeginReply());
    EXPECT_TRUE(root.session->beginReplyWork(10 * share));
    EXPECT_FALSE(mine.session->push(xpc::Event{"snapshotSizesUpdate:", json::array({"0", std::string(8 * kMiB, 'z')})}));
    EXPECT_FALSE(mine.session->isOpen()) << "a lone frame past the share closes its session";
    first->release();
    second->release();
    Wire again(as(65531));
    EXPECT_TRUE(again.session->beginReplyWork(share - kMiB));

    // All users' bound: users at their shares fill it; a user who holds
    // something is refused, one who holds nothing is not.
    std::vector<std::unique_ptr<Wire>> users;
    std::vector<Session::ReplyWork> held;
    for (uid_t uid = 65520; held.size() * (share - kMiB) < Session::kReplyBytesOfAllUsers; ++uid) {
        users.push_back(std::make_unique<Wire>(as(uid)));
        auto work = users.back()->session->beginReplyWork(share - kMiB);
        ASSERT_TRUE(work) << uid;
        held.push_back(std::move(*work));
    }
    Wire little(as(65510)), none(as(65511));
    auto small = little.session->beginReplyWork(kMiB / 2);
    ASSERT_TRUE(small);
    EXPECT_FALSE(little.session->beginReplyWork(2 * kMiB)) << "holds something while all users hold theirs";
    EXPECT_TRUE(none.session->beginReplyWork(64 * kMiB)) << "holds nothing: served first";
    held.clear();
    EXPECT_TRUE(little.session->beginReplyWork(2 * kMiB));
}

// A large reply being written to one connection of a user never closes
// that user's other connection when a reply there must wait too.
TEST(Session, AUsersLargeReplyBeingWrittenLeavesItsOtherConnectionsOpen) {
    auto as = [](uid_t uid) {
        PeerInfo p = peer(ClientKind::gui, false);
        p.uid = uid;
        return p;
    };
    auto sized = [](size_t bytes) {
        return xpc::Event{"snapshotSizesUpdate:", json::array({"0", std::string(bytes, 'z')})};
    };
    Wire history(as(65531)), query(as(65531));
    ASSERT_TRUE(history.session->push(sized(40u << 20)));
    EXPECT_TRUE(query.session->push(sized(1u << 20)));
    // Pushes and replies behind it, on both connections: only they count.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(history.session->push(sized(100))) << i;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(query.session->push(sized(100))) << i;
    EXPECT_TRUE(query.session->isOpen());
    EXPECT_TRUE(history.session->isOpen());
}

// A large reply being written and a second one over the session's bound
// waiting behind it (a history listing and a comparison in flight), then a
// push: for a user, an administrator and root alike nothing closes and
// every frame arrives.
TEST(Session, APushBehindTwoLargeRepliesClosesNothing) {
    PeerInfo user = peer(ClientKind::gui, false), administrator = peer(ClientKind::gui, true), root = user;
    user.uid = 65527;
    administrator.uid = 65526;
    root.uid = 0;
    auto sized = [](size_t bytes) {
        return xpc::Event{"snapshotSizesUpdate:", json::array({"0", std::string(bytes, 'z')})};
    };
    // The first only has to outgrow the socket's buffer; the large one is
    // past the session's bound alone, the small ones fit within it beside
    // it, whether a push comes before the large reply or after it. Two
    // replies past the bound of a user's frames behind others, a push
    // between them, pass too.
    const size_t large = Session::kOutgoingQueueBytes + (1u << 20);
    const size_t pastUsersBound = Session::kOutgoingQueueBytesPerUser + (4u << 20);
    const std::vector<std::vector<size_t>> orders = {{1u << 20, large, 100, 4u << 20},
                                                     {1u << 20, 100, large, 4u << 20},
                                                     {pastUsersBound, 100, pastUsersBound, 100}};
    for (const auto& sizes : orders)
        for (const auto& [who, peerInfo] :
             {std::pair{"a user", user}, {"an administrator", administrator}, {"root", root}}) {
            // Only a user's frames are counted together.
            if (sizes[0] == pastUsersBound && peerInfo.uid != user.uid) continue;
            std::string trace = who;
            for (size_t bytes : sizes) trace += " " + std::to_string(bytes);
            SCOPED_TRACE(trace);
            Wire wire(peerInfo);
            for (size_t bytes : sizes) EXPECT_TRUE(wire.session->push(sized(bytes))) << bytes;
            EXPECT_TRUE(wire.session->isOpen());
            for (size_t bytes : sizes) {
                const json frame = wire.next();
                ASSERT_TRUE(frame.contains("args"));
                EXPECT_EQ(frame["args"][1].get_ref<const std::string&>().size(), bytes);
            }
            EXPECT_TRUE(wire.session->isOpen());
        }
}

// Administrators are held to no per-user bound: their sessions that do not
// read are closed only past each session's own.
TEST(Session, AnAdministratorsWaitingFramesAreNotBoundedTogether) {
    PeerInfo administrator = peer(ClientKind::cli, true);
    administrator.uid = 65529;
    std::vector<std::unique_ptr<Wire>> wires;
    for (int i = 0; i < 6; ++i) {
        wires.push_back(std::make_unique<Wire>(administrator));
        size_t n = 0;
        while (wires.back()->session->queuedBytesForTesting() < (6u << 20))
            ASSERT_TRUE(wires.back()->session->push(bulkyEvent(n++))) << "session " << i;
    }
}

// A peer that takes a frame a little at a time, never stalling a send for
// long, has its session closed once the frame's deadline passes.
TEST(Session, APeerThatTricklesOneFrameIsClosedAtTheFrameDeadline) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd client(fds[1]);
    auto session = std::make_shared<Session>(std::make_unique<xpc::Connection>(UniqueFd(fds[0])),
                                             peer(ClientKind::cli, false));
    session->setFrameSendDeadlineForTesting(std::chrono::milliseconds(500));
    ASSERT_TRUE(session->push(xpc::Event{"snapshotSizesUpdate:", json::array({"0", std::string(4u << 20, 'z')})}));
    // 20 kB a second: the frame would take minutes.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t read = 0;
    while (session->isOpen() && std::chrono::steady_clock::now() < bound) {
        char some[1024];
        const ssize_t n = ::recv(client.get(), some, sizeof some, MSG_DONTWAIT);
        read += n > 0 ? size_t(n) : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(session->isOpen()) << read << " bytes read";
    EXPECT_LT(read, size_t(4u << 20));
}

// A user can open connection after connection that stop reading: each is
// closed past the bound, but the line saying so comes at most once a second
// for that uid, the next one counting those left out.
TEST(Session, PeersThatStopReadingOneAfterAnotherWriteALineASecond) {
    testing::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    constexpr int kPeers = 6;
    for (int i = 0; i < kPeers; ++i) {
        Wire stalled(peer(ClientKind::gui, false));
        size_t pushed = 0;
        while (stalled.session->push(bulkyEvent(pushed++))) ASSERT_LT(pushed, 1000u);
        EXPECT_FALSE(stalled.session->isOpen());
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const size_t lines = log.count("bytes wait for a peer that does not read");
    EXPECT_GE(lines, 1u) << log.text();
    EXPECT_LE(lines, size_t(1 + seconds.count())) << log.text();
}

// A client that stops reading holds up no push to anyone else; once more
// than the bound waits for it, its session is closed.
TEST(HelperEnvironment, APeerThatStopsReadingDelaysNoOneAndIsClosedPastTheBound) {
    testing::LogCapture log;
    tr::testing::TempDir root;
    paths::setRootForTesting(root.path());
    auto& environment = HelperEnvironment::shared();
    paths::setRootForTesting("");
    Wire stalled(peer(ClientKind::gui, false));
    Wire reading(peer(ClientKind::gui, false));
    // Registered first, so a broadcast would reach it before the reader.
    environment.registerConnection(stalled.session);
    environment.registerConnection(reading.session);
    // Should a send wait for the peer after all, it gives up long after the
    // reader below has stopped waiting.
    const timeval patience{20, 0};
    ::setsockopt(stalled.session->connection().fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);

    size_t pushed = 0;
    while (stalled.session->queuedBytesForTesting() == 0 && pushed < 1000)
        ASSERT_TRUE(stalled.session->push(bulkyEvent(pushed++)));
    environment.broadcast({"snapshotsChangedWithVolumeUUID:", json::array({"u"})});
    EXPECT_EQ(reading.next()["event"], "snapshotsChangedWithVolumeUUID:");
    EXPECT_TRUE(stalled.session->isOpen());

    size_t accepted = 0;
    while (stalled.session->push(bulkyEvent(pushed++))) ASSERT_LT(++accepted, 1000u);
    EXPECT_FALSE(stalled.session->isOpen());
    EXPECT_LE(accepted * (64 << 10), Session::kOutgoingQueueBytes + (64 << 10) * 2);
    EXPECT_TRUE(log.contains("bytes wait for a peer that does not read"));
    // What the stalled peer does get is whole frames, then the end.
    for (;;) {
        auto r = stalled.client->receive(std::chrono::seconds(5));
        if (r.status != xpc::ReceiveStatus::message) {
            EXPECT_EQ(r.status, xpc::ReceiveStatus::closed);
            break;
        }
        EXPECT_EQ(r.message["event"], "snapshotSizesUpdate:");
    }
    environment.broadcast({"snapshotsChangedWithVolumeUUID:", json::array({"v"})});
    EXPECT_EQ(reading.next()["args"][0], "v");
}

TEST(HelperEnvironment, RemovesLeftoverTemporaryFoldersWithoutFollowingLinks) {
    tr::testing::TempDir a, b, c, outside;
    std::filesystem::create_directories(a.file(".tessarune-tmp/deep/er"));
    tr::testing::writeFile(a.file(".tessarune-tmp/deep/er/f"), "x");
    tr::testing::writeFile(outside.file("keep"), "x");
    std::filesystem::create_symlink(outside.path(), b.file(".tessarune-tmp"));
    HelperEnvironment::removeLeftoverTempDirectories({a.path(), b.path(), c.path(), "", "/nonexistent/volume"});
    EXPECT_FALSE(std::filesystem::exists(a.file(".tessarune-tmp")));
    EXPECT_FALSE(std::filesystem::is_symlink(b.file(".tessarune-tmp")));
    EXPECT_TRUE(std::filesystem::exists(outside.file("keep")));
}

}  // namespace
}  // namespace tr::daemon

namespace tr::daemon {
namespace {

TEST(HelperEnvironment, StartReportsADegradedScheduleStoreAndResumesOnASecondStart) {
    testing::LogCapture log;
    tr::testing::TempDir root;
    paths::setRootForTesting(root.path());
    std::filesystem::create_directories(paths::stateDirectory());
    tr::testing::writeFile(paths::stateDirectory() + "/schedules.json", "{ not json");
    auto& environment = HelperEnvironment::shared();
    int starts = 0, firstStarts = 0;
    environment.addStartHook([&](bool first) {
        ++starts;
        firstStarts += first ? 1 : 0;
    });
    environment.startScheduler();
    EXPECT_TRUE(log.contains(
        "Schedule storage is degraded; every automatic snapshot creation and deletion path is disabled: "));
    EXPECT_FALSE(log.contains("resuming helper environment"));
    environment.startScheduler();
    EXPECT_EQ(log.count("resuming helper environment after an interrupted shutdown drain"), 1u);
    EXPECT_EQ(log.count("Schedule storage is degraded"), 1u);
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(firstStarts, 1);
    paths::setRootForTesting("");
}

}  // namespace
}  // namespace tr::daemon
