// Comparisons and re-index requests through the installed helper on a real
// btrfs volume: refusals, artifacts per user and flags, audit records, and
// what each user sees.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/protocol/Selectors.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers [artifact path, error]: a success has a null error, a refusal a null path.
constexpr const char* kDiff = "diffSnapshotsOnVolume:xidA:nameA:xidB:nameB:includeTree:ignoreExclusions:reply:";

struct Snap {
    std::string name;
    uint64_t xid = 0;
};

// Creates a snapshot and looks up its XID: the name comes from the create reply, the XID from a
// listing without sizes, matched by that name.
Snap takeSnap(ServiceHarness& h, const std::string& label) {
    auto reply = h.call(kCreate, {h.volumeUUID(), label});
    EXPECT_TRUE(reply[1].is_null()) << reply.dump();
    const std::string name = reply[0].is_string() ? reply[0].get<std::string>() : "";
    auto listed = h.call("listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:", {h.volumeUUID(), false, false});
    for (const auto& r : dataJSON(listed[0]))
        if (r["name"] == name) return {name, r["xid"].get<uint64_t>()};
    ADD_FAILURE() << "not listed: " << name;
    return {};
}

// In the order of the selector's parts; full goes in as ignoreExclusions.
json diffArgs(ServiceHarness& h, const Snap& a, const Snap& b, bool tree = false, bool full = false) {
    return {h.volumeUUID(), a.xid, a.name, b.xid, b.name, tree, full};
}

// Successes and failures alike, in log order. The tests index the result, so it must run from
// oldest to newest.
std::vector<json> diffRecords(ServiceHarness& h) {
    std::vector<json> out;
    for (const auto& e : h.activity())
        if (e["kind"] == "diffSnapshots") out.push_back(e);
    return out;
}

// Keeps the order of the artifact, so tests that compare with a list check the order of the rows
// too. An unreadable artifact fails the check and gives an empty list.
std::vector<std::string> rowPaths(const std::string& artifact) {
    auto result = DiffResult::readTemporaryArtifact(artifact);
    EXPECT_TRUE(result) << artifact;
    std::vector<std::string> out;
    if (result)
        for (const auto& r : result->rows) out.push_back(r.path);
    return out;
}

std::set<std::string> treePaths(const std::string& artifact) {
    auto result = DiffResult::readTemporaryArtifact(artifact);
    EXPECT_TRUE(result) << artifact;
    std::set<std::string> out;
    if (result)
        for (const auto& e : result->treeEntries) out.insert(e.path);
    return out;
}

// The calls run in table order and each must leave exactly one failed record, so record i belongs
// to case i.
TEST(ComparisonMethods, RefusesBadInputAndAuditsEachFailure) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    writeCreatingFolders(h.volume.volume() + "/a.txt", "x");
    const Snap a = takeSnap(h, "a");
    const Snap b = takeSnap(h, "b");
    struct Case {
        const char* name;
        json args;
        int64_t code;
        std::string text;  // "" for any
    };
    const std::string unknown = "0A1B2C3D-0000-4000-8000-000000000001";
    // Some rows have two faults and so fix which check comes first. One XID twice on an unknown
    // volume answers 1099, not 1010; the two names differ there, so the check goes by XID. The
    // system name sent with a's XID answers 1021, not the 1020 of a name that does not match. Of
    // the two snapshots b is the newer, so b.xid + 1 should name none.
    const Case cases[] = {
        {"malformed volume", {"0A1B2C3D-0000-0000-0000-00000000000G", a.xid, a.name, b.xid, b.name, false, false}, 1001,
         "Volume UUID is malformed"},
        {"malformed name", {uuid, a.xid, "..", b.xid, b.name, false, false}, 1003, "Snapshot name is malformed"},
        {"itself, before the volume is looked up", {unknown, a.xid, a.name, a.xid, b.name, false, false}, 1099,
         "Refusing to diff a snapshot with itself"},
        {"system snapshot", {uuid, a.xid, "com.apple.os.update-1", b.xid, b.name, false, false}, 1021, ""},
        {"unknown volume", {unknown, a.xid, a.name, b.xid, b.name, false, false}, 1010, ""},
        {"renamed snapshot", {uuid, a.xid, a.name, b.xid, b.name + "x", false, false}, 1020, ""},
        {"gone snapshot", {uuid, a.xid, a.name, b.xid + 1, b.name, false, false}, 1020, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = h.call(kDiff, c.args);
        ASSERT_TRUE(h.answered(reply));
        EXPECT_TRUE(reply[0].is_null());
        EXPECT_EQ(code(reply[1]), c.code) << reply.dump();
        if (!c.text.empty()) {
            EXPECT_EQ(description(reply[1]), c.text);
        }
    }
    const auto records = diffRecords(h);
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(records[i]["succeeded"], false);
        EXPECT_EQ(records[i]["detail"], "");
        // The record names the pair as it was asked for, found or not: XIDs 257 and 258 give
        // 257↔258, and a snapshot with itself 257↔257. The volume UUID is kept as sent too, even
        // the malformed one.
        EXPECT_EQ(records[i]["snapshotName"], std::to_string(cases[i].args[1].get<uint64_t>()) + "\u2194" +
                                                  std::to_string(cases[i].args[3].get<uint64_t>()));
        EXPECT_EQ(records[i]["volumeUUID"], cases[i].args[0]);
    }
    EXPECT_EQ(records.back()["volumeName"], h.volume.volume().substr(h.volume.volume().rfind('/') + 1));
    const std::string log = h.helper.log();
    const auto at = log.find("diffSnapshots failed: Refusing to diff a snapshot with itself");
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts from the start of the line to the message. On the log's first line rfind gives npos;
    // npos + 1 wraps to 0 and at - npos to at + 1, so the cut still holds.
    EXPECT_NE(log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at)).find("[ERROR]"), std::string::npos);
}

TEST(ComparisonMethods, ArtifactsAreReusedForTheSameFlagsAndUser) {
    ServiceHarness h;
    const std::string root = h.volume.volume();
    writeCreatingFolders(root + "/docs/a.txt", "one");
    writeCreatingFolders(root + "/gone.txt", "x");
    const Snap a = takeSnap(h, "a");
    // Between the snapshots one file changes, one appears and one goes: the three rows, and the
    // ~1, +1 and -1 in the details checked below.
    writeCreatingFolders(root + "/docs/a.txt", "one, and more");
    writeCreatingFolders(root + "/new.txt", "y");
    fs::remove(root + "/gone.txt");
    const Snap b = takeSnap(h, "b");

    // Root's own folder, then one for the volume. With XIDs 257 and 259 the files are
    // 257-259-rows.trdiff, 257-259-tree.trdiff and 257-259-rows-full.trdiff: each flag used here
    // changes the name, so a stored result is not handed out for other flags.
    const std::string folder = h.helper.under("/var/lib/Tessarune/diff-cache/uid-0/") + toLower(h.volumeUUID()) + "/";
    const std::string stem = folder + std::to_string(a.xid) + "-" + std::to_string(b.xid);
    // The order matters, as records counts all comparisons so far. The repeat stays at 1 because a
    // stored artifact is answered without a new record.
    struct Step {
        const char* name;
        bool tree, full;
        std::string path;
        size_t records;  // diff records in the activity log afterwards
    } steps[] = {
        {"first", false, false, stem + "-rows.trdiff", 1},
        {"repeat: the same file, no new record", false, false, stem + "-rows.trdiff", 1},
        {"with the tree", true, false, stem + "-tree.trdiff", 2},
        {"full scan", false, true, stem + "-rows-full.trdiff", 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto reply = h.call(kDiff, diffArgs(h, a, b, s.tree, s.full));
        ASSERT_TRUE(h.answered(reply));
        ASSERT_TRUE(reply[1].is_null()) << reply.dump();
        EXPECT_EQ(reply[0], s.path);
        EXPECT_EQ(rowPaths(s.path), (std::vector<std::string>{"/docs/a.txt", "/gone.txt", "/new.txt"}));
        EXPECT_EQ(diffRecords(h).size(), s.records);
    }
    // The repeat wrote none, so index 1 is the comparison with the tree and index 2 the full scan.
    const auto records = diffRecords(h);
    EXPECT_EQ(records[0]["detail"], "3 change(s): +1 -1 ~1 \u21BB0");
    EXPECT_EQ(records[0]["succeeded"], true);
    EXPECT_EQ(records[2]["detail"], "Full scan (exclusions ignored) \u00B7 3 change(s): +1 -1 ~1 \u21BB0");
    EXPECT_NE(h.helper.log().find("Call diffSnapshots(volume=" + h.volumeUUID() + ", " + std::to_string(a.xid) +
                                  " \u2194 " + std::to_string(b.xid) + ", FULL SCAN)"),
              std::string::npos);
}

TEST(ComparisonMethods, EachUserSeesOnlyWhatTheyCouldRead) {
    TemporaryAccount account;
    ServiceHarness h;
    // The user must reach the volume at all.
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    // Only root may enter closed, everyone may enter open, and mine is the account's. The uid also
    // serves as the group id; under mode 0700 the group has no rights, so that gives nobody
    // access.
    for (auto [folder, mode, owner] : {std::tuple{"closed", 0700, uid_t(0)}, {"open", 0755, uid_t(0)},
                                       {"mine", 0700, account.uid()}}) {
        fs::create_directories(root + "/" + folder);
        ::chmod((root + "/" + folder).c_str(), mode);
        ASSERT_EQ(::chown((root + "/" + folder).c_str(), owner, owner), 0);
    }
    const Snap a = takeSnap(h, "a");
    // The folders are already in snapshot a, so only the new files make rows.
    for (const char* f : {"closed/f", "open/f", "mine/f"}) writeCreatingFolders(root + "/" + f, "new");
    const Snap b = takeSnap(h, "b");

    struct Case {
        const char* name;
        std::optional<uid_t> user;
        std::vector<std::string> rows;
    } cases[] = {
        {"root sees all", std::nullopt, {"/closed/f", "/mine/f", "/open/f"}},
        {"the account sees its own and the open folder", account.uid(), {"/mine/f", "/open/f"}},
    };
    // Root asks first, so its result for this pair is already stored when the account asks. The
    // account must still get rows of its own, without /closed/f.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = h.call(kDiff, diffArgs(h, a, b), c.user);
        ASSERT_TRUE(h.answered(reply));
        ASSERT_TRUE(reply[1].is_null()) << reply.dump() << h.helper.log();
        EXPECT_EQ(rowPaths(reply[0]), c.rows);

        // The tree, written as it is read, hides what the rows hide and
        // keeps the folders themselves and what the caller may see.
        auto withTree = h.call(kDiff, diffArgs(h, a, b, true), c.user);
        ASSERT_TRUE(h.answered(withTree));
        ASSERT_TRUE(withTree[1].is_null()) << withTree.dump() << h.helper.log();
        EXPECT_EQ(rowPaths(withTree[0]), c.rows);
        const auto tree = treePaths(withTree[0]);
        for (const char* folder : {"/closed", "/mine", "/open"}) EXPECT_TRUE(tree.contains(folder)) << folder;
        for (const auto& row : c.rows) EXPECT_TRUE(tree.contains(row)) << row;
        // Only root's case has no user, so root must find /closed/f in the tree and the account
        // must not, though both must find /closed.
        EXPECT_EQ(tree.contains("/closed/f"), !c.user.has_value());
    }
}

// A local comparison tells a caller nothing about what lies where that
// caller cannot look: their own lookup decides between "does not exist"
// and the permission refusal, for items there and items absent alike.
TEST(ComparisonMethods, LocalComparisonsTellNoOneWhatLiesOutOfTheirReach) {
    TemporaryAccount account, other;
    ServiceHarness h;
    TempDir homes("tessarune-homes");
    const std::string home = homes.path() + "/other";
    fs::create_directories(home);
    writeFile(home + "/notes.txt", "private");
    ASSERT_EQ(::chown(home.c_str(), other.uid(), other.primaryGroup()), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    // Opens the way down to home, so the refusal comes from home's own mode 0700 and not from a
    // folder above it.
    makeReachableByOthers(homes.path(), homes.path());
    const std::string absent = "/root/.tessarune-absent-" + std::to_string(::getpid());
    const auto denied = [](const std::string& path) {
        return "You do not have permission to compare this item at " + path + ".";
    };
    const auto missing = [](const std::string& path) { return "Path does not exist: " + path; };
    struct Case {
        std::string path;
        std::optional<uid_t> caller;
        std::string text;
    };
    // Behind one closed folder both answers must read alike: notes.txt exists, absent does not,
    // and the account is denied both. /etc/shadow lies in an open folder but may not be read
    // itself. The cases count on the usual modes of /root and /etc/shadow, which keep ordinary
    // accounts out.
    const Case cases[] = {
        {"/root/.", account.uid(), denied("/root/.")},
        {absent, account.uid(), denied(absent)},
        {home + "/notes.txt", account.uid(), denied(home + "/notes.txt")},
        {home + "/absent", account.uid(), denied(home + "/absent")},
        {"/etc/shadow", account.uid(), denied("/etc/shadow")},
        // /etc is open to everyone: its absent names are no secret.
        {"/etc/shadow-absent", account.uid(), missing("/etc/shadow-absent")},
        // Root looks everywhere.
        {absent, std::nullopt, missing(absent)},
        {home + "/absent", std::nullopt, missing(home + "/absent")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.caller ? " as the account" : " as root"));
        auto reply = h.call(std::string(protocol::sel::compareLocalPaths), {c.path, "/", false, nullptr}, c.caller);
        ASSERT_TRUE(h.answered(reply));
        EXPECT_TRUE(reply[0].is_null()) << reply.dump();
        EXPECT_EQ(description(reply[1]), c.text) << reply.dump();
    }
}

TEST(ComparisonMethods, ReindexingIsForAdministratorsAndLeavesNoRecord) {
    ServiceHarness h;
    // A request without arguments needs json::array(), since an empty {} would make a null.
    for (const auto& [method, args] : std::vector<std::pair<std::string, json>>{
             {"reindexVolumeWithVolumeUUID:reply:", {h.volumeUUID()}},
             {"reindexAllVolumesWithReply:", json::array()},
             {"reindexSnapshotOnVolume:xid:reply:", {h.volumeUUID(), 1}}}) {
        SCOPED_TRACE(method);
        // The last request names XID 1, which no snapshot here has, yet it must get the 1040
        // refusal and not a missing snapshot: rights are checked before the lookup.
        auto reply = h.call(method, args, 65534);
        ASSERT_TRUE(h.answered(reply));
        EXPECT_EQ(code(reply[0]), 1040) << reply.dump();
        EXPECT_NE(description(reply[0]).find("only an administrator may do"), std::string::npos);
    }
    // Without a uid the caller is root, so these calls pass the rights check and fail on their
    // arguments: G is no hexadecimal digit, and no snapshot has XID 12345.
    auto reply = h.call("reindexVolumeWithVolumeUUID:reply:", {"0A1B2C3D-0000-0000-0000-00000000000G"});
    EXPECT_EQ(code(reply[0]), 1001);
    reply = h.call("reindexSnapshotOnVolume:xid:reply:", {h.volumeUUID(), 12345});
    EXPECT_EQ(code(reply[0]), 20) << reply.dump();
    EXPECT_EQ(description(reply[0]), "Snapshot no longer exists on this volume");
    // The helper's own indexing may write records; the requests write none.
    for (const auto& e : h.activity()) EXPECT_EQ(e["client"], "helper") << e.dump();
}

}  // namespace
}  // namespace tr::testing
