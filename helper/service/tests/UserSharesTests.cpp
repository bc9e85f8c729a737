// What one user's calls may hold of the helper, through the installed helper
// as other users: checks that never answer, the history read connections,
// and the places of comparisons. The test installation plays the slow parts
// (a check that hangs, a read that takes long) through the helper's
// environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kIndexed = "indexedXIDsOnVolume:reply:";
constexpr const char* kVersions = "fileVersionsOnVolume:path:reply:";
constexpr const char* kSearch = "searchAllVersionsOnVolume:query:requestID:reply:";
constexpr const char* kEntrySearch = "searchSnapshotEntriesOnVolume:xid:query:reply:";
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

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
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

}  // namespace
}  // namespace tr::testing
