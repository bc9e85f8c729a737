// What one user's calls may hold of the helper, through the installed helper
// as other users: checks that never answer, the history read connections,
// and the places of comparisons. The test installation plays the slow parts
// (a check that hangs, a read that takes long) through the helper's
// environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/mounts/MountTable.hpp"
#include "tests/support/FuseStatisticsServer.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"
#include "tests/support/UnansweredFuseMount.hpp"

namespace tr::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kIndexed = "indexedXIDsOnVolume:reply:";
constexpr const char* kVersions = "fileVersionsOnVolume:path:reply:";
constexpr const char* kUnion = "unionChildEntriesOnVolume:parentPath:reply:";
constexpr const char* kSearch = "searchAllVersionsOnVolume:query:requestID:reply:";
constexpr const char* kEntrySearch = "searchSnapshotEntriesOnVolume:xid:query:reply:";
constexpr const char* kEntries = "getSnapshotEntriesOnVolume:xid:parentPath:reply:";
constexpr const char* kDeleted = "deletedFilesCatalogOnVolume:limit:reply:";
constexpr const char* kSpace = "spaceHostageReportOnVolume:xid:reply:";
constexpr const char* kLocal = "compareLocalPathsWithPathA:pathB:applyExclusions:subtreePath:reply:";
constexpr const char* kSubtree = "compareSubtreeOnVolume:path:xidA:xidB:reply:";
constexpr const char* kMount = "mountSnapshotWithName:onVolume:xid:reply:";
constexpr const char* kRequest = "0A1B2C3D-0000-4000-8000-0000000000BB";

struct Snapshot {
    std::string name;
    uint64_t xid = 0;
};

Snapshot takeSnapshot(ServiceHarness& h, const std::string& label) {
    auto reply = h.call(kCreate, {h.volumeUUID(), label});
    EXPECT_TRUE(reply[1].is_null()) << reply.dump();
    const std::string name = reply[0].is_string() ? reply[0].get<std::string>() : "";
    for (const auto& r : dataJSON(h.call(kList, {h.volumeUUID(), false, false})[0]))
        if (r["name"] == name) return {name, r["xid"].get<uint64_t>()};
    ADD_FAILURE() << "not listed: " << name;
    return {};
}

bool indexed(ServiceHarness& h, const std::set<uint64_t>& xids) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
        std::set<uint64_t> ready;
        for (const auto& x : dataJSON(h.call(kIndexed, {h.volumeUUID()})[0])) ready.insert(x.get<uint64_t>());
        if (std::includes(ready.begin(), ready.end(), xids.begin(), xids.end())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

InstalledHelper helperWith(std::string setting) {
    return InstalledHelper(InstalledHelper::Options{.environment = {std::move(setting)}});
}

InstalledHelper helperWith(std::vector<std::string> settings) {
    return InstalledHelper(InstalledHelper::Options{.environment = std::move(settings)});
}

// The call on a thread of its own; a throw there would end the test program.
std::thread callOnThread(ServiceHarness& h, json& into, std::string method, json args, uid_t as) {
    return std::thread([&h, &into, method = std::move(method), args = std::move(args), as] {
        try {
            into = h.call(method, args, as);
        } catch (const std::exception& e) {
            into = json{{"thrown", e.what()}};
        }
    });
}

// The test installation's count of the readers users' calls take
// (TESSARUNE_TEST_READ_COUNT_FILE), in a file of this test's own.
class ReadersTaken {
public:
    explicit ReadersTaken(const std::string& name) : path_("/tmp/" + name + "-" + std::to_string(::getpid())) {
        fs::remove(path_);
    }
    ~ReadersTaken() { fs::remove(path_); }
    ReadersTaken(const ReadersTaken&) = delete;
    ReadersTaken& operator=(const ReadersTaken&) = delete;
    std::string setting() const { return "TESSARUNE_TEST_READ_COUNT_FILE=" + path_; }
    // All that user's readers so far.
    size_t by(uid_t uid) const {
        size_t lines = 0;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) lines += line == std::to_string(uid);
        return lines;
    }

private:
    std::string path_;
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds one call took; it must be answered without an error.
double secondsOfAnsweredCall(ServiceHarness& h, const char* method, const json& args, std::optional<uid_t> as) {
    const auto start = Clock::now();
    const auto reply = h.call(method, args, as);
    EXPECT_TRUE(h.answered(reply));
    EXPECT_TRUE(reply.is_array() && reply.size() > 1 && reply[1].is_null()) << reply.dump().substr(0, 400);
    return secondsSince(start);
}

// A user whose every permission check hangs (paths led into a FUSE mount
// that never answers) uses up their own share of stuck checks; another
// user's calls on the healthy volume are answered as ever.
TEST(UserShares, AUsersUnansweredChecksRefuseOnlyThatUser) {
    TemporaryAccount stuck, other;
    ServiceHarness h{BtrfsFixture(),
                     helperWith("TESSARUNE_TEST_UNANSWERED_CHECKS_UID=" + std::to_string(stuck.uid()))};
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    writeCreatingFolders(root + "/open/notes", "one");
    writeCreatingFolders(root + "/open/left/a", "a");
    fs::create_directories(root + "/open/right");
    const Snapshot snap = takeSnapshot(h, "a");
    ASSERT_TRUE(indexed(h, {snap.xid})) << h.helper.log();
    const std::string uuid = h.volumeUUID();

    // Four mounts at once, each check overrunning its 10 s: the volume is
    // dead for this user (one volume: not yet the user's bound everywhere).
    std::vector<json> hung(4);
    std::vector<std::thread> callers;
    for (auto& reply : hung) callers.push_back(callOnThread(h, reply, kMount, {snap.name, uuid, snap.xid}, stuck.uid()));
    for (auto& t : callers) t.join();
    for (const auto& reply : hung) {
        ASSERT_TRUE(h.answered(reply));
        EXPECT_EQ(code(reply[1]), 1040) << reply.dump();
        EXPECT_NE(description(reply[1]).find("stopped responding"), std::string::npos) << reply.dump();
    }

    // The other user's reads and comparisons there are answered.
    const auto versions = h.call(kVersions, {uuid, "/open/notes"}, other.uid());
    ASSERT_TRUE(h.answered(versions));
    EXPECT_TRUE(versions[1].is_null()) << versions.dump();
    EXPECT_FALSE(dataJSON(versions[0]).empty());
    const auto search = h.call(kSearch, {uuid, "notes", kRequest}, other.uid());
    ASSERT_TRUE(h.answered(search));
    EXPECT_TRUE(search[1].is_null()) << search.dump();
    const auto compared = h.call(kLocal, {root + "/open/left", root + "/open/right", false, nullptr}, other.uid());
    ASSERT_TRUE(h.answered(compared));
    EXPECT_TRUE(compared[1].is_null()) << compared.dump();

    // The stuck user is refused at once now, without a new wait.
    const auto start = Clock::now();
    const auto refused = h.call(kVersions, {uuid, "/open/notes"}, stuck.uid());
    ASSERT_TRUE(h.answered(refused));
    EXPECT_EQ(code(refused[1]), 1040) << refused.dump();
    EXPECT_LT(secondsSince(start), 5.0);
    const std::string log = h.helper.log();
    EXPECT_NE(log.find("unresponsive for uid " + std::to_string(stuck.uid())), std::string::npos) << log;
    EXPECT_EQ(log.find("unresponsive for uid " + std::to_string(other.uid())), std::string::npos) << log;
}

// Users whose searches lead into their own mounts that never answer wait
// on those checks holding no history reader: another user's search is
// answered at once, not when their checks give up.
TEST(UserShares, SearchesWaitingOnUnansweredChecksHoldNoReader) {
    std::vector<std::unique_ptr<TemporaryAccount>> stuck;
    std::string stuckUIDs;
    for (int i = 0; i < 3; ++i) {
        stuck.push_back(std::make_unique<TemporaryAccount>());
        stuckUIDs += (i ? "," : "") + std::to_string(stuck.back()->uid());
    }
    TemporaryAccount other;
    ServiceHarness h{BtrfsFixture(), helperWith("TESSARUNE_TEST_UNANSWERED_CHECKS_UID=" + stuckUIDs)};
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    writeCreatingFolders(h.volume.volume() + "/open/notes", "one");
    const Snapshot snap = takeSnapshot(h, "a");
    ASSERT_TRUE(indexed(h, {snap.xid})) << h.helper.log();
    const std::string uuid = h.volumeUUID();

    auto otherSearch = [&] {
        const auto start = Clock::now();
        const auto reply = h.call(kSearch, {uuid, "notes", kRequest}, other.uid());
        EXPECT_TRUE(h.answered(reply));
        EXPECT_TRUE(reply.is_array() && reply.size() > 1 && reply[1].is_null()) << reply.dump();
        return secondsSince(start);
    };
    double unloaded = 0;
    for (int i = 0; i < 2; ++i) unloaded = std::max(unloaded, otherSearch());

    std::vector<json> hung(stuck.size());
    std::vector<std::thread> callers;
    for (size_t i = 0; i < stuck.size(); ++i)
        callers.push_back(callOnThread(h, hung[i], kSearch,
                                       {uuid, "notes", "0A1B2C3D-0000-4000-8000-00000000000" + std::to_string(i)},
                                       stuck[i]->uid()));
    // Their checks are under way, each up to its 10 s deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double loaded = otherSearch();
    for (auto& t : callers) t.join();
    EXPECT_LT(loaded, unloaded + 1.0) << "unloaded " << unloaded << " s";
    for (const auto& reply : hung) {
        ASSERT_TRUE(h.answered(reply));
        EXPECT_EQ(code(reply[1]), 1040) << reply.dump();
    }
}

// Two users keeping long history reads going hold one read connection each:
// root's search does not wait for theirs.
TEST(UserShares, TwoUsersLongReadsLeaveRootARead) {
    TemporaryAccount first, second;
    ServiceHarness h{BtrfsFixture(), helperWith("TESSARUNE_TEST_USER_READ_HOLD_MS=2500")};
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    // Names the users may not see, and one they may.
    fs::create_directories(root + "/closed");
    ::chmod((root + "/closed").c_str(), 0700);
    for (int i = 0; i < 2000; ++i) writeFile(root + "/closed/hidden-" + std::to_string(i), "");
    writeCreatingFolders(root + "/open/hidden-but-shown", "x");
    const Snapshot snap = takeSnapshot(h, "a");
    ASSERT_TRUE(indexed(h, {snap.xid})) << h.helper.log();
    const std::string uuid = h.volumeUUID();

    auto rootSearch = [&] {
        const auto start = Clock::now();
        auto reply = h.call(kSearch, {uuid, "hidden-but-shown", kRequest});
        EXPECT_TRUE(h.answered(reply));
        return secondsSince(start);
    };
    double unloaded = 0;
    for (int i = 0; i < 3; ++i) unloaded = std::max(unloaded, rootSearch());

    // Each user keeps 8 entry searches over the hidden names going.
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (uid_t uid : {first.uid(), second.uid()})
        for (int i = 0; i < 8; ++i)
            load.emplace_back([&, uid] {
                while (!stop) {
                    try {
                        (void)h.call(kEntrySearch, {uuid, snap.xid, "hidden"}, uid);
                    } catch (const std::exception&) {
                    }
                }
            });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double slowest = 0;
    for (int i = 0; i < 6; ++i) {
        slowest = std::max(slowest, rootSearch());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    stop = true;
    for (auto& t : load) t.join();
    EXPECT_LT(slowest, unloaded + 1.0) << "unloaded " << unloaded << " s";
}

// Two users each keeping entry searches and comparisons going hold no more
// than their shares of the readers: a third user's file versions and
// search are answered at once, not after one of theirs, and so are an
// administrator's and root's.
TEST(UserShares, TwoUsersAtTheirReadSharesLeaveAThirdUserARead) {
    TemporaryAccount first, second, third, administrator;
    runChecked({"gpasswd", "-a", administrator.name(), "sudo"});
    ServiceHarness h{BtrfsFixture(),
                     helperWith({"TESSARUNE_TEST_USER_READ_HOLD_MS=2500", "TESSARUNE_TEST_COMPARISON_READ_HOLD_MS=2500",
                                 "TESSARUNE_TEST_READ_HOLD_UIDS=" + std::to_string(first.uid()) + "," +
                                     std::to_string(second.uid())})};
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    writeCreatingFolders(root + "/open/notes", "one");
    for (int i = 0; i < 200; ++i) writeCreatingFolders(root + "/open/many/entry-" + std::to_string(i), "");
    const Snapshot a = takeSnapshot(h, "a");
    writeCreatingFolders(root + "/open/notes", "two, longer");
    const Snapshot b = takeSnapshot(h, "b");
    ASSERT_TRUE(indexed(h, {a.xid, b.xid})) << h.helper.log();
    const std::string uuid = h.volumeUUID();

    const auto timed = [&h](const char* method, const json& args, std::optional<uid_t> as) {
        return secondsOfAnsweredCall(h, method, args, as);
    };
    const json versions = {uuid, "/open/notes"}, search = {uuid, "notes", kRequest};
    // Each caller's slowest of both calls, unloaded and then under load.
    const std::vector<std::pair<const char*, std::optional<uid_t>>> callers = {
        {"a third user", third.uid()}, {"an administrator", administrator.uid()}, {"root", std::nullopt}};
    auto slowestOf = [&](std::optional<uid_t> as) {
        return std::max(timed(kVersions, versions, as), timed(kSearch, search, as));
    };
    std::vector<double> unloaded(callers.size(), 0.0), loaded(callers.size(), 0.0);
    for (int i = 0; i < 2; ++i)
        for (size_t c = 0; c < callers.size(); ++c) unloaded[c] = std::max(unloaded[c], slowestOf(callers[c].second));

    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    auto keepCalling = [&](uid_t uid, const char* method, json args) {
        load.emplace_back([&, uid, method, args = std::move(args)] {
            while (!stop) {
                try {
                    (void)h.call(method, args, uid);
                } catch (const std::exception&) {
                }
            }
        });
    };
    for (uid_t uid : {first.uid(), second.uid()}) {
        for (int i = 0; i < 8; ++i) keepCalling(uid, kEntrySearch, {uuid, a.xid, "entry"});
        for (int i = 0; i < 2; ++i) keepCalling(uid, kSubtree, {uuid, "/open", a.xid, b.xid});
    }
    // Whoever came first may have taken a second reader before the other
    // came: it is given back within one held read.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    for (int i = 0; i < 4; ++i) {
        for (size_t c = 0; c < callers.size(); ++c) loaded[c] = std::max(loaded[c], slowestOf(callers[c].second));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    stop = true;
    for (auto& t : load) t.join();
    for (size_t c = 0; c < callers.size(); ++c)
        EXPECT_LT(loaded[c], unloaded[c] + 1.0) << callers[c].first << ", unloaded " << unloaded[c] << " s";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// `count` new accounts, and their uids as the test installation's list of
// users whose reads are held.
std::string makeAccounts(std::vector<std::unique_ptr<TemporaryAccount>>& accounts, size_t count) {
    std::string uids;
    for (size_t i = 0; i < count; ++i) {
        accounts.push_back(std::make_unique<TemporaryAccount>());
        uids += (i ? "," : "") + std::to_string(accounts.back()->uid());
    }
    return uids;
}

// Beside 4 and beside 20 users who each keep entry searches going (each
// read holding its reader a second), a third user who reads now and then
// goes first when a reader comes back: the loading users have one between
// two of their calls again and again, and holding nothing at that moment
// is no turn of theirs. Each read of the third user's calls waits at most
// for the first reader given back; root and an administrator read from the
// reserve. Bounds in held reads, with a margin for two busy cores: before,
// beside 20 users the third user's calls waited about 27 s. How long the
// waits are is measured by bench/reader-waits; the order is checked,
// reader by reader, in ReadPoolTest.
TEST(UserShares, AUserWhoRarelyReadsGoesBeforeUsersWhoKeepTheReadersBusy) {
    using namespace std::chrono_literals;
    constexpr double kHoldSeconds = 1.0;
    constexpr size_t kMostLoading = 20;
    std::vector<std::unique_ptr<TemporaryAccount>> loading;
    const std::string loadingUIDs = makeAccounts(loading, kMostLoading);
    TemporaryAccount third, administrator;
    runChecked({"gpasswd", "-a", administrator.name(), "sudo"});
    ServiceHarness h{BtrfsFixture(), helperWith({"TESSARUNE_TEST_USER_READ_HOLD_MS=1000",
                                                 "TESSARUNE_TEST_READ_HOLD_UIDS=" + loadingUIDs})};
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    writeCreatingFolders(root + "/open/notes", "one");
    for (int i = 0; i < 50; ++i) writeCreatingFolders(root + "/open/many/entry-" + std::to_string(i), "");
    const Snapshot a = takeSnapshot(h, "a");
    ASSERT_TRUE(indexed(h, {a.xid})) << h.helper.log();
    const std::string uuid = h.volumeUUID();

    const json versions = {uuid, "/open/notes"}, search = {uuid, "notes", kRequest};
    const auto timed = [&h](const char* method, const json& args, std::optional<uid_t> as) {
        return secondsOfAnsweredCall(h, method, args, as);
    };
    struct Read {
        const char* what;
        const char* method;
        const json& args;
    };
    const Read reads[] = {{"file versions", kVersions, versions}, {"search", kSearch, search}};
    std::vector<double> unloaded;
    for (const auto& r : reads) {
        double slowest = 0;
        for (int i = 0; i < 3; ++i) slowest = std::max(slowest, timed(r.method, r.args, third.uid()));
        unloaded.push_back(slowest);
    }

    for (const size_t users : {size_t(4), kMostLoading}) {
        SCOPED_TRACE(std::to_string(users) + " users keep the readers busy");
        // Each writes its searches at once and reads none, until it is
        // killed: the helper drops those still waiting with the connection.
        const json entrySearch = {uuid, a.xid, "entry"};
        std::vector<std::unique_ptr<BackgroundClient>> load;
        for (size_t i = 0; i < users; ++i)
            load.push_back(std::make_unique<BackgroundClient>(
                h, std::vector<std::string>{"--flood", "1", "64", "600000", kEntrySearch, entrySearch.dump()},
                loading[i]->uid()));
        // Every one of them served at least once (three readers for their
        // two running searches each), so that their use of the readers
        // counts: a user who never had one goes first, rightly.
        std::this_thread::sleep_for(std::chrono::duration<double>(3.0 + double(users) * 2 * kHoldSeconds / 3));
        for (size_t r = 0; r < std::size(reads); ++r) {
            SCOPED_TRACE(reads[r].what);
            // Each read of a call waits at most for the first reader given
            // back, one held read: its later reads go before the reads of
            // calls that began after it, and nothing of the call is kept
            // between its reads. A call reads at most twice (file versions:
            // the folder's levels, then its records, with looks at the live
            // tree between them), so no call waits longer than two loading
            // reads and a second.
            const double longest = unloaded[r] + 2 * kHoldSeconds + 1.0;
            std::vector<double> took;
            for (int i = 0; i < 7; ++i) {
                took.push_back(timed(reads[r].method, reads[r].args, third.uid()));
                if (took.back() > 3 * longest) break;  // no need to sit through the rest
                std::this_thread::sleep_for(1s);
            }
            EXPECT_LT(median(took), unloaded[r] + 2 * kHoldSeconds) << "unloaded " << unloaded[r] << " s";
            EXPECT_LT(*std::max_element(took.begin(), took.end()), longest) << "unloaded " << unloaded[r] << " s";
        }
        // The reserve: root and an administrator are not among those who wait.
        for (const auto& [who, as] : {std::pair<const char*, std::optional<uid_t>>{"root", std::nullopt},
                                      {"an administrator", administrator.uid()}})
            EXPECT_LT(timed(kVersions, versions, as), unloaded[0] + 1.0) << who;
    }
}

// How many readers each history call of a user takes: each wait for one is
// a turn behind the users who keep the readers busy, so a call's reads with
// nothing but reads between them are one read, and only work that is no
// read (a look at the live folders, a permission check, a mount) stands
// between two. Before, a user's file versions took three readers (the
// folder's levels, its replacements, its records) and read the snapshots
// on the write connection besides; beside busy users each wait was about a
// third of a hold.
TEST(UserShares, EachHistoryCallOfAUserTakesFewReaders) {
    TemporaryAccount user;
    const ReadersTaken readers("tr-readers-taken");
    ServiceHarness h{BtrfsFixture(), helperWith(readers.setting())};
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    writeCreatingFolders(root + "/open/notes", "one");
    writeCreatingFolders(root + "/open/gone", "g");
    for (int i = 0; i < 50; ++i) writeCreatingFolders(root + "/open/many/entry-" + std::to_string(i), "");
    const Snapshot a = takeSnapshot(h, "a");
    fs::remove(root + "/open/gone");
    writeFile(root + "/open/notes", "two");
    const Snapshot b = takeSnapshot(h, "b");
    ASSERT_TRUE(indexed(h, {a.xid, b.xid})) << h.helper.log();
    const std::string uuid = h.volumeUUID();
    const auto takenByUser = [&] { return readers.by(user.uid()); };
    struct Case {
        const char* what;
        const char* method;
        json args;
        size_t mostReaders;
    };
    // Two: the folders' levels (judged before a read of their rows, or
    // after rows whose folders it judges), a look at the live tree, then
    // the rows. One: the judging happens inside the read.
    const Case cases[] = {
        {"file versions", kVersions, {uuid, "/open/notes"}, 2},
        {"union of a folder", kUnion, {uuid, "/open"}, 2},
        {"search of every version", kSearch, {uuid, "notes", kRequest}, 1},
        {"entries of a folder", kEntries, {uuid, a.xid, "/open/many"}, 2},
        {"entry search", kEntrySearch, {uuid, a.xid, "entry"}, 1},
        {"deleted files", kDeleted, {uuid, 100}, 2},
        {"space report", kSpace, {uuid, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first call fills what is kept for every caller a minute (the
        // folders changed since a snapshot); the second counts.
        for (int call = 0; call < 2; ++call) {
            const size_t before = takenByUser();
            const auto reply = h.call(c.method, c.args, user.uid());
            ASSERT_TRUE(h.answered(reply));
            ASSERT_TRUE(reply.is_array() && reply.size() > 1 && reply[1].is_null()) << reply.dump().substr(0, 400);
            if (call == 1) {
                EXPECT_LE(takenByUser() - before, c.mostReaders);
            }
        }
    }
}

// What a user's call reads of the history beside its own reads follows the
// history's writes, not the clock: once its verdicts are stale (2 s here)
// its sweep walks the head's folders again and meets the closed ones
// (the snapshots' folder), and reads none of them again, so the call takes
// as many readers as one within the verdicts' window; after a snapshot is
// written, the next sweep reads them anew. Before, what the sweep read was
// kept a minute whatever was written, and after it a call took 5 readers
// where one within the minute took 2 (3 of them the sweep's, each a wait
// behind the users who keep the readers busy); the levels of each closed
// folder it met were a read of their own at every sweep.
TEST(UserShares, AUsersSweepReadsTheHistoryAgainOnlyAfterItWasWritten) {
    using namespace std::chrono_literals;
    TemporaryAccount user;
    const ReadersTaken readers("tr-sweep-readers");
    constexpr auto kVerdicts = 2s;
    ServiceHarness h{BtrfsFixture(), helperWith({readers.setting(), "TESSARUNE_TEST_VERDICT_SECONDS=2"})};
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    writeCreatingFolders(root + "/open/notes", "one");
    for (int i = 0; i < 20; ++i) writeCreatingFolders(root + "/open/many/entry-" + std::to_string(i), "");
    const Snapshot a = takeSnapshot(h, "a");
    ASSERT_TRUE(indexed(h, {a.xid})) << h.helper.log();
    const json versions = {h.volumeUUID(), "/open/notes"};
    const auto readersOfACall = [&] {
        const size_t before = readers.by(user.uid());
        const auto reply = h.call(kVersions, versions, user.uid());
        EXPECT_TRUE(h.answered(reply) && reply.size() > 1 && reply[1].is_null()) << reply.dump().substr(0, 400);
        return readers.by(user.uid()) - before;
    };
    // The first call sweeps and fills what every caller shares.
    (void)readersOfACall();
    const size_t within = readersOfACall();
    std::this_thread::sleep_for(kVerdicts + 500ms);
    EXPECT_LE(readersOfACall(), within) << "a call whose sweep came due again, nothing written";

    writeCreatingFolders(root + "/open/later/notes", "new");
    const Snapshot b = takeSnapshot(h, "b");
    ASSERT_TRUE(indexed(h, {b.xid})) << h.helper.log();
    std::this_thread::sleep_for(kVerdicts + 500ms);
    EXPECT_GT(readersOfACall(), within) << "the sweep after a snapshot was written read the history anew";
    std::this_thread::sleep_for(kVerdicts + 500ms);
    EXPECT_LE(readersOfACall(), within) << "the sweep after that, nothing written since";
}

// Readers reading at once share no lock of SQLite's. With its memory
// statistics on (the system library's default, with no lookaside) every
// allocation of every reader took one lock for the whole process: three
// users' searches over every version of 200,000 names held their readers
// 4-6 times as long at once as alone, and a user who read now and then
// waited on them (bench/installed-reader-waits). The helper turns them off
// before SQLite starts; what SQLite counts then stays nothing.
TEST(UserShares, ReadersAtOnceTakeNoLockForSQLitesMemoryCount) {
    TemporaryAccount user;
    const std::string counted = "/tmp/tr-sqlite-memory-" + std::to_string(::getpid());
    fs::remove(counted);
    struct RemoveCount {
        std::string path;
        ~RemoveCount() { fs::remove(path); }
    } removeCount{counted};
    ServiceHarness h{BtrfsFixture(), helperWith("TESSARUNE_TEST_SQLITE_MEMORY_FILE=" + counted)};
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    writeCreatingFolders(h.volume.volume() + "/open/notes", "one");
    const Snapshot a = takeSnapshot(h, "a");
    ASSERT_TRUE(indexed(h, {a.xid})) << h.helper.log();
    const auto reply = h.call(kVersions, {h.volumeUUID(), "/open/notes"}, user.uid());
    ASSERT_TRUE(h.answered(reply));
    ASSERT_TRUE(reply.size() > 1 && reply[1].is_null()) << reply.dump().substr(0, 400);
    std::vector<std::string> lines;
    std::ifstream in(counted);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty()) << "no reader taken for the user's call";
    for (const auto& line : lines) EXPECT_EQ(line, "0") << "bytes SQLite counted as held";
}

// However long a user's previous read held a reader (nothing, 3 s, 15 s),
// its next call beside 4 and beside 20 users who keep the readers busy
// (each read held 100 ms) waits for about one turn of theirs: a waiting
// read is put back by its user's recent use by at most twice the longest
// wait then (at least a second), then waits for the reads placed before
// it; its call's later reads go first. Before, its use was fixed as it began
// to wait while the busy users' grew, and it waited until theirs passed
// it: beside 20 users who had just begun, after the 15 s read of the rows
// beside 4, 52 s (a probe saw 9.9 s beside 4 and over 40 s beside 20).
TEST(UserShares, AUsersNextCallWaitsAboutOneTurnHoweverLongItsPreviousReadHeldAReader) {
    using namespace std::chrono_literals;
    constexpr double kHoldSeconds = 0.1;
    constexpr size_t kMostLoading = 20;
    std::vector<std::unique_ptr<TemporaryAccount>> loading;
    const std::string loadingUIDs = makeAccounts(loading, kMostLoading);
    // One user through every row: what it read in the rows before counts
    // too, as its use over the last half minute.
    TemporaryAccount user;
    // While it names a user, that user's reads wait inside their readers.
    const std::string pause = "/tmp/tr-read-pause-" + std::to_string(::getpid());
    ServiceHarness h{BtrfsFixture(), helperWith({"TESSARUNE_TEST_USER_READ_HOLD_MS=100",
                                                 "TESSARUNE_TEST_READ_HOLD_UIDS=" + loadingUIDs,
                                                 "TESSARUNE_TEST_READ_PAUSE_FILE=" + pause})};
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    writeCreatingFolders(root + "/open/notes", "one");
    for (int i = 0; i < 50; ++i) writeCreatingFolders(root + "/open/many/entry-" + std::to_string(i), "");
    const Snapshot a = takeSnapshot(h, "a");
    ASSERT_TRUE(indexed(h, {a.xid})) << h.helper.log();
    const std::string uuid = h.volumeUUID();
    const json versions = {uuid, "/open/notes"};
    double unloaded = 0;
    for (int i = 0; i < 3; ++i)
        unloaded = std::max(unloaded, secondsOfAnsweredCall(h, kVersions, versions, loading[0]->uid()));

    struct Row {
        size_t users;
        int previousSeconds;
    };
    const Row rows[] = {{4, 0}, {4, 3}, {4, 15}, {kMostLoading, 0}, {kMostLoading, 3}, {kMostLoading, 15}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.users) + " busy users, previous read " + std::to_string(row.previousSeconds) +
                     " s");
        // Each writes its searches at once and reads none, until it is
        // killed: the helper drops those still waiting with the connection.
        const json entrySearch = {uuid, a.xid, "entry"};
        std::vector<std::unique_ptr<BackgroundClient>> load;
        for (size_t i = 0; i < row.users; ++i)
            load.push_back(std::make_unique<BackgroundClient>(
                h, std::vector<std::string>{"--flood", "1", "250", "600000", kEntrySearch, entrySearch.dump()},
                loading[i]->uid()));
        std::this_thread::sleep_for(3s);
        if (row.previousSeconds > 0) {
            writeFile(pause, std::to_string(user.uid()));
            json previous;
            auto reading = callOnThread(h, previous, kVersions, versions, user.uid());
            std::this_thread::sleep_for(std::chrono::seconds(row.previousSeconds));
            fs::remove(pause);
            reading.join();
            ASSERT_TRUE(h.answered(previous)) << previous.dump();
        }
        const double took = secondsOfAnsweredCall(h, kVersions, versions, user.uid());
        // One turn of the busy users: each has two searches waiting or running.
        const double turn = 2.0 * double(row.users) * kHoldSeconds / 3;
        // Put back by at most twice the longest wait (about a turn) and a
        // hold, at least a second; then the reads placed before it. Wide:
        // two busy cores.
        const double bound = unloaded + 3.0 + 6 * turn;
        EXPECT_LT(took, bound) << "unloaded " << unloaded << " s";
    }
}

// A user's comparison answer being written and a second as large waiting
// behind it (the client reads neither yet), then a push to every client:
// both answers arrive whole and the connection stays open.
TEST(UserShares, APushBehindTwoLargeAnswersClosesNothing) {
    TemporaryAccount user;
    ServiceHarness h{BtrfsFixture(), InstalledHelper()};
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    fs::create_directories(root + "/open/empty");
    // Names of control characters, six bytes each in the answer: about
    // 20 MiB for 900 of them.
    std::string deep = root + "/open/full";
    for (int level = 0; level < 18; ++level) deep += "/" + std::string(200, '\x01');
    fs::create_directories(deep);
    for (int i = 0; i < 900; ++i) writeFile(deep + "/" + std::to_string(i), "");

    const json compare = {root + "/open/empty", root + "/open/full", false, nullptr};
    // Both asked at once and neither read for ten seconds; meanwhile root
    // makes a snapshot, which every connection is told of. The second answer
    // may still be made after that on a busy machine: each is awaited 60 s.
    auto flood = std::async(std::launch::async, [&] {
        return h.runClient({"--flood", "1", "2", "10000", kLocal, compare.dump(), "60"}, user.uid());
    });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    (void)takeSnapshot(h, "pushed");
    const auto result = flood.get();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("replies 2 of "), std::string::npos) << result.out << h.helper.log();
    EXPECT_EQ(result.out.find("error "), std::string::npos) << result.out;
    EXPECT_EQ(h.helper.log().find("closing connection from pid="), std::string::npos) << h.helper.log();
}

// A user's long comparisons have a place of their own: the same user's
// file-version lookups (the file manager's emblems) are answered meanwhile.
TEST(UserShares, AUsersComparisonsLeaveTheirHistoryReads) {
    TemporaryAccount user;
    ServiceHarness h{BtrfsFixture(), helperWith("TESSARUNE_TEST_COMPARISON_READ_HOLD_MS=8000")};
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    writeCreatingFolders(root + "/open/notes", "one");
    const Snapshot a = takeSnapshot(h, "a");
    writeCreatingFolders(root + "/open/notes", "two, longer");
    const Snapshot b = takeSnapshot(h, "b");
    ASSERT_TRUE(indexed(h, {a.xid, b.xid})) << h.helper.log();
    const std::string uuid = h.volumeUUID();

    std::vector<json> comparisons(2);
    std::vector<std::thread> callers;
    for (auto& reply : comparisons)
        callers.push_back(callOnThread(h, reply, kSubtree, {uuid, "/open", a.xid, b.xid}, user.uid()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto start = Clock::now();
    const auto versions = h.call(kVersions, {uuid, "/open/notes"}, user.uid());
    const double took = secondsSince(start);
    for (auto& t : callers) t.join();

    ASSERT_TRUE(h.answered(versions));
    EXPECT_TRUE(versions[1].is_null()) << versions.dump();
    EXPECT_LT(took, 2.0);
    for (const auto& reply : comparisons) {
        ASSERT_TRUE(h.answered(reply));
        EXPECT_TRUE(reply[1].is_null()) << reply.dump().substr(0, 400);
    }
}

// Two users each have a history read holding their reader and a second one
// waiting for it (file versions, which waits for nothing else, and a search,
// which also asks whether it was cancelled), the first a third read waiting
// for its turn, and the second a comparison holding their comparison's reader
// and one more waiting for its turn, when root asks the helper to quit or it
// gets SIGTERM. The waiting calls end unread: answered "restarting" or their
// connections closed; the quit waits for the calls that hold a reader alone,
// not for the waiting ones to read after them.
TEST(UserShares, ReadsWaitingForAReaderEndWhenTheHelperStops) {
    using namespace std::chrono_literals;
    constexpr auto kHold = 4s;
    const std::string hold = std::to_string(std::chrono::milliseconds(kHold).count());
    enum class Stop { quit, sigterm };
    for (const Stop stop : {Stop::quit, Stop::sigterm}) {
        SCOPED_TRACE(stop == Stop::quit ? "root asks the helper to quit" : "the helper gets SIGTERM");
        TemporaryAccount first, second;
        ServiceHarness h{BtrfsFixture(), helperWith({"TESSARUNE_TEST_USER_READ_HOLD_MS=" + hold,
                                                     "TESSARUNE_TEST_COMPARISON_READ_HOLD_MS=" + hold})};
        makeReachableByOthers(h.volume.volume(), h.volume.directory());
        writeCreatingFolders(h.volume.volume() + "/open/notes", "one");
        const Snapshot a = takeSnapshot(h, "a");
        writeCreatingFolders(h.volume.volume() + "/open/notes", "two, longer");
        const Snapshot b = takeSnapshot(h, "b");
        ASSERT_TRUE(indexed(h, {a.xid, b.xid})) << h.helper.log();
        const std::string uuid = h.volumeUUID();
        const json versions = {uuid, "/open/notes"}, subtree = {uuid, "/open", a.xid, b.xid};

        auto connectionsOf = [&](const TemporaryAccount& user) {
            const std::string log = h.helper.log(), wanted = "user=" + user.name() + ":";
            size_t n = 0;
            for (size_t at = log.find(wanted); at != std::string::npos; at = log.find(wanted, at + 1)) ++n;
            return n;
        };
        // Each call's connection accepted, and a moment for it to reach its wait.
        auto awaitConnections = [&](size_t ofFirst, size_t ofSecond) {
            const auto deadline = Clock::now() + 30s;
            while ((connectionsOf(first) < ofFirst || connectionsOf(second) < ofSecond) && Clock::now() < deadline)
                std::this_thread::sleep_for(50ms);
            std::this_thread::sleep_for(500ms);
            return connectionsOf(first) >= ofFirst && connectionsOf(second) >= ofSecond;
        };
        std::vector<std::thread> callers;
        // The calls that take a reader first keep it for the hold.
        json heldFirst, heldSecond, heldComparison;
        std::atomic<Clock::rep> heldAnswered{0};
        auto heldCall = [&](json& into, const char* method, const json& args, uid_t as) {
            callers.emplace_back([&, method, args, as] {
                callOnThread(h, into, method, args, as).join();
                const auto now = Clock::now().time_since_epoch().count();
                for (auto seen = heldAnswered.load(); seen < now && !heldAnswered.compare_exchange_weak(seen, now);) {
                }
            });
        };
        heldCall(heldFirst, kVersions, versions, first.uid());
        heldCall(heldSecond, kVersions, versions, second.uid());
        heldCall(heldComparison, kSubtree, subtree, second.uid());
        ASSERT_TRUE(awaitConnections(1, 2)) << h.helper.log();
        json waitingVersions, waitingSearch, waitingTurn, waitingComparison;
        callers.push_back(callOnThread(h, waitingVersions, kVersions, versions, first.uid()));
        callers.push_back(callOnThread(h, waitingSearch, kSearch, {uuid, "notes", kRequest}, second.uid()));
        callers.push_back(callOnThread(h, waitingComparison, kSubtree, subtree, second.uid()));
        ASSERT_TRUE(awaitConnections(2, 4)) << h.helper.log();
        // The first user's two places are taken: this one waits for its turn.
        callers.push_back(callOnThread(h, waitingTurn, kVersions, versions, first.uid()));
        ASSERT_TRUE(awaitConnections(3, 4)) << h.helper.log();

        const auto stopped = Clock::now();
        std::optional<int> status;
        if (stop == Stop::quit) {
            EXPECT_EQ(h.call("requestQuitWithReply:", json::array())[0], true);
            status = h.helper.waitForExit(60s);
        } else {
            ASSERT_EQ(::kill(h.helper.pid(), SIGTERM), 0);
            status = h.helper.waitForExit(20s);
        }
        const auto exited = Clock::now();
        for (auto& t : callers) t.join();
        const double exitedAfterStop = std::chrono::duration<double>(exited - stopped).count();
        const double exitedAfterHeldCalls =
            std::chrono::duration<double>(exited - Clock::time_point(Clock::duration(heldAnswered.load()))).count();
        EXPECT_EQ(status, std::optional<int>(0)) << h.helper.log();

        // Unread: the sentence of a restart, or a connection that ended.
        for (const auto& [what, reply] : {std::pair{"file versions", &waitingVersions},
                                          {"search", &waitingSearch},
                                          {"file versions waiting for its turn", &waitingTurn},
                                          {"comparison waiting for its turn", &waitingComparison}}) {
            SCOPED_TRACE(what);
            if (reply->is_array()) {
                EXPECT_EQ(code(reply->back()), 1060) << reply->dump().substr(0, 400);
            } else {
                EXPECT_TRUE(*reply == "closed" || reply->contains("thrown")) << reply->dump();
            }
        }
        if (stop == Stop::quit) {
            // The drain lets the calls that hold a reader finish; one whose
            // next read would wait for a reader ends there.
            for (const auto* reply : {&heldFirst, &heldSecond, &heldComparison}) {
                ASSERT_TRUE(h.answered(*reply));
                EXPECT_TRUE(reply->back().is_null() || code(reply->back()) == 1060) << reply->dump().substr(0, 400);
            }
            const std::string log = h.helper.log();
            EXPECT_NE(log.find("quit: drain complete"), std::string::npos) << log;
            // When the held calls end, not a waiting call's hold after them.
            EXPECT_LT(exitedAfterHeldCalls, std::chrono::duration<double>(kHold).count() / 2) << log;
        } else {
            // The stop waits for no read.
            EXPECT_LT(exitedAfterStop, std::chrono::duration<double>(kHold).count() / 2) << h.helper.log();
        }
    }
}

// A volume whose index holds /open/notes and /fuse/inside/doc, readable by
// others; then a FUSE mount that never answers covers /fuse (allow_other:
// root's own looks reach it, as they reach a hung network mount).
struct BelowAnUnansweredMount {
    TemporaryAccount user;
    ServiceHarness h{BtrfsFixture(), InstalledHelper()};
    std::string root, uuid;
    std::unique_ptr<UnansweredFuseMount> fuse;

    void SetUp() {
        makeReachableByOthers(h.volume.volume(), h.volume.directory());
        root = h.volume.volume();
        writeCreatingFolders(root + "/open/notes", "one");
        writeCreatingFolders(root + "/fuse/inside/doc", "two");
        const Snapshot snap = takeSnapshot(h, "a");
        ASSERT_TRUE(indexed(h, {snap.xid})) << h.helper.log();
        uuid = h.volumeUUID();
        // Answered before anything hangs.
        const auto versions = h.call(kVersions, {uuid, "/fuse/inside/doc"}, user.uid());
        ASSERT_TRUE(h.answered(versions));
        ASSERT_TRUE(versions[1].is_null()) << versions.dump();
        fuse = std::make_unique<UnansweredFuseMount>(root + "/fuse");
        ASSERT_TRUE(fuse->mounted) << std::strerror(errno);
    }

    // The call as the user, waited for at most `seconds`; nothing when it
    // was not answered by then (the caller unmounts, and it comes back).
    std::optional<json> callWithin(std::thread& caller, json& into, const std::string& method, json args, uid_t as,
                                   double seconds, double& took) {
        auto done = std::make_shared<std::promise<void>>();
        auto answered = done->get_future();
        const auto start = Clock::now();
        caller = std::thread([this, &into, method, args, as, done] {
            try {
                into = h.call(method, args, as);
            } catch (const std::exception& e) {
                into = json{{"thrown", e.what()}};
            }
            done->set_value();
        });
        const bool inTime = answered.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
        took = secondsSince(start);
        if (!inTime) return std::nullopt;
        caller.join();
        return into;
    }
};

long helperThreads(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Threads:")) return std::stol(line.substr(8));
    return -1;
}

// The helper's thread count once it is back to `before`, or after 10 s.
long helperThreadsWithin10s(pid_t helper, long before) {
    long threads = helperThreads(helper);
    for (int i = 0; i < 100 && threads > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        threads = helperThreads(helper);
    }
    return threads;
}

// The helper's own looks at the live tree for a user's read (whether the
// folder is the indexed one, whether the item is there, the live listing)
// run under the checks' deadline: each read below a mount that never
// answers is answered 1040 in time, the threads stuck there come back once
// it goes, and the same read is answered then.
TEST(UserShares, AReadBelowAMountThatNeverAnswersIsAnsweredInTime) {
    BelowAnUnansweredMount m;
    // Each read by a user of its own: a first one's fence would refuse the
    // next before it looked.
    TemporaryAccount second;
    ASSERT_NO_FATAL_FAILURE(m.SetUp());
    const long threadsBefore = helperThreads(m.h.helper.pid());
    struct Read {
        const char* method;
        const char* path;
        uid_t as;
    };
    const Read reads[] = {{kVersions, "/fuse/inside/doc", m.user.uid()}, {kUnion, "/fuse/inside", second.uid()}};
    for (const auto& read : reads) {
        SCOPED_TRACE(read.method);
        std::thread caller;
        json reply;
        double took = 0;
        const auto answer = m.callWithin(caller, reply, read.method, {m.uuid, read.path}, read.as, 40, took);
        if (!answer) {
            ADD_FAILURE() << "no answer within " << took << " s";
            m.fuse.reset();
            caller.join();
            continue;
        }
        ASSERT_TRUE(m.h.answered(*answer));
        EXPECT_EQ(code((*answer)[1]), 1040) << answer->dump();
        EXPECT_NE(description((*answer)[1]).find("stopped responding"), std::string::npos) << answer->dump();
        EXPECT_LT(took, 30.0);
    }
    // The mount goes: what was stuck in it returns, and the read is answered.
    m.fuse.reset();
    EXPECT_LE(helperThreadsWithin10s(m.h.helper.pid(), threadsBefore), threadsBefore);
    const auto again = m.h.call(kVersions, {m.uuid, "/fuse/inside/doc"}, m.user.uid());
    ASSERT_TRUE(m.h.answered(again));
    EXPECT_TRUE(again[1].is_null()) << again.dump();
    EXPECT_FALSE(dataJSON(again[0]).empty());
}

// A user's comparison of live folders where one is the mount that never
// answers, lies below it, or holds it: answered in time, and the threads
// stuck there come back once it goes.
TEST(UserShares, ALocalComparisonBesideAMountThatNeverAnswersIsAnsweredInTime) {
    BelowAnUnansweredMount m;
    // A user per comparison: a first one's fence would refuse the next
    // before it looked.
    TemporaryAccount second, third;
    ASSERT_NO_FATAL_FAILURE(m.SetUp());
    const long threadsBefore = helperThreads(m.h.helper.pid());
    struct Compare {
        const char* what;
        std::string other;
        uid_t as;
        int code;  // 0: compared, the mount point a folder the walk does not enter
    };
    const Compare compares[] = {{"the mount itself", m.root + "/fuse", m.user.uid(), 1040},
                                {"below the mount", m.root + "/fuse/inside", second.uid(), 1040},
                                {"a folder holding the mount", m.root, third.uid(), 0}};
    for (const auto& compare : compares) {
        SCOPED_TRACE(compare.what);
        std::thread caller;
        json reply;
        double took = 0;
        const auto answer = m.callWithin(caller, reply, kLocal, {m.root + "/open", compare.other, false, nullptr},
                                         compare.as, 40, took);
        if (!answer) {
            ADD_FAILURE() << "no answer within " << took << " s";
            m.fuse.reset();
            caller.join();
            continue;
        }
        ASSERT_TRUE(m.h.answered(*answer));
        if (compare.code == 0) {
            EXPECT_TRUE((*answer)[1].is_null()) << answer->dump();
        } else {
            EXPECT_EQ(code((*answer)[1]), compare.code) << answer->dump();
        }
        EXPECT_LT(took, 30.0);
    }
    m.fuse.reset();
    EXPECT_LE(helperThreadsWithin10s(m.h.helper.pid(), threadsBefore), threadsBefore);
}

// A user's call whose check waits on the mount that never answers, from
// connections that close meanwhile: the wait ends with its caller, not at
// the check's 10 s deadline, so the user's next call, which waits behind it
// for the user's place, is answered before any check of theirs is said not
// to have answered. The threads stuck there come back once the mount goes.
TEST(UserShares, ACheckOnAMountThatNeverAnswersEndsWhenItsCallerGoes) {
    BelowAnUnansweredMount m;
    TemporaryAccount second;
    ASSERT_NO_FATAL_FAILURE(m.SetUp());
    const long threadsBefore = helperThreads(m.h.helper.pid());
    struct Row {
        const char* what;
        const char* method;
        json hung;
        int connections;  // as many as the user's place runs at once
        json next;
        uid_t as;
    };
    const Row rows[] = {
        {"a local comparison of the mount", kLocal, {m.root + "/open", m.root + "/fuse", false, nullptr}, 1,
         {m.root + "/open", m.root + "/open", false, nullptr}, m.user.uid()},
        {"the versions of an item below it", kVersions, {m.uuid, "/fuse/inside/doc"}, 2, {m.uuid, "/open/notes"},
         second.uid()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        {
            BackgroundClient callers(
                m.h, {"--flood", std::to_string(row.connections), "1", "600000", row.method, row.hung.dump()},
                row.as);
            // Long enough for the calls to reach their checks.
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        const auto next = m.h.call(row.method, row.next, row.as);
        ASSERT_TRUE(m.h.answered(next));
        EXPECT_TRUE(next[1].is_null()) << next.dump();
        const std::string log = m.h.helper.log();
        EXPECT_EQ(log.find("as unresponsive for uid " + std::to_string(row.as) + " "), std::string::npos)
            << "the next call waited for the check its caller left\n"
            << log;
    }
    m.fuse.reset();
    EXPECT_LE(helperThreadsWithin10s(m.h.helper.pid(), threadsBefore), threadsBefore);
}

// A user's own FUSE mount (no allow_other, as sshfs makes one: root is
// refused there) inside a compared folder is an entry of that folder, not a
// tree to walk: the comparison is answered with it listed, whether the
// mount answers or not.
TEST(UserShares, ALocalComparisonListsTheUsersOwnMountInsideAComparedFolder) {
    TemporaryAccount user;
    ServiceHarness h{BtrfsFixture(), InstalledHelper()};
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    writeCreatingFolders(root + "/other/notes", "one");
    struct Case {
        const char* what;
        bool answers;
        const char* mount;  // in the compared folder
    };
    const Case cases[] = {{"a mount that answers", true, "/fmnt"},
                          {"a mount that never answers", false, "/fmnt"},
                          {"a mount that never answers, a folder down", false, "/sub/fmnt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string home = root + "/home-" + std::to_string(&c - cases);
        writeCreatingFolders(home + "/notes", "one");
        fs::create_directories(home + c.mount);
        for (std::string level = home + c.mount; level.size() >= home.size(); level = fs::path(level).parent_path())
            ASSERT_EQ(::chown(level.c_str(), user.uid(), user.primaryGroup()), 0) << level;
        ASSERT_EQ(::chown((home + "/notes").c_str(), user.uid(), user.primaryGroup()), 0);
        UnansweredFuseMount fuse(home + c.mount, FuseOwner{user.uid(), user.primaryGroup()});
        ASSERT_TRUE(fuse.mounted) << std::strerror(errno);
        std::optional<FuseStatisticsServer> server;
        if (c.answers) server.emplace(fuse, FuseStatisticsServer::Figures{}, false);
        const auto reply = h.call(kLocal, {home, root + "/other", false, nullptr}, user.uid());
        ASSERT_TRUE(h.answered(reply));
        if (!reply[1].is_null()) {
            ADD_FAILURE() << reply.dump();
            continue;
        }
        const json result = dataJSON(reply[0]);
        std::map<std::string, std::string> rows;
        for (const auto& row : result["rows"]) rows[row["path"].get<std::string>()] = row["kind"].get<std::string>();
        EXPECT_EQ(rows[c.mount], "deleted") << result.dump();
        server.reset();
    }
}

// A user's search walks into a folder of the mount as the user and does
// not answer: the warning names that folder, not the volume the check was
// kept under.
TEST(UserShares, TheStuckCheckWarningNamesThePathThatDidNotAnswer) {
    BelowAnUnansweredMount m;
    ASSERT_NO_FATAL_FAILURE(m.SetUp());
    const auto refused = m.h.call(kSearch, {m.uuid, "doc", kRequest}, m.user.uid());
    ASSERT_TRUE(m.h.answered(refused));
    EXPECT_EQ(code(refused[1]), 1040) << refused.dump();
    const std::string log = m.h.helper.log();
    EXPECT_NE(log.find("permission check on " + m.root + "/fuse/inside did not answer within 10s"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("permission check on " + m.root + " did not answer"), std::string::npos) << log;
}

// The check that hung fenced the user's whole volume; once the mount that
// did not answer is unmounted, the user's reads there are answered again.
TEST(UserShares, AFenceEndsWhenTheMountThatDidNotAnswerIsUnmounted) {
    BelowAnUnansweredMount m;
    ASSERT_NO_FATAL_FAILURE(m.SetUp());
    const auto refused = m.h.call(kSearch, {m.uuid, "doc", kRequest}, m.user.uid());
    ASSERT_TRUE(m.h.answered(refused));
    ASSERT_EQ(code(refused[1]), 1040) << refused.dump();
    const auto fenced = m.h.call(kVersions, {m.uuid, "/open/notes"}, m.user.uid());
    ASSERT_TRUE(m.h.answered(fenced));
    ASSERT_EQ(code(fenced[1]), 1040) << "the volume was not fenced: " << fenced.dump();

    m.fuse.reset();
    const auto versions = m.h.call(kVersions, {m.uuid, "/open/notes"}, m.user.uid());
    ASSERT_TRUE(m.h.answered(versions));
    EXPECT_TRUE(versions[1].is_null()) << versions.dump();
    const auto search = m.h.call(kSearch, {m.uuid, "doc", kRequest}, m.user.uid());
    ASSERT_TRUE(m.h.answered(search));
    EXPECT_TRUE(search[1].is_null()) << search.dump();
    EXPECT_NE(m.h.helper.log().find("/fuse that did not answer was unmounted"), std::string::npos)
        << m.h.helper.log();
}

// A FUSE mount put at `at` right after the one there with the table id
// `gone` was unmounted, handed that id where the kernel can: lower ids that
// others left free are held by scratch mounts meanwhile.
std::unique_ptr<UnansweredFuseMount> mountInPlaceOf(const std::string& at, uint64_t gone) {
    TempDir scratch("tessarune-held-ids");
    std::vector<std::string> held;
    for (int i = 0; i < 200; ++i) {
        const std::string place = scratch.file(std::to_string(i));
        fs::create_directories(place);
        if (::mount("none", place.c_str(), "tmpfs", 0, nullptr) != 0) break;
        const auto entry = MountTable::entryAt(place);
        const uint64_t id = entry ? entry->mountID : 0;
        if (id < gone) {
            held.push_back(place);
            continue;
        }
        ::umount2(place.c_str(), MNT_DETACH);
        if (id == gone) break;
        // Not yet freed (the kernel frees it a moment after the unmount).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto mount = std::make_unique<UnansweredFuseMount>(at);
    for (const auto& place : held) ::umount2(place.c_str(), MNT_DETACH);
    return mount;
}

// What did not answer can go in ways its name does not show: another mount
// put at once in its place (the kernel may give it the same table id), or,
// for a read that led into it through a link, the mount the link leads to,
// unmounted while its server is ended or while it stays hung. In each the
// fence ends, and the user's reads on the volume are answered again.
TEST(UserShares, AFenceEndsWhenWhatDidNotAnswerIsGoneByAnyMark) {
    BelowAnUnansweredMount m;
    ASSERT_NO_FATAL_FAILURE(m.SetUp());
    ASSERT_EQ(::symlink("fuse", (m.root + "/lnk").c_str()), 0);
    enum class Going { replacedAtOnce, unmounted, detachedStillHung };
    struct Case {
        const char* what;
        const char* method;
        json args;
        Going going;
        bool usersOwn = false;  // the user's own mount, which refuses root
    };
    const Case cases[] = {
        {"a working mount at once in its place", kSearch, {m.uuid, "doc", kRequest}, Going::replacedAtOnce},
        {"reached through a link, unmounted", kVersions, {m.uuid, "/lnk/inside/doc"}, Going::unmounted},
        {"reached through a link, detached while it hangs", kVersions, {m.uuid, "/lnk/inside/doc"},
         Going::detachedStillHung},
        {"the user's own, reached through a link, unmounted", kVersions, {m.uuid, "/lnk/inside/doc"},
         Going::unmounted, true},
    };
    // A user a case, all there at once so none gets an earlier one's uid:
    // each begins unfenced.
    TemporaryAccount users[std::size(cases)];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TemporaryAccount& user = users[&c - cases];
        if (c.usersOwn) m.fuse.reset();
        if (!m.fuse) {
            m.fuse = c.usersOwn ? std::make_unique<UnansweredFuseMount>(
                                      m.root + "/fuse", FuseOwner{user.uid(), user.primaryGroup()})
                                : std::make_unique<UnansweredFuseMount>(m.root + "/fuse");
            ASSERT_TRUE(m.fuse->mounted) << std::strerror(errno);
        }
        const auto refused = m.h.call(c.method, c.args, user.uid());
        ASSERT_TRUE(m.h.answered(refused));
        ASSERT_EQ(code(refused[1]), 1040) << refused.dump();
        const auto fenced = m.h.call(kVersions, {m.uuid, "/open/notes"}, user.uid());
        ASSERT_TRUE(m.h.answered(fenced));
        ASSERT_EQ(code(fenced[1]), 1040) << "the volume was not fenced: " << fenced.dump();

        std::unique_ptr<UnansweredFuseMount> working;
        std::optional<FuseStatisticsServer> server;
        switch (c.going) {
            case Going::replacedAtOnce: {
                const auto hung = MountTable::entryAt(m.root + "/fuse");
                ASSERT_TRUE(hung);
                m.fuse.reset();
                working = mountInPlaceOf(m.root + "/fuse", hung->mountID);
                ASSERT_TRUE(working->mounted) << std::strerror(errno);
                server.emplace(*working, FuseStatisticsServer::Figures{}, false);
                break;
            }
            case Going::unmounted: m.fuse.reset(); break;
            case Going::detachedStillHung: m.fuse->detach(); break;
        }
        const auto versions = m.h.call(kVersions, {m.uuid, "/open/notes"}, user.uid());
        ASSERT_TRUE(m.h.answered(versions));
        EXPECT_TRUE(versions[1].is_null()) << versions.dump();
        server.reset();
        working.reset();
        m.fuse.reset();
    }
}

}  // namespace
}  // namespace tr::testing
