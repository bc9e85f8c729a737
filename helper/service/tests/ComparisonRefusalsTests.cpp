// The refusals of the comparison and re-index bodies that the installed
// helper never meets on btrfs or through its socket: a backup volume, a peer
// without a uid, a helper without history. The volume and the snapshots are
// played; nothing here touches a disk.
#include <gtest/gtest.h>

#include <future>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/service/ComparisonMethods.hpp"
#include "helper/service/LocalComparisonMethods.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"

namespace tr::service {
namespace {

// Calls the comparison and re-index entry points directly, passing lambdas for volume resolution,
// snapshot lookup and visibility, and checks the code and text of the refusals they return. The
// lambdas count how often a volume is resolved, so each table also pins how far a call got before
// it was refused. Where a history is needed, a real SnapshotHistoryManager is created under the
// fixture's state root; a null pointer plays the helper without one. The full re-index test also
// lets one rebuild start and must drain the history's queues before it reads the store.
constexpr const char* kRefusalVolumeUUID = "0A1B2C3D-0000-4000-8000-000000000001";

// The lambdas handed out by sources() capture this object, so it must outlive them and must not be
// moved or copied in between.
struct Played {
    int resolves = 0;
    std::optional<std::string> role;
    // Fills in these three callbacks and nothing else, which is why an otherwise valid request
    // ends at the history refusal.
    ComparisonSources sources() {
        ComparisonSources s;
        s.resolveVolume = [this](const std::string& uuid) -> Result<apfs::VolumeInfo> {
            ++resolves;
            apfs::VolumeInfo v;
            v.uuid = uuid;
            v.name = "Archive";
            v.mountPoint = "/media/Archive";
            v.role = role;
            return v;
        };
        // Echoes each requested name and XID as a found record, so the snapshot lookup cannot be
        // what refuses a case.
        s.requireSnapshots = [](const apfs::VolumeInfo&, const std::vector<std::pair<std::string, uint64_t>>& refs)
            -> Result<std::vector<apfs::SnapshotRecord>> {
            std::vector<apfs::SnapshotRecord> out;
            for (const auto& [name, xid] : refs) out.push_back(apfs::SnapshotRecord{.name = name, .xid = xid});
            return out;
        };
        // Played as uid 0 whatever the case says; the missing uid reaches the comparison through
        // its own argument instead.
        s.visibility = [](const apfs::VolumeInfo& v) {
            return HistoryVisibility::forCaller({0u, false}, v.mountPoint);
        };
        return s;
    }
};

// Each case spoils one thing in a valid request, and the last one spoils nothing. A count of 0
// resolves means the request itself was refused; 1 means the refusal came after the volume was
// known.
TEST(ComparisonRefusals, InTheirOrderBeforeAnyHistoryWork) {
    struct Case {
        const char* name;
        ComparisonRequest request;
        std::optional<uint32_t> uid;
        std::optional<std::string> role;
        int64_t code;
        std::string text;  // "" for any
        int resolves;
    };
    const ComparisonRequest ok{kRefusalVolumeUUID, 10, "a", 20, "b"};
    // Changes a copy, so that no case sees another's edit to the shared request.
    auto with = [&](auto change) {
        ComparisonRequest r = ok;
        change(r);
        return r;
    };
    // Setting xidB to 10 makes it equal to the first XID while the names stay "a" and "b", so the
    // XID alone decides that both sides are the same snapshot.
    const Case cases[] = {
        {"malformed volume", with([](auto& r) { r.volumeUUID = "nope"; }), 0u, {}, 1001, "Volume UUID is malformed", 0},
        {"malformed second name", with([](auto& r) { r.nameB = ".."; }), 0u, {}, 1003, "Snapshot name is malformed", 0},
        {"the same snapshot twice", with([](auto& r) { r.xidB = 10; }), 0u, {}, 1099,
         "Refusing to diff a snapshot with itself", 0},
        {"a system snapshot", with([](auto& r) { r.nameA = "com.apple.os.update-1"; }), 0u, {}, 1021, "", 0},
        {"a backup volume", ok, 0u, "Backup", 1011, "", 1},
        {"a peer without a uid", ok, std::nullopt, {}, 1099, "Could not securely resolve the requesting user's identity",
         1},
        {"no history", ok, 0u, {}, 1099,
         "Snapshot comparison history is unavailable. Restart Tessarune after checking free disk space and helper "
         "logs.",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case starts the resolve count at 0 again.
        Played played;
        played.role = c.role;
        std::optional<apfs::VolumeInfo> resolved;
        auto outcome = compareForCaller(c.request, c.uid, played.sources(), resolved);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().code, c.code);
        if (!c.text.empty()) {
            EXPECT_EQ(outcome.error().description, c.text);
        }
        EXPECT_EQ(played.resolves, c.resolves);
        // The out parameter is filled once the volume resolves and stays filled when a later check
        // refuses, so the caller can still tell which volume was meant.
        EXPECT_EQ(resolved.has_value(), c.resolves > 0);
    }
}

TEST(ComparisonRefusals, ReindexWithoutHistoryIsRefusedBeforeTheVolumeResolves) {
    int resolves = 0;
    VolumeResolver resolve = [&](const std::string&) -> Result<apfs::VolumeInfo> {
        ++resolves;
        return apfs::VolumeInfo{};
    };
    // Both calls run while the list is built, before the loop body, so the count checked after the
    // loop covers the two of them.
    for (auto status : {reindexVolumeRequest(kRefusalVolumeUUID, nullptr, resolve), reindexSnapshotRequest(kRefusalVolumeUUID, 7, nullptr, resolve)}) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code, 1099);
        EXPECT_EQ(status.error().description, "Snapshot history is unavailable");
    }
    EXPECT_EQ(resolves, 0);
    // The history is null here too, yet the answer is 1001: the form of the UUID is checked before
    // the history.
    auto malformed = reindexVolumeRequest("nope", nullptr, resolve);
    EXPECT_EQ(malformed.error().code, 1001);
}

class ReindexRefusals : public stores::testing::LoggedStateRootTest {};

TEST_F(ReindexRefusals, BackupVolumesAreNotIndexed) {
    auto history = history::SnapshotHistoryManager::create(apfs::APFSManager());
    ASSERT_TRUE(history) << history.error().description;
    VolumeResolver resolve = [](const std::string& uuid) -> Result<apfs::VolumeInfo> {
        apfs::VolumeInfo v;
        v.uuid = uuid;
        v.name = "Archive";
        v.role = "Backup";
        return v;
    };
    // The history is real this time, so 1011 can only come from the role the resolver reports.
    for (auto status : {reindexVolumeRequest(kRefusalVolumeUUID, *history, resolve), reindexSnapshotRequest(kRefusalVolumeUUID, 7, *history, resolve)}) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code, 1011);
        EXPECT_NE(status.error().description.find("so it will not index snapshots."), std::string::npos);
    }
}

// A full re-index over a played inventory: which volumes count, what it
// answers when none does, and what it leaves alone.
TEST_F(ReindexRefusals, AFullReindexRebuildsOnlyTrackedVolumesThatResolve) {
    using Inventory = std::vector<history::SnapshotHistoryManager::InventoryVolume>;
    const std::string tracked = "0A1B2C3D-0000-4000-8000-00000000000A", untracked = "0A1B2C3D-0000-4000-8000-00000000000B",
                      backup = "0A1B2C3D-0000-4000-8000-00000000000C", gone = "0A1B2C3D-0000-4000-8000-00000000000D";
    // In the second case neither volume counts, so the answer is the same as for an empty
    // inventory. In the third, Gone is tracked but does not resolve and is named with its reason,
    // while the untracked Spare is left out of the text.
    struct Case {
        const char* name;
        Inventory inventory;
        std::string refusal;  // "" when the rebuild starts
    } cases[] = {
        {"nothing mounted", {}, "Volume inventory returned no mounted btrfs volumes; history was not modified."},
        {"untracked and backup only",
         {{untracked, "Spare", {}}, {backup, "Archive", "Backup"}},
         "Volume inventory returned no mounted btrfs volumes; history was not modified."},
        {"nothing resolves",
         {{gone, "Gone", {}}, {untracked, "Spare", {}}},
         "No volume could be resolved (Gone: No mounted btrfs volume with UUID " + gone + "); history was not modified."},
        {"one tracked volume beside one that does not resolve", {{gone, "Gone", {}}, {tracked, "Data", {}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        history::SnapshotHistoryManager::Options options;
        options.listVolumes = [&c] { return c.inventory; };
        options.resolveVolume = [&](const std::string& uuid) -> Result<apfs::VolumeInfo> {
            // An exact comparison: the UUID has to arrive in the upper case of the inventory, or
            // Gone would resolve like the others.
            if (uuid == gone)
                return TessaruneError::make(TessaruneErrorCode::volumeNotFound, "No mounted btrfs volume with UUID " + uuid);
            apfs::VolumeInfo v;
            v.uuid = uuid;
            v.name = uuid == backup ? "Archive" : "Data";
            // A path below the test's own root that the test does not create, so the rebuild is
            // not pointed at a real mount.
            v.mountPoint = root_.file("nowhere");
            if (uuid == backup) v.role = "Backup";
            return v;
        };
        auto history = history::SnapshotHistoryManager::create(apfs::APFSManager(), options);
        ASSERT_TRUE(history) << history.error().description;
        // History of a volume that no case rebuilds.
        (*history)->store().registerPendingSnapshot(untracked, 7, "s", Date::fromUnix(7));

        // The predicate says which volumes are tracked. It accepts the backup volume as well, so
        // only the role keeps that one out.
        auto status = reindexAllVolumesBody(*history, [&](const std::string& uuid) { return uuid != untracked; });
        if (c.refusal.empty()) {
            EXPECT_TRUE(status.ok());
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error().code, 1099);
            EXPECT_EQ(status.error().description, c.refusal);
        }
        std::promise<void> drained;
        (*history)->drainQueues([&] { drained.set_value(); });
        // The rebuild goes on in the queues after the reply; without this wait the store could be
        // read too early, and the promise could be gone before the callback sets it.
        drained.get_future().wait();
        EXPECT_EQ((*history)->store().snapshotState(untracked, 7), std::optional<std::string>("pending"));
        // Gone also fails to resolve in the third case, but there the reason goes into the reply;
        // the skip line is expected only when a rebuild starts without it.
        EXPECT_EQ(logText().find("full re-index is skipping unresolvable volumes: Gone: No mounted btrfs volume") !=
                      std::string::npos,
                  c.refusal.empty());
    }
}

TEST(ComparisonRefusals, Summary) {
    DiffResult r;
    // Two added, one deleted and one modified make four; the moved row brings the total to 5 but
    // appears under none of the signs, so the last figure stays 0.
    for (auto kind : {DiffResult::ChangeKind::added, DiffResult::ChangeKind::added, DiffResult::ChangeKind::deleted,
                      DiffResult::ChangeKind::modified, DiffResult::ChangeKind::moved})
        r.rows.push_back(DiffResult::Row{.path = "/x", .kind = kind});
    EXPECT_EQ(comparisonSummary(r, false), "5 change(s): +2 -1 ~1 \u21BB0");
    EXPECT_EQ(comparisonSummary(r, true), "Full scan (exclusions ignored) \u00B7 5 change(s): +2 -1 ~1 \u21BB0");
}

// The local and subtree comparisons refuse in their order, each before the
// work that follows it: no uid before any path is looked at, the forms and
// the paths' existence before the history is asked for.
class FolderComparisonRefusals : public stores::testing::LoggedStateRootTest {};

TEST_F(FolderComparisonRefusals, LocalAndSubtreeRefuseInTheirOrder) {
    auto history = history::SnapshotHistoryManager::create(apfs::APFSManager());
    ASSERT_TRUE(history) << history.error().description;
    const std::string unknown = "Could not securely resolve the requesting user's identity";
    const std::string noHistory = "Snapshot history is unavailable";
    // The first case has a relative path as well, so its text proves that the uid is checked
    // first. "B missing" has no history and still reports the path. "/tmp/.." gets as far as the
    // history, while "/a/../b" is refused for its form.
    struct Local {
        const char* name;
        std::string a, b;
        std::optional<std::string> subtree;
        std::optional<uint32_t> uid;
        bool history;
        std::string text;
    } locals[] = {
        {"a peer without a uid, before the malformed path", "relative", "/", std::nullopt, std::nullopt, true, unknown},
        {"a malformed subtree", "/", "/", "relative", 0u, true, "Malformed path"},
        {"A relative", "relative", "/", std::nullopt, 0u, true, "Malformed path"},
        {"B escaping", "/", "/a/../b", std::nullopt, 0u, true, "Malformed path"},
        {"B missing", "/", "/no/such/folder", std::nullopt, 0u, false, "Path does not exist: /no/such/folder"},
        {"a trailing /.. passes the form", "/tmp/..", "/", std::nullopt, 0u, false, noHistory},
    };
    for (const auto& c : locals) {
        SCOPED_TRACE(c.name);
        auto result = compareLocalPathsForCaller(c.a, c.b, false, c.subtree, c.uid,
                                                 {.history = c.history ? *history : nullptr});
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, 1099);
        // All these refusals share code 1099, so only the text tells which check answered.
        EXPECT_EQ(result.error().description, c.text);
    }

    int resolves = 0;
    HistoryQuerySources sources;
    sources.resolveVolume = [&](const std::string& uuid) -> Result<apfs::VolumeInfo> {
        ++resolves;
        apfs::VolumeInfo v;
        v.uuid = uuid;
        v.mountPoint = "/";
        return v;
    };
    // No subtree case has a uid, but only the last one gets far enough for that to matter.
    sources.visibility = [](const apfs::VolumeInfo& v) {
        return HistoryVisibility::forCaller({std::nullopt, false}, v.mountPoint);
    };
    // Unlike the local comparison, this one asks for the history before the uid: the "no history"
    // case lacks both and reports the history, with the volume still unresolved.
    struct Subtree {
        const char* name;
        std::string uuid, path;
        bool history;
        std::string text;
        int resolves;
    } subtrees[] = {
        {"malformed volume", "nope", "/", true, "Malformed volume or path", 0},
        {"relative path", kRefusalVolumeUUID, "a", true, "Malformed volume or path", 0},
        {"no history", kRefusalVolumeUUID, "/", false, noHistory, 0},
        {"a peer without a uid", kRefusalVolumeUUID, "/", true, unknown, 1},
    };
    for (const auto& c : subtrees) {
        SCOPED_TRACE(c.name);
        // The sources are shared by all cases and their resolver counts into this one variable, so
        // it has to be reset for each.
        resolves = 0;
        sources.history = c.history ? *history : nullptr;
        auto result = compareSubtreeForCaller(c.uuid, c.path, 1, 2, sources);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, 1099);
        EXPECT_EQ(result.error().description, c.text);
        EXPECT_EQ(resolves, c.resolves);
    }
}

}  // namespace
}  // namespace tr::service
