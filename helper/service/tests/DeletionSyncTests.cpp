// What one snapshot deletion costs in flushes of the disk, counted in the
// installed helper by a preloaded recorder of fsync, fdatasync and syncfs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;

constexpr const char* kDeleteOne = "deleteSnapshotWithName:onVolume:force:reply:";
constexpr const char* kDeleteBatch = "deleteSnapshotsWithSpecsJSON:onVolume:reply:";

// The recorder's log read back. A durable replacement (temporary flushed,
// renamed over its target, folder flushed after, on one thread) is told by
// its target, so that a state file replaced for some other reason (a volume
// mounted by another test, a clock tick) is not mistaken for the one a test
// means; every other flush stays "<call> <path>".
struct RecordedSyncs {
    std::map<std::string, int> flushes;
    std::map<std::string, int> replacements;  // "<kind> <target>" -> count
    // The targets each thread replaced, by thread: the helper's other work
    // (a scheduler tick noting volumes that other tests mounted, their XID
    // caches) runs on threads of its own while a deletion is measured.
    std::map<std::string, std::map<std::string, int>> replacedByThread;
    std::string text;
};

bool isReplacementTemporary(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash != std::string::npos && path.compare(slash + 1, 5, ".trn-") == 0;
}

RecordedSyncs recordedSyncs(const std::string& logPath) {
    RecordedSyncs r;
    std::set<std::string> flushedTemporaries;
    std::map<std::string, std::string> lastReplacedByThread;
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) {
        r.text += line + "\n";
        std::vector<std::string> field;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, '\t');) field.push_back(f);
        if (field.size() < 3) continue;
        const std::string& thread = field[0];
        const std::string& call = field[1];
        const std::string& path = field[2];
        if (call == "rename") {
            if (field.size() < 4 || !isReplacementTemporary(path)) continue;
            const std::string& target = field[3];
            ++r.replacements[(flushedTemporaries.erase(path) ? "durable " : "unflushed ") + target];
            ++r.replacedByThread[thread][target];
            lastReplacedByThread[thread] = target;
        } else if (isReplacementTemporary(path)) {
            flushedTemporaries.insert(path);
        } else if (auto last = lastReplacedByThread.find(thread);
                   call == "fsync" && last != lastReplacedByThread.end() &&
                   std::filesystem::path(last->second).parent_path() == path) {
            ++r.replacements["folder flushed after " + last->second];
            lastReplacedByThread.erase(last);
        } else {
            ++r.flushes[call + " " + path];
        }
    }
    return r;
}

// The replacements of `target`, each kind by name.
std::map<std::string, int> replacementsOf(const RecordedSyncs& r, const std::string& target) {
    std::map<std::string, int> of;
    for (const auto& [what, count] : r.replacements)
        if (what.size() > target.size() && what.compare(what.size() - target.size(), target.size(), target) == 0 &&
            what[what.size() - target.size() - 1] == ' ')
            of[what] = count;
    return of;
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

// The audit records appended to `path` after its first `from` bytes, by kind.
std::map<std::string, int> auditRecordsSince(const std::string& path, std::uintmax_t from) {
    std::map<std::string, int> kinds;
    std::ifstream in(path);
    in.seekg(static_cast<std::streamoff>(from));
    for (std::string line; std::getline(in, line);) {
        const auto record = json::parse(line, nullptr, false);
        const bool readable = record.is_object() && record.contains("kind") && record["kind"].is_string();
        ++kinds[readable ? record["kind"].get<std::string>() : "unreadable"];
    }
    return kinds;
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
        // An index run writes the history and audits itself: no deletion's.
        EXPECT_TRUE(h.helper.waitForHistoryIdle());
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
// each and the name store's new file are all that reach the disk (a crash
// may undo the rename, which only brings back labels of gone snapshots); the
// history's bookkeeping is not flushed for them.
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
    const std::string nameStore = h.helper.under("/var/lib/com.brambleoak.Tessarune/snapshot-names.json");
    const std::string auditLog = h.helper.under("/var/lib/Tessarune/activity.log");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.settleBeforeMeasuring();
        std::ofstream(s.logPath, std::ios::trunc).close();
        std::error_code error;
        const auto auditBytes = std::filesystem::file_size(auditLog, error);
        auto reply = h.call(c.method, c.args);
        ASSERT_TRUE(h.answered(reply));
        s.settleAfterDeleting(c.xids);

        auto syncs = recordedSyncs(s.logPath);
        const std::string recorded = "recorded:\n" + syncs.text;
        // The name store replaced once: its file flushed, its folder not.
        const std::map<std::string, int> nameStoreWrites = {{"durable " + nameStore, 1}};
        EXPECT_EQ(replacementsOf(syncs, nameStore), nameStoreWrites) << recorded << h.helper.log();
        // Whatever else the deletion replaced, on the thread that replaced
        // the name store, it replaced once. A file other threads replaced
        // meanwhile is the helper's work for other volumes (other tests'
        // volumes come and go), which a pooled thread may have done too.
        std::set<std::string> replacedElsewhere;
        for (const auto& [thread, targets] : syncs.replacedByThread)
            if (!targets.count(nameStore))
                for (const auto& [target, count] : targets) replacedElsewhere.insert(target);
        for (const auto& [thread, targets] : syncs.replacedByThread) {
            if (!targets.count(nameStore)) continue;
            for (const auto& [target, count] : targets)
                if (!replacedElsewhere.count(target)) {
                    EXPECT_EQ(count, 1) << target << "\n" << recorded;
                }
        }
        // An audit record per deletion, each flushed once; the helper may
        // have recorded something else meanwhile (an alarm of another
        // test's volume), flushed the same way.
        const auto audits = auditRecordsSince(auditLog, error ? 0 : auditBytes);
        int auditRecords = 0;
        for (const auto& [kind, count] : audits) auditRecords += count;
        EXPECT_EQ(audits.count("deleteSnapshot") ? audits.at("deleteSnapshot") : 0, static_cast<int>(c.xids.size()))
            << recorded;
        EXPECT_EQ(syncs.flushes["fsync " + auditLog], auditRecords) << recorded;
        // The deletion's commit stays in the log unflushed; only the first
        // write after a checkpoint flushes the log's new header.
        const auto history = historySyncs(syncs.flushes);
        const std::map<std::string, int> allowed = {
            {"fdatasync " + h.helper.under("/var/lib/com.brambleoak.Tessarune/history.sqlite3-wal"), 1}};
        for (const auto& [line, count] : history)
            EXPECT_LE(count, allowed.count(line) ? allowed.at(line) : 0) << line << "\n" << recorded;
    }
    EXPECT_EQ(h.snapshotNames(), std::vector<std::string>{first});
}

}  // namespace
}  // namespace tr::testing
