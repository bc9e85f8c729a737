// The history through the installed helper: snapshots made with trune are
// indexed in the background with progress pushed to clients, a destroyed
// snapshot leaves the index, a quit waits for a running index run, and a
// database that cannot be opened leaves the helper serving snapshots
// without history.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "helper/apfs/APFSManager.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/history/store/HistorySchema.hpp"
#include "helper/service/tests/ServiceTestSupport.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/Uuid.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What SQLite's own check says of a database, read-only.
std::string integrityCheck(const std::string& database) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open " + database;
    }
    std::string answer = "no answer";
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW)
        answer = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    sqlite3_finalize(check);
    sqlite3_close(db);
    return answer;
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

    auto rows = h.helper.historyRows(uuid);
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
    for (int i = 0; i < 100 && h.helper.historyRows(uuid).size() != 1; ++i) std::this_thread::sleep_for(100ms);
    rows = h.helper.historyRows(uuid);
    ASSERT_EQ(rows.size(), 1u) << h.helper.log();
    EXPECT_EQ(rows[0].second, "ready");
}

// Two creations on one volume from two clients: "one" is held between its
// creation and its registration (the test hold) while "two" is asked for.
// The volume's creation order keeps "two" from being made, and its client
// waiting, until "one" is registered; then both end indexed.
TEST(InstalledHistory, ASnapshotMadeJustBeforeAnotherIsIndexedToo) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    const std::string trune = InstalledBuild::shared().prefix() + "/bin/trune";
    const std::string hold = h.helper.under(apfs::kTestRootCreationHoldFile);
    std::filesystem::create_directories(std::filesystem::path(hold).parent_path());
    tr::testing::writeFile(hold, "one\n");
    struct RemoveHold {
        std::string path;
        ~RemoveHold() { std::filesystem::remove(path); }
    } removeHold{hold};

    CommandResult one, two;
    std::atomic<bool> twoAnswered = false;
    std::thread first([&] { one = h.helper.runClient({trune, "snapshot", uuid + "@one"}); });
    auto created = [&](const std::string& label) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(
                 h.volume.volume() + "/" + std::string(btrfs::kSnapshotStoreName), ec)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > label.size() && name.ends_with("." + label)) return true;
        }
        return false;
    };
    // "one" exists on disk and waits for its registration.
    for (int i = 0; i < 200 && !created("one"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(created("one")) << h.helper.log();
    std::thread second([&] {
        two = h.helper.runClient({trune, "snapshot", uuid + "@two"});
        twoAnswered = true;
    });
    // Long enough for "two" to be made and answered when nothing orders it.
    for (int i = 0; i < 30 && !created("two"); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(created("two")) << "made while the one before it was not registered yet";
    EXPECT_FALSE(twoAnswered);
    std::filesystem::remove(hold);
    first.join();
    second.join();
    ASSERT_EQ(one.status, 0) << one.err << h.helper.log();
    ASSERT_EQ(two.status, 0) << two.err << h.helper.log();
    ASSERT_TRUE(h.helper.waitForHistoryIdle()) << h.helper.log();

    auto rows = h.helper.historyRows(uuid);
    ASSERT_EQ(rows.size(), 2u) << h.helper.log();
    for (const auto& [xid, state] : rows) EXPECT_EQ(state, "ready") << xid << "\n" << h.helper.log();
}

// Whether a mount point passes the test.
bool mounted(const std::function<bool(const std::string&)>& matches) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string field, mountPoint;
        for (int i = 0; i < 5 && fields >> field; ++i) mountPoint = field;
        if (matches(mountPoint)) return true;
    }
    return false;
}

bool mountedBelow(const std::string& folder) {
    return mounted([&](const std::string& point) { return point.rfind(folder + "/", 0) == 0; });
}

// A quit asked while a snapshot is being indexed waits for the run: the
// helper exits once the index is written, leaving the snapshot ready, no
// index mount and a sound database.
TEST(InstalledHistory, AQuitDuringAnIndexRunExitsAfterTheRun) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    const std::string hold = h.helper.under(history::kTestRootScanHoldFile);
    std::filesystem::create_directories(std::filesystem::path(hold).parent_path());
    std::ofstream(hold).close();
    struct Release {
        std::string path;
        ~Release() { std::filesystem::remove(path); }
    } release{hold};

    auto made = h.call("createSnapshotOnVolume:label:reply:", {uuid, "held"});
    ASSERT_TRUE(made[0].is_string()) << made.dump() << h.helper.log();
    const std::string mounts = h.helper.under("/run/com.brambleoak.tessarune/mounts");
    for (int i = 0; i < 200 && !mountedBelow(mounts); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(mountedBelow(mounts)) << "the index run never started\n" << h.helper.log();
    std::optional<uint64_t> xid;
    auto listed = h.call("listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:", {uuid, false, false});
    for (const auto& s : dataJSON(listed[0]))
        if (s["name"] == made[0]) xid = s["xid"].get<uint64_t>();
    ASSERT_TRUE(xid);

    auto quit = h.call("requestQuitWithReply:", json::array());
    ASSERT_EQ(quit, json::array({true})) << quit.dump();
    EXPECT_FALSE(h.helper.waitForExit(1500ms)) << "exited during the run\n" << h.helper.log();
    std::filesystem::remove(hold);
    EXPECT_EQ(h.helper.waitForExit(30s), std::optional<int>(0)) << h.helper.log();

    const std::string log = h.helper.log();
    EXPECT_NE(log.find("quit: drain complete; exiting"), std::string::npos) << log;
    EXPECT_EQ(log.find("drain timed out"), std::string::npos) << log;
    EXPECT_FALSE(mountedBelow(mounts));
    EXPECT_EQ(h.helper.historyRows(uuid), (std::vector<std::pair<uint64_t, std::string>>{{*xid, "ready"}})) << log;
    EXPECT_EQ(integrityCheck(h.helper.under("/var/lib/com.brambleoak.Tessarune/history.sqlite3")), "ok");
}

// The test hold file, present while it lives.
struct ScanHold {
    std::string path;
    explicit ScanHold(const InstalledHelper& helper) : path(helper.under(history::kTestRootScanHoldFile)) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path).close();
    }
    ~ScanHold() { std::filesystem::remove(path); }
};

// A user's request right after creating a snapshot meets the helper's own
// index run of it (held by the test hold): a deletion (trune's destroy, or
// the batch call the application makes) cancels the run and succeeds,
// leaving no index mount and no history row of the snapshot; a mount waits
// for the run to end and mounts.
// A user's unmount meets the helper's own index read through that user's
// mount (held by the test hold): it waits for the read to end and unmounts.
TEST(InstalledHistory, AnUnmountWaitsForTheIndexReadOfThatMount) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    const std::string trune = InstalledBuild::shared().prefix() + "/bin/trune";
    auto made = h.helper.runClient({trune, "snapshot", uuid + "@read"});
    ASSERT_EQ(made.status, 0) << made.err << h.helper.log();
    const std::string line = outputLines(made.out).at(0);
    const std::string name = line.substr(line.find('@') + 1);
    auto state = [&] {
        auto rows = h.helper.historyRows(uuid);
        return rows.size() == 1 ? rows[0].second : std::string();
    };
    for (int i = 0; i < 600 && state() != "ready"; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(state(), "ready") << h.helper.log();
    const uint64_t xid = h.helper.historyRows(uuid)[0].first;

    auto mounted = h.helper.runClient({trune, "mount", uuid + "@" + name});
    ASSERT_EQ(mounted.status, 0) << mounted.err << h.helper.log();
    const std::string path = outputLines(mounted.out).at(0);
    std::optional<ScanHold> hold(std::in_place, h.helper);
    ASSERT_TRUE(h.answered(h.call("reindexSnapshotOnVolume:xid:reply:", {uuid, xid}))) << h.helper.log();
    for (int i = 0; i < 200 && state() == "ready"; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);  // the run mounts nothing: it pins the user's mount and waits on the hold

    std::thread releasing([&] {
        std::this_thread::sleep_for(1s);
        hold.reset();
    });
    auto unmounted = h.helper.runClient({trune, "unmount", uuid + "@" + name});
    releasing.join();
    EXPECT_EQ(unmounted.status, 0) << unmounted.err << h.helper.log();
    EXPECT_EQ(unmounted.out, path + "\n");
}

TEST(InstalledHistory, ASnapshotBeingIndexedCanBeDestroyedOrMountedAtOnce) {
    enum class Request { destroy, batchDeletion, mount };
    for (const auto request : {Request::destroy, Request::batchDeletion, Request::mount}) {
        SCOPED_TRACE(request == Request::destroy ? "destroy" : request == Request::mount ? "mount" : "batch deletion");
        ServiceHarness h;
        const std::string uuid = h.volumeUUID();
        const std::string trune = InstalledBuild::shared().prefix() + "/bin/trune";
        std::optional<ScanHold> hold(std::in_place, h.helper);

        auto made = h.helper.runClient({trune, "snapshot", uuid + "@held"});
        ASSERT_EQ(made.status, 0) << made.err << h.helper.log();
        const std::string line = outputLines(made.out).at(0);  // "<volume>@<name>"
        const std::string name = line.substr(line.find('@') + 1);
        const std::string mounts = h.helper.under("/run/com.brambleoak.tessarune/mounts");
        for (int i = 0; i < 200 && !mountedBelow(mounts); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(mountedBelow(mounts)) << "the index run never started\n" << h.helper.log();
        std::optional<uint64_t> xid;
        for (const auto& s : dataJSON(h.call("listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:",
                                             {uuid, false, false})[0]))
            if (s["name"] == name) xid = s["xid"].get<uint64_t>();
        ASSERT_TRUE(xid);

        if (request == Request::destroy) {
            auto r = h.helper.runClient({trune, "destroy", uuid + "@" + name});
            ASSERT_EQ(r.status, 0) << r.err << h.helper.log();
        } else if (request == Request::batchDeletion) {
            json specs = json::array({json{{"name", name}, {"force", false}}});
            auto r = h.call("deleteSnapshotsWithSpecsJSON:onVolume:reply:", {base64(specs.dump()), uuid});
            ASSERT_TRUE(h.answered(r));
            EXPECT_EQ(dataJSON(r[0]), json::array({json{{"name", name}}})) << h.helper.log();
        }
        if (request != Request::mount) {
            EXPECT_FALSE(mountedBelow(mounts));
            EXPECT_TRUE(h.snapshotNames().empty());
            // The history's clean-up runs after the reply, on the volume's queue.
            for (int i = 0; i < 100 && !h.helper.historyRows(uuid).empty(); ++i) std::this_thread::sleep_for(100ms);
            EXPECT_TRUE(h.helper.historyRows(uuid).empty()) << h.helper.log();
        } else {
            // The run ends while the mount waits for it.
            std::thread releasing([&] {
                std::this_thread::sleep_for(1s);
                hold.reset();
            });
            auto r = h.call("mountSnapshotWithName:onVolume:xid:reply:", {name, uuid, *xid});
            releasing.join();
            ASSERT_TRUE(h.answered(r));
            ASSERT_TRUE(r[0].is_string()) << r.dump() << h.helper.log();
            EXPECT_FALSE(mountedBelow(mounts));
            EXPECT_TRUE(mounted([&](const std::string& point) { return point == r[0].get<std::string>(); }));
            EXPECT_EQ(code(h.call("unmountSnapshotAtPath:reply:", json::array({r[0]}))[0]), 0);
            const std::vector<std::pair<uint64_t, std::string>> ready{{*xid, "ready"}};
            for (int i = 0; i < 100 && h.helper.historyRows(uuid) != ready; ++i) std::this_thread::sleep_for(100ms);
            EXPECT_EQ(h.helper.historyRows(uuid), ready) << h.helper.log();
        }
    }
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

// A database whose indexes an older build defined otherwise has them made
// again when the helper starts, and says so: depth indexes that counted
// characters, not bytes, and a change path index without the name.
TEST(InstalledHistory, IndexesAnOlderBuildDefinedOtherwiseAreMadeAgainAtStart) {
    struct Case {
        const char* name;
        std::string from, to;  // today's text in the schema, and the older build's
        const char* logged;
        const char* today;  // counts the indexes as today's schema defines them
        int indexes;
    };
    const Case cases[] = {
        {"depth indexes", std::string(history::kPathDepth), "(LENGTH(path) - LENGTH(REPLACE(path, '/', '')))",
         "history: making 3 index(es) again: baseline_depth_idx, head_depth_idx, changes_depth_idx",
         "SELECT count(*) FROM sqlite_master WHERE name LIKE '%depth_idx' AND sql LIKE '%AS BLOB%'", 3},
        {"change path index", "changes(volume_uuid, path, xid, name)", "changes(volume_uuid, path, xid)",
         "history: making 1 index(es) again: changes_path_idx",
         "SELECT count(*) FROM sqlite_master WHERE name='changes_path_idx' AND sql LIKE '%xid, name)'", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness h{BtrfsFixture(), InstalledHelper(InstalledHelper::Options{.start = false})};
        const std::string database = h.helper.under("/var/lib/com.brambleoak.Tessarune/history.sqlite3");
        std::filesystem::create_directories(std::filesystem::path(database).parent_path());
        std::string script = std::string(history::kHistorySchema) + "PRAGMA user_version=8;";
        ASSERT_NE(script.find(c.from), std::string::npos);
        for (size_t at; (at = script.find(c.from)) != std::string::npos;) script.replace(at, c.from.size(), c.to);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);

        h.helper.start();
        auto r = h.call("createSnapshotOnVolume:label:reply:", {h.volumeUUID(), "after"});
        ASSERT_TRUE(h.answered(r));
        const std::string log = h.helper.log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("history: indexes made in "), std::string::npos) << log;
        ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* today = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, c.today, -1, &today, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(today), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(today, 0), c.indexes);
        sqlite3_finalize(today);
        sqlite3_close(db);
    }
}

// While the helper indexes a snapshot, its mount shows the snapshot with
// the rights it had; no other user may reach it, whatever the folders
// around the volume allow, and a mount root an older helper left open is
// closed again.
TEST(InstalledHistory, NoOtherUserReadsThroughAnIndexMount) {
    ServiceHarness h;
    TemporaryAccount account;
    const std::string uuid = h.volumeUUID();
    std::filesystem::permissions(h.volume.volume(), std::filesystem::perms(0755));
    writeFile(h.volume.volume() + "/open", "readable by all, once reached");
    ::chmod((h.volume.volume() + "/open").c_str(), 0644);
    const std::string mounts = h.helper.under("/run/com.brambleoak.tessarune/mounts");
    std::filesystem::create_directories(mounts);
    ::chmod(mounts.c_str(), 0755);
    // Every folder of the test root on the way is open to all.
    for (std::string folder = std::filesystem::path(mounts).parent_path(); folder.size() >= h.helper.root().size();
         folder = std::filesystem::path(folder).parent_path())
        ::chmod(folder.c_str(), 0755);
    ScanHold hold(h.helper);
    auto made = h.call("createSnapshotOnVolume:label:reply:", {uuid, "held"});
    ASSERT_TRUE(made[0].is_string()) << made.dump() << h.helper.log();
    for (int i = 0; i < 200 && !mountedBelow(mounts); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(mountedBelow(mounts)) << "the index run never started\n" << h.helper.log();

    struct stat st {};
    ASSERT_EQ(::stat(mounts.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    std::string indexMount;
    for (const auto& e : std::filesystem::directory_iterator(mounts)) indexMount = e.path();
    ASSERT_EQ(readFile(indexMount + "/open"), "readable by all, once reached");
    auto read = h.helper.runClient({"cat", indexMount + "/open"}, account.uid(), account.primaryGroup());
    EXPECT_NE(read.status, 0);
    EXPECT_EQ(read.out, "");
}

// An index mount pulled away while its scan runs leaves an empty folder:
// the scan is refused rather than committed as every file deleted, and
// the snapshot stays pending.
TEST(InstalledHistory, AnIndexMountPulledAwayDuringItsScanChangesNothing) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    writeFile(h.volume.volume() + "/keep", "kept");
    auto first = h.call("createSnapshotOnVolume:label:reply:", {uuid, "first"});
    ASSERT_TRUE(first[0].is_string()) << first.dump();
    ASSERT_TRUE(h.helper.waitForHistoryIdle()) << h.helper.log();

    const std::string mounts = h.helper.under("/run/com.brambleoak.tessarune/mounts");
    std::optional<ScanHold> hold(std::in_place, h.helper);
    auto second = h.call("createSnapshotOnVolume:label:reply:", {uuid, "second"});
    ASSERT_TRUE(second[0].is_string()) << second.dump();
    for (int i = 0; i < 200 && !mountedBelow(mounts); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(mountedBelow(mounts)) << "the index run never started\n" << h.helper.log();
    for (const auto& e : std::filesystem::directory_iterator(mounts)) runChecked({"umount", "-l", e.path()});
    hold.reset();

    const std::string refusal = "went away during the scan; the index was left unchanged";
    for (int i = 0; i < 300 && h.helper.log().find(refusal) == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(h.helper.log().find(refusal), std::string::npos) << h.helper.log();
    auto deleted = h.call("deletedFilesCatalogOnVolume:limit:reply:", {uuid, 100});
    ASSERT_TRUE(h.answered(deleted));
    EXPECT_EQ(dataJSON(deleted[0]), json::array()) << deleted.dump();
    const auto rows = h.helper.historyRows(uuid);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].second, "ready");
    EXPECT_NE(rows[1].second, "ready");
}

// The helper killed outright at a seeded point of an index run (its scan,
// its commit) or of a restore (its copy, its clean-up): after the restart
// the database is sound, listings and searches answer, the start-up sweep
// leaves no staging folder and no index mount, and no live file is lost.
TEST(InstalledHistory, AKilledHelperLeavesASoundHistoryAndNothingBehind) {
    enum class Stage { scan, commit, copy, cleanUp };
    const std::pair<Stage, const char*> stages[] = {
        {Stage::scan, "scan"}, {Stage::commit, "commit"}, {Stage::copy, "copy"}, {Stage::cleanUp, "clean-up"}};
    std::mt19937 seeded(43);
    for (const auto& [stage, name] : stages) {
        SCOPED_TRACE(name);
        ServiceHarness h;
        const std::string uuid = h.volumeUUID();
        const std::string live = h.volume.volume();
        std::filesystem::create_directories(live + "/big");
        for (int i = 0; i < 40; ++i) writeFile(live + "/big/f" + std::to_string(i), "old " + std::to_string(i));
        auto first = h.call("createSnapshotOnVolume:label:reply:", {uuid, "first"});
        ASSERT_TRUE(first[0].is_string()) << first.dump();
        ASSERT_TRUE(h.helper.waitForHistoryIdle()) << h.helper.log();
        const std::string mounts = h.helper.under("/run/com.brambleoak.tessarune/mounts");
        const std::string pause = InstalledBuild::shared().prefix() + "/etc/tessarune-test-restore-pause";
        struct Remove {
            std::string path;
            ~Remove() { std::filesystem::remove(path); }
        } removePause{pause};
        std::optional<ScanHold> hold;

        if (stage == Stage::scan || stage == Stage::commit) {
            hold.emplace(h.helper);
            auto made = h.call("createSnapshotOnVolume:label:reply:", {uuid, "killed"});
            ASSERT_TRUE(made[0].is_string()) << made.dump();
            for (int i = 0; i < 200 && !mountedBelow(mounts); ++i) std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(mountedBelow(mounts)) << h.helper.log();
            if (stage == Stage::commit) {
                hold.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(seeded)));
            }
        } else {
            std::optional<uint64_t> xid;
            for (const auto& s : dataJSON(h.call(kList, {uuid, false, false})[0])) xid = s["xid"].get<uint64_t>();
            ASSERT_TRUE(xid);
            if (stage == Stage::copy) {
                std::ofstream(pause) << 100;
                ::chmod(pause.c_str(), 0644);
            }
            for (int i = 0; i < 40; ++i) writeFile(live + "/big/f" + std::to_string(i), "new " + std::to_string(i));
            auto started = h.call("startFileRestoreOnVolume:path:snapshotXID:replaceOriginal:takeSafetySnapshot:"
                                  "destinationPath:snapshotSourcePath:reply:",
                                  {uuid, "/big", *xid, true, false, nullptr, nullptr});
            ASSERT_TRUE(started[0].is_string()) << started.dump();
            // The copy is slowed and caught part way; the clean-up comes right
            // after the exchange, a seeded moment after the copy began.
            for (int i = 0; i < 400; ++i) {
                auto status = dataJSON(h.call("restoreJobStatusWithJobID:reply:", json::array({started[0]}))[0]);
                if (status.value("filesCopied", 0) > 0 || status.value("phase", "") == "done") break;
                std::this_thread::sleep_for(5ms);
            }
            if (stage == Stage::cleanUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(seeded)));
        }
        ASSERT_EQ(::kill(h.helper.pid(), SIGKILL), 0);
        ASSERT_TRUE(h.helper.waitForExit(10s));
        hold.reset();
        std::filesystem::remove(pause);
        h.helper.start();

        auto staging = [&] {
            std::vector<std::string> out;
            for (const auto& e : std::filesystem::directory_iterator(live))
                if (e.path().filename().string().rfind(".tessarune-restore-", 0) == 0) out.push_back(e.path());
            return out;
        };
        // An index run the restart starts may mount for a moment; nothing stays.
        for (int i = 0; i < 600 && (!staging().empty() || mountedBelow(mounts)); ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(staging().empty()) << h.helper.log();
        EXPECT_FALSE(mountedBelow(mounts)) << h.helper.log();

        EXPECT_EQ(integrityCheck(h.helper.under("/var/lib/com.brambleoak.Tessarune/history.sqlite3")), "ok");

        EXPECT_FALSE(dataJSON(h.call(kList, {uuid, false, false})[0]).empty());
        auto search = h.call("searchAllVersionsOnVolume:query:requestID:reply:",
                             {uuid, "f1", "0A1B2C3D-0000-4000-8000-0000000000AB"});
        ASSERT_TRUE(h.answered(search));
        EXPECT_FALSE(dataJSON(search[0])["items"].empty()) << search.dump();
        // Every file is there, old or new, whole.
        for (int i = 0; i < 40; ++i) {
            const std::string text = readFile(live + "/big/f" + std::to_string(i));
            EXPECT_TRUE(text == "old " + std::to_string(i) || text == "new " + std::to_string(i)) << i << ": " << text;
        }
    }
}

// A path deleted and created again, by the user or by a restore, read
// through the installed helper: its versions list both lives, search and
// the folder union call it present, and it leaves the deleted files. The
// helper reads each delta from the tree's change records; restarted before
// every snapshot, it scans each in full, with the same answers.
TEST(InstalledHistory, APathThatComesBackKeepsItsEarlierLife) {
    for (const bool restartEachTime : {false, true}) {
        SCOPED_TRACE(restartEachTime ? "full scans" : "change records");
        ServiceHarness h;
        const std::string uuid = h.volumeUUID();
        const std::string live = h.volume.volume();
        auto take = [&](const char* label) {
            if (restartEachTime) {
                h.helper.stop();
                h.helper.start();
            }
            auto made = h.call(kCreate, {uuid, label});
            EXPECT_TRUE(made[0].is_string()) << made.dump();
            EXPECT_TRUE(h.helper.waitForHistoryIdle()) << h.helper.log();
            uint64_t xid = 0;
            for (const auto& r : dataJSON(h.call(kList, {uuid, false, false})[0]))
                if (r["name"] == made[0]) xid = r["xid"].get<uint64_t>();
            return xid;
        };
        writeFile(live + "/hist2.txt", "one");
        writeFile(live + "/doc5.txt", "restore me");
        writeFile(live + "/gone.txt", "gone");
        const uint64_t h1 = take("h1");
        std::filesystem::remove(live + "/hist2.txt");
        std::filesystem::remove(live + "/doc5.txt");
        std::filesystem::remove(live + "/gone.txt");
        const uint64_t h2 = take("h2");
        writeFile(live + "/hist2.txt", "two, different");
        auto started = h.call("startFileRestoreOnVolume:path:snapshotXID:replaceOriginal:takeSafetySnapshot:"
                              "destinationPath:snapshotSourcePath:reply:",
                              {uuid, "/doc5.txt", h1, false, false, live + "/doc5.txt", nullptr});
        ASSERT_TRUE(started[0].is_string()) << started.dump();
        json restore = json::object();
        for (int i = 0; i < 600 && restore.value("phase", "") != "done" && restore.value("phase", "") != "failed"; ++i) {
            std::this_thread::sleep_for(50ms);
            restore = dataJSON(h.call("restoreJobStatusWithJobID:reply:", json::array({started[0]}))[0]);
        }
        ASSERT_EQ(restore.value("phase", ""), "done") << restore.dump() << h.helper.log();
        ASSERT_EQ(restore.value("restoredPath", ""), live + "/doc5.txt") << restore.dump();
        const uint64_t h3 = take("h3");
        ASSERT_EQ(h.helper.historyRows(uuid).size(), 3u) << h.helper.log();

        struct Case {
            const char* path;
            std::vector<std::pair<uint64_t, std::optional<uint64_t>>> versions;  // newest first
            bool deleted;
        } cases[] = {
            {"/hist2.txt", {{h3, std::nullopt}, {h1, h2}}, false},
            {"/doc5.txt", {{h3, std::nullopt}, {h1, h2}}, false},
            {"/gone.txt", {{h1, h2}}, true},
        };
        const auto rootRows = dataJSON(h.call("unionChildEntriesOnVolume:parentPath:reply:", {uuid, "/"})[0]);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            const auto got = dataJSON(h.call("fileVersionsOnVolume:path:reply:", {uuid, c.path})[0]);
            std::vector<std::pair<uint64_t, std::optional<uint64_t>>> versions;
            for (const auto& v : got["versions"]) {
                versions.emplace_back(v["fromXID"].get<uint64_t>(), v.contains("toXID") && !v["toXID"].is_null()
                                                                        ? std::optional<uint64_t>(v["toXID"].get<uint64_t>())
                                                                        : std::nullopt);
                EXPECT_EQ(v.value("snapshotCount", 0), 1) << v.dump();
            }
            EXPECT_EQ(versions, c.versions) << got.dump();

            const std::string name = std::string(c.path).substr(1);
            const auto found = dataJSON(h.call("searchAllVersionsOnVolume:query:requestID:reply:",
                                               {uuid, name, "0A1B2C3D-0000-4000-8000-0000000000AC"})[0]);
            std::vector<bool> hits;
            for (const auto& item : found["items"])
                if (item["path"] == c.path) hits.push_back(item["isDeleted"].get<bool>());
            EXPECT_EQ(hits, std::vector<bool>{c.deleted}) << found.dump();

            std::vector<bool> rows;
            for (const auto& item : rootRows)
                if (item["path"] == c.path) rows.push_back(item["isDeleted"].get<bool>());
            EXPECT_EQ(rows, std::vector<bool>{c.deleted}) << rootRows.dump();
        }
        std::vector<std::string> deleted;
        for (const auto& e : dataJSON(h.call("deletedFilesCatalogOnVolume:limit:reply:", {uuid, 100})[0]))
            deleted.push_back(e["path"]);
        EXPECT_EQ(deleted, std::vector<std::string>{"/gone.txt"});
        const std::string read = fmt::format("{} delta xid={} ", restartEachTime ? "FULL-SCAN" : "CHANGED-INODES", h3);
        EXPECT_NE(h.helper.log().find(read), std::string::npos) << h.helper.log();
    }
}

}  // namespace
}  // namespace tr::testing
