// The badge connection on a private session bus (dbus-run-session), with a
// scripted helper: what reaches the shim, and in which order.
#include <algorithm>
#include <atomic>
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
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::findersync {
namespace {

using findersync::testing::FakeFileSystem;
using findersync::testing::makeRoot;
using volumes::FinderLiveMetadata;

// The host's side: the service over a scripted helper whose calls each run
// on a thread of their own after `delay`, and the badge connection.
struct BadgeHost {
    BadgeHost() {
        fs.mounts = {"/", "/media/A"};
        roots.replace({{"/media/A", makeRoot("/media/A", "UUID-A")}});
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
                meanwhile();
                FileVersion v;
                v.snapshotCount = 3;
                return FileVersionsPayload{FileVersionsPayload::Status::ok, true, {v}};
            },
            [](const std::string&) { return std::optional<FinderLiveMetadata>(); },
            // Called under the service's lock: `random` needs no lock of its own.
            [this](std::function<void()> work, std::function<void()> done) {
                const auto wait = std::chrono::microseconds(delay ? random() % delay : 0);
                workers.start([work = std::move(work), done = std::move(done), wait] {
                    std::this_thread::sleep_for(wait);
                    work();
                    done();
                });
            },
        };
    }
    void joinWorkers() { workers.joinAll(); }

    FakeFileSystem fs;
    RootTable roots{fs.resolver()};
    runtime::FakeClock clock;
    tr::testing::TempDir dir{"badge-bus"};
    FinderDiagnostics diagnostics{{dir.path() + "/Tessarune", &clock, "9", nullptr}};
    std::atomic<int> versionCalls{0};
    uint32_t delay = 0;  // microseconds, at most, before a helper call
    std::mt19937 random{59};
    findersync::testing::CallThreads workers;
    BadgeService badges{calls(), roots, diagnostics, clock, [](const std::string&) {}};
    std::unique_ptr<BadgeBus> bus = std::make_unique<BadgeBus>(badges);
};

// The shim's side, on sd-bus: one connection for requests and cancellations.
struct Shim {
    Shim() { EXPECT_GE(sd_bus_open_user(&bus), 0); }
    ~Shim() { sd_bus_flush_close_unref(bus); }

    sd_bus_message* call(const char* method) {
        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(bus, &m, kBadgeBusName, kHostPath, kHostInterface, method);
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
TEST(BadgeBus, NoReplyFollowsItsCancellation) {
    BadgeHost host;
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

}  // namespace
}  // namespace tr::findersync
