#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "findersync/core/BadgeNames.hpp"
#include "findersync/core/tests/FakeResolver.hpp"
#include "findersync/host/BadgeService.hpp"
#include "findersync/host/tests/HostTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::findersync {
namespace {

using findersync::testing::FakeFileSystem;
using findersync::testing::makeRoot;
using findersync::testing::readRecords;
using volumes::FinderLiveMetadata;
using Kind = FinderLiveMetadata::Kind;
using namespace std::chrono_literals;

FileVersion version(int64_t count, int64_t size = 10, int64_t mtime = 100, int64_t generation = 0) {
    FileVersion v;
    v.snapshotCount = count;
    v.size = size;
    v.mtimeNS = mtime;
    v.generation = generation;
    return v;
}
FileVersionsPayload history(std::vector<FileVersion> versions) {
    return {FileVersionsPayload::Status::ok, true, std::move(versions)};
}
FinderLiveMetadata live(Kind kind, int64_t size = 10, int64_t mtime = 100, int64_t generation = 0) {
    return {kind, size, mtime, generation};
}

TEST(BadgeAnswer, FromVersionsAndDisk) {
    const auto noHistory = FileVersionsPayload{FileVersionsPayload::Status::noHistory, true, {version(3)}};
    struct Case {
        const char* name;
        FileVersionsPayload payload;
        std::optional<FinderLiveMetadata> disk;
        std::string identifier;
    } cases[] = {
        {"one snapshot", history({version(1)}), live(Kind::file), "history-1"},
        {"counts 2, 3, 4", history({version(2), version(3), version(4)}), live(Kind::file), "history-9"},
        {"counts summing to 10", history({version(9), version(1)}), live(Kind::file), "history-many"},
        {"no versions", history({}), live(Kind::file), ""},
        {"counts below 1", history({version(0)}), live(Kind::file), ""},
        {"not indexed or no history", noHistory, live(Kind::file), ""},
        {"file size changed, same time", history({version(2)}), live(Kind::file, 11), "modified"},
        {"folder size changed, same time", history({version(2)}), live(Kind::directory, 11), "history-2"},
        {"folder time changed", history({version(2)}), live(Kind::directory, 10, 101), "modified"},
        {"recorded generation 0", history({version(2, 10, 100, 0)}), live(Kind::file, 10, 100, 77), "history-2"},
        {"generation changed", history({version(2, 10, 100, 5)}), live(Kind::file, 10, 100, 6), "modified"},
        {"deleted since (no live read)", history({version(4, 99, 1)}), std::nullopt, "history-4"},
        {"only the first version compared", history({version(1), version(1, 99, 5)}), live(Kind::file), "history-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(badgeFor(c.payload, c.disk), c.identifier);
    }
}

// A helper whose calls wait until the test runs them, and whose answers it scripts.
struct Badges : ::testing::Test {
    Badges() {
        fs.mounts = {"/", "/media/A", "/media/B"};
        fs.links["/media/A/link"] = "/media/A/f1";
        roots.replace({{"/media/A", makeRoot("/media/A", "UUID-A")}, {"/media/B", makeRoot("/media/B", "uuid-a")}});
    }

    BadgeHelperCalls calls() {
        return {
            [this]() -> Result<bool> {
                ++enabledCalls;
                return enabled;
            },
            [this](const std::string& uuid) -> Result<std::set<uint64_t>> {
                ++indexCalls;
                indexAsked.push_back(uuid);
                return indexed;
            },
            // As the host's client: the live read runs once the request is sent.
            [this](const std::string&, const std::string& path,
                   const std::function<void()>& meanwhile) -> Result<FileVersionsPayload> {
                ++versionCalls;
                meanwhile();
                if (afterLiveRead) std::exchange(afterLiveRead, nullptr)();
                if (auto it = versions.find(path); it != versions.end()) return it->second;
                return history({version(3)});
            },
            [this](const std::string& path) -> std::optional<FinderLiveMetadata> {
                liveReads.push_back(path);
                std::optional<FinderLiveMetadata> state = live(Kind::file);
                if (auto it = disk.find(path); it != disk.end()) state = it->second;
                if (duringLiveRead) std::exchange(duringLiveRead, nullptr)();
                return state;
            },
            [this](std::function<void()> work, std::function<void()> done) {
                pending.emplace_back(std::move(work), std::move(done));
            },
        };
    }

    void ask(uint64_t id, const std::string& path, const std::string& peer = "p") {
        badges.request({peer, id}, path, [this, id](const std::string& s) { replies[id].push_back(s); });
    }
    // Runs the oldest helper call and brings its answer back.
    void runOne() {
        auto [work, done] = std::move(pending.front());
        pending.pop_front();
        work();
        done();
    }
    void runAll() {
        while (!pending.empty()) runOne();
    }
    std::vector<nlohmann::json> records(const std::string& event) {
        diagnostics.flush();
        std::vector<nlohmann::json> out;
        for (auto& r : readRecords(dir.file("Tessarune/finder-diagnostics.jsonl")))
            if (r["event"] == event) out.push_back(r);
        return out;
    }
    std::string only(uint64_t id) {
        EXPECT_EQ(replies[id].size(), 1u) << "request " << id;
        return replies[id].empty() ? "<none>" : replies[id].front();
    }

    FakeFileSystem fs;
    RootTable roots{fs.resolver()};
    runtime::FakeClock clock;
    tr::testing::TempDir dir{"badges"};
    FinderDiagnostics diagnostics{{dir.path() + "/Tessarune", &clock, "9", nullptr}};

    Result<bool> enabled = true;
    Result<std::set<uint64_t>> indexed = std::set<uint64_t>{7};
    std::map<std::string, Result<FileVersionsPayload>> versions;
    std::map<std::string, std::optional<FinderLiveMetadata>> disk;
    int enabledCalls = 0, indexCalls = 0, versionCalls = 0;
    std::vector<std::string> indexAsked;
    std::vector<std::string> liveReads;
    // Run once, by the next lookup, while the helper works on its call.
    std::function<void()> duringLiveRead, afterLiveRead;
    std::deque<std::pair<std::function<void()>, std::function<void()>>> pending;
    std::map<uint64_t, std::vector<std::string>> replies;
    BadgeService badges{calls(), roots, diagnostics, clock, [](const std::string&) {}};
};

TEST_F(Badges, RefusedPathsAreAnsweredNoneWithoutAHelperCall) {
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"relative", "media/A/f"},
        {"holding NUL", std::string("/media/A/f\0x", 12)},
        {"outside every root", "/elsewhere/f"},
        {"a volume root", "/media/A"},
        {"not UTF-8", "/media/A/caf\xe9"},
        {"unresolvable", "/media/A/missing"},
    };
    uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ask(++id, c.path);
        EXPECT_EQ(only(id), "");
    }
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(enabledCalls + indexCalls + versionCalls, 0);
}

TEST_F(Badges, OneLookupPerItemAnswersEveryWaiter) {
    versions.insert_or_assign("/f1", history({version(2)}));
    ask(1, "/media/A/f1");
    ask(2, "/media/A/link");  // the same item by another path
    ask(3, "/media/A/f1");    // a repeat of a waiting path joins too
    runAll();
    EXPECT_EQ(versionCalls, 1);
    for (uint64_t id : {1, 2, 3}) EXPECT_EQ(only(id), "history-2");

    // Cached for 45 s, then asked again.
    clock.advance(44s);
    ask(4, "/media/A/f1");
    EXPECT_EQ(only(4), "history-2");
    EXPECT_TRUE(pending.empty());
    clock.advance(1s);
    ask(5, "/media/A/f1");
    EXPECT_TRUE(replies[5].empty());
    runAll();
    EXPECT_EQ(versionCalls, 2);
    EXPECT_EQ(only(5), "history-2");
}

TEST_F(Badges, CapacitiesRefuseAtOnceAndReportOncePer30s) {
    for (uint64_t k = 0; k < 256; ++k) ask(k + 1, "/media/A/k" + std::to_string(k));
    ask(1000, "/media/A/one-more");
    EXPECT_EQ(only(1000), "");
    fs.links["/media/A/alias-k5"] = "/media/A/k5";
    ask(1001, "/media/A/alias-k5");  // another path of a waiting key joins
    EXPECT_TRUE(replies[1001].empty());
    ask(1002, "/media/A/yet-another");
    EXPECT_EQ(only(1002), "");

    // 64 paths of one item (links), then a 65th path.
    for (int i = 0; i < 63; ++i) fs.links["/media/A/to-k0-" + std::to_string(i)] = "/media/A/k0";
    fs.links["/media/A/to-k0-last"] = "/media/A/k0";
    for (int i = 0; i < 63; ++i) ask(2000 + i, "/media/A/to-k0-" + std::to_string(i));
    ask(2100, "/media/A/to-k0-last");
    EXPECT_EQ(only(2100), "");
    ask(2101, "/media/A/to-k0-3");  // a path already waiting still joins
    EXPECT_TRUE(replies[2101].empty());

    auto reports = records("badge-queue-saturated");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["reason"], "keys");
    EXPECT_EQ(reports[0]["keyCapacity"], "256");
    EXPECT_EQ(reports[0]["waiterCapacity"], "64");
    clock.advance(30s);
    fs.links["/media/A/to-k0-later"] = "/media/A/k0";
    ask(2102, "/media/A/to-k0-later");
    EXPECT_EQ(only(2102), "");
    reports = records("badge-queue-saturated");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1]["reason"], "waiters");

    runAll();
    for (auto& [id, list] : replies) EXPECT_EQ(list.size(), 1u) << id;
    EXPECT_EQ(badges.waitingRequests(), 0u);
}

TEST_F(Badges, TwelveLookupsAtOnceAndTheThirteenthWaits) {
    enabled = true;
    ask(1, "/media/A/warm");
    runAll();  // both gates warm
    for (uint64_t i = 0; i < 13; ++i) ask(10 + i, "/media/A/f" + std::to_string(i));
    EXPECT_EQ(pending.size(), 12u);
    runOne();
    EXPECT_EQ(only(10), "history-3");
    ASSERT_EQ(pending.size(), 12u);  // the 13th took the freed permit
    runAll();
    EXPECT_EQ(only(22), "history-3");
}

TEST_F(Badges, GatesAreAskedOncePerLifetime) {
    for (uint64_t i = 0; i < 20; ++i) ask(i + 1, "/media/A/f" + std::to_string(i));
    runAll();
    EXPECT_EQ(enabledCalls, 1);
    EXPECT_EQ(indexCalls, 1);
    EXPECT_EQ(versionCalls, 12 + 8);

    auto askFresh = [this, id = uint64_t(100)]() mutable {
        ++id;
        ask(id, "/media/A/fresh" + std::to_string(id));
        runAll();
        return only(id);
    };
    clock.advance(29s);
    askFresh();
    EXPECT_EQ(enabledCalls, 1);
    clock.advance(1s);
    askFresh();
    EXPECT_EQ(enabledCalls, 2);
    EXPECT_EQ(indexCalls, 1);
    clock.advance(29s);  // 59 s after the index answer
    askFresh();
    EXPECT_EQ(indexCalls, 1);
    clock.advance(1s);
    askFresh();
    EXPECT_EQ(indexCalls, 2);

    // A UUID differing only in case shares the gate, and is passed on as given.
    ask(200, "/media/B/g");
    runAll();
    EXPECT_EQ(indexCalls, 2);
    EXPECT_EQ(only(200), "history-3");
}

TEST_F(Badges, GateAnswersThatTurnBadgesOff) {
    enabled = false;
    ask(1, "/media/A/f");
    runAll();
    EXPECT_EQ(only(1), "");
    EXPECT_EQ(versionCalls, 0);

    // No index: none for 60 s, also once indexing has completed.
    clock.advance(30s);
    enabled = true;
    indexed = std::set<uint64_t>{};
    ask(2, "/media/A/g");
    runAll();
    EXPECT_EQ(only(2), "");
    indexed = std::set<uint64_t>{9};
    clock.advance(59s);
    ask(3, "/media/A/h");
    runAll();
    EXPECT_EQ(only(3), "");
    clock.advance(1s);
    ask(4, "/media/A/h2");
    runAll();
    EXPECT_EQ(only(4), "history-3");
}

TEST_F(Badges, HelperErrors) {
    const Error timeout = TessaruneError::make(TessaruneErrorCode::internalError, "Helper socket call timed out after 15s.");
    struct Case {
        const char* name;
        Error error;
        bool reported;
    } cases[] = {
        {"no right to read the item", TessaruneError::make(TessaruneErrorCode::insufficientPrivileges, "denied"), false},
        {"time-out", timeout, true},
        {"malformed volume UUID", TessaruneError::make(TessaruneErrorCode::invalidVolumeUUID, "Volume UUID is malformed"),
         true},
    };
    uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.advance(60s);
        versions.insert_or_assign("/e", Result<FileVersionsPayload>(c.error));
        const size_t before = records("badge-query-failed").size();
        ask(++id, "/media/A/e");
        runAll();
        EXPECT_EQ(only(id), "");
        auto reports = records("badge-query-failed");
        ASSERT_EQ(reports.size(), before + (c.reported ? 1 : 0));
        if (c.reported) {
            EXPECT_EQ(reports.back()["stage"], "xpc");
            EXPECT_EQ(reports.back()["error"], diagnosticErrorName(c.error));
        }
        // Permission answers are kept like any other; failures never are.
        const int calls = versionCalls;
        ask(++id, "/media/A/e");
        runAll();
        EXPECT_EQ(versionCalls, calls + (c.reported ? 1 : 0));
    }
    EXPECT_EQ(records("badge-query-failed").size(), 2u);  // the repeat fell in the same 30 s

    // A failed gate is not kept either: the next request asks again.
    clock.advance(61s);
    indexed = timeout;
    ask(++id, "/media/A/x");
    runAll();
    EXPECT_EQ(only(id), "");
    indexed = std::set<uint64_t>{1};
    const int before = indexCalls;
    ask(++id, "/media/A/y");
    runAll();
    EXPECT_EQ(indexCalls, before + 1);
    EXPECT_EQ(only(id), "history-3");
}

TEST_F(Badges, CancelledRequestsGetNoAnswer) {
    ask(1, "/media/A/f");
    ask(2, "/media/A/link");  // same item, second waiter
    badges.cancel({{"p", 1}, {"p", 1}, {"p", 99}, {"other-peer", 2}});
    runAll();
    EXPECT_TRUE(replies[1].empty());
    EXPECT_EQ(only(2), "history-3");

    // The last waiter cancelled: the lookup is dropped and a later request starts afresh.
    clock.advance(45s);
    ask(3, "/media/A/f");
    badges.cancel({{"p", 3}});
    EXPECT_EQ(badges.lookupsInFlight(), 0u);
    runAll();
    EXPECT_TRUE(replies[3].empty());
    EXPECT_EQ(versionCalls, 1);  // the dropped lookup never asked
    ask(4, "/media/A/f");
    runAll();
    EXPECT_EQ(only(4), "history-3");
}

TEST_F(Badges, EndOfObservationAnswersNoneUnderTheFolder) {
    ask(1, "/media/A/Pictures");
    ask(2, "/media/A/Pictures/x.jpg");
    ask(3, "/media/A/Pictures2/x.jpg");
    fs.links["/media/A/Pictures/in"] = "/media/A/shared";
    fs.links["/media/A/out"] = "/media/A/shared";
    ask(4, "/media/A/Pictures/in");
    ask(5, "/media/A/out");
    badges.endObserving("/media/A/Pictures");
    for (uint64_t id : {1, 2, 4}) EXPECT_EQ(only(id), "");
    EXPECT_EQ(badges.lookupsInFlight(), 2u);  // Pictures2 and the shared item keep theirs
    runAll();
    EXPECT_EQ(only(3), "history-3");
    EXPECT_EQ(only(5), "history-3");

    ask(6, "/media/A/a");
    ask(7, "/media/B/b");
    badges.endObserving("/");
    EXPECT_EQ(only(6), "");
    EXPECT_EQ(only(7), "");
    EXPECT_EQ(badges.lookupsInFlight(), 0u);
    runAll();
}

TEST_F(Badges, TheCacheIsEmptiedAt4096Answers) {
    for (uint64_t i = 0; i < 4096; ++i) {
        ask(i + 1, "/media/A/f" + std::to_string(i));
        runAll();
    }
    EXPECT_EQ(badges.cachedAnswers(), 4096u);
    ask(9999, "/media/A/one-more");
    runAll();
    EXPECT_EQ(badges.cachedAnswers(), 1u);
}

// A lookup abandoned while its helper call runs must not answer the
// request that started the item's next lookup, nor leave its answer cached.
TEST_F(Badges, StaleLookupAfterResubmissionIsIgnored) {
    // Warm both gates so lookups go straight to the versions call.
    ask(1, "/media/A/warm");
    runAll();
    versions.insert_or_assign("/f", history({version(1)}));
    ask(2, "/media/A/f");
    ASSERT_EQ(pending.size(), 1u);
    badges.cancel({{"p", 2}});
    ask(3, "/media/A/f");  // a new lookup while the old call is out
    ASSERT_EQ(pending.size(), 2u);
    runOne();  // the abandoned lookup ends first: it answers nobody
    EXPECT_TRUE(replies[3].empty());
    EXPECT_EQ(badges.cachedAnswers(), 1u);  // only "warm"
    versions.insert_or_assign("/f", history({version(4)}));
    runOne();
    EXPECT_EQ(only(3), "history-4");
    EXPECT_TRUE(replies[2].empty());
}

// The item is read on disk while the helper works on its call. Whatever the
// loop does in that window, or between the read and the reply, the lookup
// it abandoned answers nobody and keeps nothing.
TEST_F(Badges, InterruptionsAroundTheLiveRead) {
    ask(1, "/media/A/link");  // warms both gates
    runAll();
    EXPECT_EQ(liveReads, std::vector<std::string>{"/media/A/f1"});  // read once, at the resolved path

    struct Case {
        const char* name;
        bool duringRead;  // else after it, before the reply
        std::function<void(Badges&, uint64_t id, const std::string& path)> interrupt;
        std::vector<std::string> firstReplies;
    } cases[] = {
        {"cancelled during the read", true, [](Badges& t, uint64_t id, auto&) { t.badges.cancel({{"p", id}}); }, {}},
        {"cancelled after the read", false, [](Badges& t, uint64_t id, auto&) { t.badges.cancel({{"p", id}}); }, {}},
        // The new lookup reads the file as changed; the old one read it before.
        {"cancelled and asked again during the read", true,
         [](Badges& t, uint64_t id, const std::string& path) {
             t.badges.cancel({{"p", id}});
             t.disk[path] = live(Kind::file, 99);
             t.ask(id + 1, path);
         },
         {}},
        {"cancelled and asked again after the read", false,
         [](Badges& t, uint64_t id, const std::string& path) {
             t.badges.cancel({{"p", id}});
             t.disk[path] = live(Kind::file, 99);
             t.ask(id + 1, path);
         },
         {}},
        {"badges switched during the read", true, [](Badges& t, uint64_t, auto&) { t.badges.settingsChanged({}); },
         {""}},
        {"observation ended after the read", false,
         [](Badges& t, uint64_t, auto&) { t.badges.endObserving("/media/A"); }, {""}},
    };
    uint64_t base = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/media/A/case-" + std::to_string(base);
        const uint64_t id = base;
        base += 100;
        auto interrupt = [this, &c, id, path] { c.interrupt(*this, id, path); };
        (c.duringRead ? duringLiveRead : afterLiveRead) = interrupt;
        ask(id, path);
        runAll();
        EXPECT_EQ(replies[id], c.firstReplies);
        EXPECT_EQ(badges.waitingRequests(), 0u);
        EXPECT_EQ(badges.lookupsInFlight(), 0u);
        // The file changes: asked again, it is read again, since the
        // abandoned lookup's answer was not kept.
        disk[path] = live(Kind::file, 99);
        ask(id + 2, path);
        runAll();
        EXPECT_EQ(only(id + 2), "modified");
        if (replies.count(id + 1)) {
            EXPECT_EQ(only(id + 1), "modified");
        }
    }
}

TEST_F(Badges, ASettingsChangeForgetsAndAsksAgain) {
    ask(1, "/media/A/f");
    runAll();
    EXPECT_EQ(badges.cachedAnswers(), 1u);
    ask(2, "/media/A/g");
    int askedAgain = 0;
    badges.settingsChanged([&] { ++askedAgain; });
    EXPECT_EQ(only(2), "");  // a waiting request is answered, not left hanging
    EXPECT_EQ(badges.cachedAnswers(), 0u);
    EXPECT_EQ(askedAgain, 0);
    runAll();
    EXPECT_EQ(askedAgain, 1);
    EXPECT_EQ(replies[2].size(), 1u);

    // A failing settings read still makes the file manager ask again.
    enabled = TessaruneError::make(TessaruneErrorCode::internalError, "down");
    badges.settingsChanged([&] { ++askedAgain; });
    runAll();
    EXPECT_EQ(askedAgain, 2);
}

// The settings read that was in flight when the user switched badges on
// answers with the old value: it must not be kept for the next 30 s.
TEST_F(Badges, ASettingsReadFromBeforeTheSwitchIsNotKept) {
    enabled = false;
    ask(1, "/media/A/f");  // reads "off"
    ASSERT_EQ(pending.size(), 1u);
    auto [oldWork, oldDone] = std::move(pending.front());
    pending.pop_front();
    oldWork();  // the helper said "off" …
    enabled = true;
    int askedAgain = 0;
    badges.settingsChanged([&] { ++askedAgain; });  // … and then the user switched badges on
    oldDone();
    runAll();
    EXPECT_EQ(askedAgain, 1);
    ask(2, "/media/A/f");
    runAll();
    EXPECT_EQ(only(2), "history-3");
    EXPECT_EQ(enabledCalls, 2);
}

// Requests, cancellations, settings changes, ends of observation and helper
// answers in a random order: each request is answered exactly once unless
// it was cancelled, and a cancelled one never is.
TEST_F(Badges, EveryUncancelledRequestIsAnsweredOnce) {
    std::mt19937 random(59);
    std::set<uint64_t> cancelled;
    uint64_t next = 0;
    int settingsAnswers = 0;
    for (int step = 0; step < 5000; ++step) {
        const int what = int(random() % 100);
        if (what < 45) {
            ask(++next, "/media/" + std::string(random() % 2 ? "A" : "B") + "/d" + std::to_string(random() % 3) +
                            "/f" + std::to_string(random() % 40));
        } else if (what < 55 && next > 0) {
            uint64_t id = 1 + random() % next;
            if (replies[id].empty()) cancelled.insert(id);
            badges.cancel({{"p", id}});
        } else if (what < 57) {
            enabled = random() % 4 != 0;
            badges.settingsChanged([&] { ++settingsAnswers; });
        } else if (what < 60) {
            badges.endObserving("/media/A/d" + std::to_string(random() % 3));
        } else if (what < 62) {
            clock.advance(std::chrono::seconds(random() % 50));
        } else if (what < 64) {
            versions.insert_or_assign("/d0/f" + std::to_string(random() % 40),
                                      TessaruneError::make(TessaruneErrorCode::internalError, "timed out"));
        } else if (!pending.empty()) {
            // Answers come back in any order.
            auto at = pending.begin() + std::ptrdiff_t(random() % pending.size());
            auto call = std::move(*at);
            pending.erase(at);
            call.first();
            call.second();
        }
    }
    runAll();
    for (uint64_t id = 1; id <= next; ++id) {
        if (cancelled.count(id)) {
            EXPECT_TRUE(replies[id].empty()) << id;
        } else {
            EXPECT_EQ(replies[id].size(), 1u) << id;
        }
    }
    EXPECT_EQ(badges.waitingRequests(), 0u);
    EXPECT_EQ(badges.lookupsInFlight(), 0u);
    EXPECT_GT(settingsAnswers, 0);
}

// Helper answers come back on worker threads, which answer their waiters
// while the loop keeps requesting, cancelling, switching badges and ending
// observation: a request is answered at most once, never once its
// cancellation has returned, and exactly once unless cancelled.
TEST(BadgeWorkers, AnswersFromWorkersRaceTheLoop) {
    FakeFileSystem fs;
    fs.mounts = {"/", "/media/A"};
    RootTable roots{fs.resolver()};
    roots.replace({{"/media/A", makeRoot("/media/A", "UUID-A")}});
    runtime::FakeClock clock;
    tr::testing::TempDir dir{"badge-workers"};
    FinderDiagnostics diagnostics{{dir.path() + "/Tessarune", &clock, "9", nullptr}};

    std::atomic<bool> enabled{true};
    findersync::testing::CallThreads threads;
    BadgeHelperCalls calls{
        [&enabled]() -> Result<bool> { return enabled.load(); },
        [](const std::string&) -> Result<std::set<uint64_t>> { return std::set<uint64_t>{7}; },
        [](const std::string&, const std::string& path, const std::function<void()>& meanwhile)
            -> Result<FileVersionsPayload> {
            // Answers come back in a shuffled order, the live read in the middle of the call.
            const auto wait = std::chrono::microseconds(std::hash<std::string>{}(path) % 300);
            std::this_thread::sleep_for(wait / 2);
            meanwhile();
            std::this_thread::sleep_for(wait / 2);
            return history({version(3)});
        },
        [](const std::string&) -> std::optional<FinderLiveMetadata> { return live(Kind::file); },
        [&](std::function<void()> work, std::function<void()> done) {
            threads.start([work = std::move(work), done = std::move(done)] {
                work();
                done();
            });
        },
    };
    auto joinAll = [&] { threads.joinAll(); };

    std::mutex seenLock;
    std::map<uint64_t, int> answers;
    std::set<uint64_t> cancelled;  // cancellations that have returned
    int late = 0;
    {
        BadgeService badges{calls, roots, diagnostics, clock, [](const std::string&) {}};
        std::mt19937 random(5959);
        uint64_t next = 0;
        for (int step = 0; step < 3000; ++step) {
            const int what = int(random() % 100);
            if (what < 60) {
                const uint64_t id = ++next;
                badges.request({"p", id}, "/media/A/d" + std::to_string(random() % 3) + "/f" + std::to_string(random() % 30),
                               [&, id](const std::string&) {
                                   std::lock_guard guard(seenLock);
                                   ++answers[id];
                                   if (cancelled.count(id)) ++late;
                               });
            } else if (what < 80) {
                const uint64_t id = 1 + random() % next;
                badges.cancel({{"p", id}});
                std::lock_guard guard(seenLock);
                cancelled.insert(id);
            } else if (what < 82) {
                enabled = random() % 4 != 0;
                badges.settingsChanged([] {});
            } else if (what < 85) {
                badges.endObserving("/media/A/d" + std::to_string(random() % 3));
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
            }
            if (step % 200 == 199) joinAll();  // a bounded number of threads alive
        }
        joinAll();
        EXPECT_EQ(badges.waitingRequests(), 0u);
        EXPECT_EQ(badges.lookupsInFlight(), 0u);
        for (uint64_t id = 1; id <= next; ++id) {
            if (cancelled.count(id)) {
                EXPECT_LE(answers[id], 1) << id;
            } else {
                EXPECT_EQ(answers[id], 1) << id;
            }
        }
    }
    joinAll();
    EXPECT_EQ(late, 0);
}

TEST(BadgeAnswer, BadgesAreShownOnlyWhenTheSettingsSaySo) {
    struct Case {
        const char* settings;
        bool shown;
    } cases[] = {{"{}", false}, {R"({"finderBadgesEnabled": null})", false},
                 {R"({"finderBadgesEnabled": false})", false}, {R"({"finderBadgesEnabled": true})", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        auto shown = badgesShown(helperSettingsFromJSON(std::string_view(c.settings)));
        ASSERT_TRUE(shown);
        EXPECT_EQ(*shown, c.shown);
    }
    EXPECT_FALSE(badgesShown(TessaruneError::make(TessaruneErrorCode::internalError, "down")));
}

TEST(BadgeNames, ElevenIdentifiersWithTheirLabels) {
    const auto& table = badgeIdentifiers();
    ASSERT_EQ(table.size(), 11u);
    EXPECT_EQ(table[0].identifier, "history-1");
    EXPECT_EQ(table[0].label, "1 Tessarune snapshot");
    EXPECT_EQ(table[4].label, "5 Tessarune snapshots");
    EXPECT_EQ(table[9].identifier, "history-many");
    EXPECT_EQ(table[9].label, "9+ Tessarune snapshots");
    EXPECT_EQ(table[10].identifier, "modified");
    EXPECT_EQ(table[10].label, "Modified since last Tessarune snapshot");
    EXPECT_EQ(table[10].emblem, kModifiedEmblem);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(table[i].emblem, kHistoryEmblem);
    EXPECT_EQ(badgeIdentifier(""), nullptr);
}

}  // namespace
}  // namespace tr::findersync
