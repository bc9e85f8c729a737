// The badge connection on a private session bus (dbus-run-session), with a
// scripted helper: what reaches the shim, and in which order.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "findersync/core/tests/FakeResolver.hpp"
#include "findersync/host/BadgeBus.hpp"
#include "findersync/host/BadgeService.hpp"
#include "findersync/host/FinderSyncBus.hpp"
#include "findersync/host/tests/HostTestSupport.hpp"
#include "shared/runtime/DispatchQueue.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::findersync {
namespace {

using findersync::testing::FakeFileSystem;
using findersync::testing::makeRoot;
using volumes::FinderLiveMetadata;

// Where the scripted helper's calls run: each on a thread of its own, or
// on a lingering queue whose watching workers serve the connection they
// last answered on, as the host's do.
enum class CallWorkers { threads, watchingQueue };

// Set on the queue's workers: while running an item, and once they have.
thread_local bool runningItem = false;
thread_local bool ranItem = false;

// The host's side: the service over a scripted helper whose calls each run
// after `delay`, and the badge connection.
struct BadgeHost {
    // The host's workers watch for 1 ms; a test that needs a worker still
    // watching whatever the machine's load watches longer.
    explicit BadgeHost(CallWorkers w = CallWorkers::threads,
                       std::chrono::milliseconds watch = std::chrono::milliseconds(1)) {
        fs.mounts = {"/", "/media/A"};
        roots.replace({{"/media/A", makeRoot("/media/A", "UUID-A")}});
        if (w == CallWorkers::watchingQueue)
            queue = runtime::DispatchQueue::concurrentLingering("test.badges", runtime::QoS::userInitiated,
                                                                std::chrono::seconds(5), 16, watch,
                                                                [] { BadgeBus::serveAnsweredConnection(); });
    }
    ~BadgeHost() {
        bus.reset();
        joinWorkers();
    }

    BadgeHelperCalls calls() {
        return {
            [] { return Result<bool>(true); },
            [](const std::string&) { return Result<std::set<uint64_t>>(std::set<uint64_t>{7}); },
            [this](const std::string&, const std::string&, const std::function<void()>& meanwhile)
                -> Result<FileVersionsPayload> {
                ++versionCalls;
                {
                    std::unique_lock lock(holdLock);
                    held.wait(lock, [this] { return !holding; });
                }
                meanwhile();
                FileVersion v;
                v.snapshotCount = 3;
                return FileVersionsPayload{FileVersionsPayload::Status::ok, true, {v}};
            },
            [](const std::string&) { return std::optional<FinderLiveMetadata>(); },
            // Called under the service's lock: `random` needs no lock of its own.
            [this](std::function<void()> work, std::function<void()> done) {
                const auto wait = std::chrono::microseconds(delay ? random() % delay : 0);
                if (ranItem && !runningItem) ++startedByWatchers;
                auto call = [work = std::move(work), done = std::move(done), wait] {
                    std::this_thread::sleep_for(wait);
                    work();
                    done();
                };
                if (!queue) return workers.start(std::move(call));
                queue->async(pending, [call = std::move(call)] {
                    runningItem = ranItem = true;
                    call();
                    runningItem = false;
                });
            },
        };
    }
    void joinWorkers() {
        workers.joinAll();
        pending.wait();
    }
    // Helper calls wait until released.
    void hold(bool on) {
        {
            std::lock_guard guard(holdLock);
            holding = on;
        }
        held.notify_all();
    }

    FakeFileSystem fs;
    RootTable roots{fs.resolver()};
    runtime::FakeClock clock;
    tr::testing::TempDir dir{"badge-bus"};
    FinderDiagnostics diagnostics{{dir.path() + "/Tessarune", &clock, "9", nullptr}};
    std::atomic<int> versionCalls{0};
    uint32_t delay = 0;  // microseconds, at most, before a helper call
    std::mt19937 random{59};
    std::mutex holdLock;
    std::condition_variable held;
    bool holding = false;
    findersync::testing::CallThreads workers;
    std::shared_ptr<runtime::DispatchQueue> queue;
    runtime::DispatchGroup pending;
    // Lookups a watching worker started, from a request it read itself.
    std::atomic<int> startedByWatchers{0};
    BadgeService badges{calls(), roots, diagnostics, clock, [](const std::string&) {}};
    // A short name: the peer socket below it must fit sun_path also inside
    // the test run's own temporary folder.
    tr::testing::TempDir runtime{"br"};
    std::unique_ptr<BadgeBus> bus = std::make_unique<BadgeBus>(badges, runtime.path());
};

// The shim's side, on sd-bus: one connection for requests and
// cancellations, to the session bus or, given an address, to the host's
// peer socket.
struct Shim {
    Shim() { EXPECT_GE(sd_bus_open_user(&bus), 0); }
    explicit Shim(const std::string& peerAddress) : peer(true) {
        sd_bus_new(&bus);
        sd_bus_set_address(bus, peerAddress.c_str());
        started = sd_bus_start(bus);
    }
    ~Shim() { sd_bus_flush_close_unref(bus); }

    sd_bus_message* call(const char* method) {
        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(bus, &m, peer ? nullptr : kBadgeBusName, kHostPath, kHostInterface, method);
        return m;
    }
    sd_bus_message* request(const std::string& path, uint64_t id) {
        auto* m = call("RequestBadge");
        sd_bus_message_append_array(m, 'y', path.data(), path.size());
        sd_bus_message_append(m, "t", id);
        return m;
    }
    // The answer, or the error's name.
    std::string ask(sd_bus_message* m) {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::string out;
        const char* text = nullptr;
        if (sd_bus_call(bus, m, 5'000'000, &error, &reply) < 0) out = error.name ? error.name : "<failed>";
        else if (sd_bus_message_read(reply, "s", &text) >= 0) out = text;
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
        return out;
    }
    // Sends without waiting; the reply lands in `events` as "<tag>".
    void send(sd_bus_message* m, std::string tag) {
        auto* slot = new Pending{this, std::move(tag)};
        sd_bus_call_async(bus, nullptr, m, &Shim::arrived, slot, 5'000'000);
        sd_bus_message_unref(m);
    }
    template <class F>
    bool until(F condition) {
        for (int i = 0; i < 5000 && !condition(); ++i) {
            while (sd_bus_process(bus, nullptr) > 0) {
            }
            if (!condition()) sd_bus_wait(bus, 2'000);
        }
        return condition();
    }

    struct Pending {
        Shim* shim;
        std::string tag;
    };
    static int arrived(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* p = static_cast<Pending*>(data);
        p->shim->events.push_back(sd_bus_message_is_method_error(reply, nullptr) ? p->tag + " error" : p->tag);
        delete p;
        return 0;
    }

    sd_bus* bus = nullptr;
    bool peer = false;
    int started = 0;
    std::vector<std::string> events;
};

TEST(BadgeBus, AnswersWithNoEventLoopRunning) {
    BadgeHost host;
    std::string why;
    ASSERT_TRUE(host.bus->claim(&why)) << why;
    Shim shim;
    // Nothing in this process runs an event loop: the first answer comes
    // from the helper's worker, the second from the cache on the reader.
    EXPECT_EQ(shim.ask(shim.request("/media/A/f", 1)), "history-3");
    EXPECT_EQ(shim.ask(shim.request("/media/A/f", 2)), "history-3");
    EXPECT_EQ(host.versionCalls, 1);
    // A refused path is answered at once; a malformed call gets an error,
    // never silence, which would stall the file manager's folder.
    EXPECT_EQ(shim.ask(shim.request("relative", 3)), "");
    auto* wrong = shim.call("RequestBadge");
    sd_bus_message_append(wrong, "s", "/media/A/f");
    EXPECT_EQ(shim.ask(wrong), SD_BUS_ERROR_UNKNOWN_METHOD);
    EXPECT_EQ(shim.ask(shim.call("Roots")), SD_BUS_ERROR_UNKNOWN_METHOD);
    auto* cancel = shim.call("CancelBadges");
    const uint64_t unknown[] = {99, 99};
    sd_bus_message_append_array(cancel, 't', unknown, sizeof unknown);
    sd_bus_message* reply = nullptr;
    EXPECT_GE(sd_bus_call(shim.bus, cancel, 5'000'000, nullptr, &reply), 0);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(cancel);
}

// Workers reply while cancellations are read: a reply either comes before
// its cancellation's return, or never.
void expectNoReplyAfterItsCancellation(CallWorkers mode) {
    BadgeHost host(mode);
    host.delay = 400;
    ASSERT_TRUE(host.bus->claim());
    Shim shim;
    constexpr int kRounds = 300;
    std::mt19937 random(5959);
    for (int i = 1; i <= kRounds; ++i) {
        shim.send(shim.request("/media/A/f" + std::to_string(i), uint64_t(i)), "reply " + std::to_string(i));
        if (i % 3 == 0) continue;  // left to be answered
        // The cancellation lands before, while or after the worker replies.
        sd_bus_flush(shim.bus);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
        auto* cancel = shim.call("CancelBadges");
        const uint64_t ids[] = {uint64_t(i)};
        sd_bus_message_append_array(cancel, 't', ids, sizeof ids);
        shim.send(cancel, "cancelled " + std::to_string(i));
    }
    // Every cancellation returned and every other request answered; then
    // any reply still to come from a worker comes before the last one.
    ASSERT_TRUE(shim.until([&] {
        return std::count_if(shim.events.begin(), shim.events.end(), [](const std::string& e) {
                   return e.starts_with("cancelled ") || (e.starts_with("reply ") && std::stoi(e.substr(6)) % 3 == 0);
               }) == kRounds;
    }));
    host.joinWorkers();
    shim.send(shim.request("relative", 0), "last");
    ASSERT_TRUE(shim.until([&] { return !shim.events.empty() && shim.events.back() == "last"; }));
    for (int i = 1; i <= kRounds; ++i) {
        SCOPED_TRACE(i);
        const std::string reply = "reply " + std::to_string(i), cancelled = "cancelled " + std::to_string(i);
        auto r = std::find(shim.events.begin(), shim.events.end(), reply);
        auto c = std::find(shim.events.begin(), shim.events.end(), cancelled);
        const bool replied = r != shim.events.end();
        EXPECT_EQ(std::count(shim.events.begin(), shim.events.end(), reply), i % 3 == 0 || replied ? 1 : 0);
        if (i % 3 == 0) continue;
        ASSERT_NE(c, shim.events.end());
        if (replied) {
            EXPECT_LT(r - shim.events.begin(), c - shim.events.begin()) << "a reply after its cancellation";
        }
    }
    EXPECT_EQ(host.badges.waitingRequests(), 0u);
}

// Watching workers read the connection too, in turn with the reader.
TEST(BadgeBus, NoReplyFollowsItsCancellation) {
    for (auto mode : {CallWorkers::threads, CallWorkers::watchingQueue}) {
        SCOPED_TRACE(int(mode));
        expectNoReplyAfterItsCancellation(mode);
    }
}

// The address the session name tells, and the answers on that socket.
TEST(BadgeBusPeers, AnswerAsTheSessionBusDoes) {
    BadgeHost host;
    std::string why;
    ASSERT_TRUE(host.bus->claim(&why)) << why;
    Shim session;
    const std::string address = session.ask(session.call("BadgeAddress"));
    ASSERT_EQ(address, host.bus->peerAddress());
    ASSERT_TRUE(address.starts_with("unix:path=" + host.runtime.path() + "/tessarune/")) << address;
    Shim peer(address);
    ASSERT_GE(peer.started, 0);
    struct Case {
        const char* name;
        std::function<sd_bus_message*(Shim&)> call;
    } cases[] = {
        {"a lookup", [](Shim& s) { return s.request("/media/A/f", 1); }},
        {"the cache", [](Shim& s) { return s.request("/media/A/f", 2); }},
        {"a refused path", [](Shim& s) { return s.request("relative", 3); }},
        {"outside every root", [](Shim& s) { return s.request("/elsewhere/f", 4); }},
        {"a wrong signature",
         [](Shim& s) {
             auto* m = s.call("RequestBadge");
             sd_bus_message_append(m, "s", "/media/A/f");
             return m;
         }},
        {"another method", [](Shim& s) { return s.call("Roots"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fromSession = session.ask(c.call(session));
        EXPECT_EQ(peer.ask(c.call(peer)), fromSession);
    }
    EXPECT_EQ(host.versionCalls, 1);
}

// Requests of a peer that leaves before its answers are dropped, as if
// cancelled; the lookups end with nobody to answer, and the others go on.
void expectNothingOwedToAPeerThatLeft(CallWorkers mode) {
    BadgeHost host(mode, std::chrono::milliseconds(500));
    ASSERT_TRUE(host.bus->claim());
    {
        Shim leaving(host.bus->peerAddress());
        ASSERT_GE(leaving.started, 0);
        // Answered first: with the queue, its worker then watches this
        // connection while it sends the rest and goes.
        ASSERT_EQ(leaving.ask(leaving.request("/media/A/answered", 100)), "history-3");
        host.hold(true);
        for (int i = 1; i <= 5; ++i)
            leaving.send(leaving.request("/media/A/left-" + std::to_string(i), uint64_t(i)), "reply");
        // Requests and ids like another shim's on the session bus, which stay owed.
        Shim session;
        session.send(session.request("/media/A/left-1", 1), "session reply");
        sd_bus_flush(leaving.bus);
        sd_bus_flush(session.bus);
        ASSERT_TRUE(session.until([&] { return host.badges.waitingRequests() == 6; }));
        sd_bus_flush_close_unref(leaving.bus);
        leaving.bus = nullptr;
        ASSERT_TRUE(session.until([&] { return host.badges.waitingRequests() == 1; }));
        host.hold(false);
        ASSERT_TRUE(session.until([&] { return session.events.size() == 1; }));
        EXPECT_EQ(session.events, std::vector<std::string>{"session reply"});
    }
    host.joinWorkers();
    EXPECT_EQ(host.badges.lookupsInFlight(), 0u);
    Shim next(host.bus->peerAddress());
    EXPECT_EQ(next.ask(next.request("/media/A/left-2", 1)), "history-3");
}

// With the queue, a worker that answered the leaving peer reads its
// requests, or watches its connection as it goes.
TEST(BadgeBusPeers, APeerThatLeavesIsOwedNothing) {
    for (auto mode : {CallWorkers::threads, CallWorkers::watchingQueue}) {
        SCOPED_TRACE(int(mode));
        expectNothingOwedToAPeerThatLeft(mode);
    }
}

// A folder walked file after file: the worker that answered reads the next
// request as it comes, rather than the reader waking for it. Either may
// take a given one (both are awake once it came, and on a loaded machine
// the woken reader is often scheduled first); the walk goes on until a
// worker took one, which never happens if workers do not read.
TEST(BadgeBusPeers, TheWorkerThatAnsweredReadsTheNextRequest) {
    BadgeHost host(CallWorkers::watchingQueue, std::chrono::milliseconds(1000));
    ASSERT_TRUE(host.bus->claim());
    Shim walker(host.bus->peerAddress());
    ASSERT_GE(walker.started, 0);
    int asked = 0;
    while (host.startedByWatchers == 0 && asked < 1000) {
        ++asked;
        ASSERT_EQ(walker.ask(walker.request("/media/A/file-" + std::to_string(asked), uint64_t(asked))),
                  "history-3");
    }
    EXPECT_EQ(host.versionCalls, asked);
    EXPECT_GT(host.startedByWatchers, 0);
}

// Runs `body` in a child that switched to another uid (nobody) but may
// still reach a root-only folder; true when the child exited with 0.
bool asAnotherUser(const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Keep the right to pass folder permissions: only the uid differs.
        ::prctl(PR_SET_KEEPCAPS, 1);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(4);
        data[0].effective = data[0].permitted;
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(4);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(BadgeBusPeers, OnlyTheHostsOwnUserIsServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
    BadgeHost host;
    ASSERT_TRUE(host.bus->claim());
    const std::string address = host.bus->peerAddress();
    // The child sees the socket and connects, and gets no answer.
    EXPECT_TRUE(asAnotherUser([&] {
        struct stat st {};
        if (::getuid() != 65534 || ::stat(host.bus->peerSocketPath().c_str(), &st) != 0) return false;
        Shim stranger(address);
        return stranger.started < 0 || stranger.ask(stranger.request("/media/A/f", 1)) != "history-3";
    }));
    // The same child as this user is answered: the refusal is the uid's.
    Shim own(address);
    EXPECT_EQ(own.ask(own.request("/media/A/f", 1)), "history-3");
}

// The socket's folder admits only its user, and the socket goes with the
// host; without a runtime directory, a private folder of its own.
TEST(BadgeBusPeers, SocketFolderIsPrivateAndGoesAtTheEnd) {
    for (bool runtime : {true, false}) {
        SCOPED_TRACE(runtime ? "runtime directory" : "none");
        BadgeHost host;
        if (!runtime) host.bus = std::make_unique<BadgeBus>(host.badges, "");
        ASSERT_TRUE(host.bus->claim());
        const std::string socket = host.bus->peerSocketPath();
        ASSERT_FALSE(socket.empty());
        const std::string folder = std::filesystem::path(socket).parent_path();
        if (runtime) {
            EXPECT_EQ(folder, host.runtime.path() + "/tessarune");
        }
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        host.bus.reset();
        EXPECT_NE(::lstat(socket.c_str(), &st), 0);
        EXPECT_EQ(::lstat(folder.c_str(), &st) == 0, runtime) << "a folder of its own goes too";
    }
}

// A runtime directory whose name a D-Bus address must escape.
TEST(BadgeBusPeers, TheAddressEscapesTheSocketsPath) {
    BadgeHost host;
    const std::string odd = host.runtime.path() + "/a b~c,d=e";
    ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
    host.bus = std::make_unique<BadgeBus>(host.badges, odd);
    ASSERT_TRUE(host.bus->claim());
    EXPECT_EQ(host.bus->peerSocketPath().rfind(odd + "/tessarune/", 0), 0u);
    EXPECT_EQ(host.bus->peerAddress().find_first_of(" ~,=", 10), std::string::npos) << host.bus->peerAddress();
    Shim peer(host.bus->peerAddress());
    EXPECT_EQ(peer.ask(peer.request("/media/A/f", 1)), "history-3");
}

// A second host of the same session replaces a socket left behind.
TEST(BadgeBusPeers, ALeftSocketIsReplaced) {
    BadgeHost host;
    ASSERT_TRUE(host.bus->claim());
    const std::string socket = host.bus->peerSocketPath();
    struct stat before {};
    ASSERT_EQ(::lstat(socket.c_str(), &before), 0);
    // As if the first host had died: its socket stays.
    ::link(socket.c_str(), (socket + ".kept").c_str());
    host.bus.reset();
    ::rename((socket + ".kept").c_str(), socket.c_str());
    host.bus = std::make_unique<BadgeBus>(host.badges, host.runtime.path());
    ASSERT_TRUE(host.bus->claim());
    EXPECT_EQ(host.bus->peerSocketPath(), socket);
    Shim peer(host.bus->peerAddress());
    EXPECT_EQ(peer.ask(peer.request("/media/A/f", 1)), "history-3");
}

}  // namespace
}  // namespace tr::findersync
