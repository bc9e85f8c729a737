// What one snapshot deletion costs in flushes of the disk, counted in the
// installed helper by a preloaded recorder of fsync, fdatasync and syncfs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;

constexpr const char* kDeleteOne = "deleteSnapshotWithName:onVolume:force:reply:";
constexpr const char* kDeleteBatch = "deleteSnapshotsWithSpecsJSON:onVolume:reply:";

// The recorded flushes, "<call> <path>" -> count; a temporary file of an
// atomic replacement is named by its folder and ".trn-*".
std::map<std::string, int> recordedSyncs(const std::string& logPath) {
    std::map<std::string, int> syncs;
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, 5, ".trn-") == 0) line = line.substr(0, slash) + "/.trn-*";
        ++syncs[line];
    }
    return syncs;
}

// Takes the flushes of the history database out of `syncs`.
std::map<std::string, int> historySyncs(std::map<std::string, int>& syncs) {
    std::map<std::string, int> history;
    for (auto it = syncs.begin(); it != syncs.end();) {
        if (it->first.find("/history.sqlite3") != std::string::npos) {
            history.insert(*it);
            it = syncs.erase(it);
        } else {
            ++it;
        }
    }
    return history;
}

std::string describe(const std::map<std::string, int>& syncs) {
    std::ostringstream out;
    for (const auto& [line, count] : syncs) out << count << " x " << line << "\n";
    return out.str();
}

struct SyncCountingHarness {
    TempDir logs{"tessarune-syncs"};
    std::string logPath = logs.file("syncs.log");
    ServiceHarness h{BtrfsFixture(), InstalledHelper(InstalledHelper::Options{
                                         .environment = {"LD_PRELOAD=" TESSARUNE_SYNC_RECORDER,
                                                         "TESSARUNE_SYNC_LOG=" + logPath}})};

    uint64_t xidOf(const std::string& name) {
        for (const auto& r : dataJSON(h.call(kList, {h.volumeUUID(), false, false})[0]))
            if (r["name"] == name) return r["xid"].get<uint64_t>();
        ADD_FAILURE() << "no snapshot " << name;
        return 0;
    }
    bool inHistory(uint64_t xid) const {
        for (const auto& row : h.helper.historyRows(h.volumeUUID()))
            if (row.first == xid) return true;
        return false;
    }
    // Waits until the helper has flushed nothing for two seconds: the work
    // that follows the set-up's creations (audit records, clocks, caches)
    // lands late on a loaded machine and is no part of a deletion's cost.
    void settleBeforeMeasuring() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto size = [&] {
            std::error_code error;
            auto bytes = std::filesystem::file_size(logPath, error);
            return error ? 0 : bytes;
        };
        for (auto last = size(); std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const auto now = size();
            if (now == last) return;
            last = now;
        }
        ADD_FAILURE() << "the helper never stopped flushing";
    }
    // Waits until the history has let the XIDs go, then for the work that
    // follows a change (pushes, reconciliation) to have had its turn.
    void settleAfterDeleting(const std::vector<uint64_t>& xids) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto anyLeft = [&] {
            for (uint64_t xid : xids)
                if (inHistory(xid)) return true;
            return false;
        };
        while (anyLeft() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(anyLeft()) << "the history still holds a deleted snapshot";
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
};

// Labelled snapshots, indexed, deleted alone or in a batch: an audit record
// each and the name store's one durable write (file and folder) are all that
// reach the disk; the history's bookkeeping is not flushed for them.
TEST(DeletionSyncs, DeletionsFlushTheirAuditRecordsAndTheNameStoreOnce) {
    SyncCountingHarness s;
    auto& h = s.h;
    const std::string uuid = h.volumeUUID();
    auto made = h.calls({{kCreate, {uuid, "first"}}, {kCreate, {uuid, "second"}}, {kCreate, {uuid, "third"}},
                         {kCreate, {uuid, "fourth"}}, {kCreate, {uuid, "fifth"}}, {kCreate, {uuid, "sixth"}}});
    ASSERT_EQ(made.size(), 6u);
    const std::string first = made[0][0], second = made[1][0], third = made[2][0];
    const std::string fourth = made[3][0], fifth = made[4][0], sixth = made[5][0];
    ASSERT_TRUE(h.helper.waitForHistoryIdle());
    const uint64_t xid = s.xidOf(second);
    ASSERT_TRUE(s.inHistory(xid)) << "the snapshot is indexed before it is deleted";

    struct Case {
        const char* what;
        std::string method;
        json args;
        std::vector<uint64_t> xids;
    };
    const std::vector<Case> cases = {
        {"single deletion", kDeleteOne, {second, uuid, false}, {xid}},
        {"batch of one", kDeleteBatch,
         {base64(json::array({{{"name", third}, {"force", false}}}).dump()), uuid},
         {s.xidOf(third)}},
        // Three labelled snapshots: three audit records, one write of the labels.
        {"batch of three", kDeleteBatch,
         {base64(json::array({{{"name", fourth}, {"force", false}},
                              {{"name", fifth}, {"force", false}},
                              {{"name", sixth}, {"force", false}}})
                     .dump()),
          uuid},
         {s.xidOf(fourth), s.xidOf(fifth), s.xidOf(sixth)}},
    };
    const std::string stateDirectory = h.helper.under("/var/lib/com.brambleoak.Tessarune");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.settleBeforeMeasuring();
        std::ofstream(s.logPath, std::ios::trunc).close();
        auto reply = h.call(c.method, c.args);
        ASSERT_TRUE(h.answered(reply));
        s.settleAfterDeleting(c.xids);

        auto syncs = recordedSyncs(s.logPath);
        const std::string recorded = describe(syncs);
        const auto history = historySyncs(syncs);
        // The audit record, and the name store replaced: its file, then its folder.
        const std::map<std::string, int> expected = {
            {"fsync " + h.helper.under("/var/lib/Tessarune/activity.log"), static_cast<int>(c.xids.size())},
            {"fsync " + stateDirectory + "/.trn-*", 1},
            {"fsync " + stateDirectory, 1},
        };
        EXPECT_EQ(syncs, expected) << "recorded:\n" << recorded << h.helper.log();
        // The deletion's commit stays in the log unflushed; only the first
        // write after a checkpoint flushes the log's new header.
        const std::map<std::string, int> allowed = {{"fdatasync " + stateDirectory + "/history.sqlite3-wal", 1}};
        for (const auto& [line, count] : history)
            EXPECT_LE(count, allowed.count(line) ? allowed.at(line) : 0) << line << "\nrecorded:\n" << recorded;
    }
    EXPECT_EQ(h.snapshotNames(), std::vector<std::string>{first});
}

}  // namespace
}  // namespace tr::testing
