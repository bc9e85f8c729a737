// The history through the installed helper: snapshots made with trune are
// indexed in the background with progress pushed to clients, a destroyed
// snapshot leaves the index, and a database that cannot be opened leaves
// the helper serving snapshots without history.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// (xid, state) rows of the volume, read from a copy of the helper's
// database so that its locks stay the helper's own.
std::vector<std::pair<uint64_t, std::string>> historyRows(const InstalledHelper& helper, const std::string& uuid) {
    const std::string live = helper.under("/var/lib/com.brambleoak.Tessarune/history.sqlite3");
    TempDir copy("tessarune-history-rows");
    std::filesystem::copy_file(live, copy.file("h.sqlite3"));
    if (std::filesystem::exists(live + "-wal")) std::filesystem::copy_file(live + "-wal", copy.file("h.sqlite3-wal"));
    std::vector<std::pair<uint64_t, std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open(copy.file("h.sqlite3").c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        const std::string sql = "SELECT xid,state FROM snapshots WHERE volume_uuid='" + toLower(uuid) + "' ORDER BY xid";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW)
                rows.emplace_back(uint64_t(sqlite3_column_int64(s, 0)),
                                  reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

TEST(InstalledHistory, NewSnapshotsAreIndexedWithProgressAndDestroyForgetsOne) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    const std::string trune = InstalledBuild::shared().prefix() + "/bin/trune";
    std::vector<json> frames;
    std::thread listening([&] { frames = h.callAndListen({{"protocolVersionWithReply:", json::array()}}, 8000); });
    std::this_thread::sleep_for(500ms);
    std::vector<std::string> made;
    for (const char* label : {"one", "two"}) {
        auto r = h.helper.runClient({trune, "snapshot", uuid + "@" + label});
        ASSERT_EQ(r.status, 0) << r.err << h.helper.log();
        const std::string line = outputLines(r.out).at(0);  // "<volume>@<name>"
        made.push_back(uuid + line.substr(line.find('@')));
    }
    listening.join();
    ASSERT_TRUE(h.helper.waitForHistoryIdle()) << h.helper.log();

    auto rows = historyRows(h.helper, uuid);
    ASSERT_EQ(rows.size(), 2u) << h.helper.log();
    for (const auto& [xid, state] : rows) EXPECT_EQ(state, "ready") << xid;

    std::set<std::string> phases;
    for (const auto& f : frames)
        if (f.value("event", "") == "indexProgressWithVolumeUUID:snapshotXID:phase:filesScanned:") {
            EXPECT_EQ(toLower(f["args"][0].get<std::string>()), toLower(uuid));
            phases.insert(f["args"][2].get<std::string>());
        }
    EXPECT_TRUE(phases.contains("indexing") && phases.contains("done")) << json(frames).dump();

    auto r = h.helper.runClient({trune, "destroy", made[0]});
    ASSERT_EQ(r.status, 0) << r.err << h.helper.log();
    // The deletion's history work runs after the reply, on the volume's queue.
    for (int i = 0; i < 100 && historyRows(h.helper, uuid).size() != 1; ++i) std::this_thread::sleep_for(100ms);
    rows = historyRows(h.helper, uuid);
    ASSERT_EQ(rows.size(), 1u) << h.helper.log();
    EXPECT_EQ(rows[0].second, "ready");
}

TEST(InstalledHistory, AnUnopenableDatabaseLeavesSnapshotsServed) {
    ServiceHarness h{BtrfsFixture(), InstalledHelper(InstalledHelper::Options{.start = false})};
    // A folder where the database belongs: it can never be opened, and
    // nothing may replace it.
    const std::string database = h.helper.under("/var/lib/com.brambleoak.Tessarune/history.sqlite3");
    std::filesystem::create_directories(database);
    h.helper.start();
    auto r = h.call("createSnapshotOnVolume:label:reply:", {h.volumeUUID(), "kept"});
    ASSERT_TRUE(h.answered(r));
    EXPECT_TRUE(r[0].is_string()) << r.dump();
    EXPECT_EQ(h.snapshotNames().size(), 1u);
    const std::string log = h.helper.log();
    const std::string line = "Snapshot history is unavailable; snapshot management will continue without diff/index support: ";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged once";
    EXPECT_TRUE(std::filesystem::is_directory(database));
}

}  // namespace
}  // namespace tr::testing
