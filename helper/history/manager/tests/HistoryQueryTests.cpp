// History queries through the manager on a real volume: a file's versions,
// a folder's union with the live folder, the search of every version and
// the deleted files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "helper/history/manager/tests/ComparisonTestSupport.hpp"
#include "helper/history/restore/RestoreExecution.hpp"
#include "helper/history/restore/RestoreJob.hpp"
#include "shared/core/Cancellation.hpp"
#include "shared/rules/IndexPaths.hpp"

namespace tr::history::testing {
namespace {

using protocol::FileVersionsPayload;
using Status = FileVersionsPayload::Status;

// Asks the manager for versions, folder listings, search hits, deleted files, held space and
// health, and compares the answers with a history built on a real volume. A test changes files
// between snapshots, indexes those snapshots in order and may then change the live tree once more,
// because several answers merge history with what is on disk now. The helpers unwrap a result, and
// on an error they record a failure and return an empty value. The report's arithmetic is also
// tested alone, on made-up candidates without a volume.
class HistoryQueryTest : public ComparisonTest {
public:
    FileVersionsPayload versions(const std::string& path) {
        auto v = manager->fileVersions(volume, path);
        EXPECT_TRUE(v) << v.error().description;
        return v ? *v : FileVersionsPayload{};
    }
    // Keyed by path, so tests can look rows up and iterate them in sorted order. If a path came
    // twice, the first row would stay.
    std::map<std::string, protocol::VersionControlItem> unionOf(const std::string& folder) {
        auto items = manager->unionChildEntries(volume.uuid, folder);
        EXPECT_TRUE(items) << items.error().description;
        std::map<std::string, protocol::VersionControlItem> out;
        if (items)
            for (const auto& i : *items) out.emplace(i.path, i);
        return out;
    }
};

TEST_F(HistoryQueryTest, FileVersionsFollowChangesRenamesAndDeletions) {
    write("same.txt", "unchanged");
    write("grows.txt", "a");
    write("old-name.txt", "moves");
    write("comes-back.txt", "first life");
    auto s1 = snapshot("s1");
    write("grows.txt", "a, and then more");
    // The file keeps its inode, which ties the old name's version to the new name's history.
    std::filesystem::rename(at("old-name.txt"), at("new-name.txt"));
    std::filesystem::remove(at("comes-back.txt"));
    auto s2 = snapshot("s2");
    write("comes-back.txt", "second life!");
    auto s3 = snapshot("s3");
    index({s1, s2, s3});

    // A version runs from the first snapshot that has it to the first that no longer does; no
    // toXID means the newest indexed state still has it. grows.txt changes before s2, so its old
    // text is s1 to s2 with one holder and the new one s2 onward with two.
    struct Expected {
        uint64_t fromXID;
        std::optional<uint64_t> toXID;
        std::string path;
        int64_t holders;
    };
    struct Case {
        const char* path;
        std::vector<Expected> versions;  // newest first
    } cases[] = {
        {"/same.txt", {{s1.xid, std::nullopt, "/same.txt", 3}}},
        {"/grows.txt", {{s2.xid, std::nullopt, "/grows.txt", 2}, {s1.xid, s2.xid, "/grows.txt", 1}}},
        {"/new-name.txt", {{s2.xid, std::nullopt, "/new-name.txt", 2}, {s1.xid, s2.xid, "/old-name.txt", 1}}},
        // Created again: both lives, the absence between them no version.
        {"/comes-back.txt", {{s3.xid, std::nullopt, "/comes-back.txt", 1}, {s1.xid, s2.xid, "/comes-back.txt", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto got = versions(c.path);
        EXPECT_EQ(got.status, Status::ok);
        EXPECT_TRUE(got.currentExists);
        // Stops here on a wrong count, since the loop reads both lists by the same index.
        ASSERT_EQ(got.versions.size(), c.versions.size());
        for (size_t i = 0; i < c.versions.size(); ++i) {
            const auto& v = got.versions[i];
            EXPECT_EQ(v.fromXID, c.versions[i].fromXID);
            EXPECT_EQ(v.toXID, c.versions[i].toXID);
            EXPECT_EQ(v.path, c.versions[i].path);
            EXPECT_EQ(v.snapshotCount, c.versions[i].holders);
            // Without a serving snapshot there would be nowhere to read the version's content
            // from.
            EXPECT_TRUE(v.servingSnapshotXID.has_value());
        }
    }
    // The newest holder serves; the oldest dates the first sighting.
    const auto same = versions("/same.txt").versions.at(0);
    EXPECT_EQ(same.firstSeenAt, s1.createdAt);
    EXPECT_EQ(same.lastSeenAt, s3.createdAt);
    EXPECT_EQ(same.servingSnapshotXID, s3.xid);
    EXPECT_EQ(same.servingSnapshotName, s3.name);
}

// One path per way a life can go, indexed from the tree's change records
// or by full scans: both reads must give the same versions, search hits,
// union rows and deleted files.
class PathLifeTest : public HistoryQueryTest, public ::testing::WithParamInterface<bool> {
public:
    bool fullScans() const { return GetParam(); }
    // Each snapshot indexed on its own; a full scan when the chain is made
    // to forget what built its head.
    void indexEach(const std::vector<SnapshotRecord>& snapshots) {
        for (const auto& s : snapshots) {
            if (fullScans()) {
                std::lock_guard lock(manager->indexBasisLock);
                // With no record of what the head was built from, the next snapshot cannot be
                // indexed as a delta and is scanned in full. The guard ends with this block,
                // before index() runs.
                manager->indexBasis.clear();
            }
            // One snapshot per call, so that the clearing above takes effect before each of them
            // and not just before the first.
            index({s});
        }
    }
};

TEST_P(PathLifeTest, EveryAnswerHoldsTheWholeLifeOfAPath) {
    namespace fs = std::filesystem;
    write("edited.txt", "one");
    write("deleted.txt", "one");
    write("returns-new.txt", "one");
    write("returns-same.txt", "one");
    // A second name keeps the inode, so the path gets it back.
    fs::create_directories(at("keeper"));
    fs::create_hard_link(at("returns-same.txt"), at("keeper/same"));
    write("moved-away.txt", "moves on");
    write("left.txt", "leaves");
    write("restored.txt", "restore me");
    write("job-restored.txt", "restore me too");
    write("folder-back/old.txt", "old");
    auto s1 = snapshot("s1");

    write("edited.txt", "one, and more");
    fs::remove(at("deleted.txt"));
    fs::remove(at("returns-new.txt"));
    fs::remove(at("returns-same.txt"));
    fs::rename(at("moved-away.txt"), at("moved-here.txt"));
    // Another file takes the name in the same interval, so no snapshot sees the name empty.
    // left.txt below is the other variant: its name is free in s2 and taken only in s3.
    write("moved-away.txt", "another file");
    fs::rename(at("left.txt"), at("left-for.txt"));
    fs::remove(at("restored.txt"));
    fs::remove(at("job-restored.txt"));
    fs::remove_all(at("folder-back"));
    auto s2 = snapshot("s2");

    write("returns-new.txt", "two, different");
    // The same inode under the same path again. It still counts as a second life, since s2 did not
    // have the path.
    fs::create_hard_link(at("keeper/same"), at("returns-same.txt"));
    write("left.txt", "a new file");
    // A copy of the first snapshot's file, as a restore writes it.
    tr::testing::runChecked({"cp", "--reflink=always", "--preserve=all",
                             at(".tessarune-snapshots/" + s1.name + "/restored.txt"), at("restored.txt")});
    write("folder-back/new.txt", "new");
    // The restore job's own copy, through its staging folder, under the
    // old name.
    auto checks = std::make_shared<RestoreChecks>();
    // The checks let everything through, so the job exercises only its file handling and not
    // permissions.
    checks->authorizeRead = [](const SafeFS::Directory&, const std::string&, bool, uid_t, const std::string&,
                               const std::string&) -> tr::Status { return {}; };
    checks->authorizeWrite = [](const SafeFS::Directory&, const std::string&, uid_t, const std::string&) -> tr::Status {
        return {};
    };
    checks->authorizeRemoval = [](const SafeFS::Directory&, const std::string&, uid_t) -> tr::Status { return {}; };
    checks->permissionDenied = [](const std::string& op, const std::string& path) {
        return Error{"Tessarune", 1040, op + " " + path};
    };
    checks->primaryGroup = [](uid_t) -> std::optional<gid_t> { return 0; };
    // Must be installed before startRestore, which runs under these checks.
    manager->setRestoreChecks(checks);
    RestoreRequest request;
    request.volume = volume;
    request.path = "/job-restored.txt";
    request.snapshotXID = s1.xid;
    request.destinationPath = at("job-restored.txt");
    request.peerUID = 0;
    request.administrator = true;
    const auto job = manager->startRestore(request);
    ASSERT_TRUE(job) << job.error().description;
    std::optional<protocol::RestoreJobStatus> status;
    // Up to 600 polls of 20 ms, about 12 s. A failed job also ends the loop, so its error is shown
    // below instead of a timeout.
    for (int i = 0; i < 600; ++i, ::usleep(20000)) {
        status = manager->restoreJobStatus(*job, 0);
        if (status && (status->phase == RestorePhase::done || status->phase == RestorePhase::failed)) break;
    }
    ASSERT_TRUE(status && status->phase == RestorePhase::done) << (status ? status->error.value_or("") : "no job");
    ASSERT_EQ(tr::testing::readFile(at("job-restored.txt")), "restore me too");
    // Taken only after the job is done, so that s3 contains the restored file under its final
    // name.
    auto s3 = snapshot("s3");
    indexEach({s1, s2, s3});
    const std::vector<std::string> details = indexDetails();
    ASSERT_EQ(details.size(), 3u);
    // Starts at the second record: the first snapshot has no earlier state to be a delta of. This
    // check proves that the parameter really chose the read that the rest of the test relies on.
    for (size_t i = 1; i < details.size(); ++i)
        EXPECT_TRUE(details[i].starts_with(fullScans() ? "Full-scan index" : "Delta index")) << details[i];

    struct Version {
        uint64_t fromXID;
        std::optional<uint64_t> toXID;
        const char* path;
        // In XID order: the size is the expected snapshot count and the last one the snapshot
        // expected to serve the content.
        std::vector<uint64_t> holders;
    };
    struct Case {
        const char* path;
        std::vector<Version> versions;  // newest first
        bool deleted;                   // in search and union
    };
    const auto current = std::optional<uint64_t>();
    const Case cases[] = {
        {"/edited.txt", {{s2.xid, current, "/edited.txt", {s2.xid, s3.xid}}, {s1.xid, s2.xid, "/edited.txt", {s1.xid}}}, false},
        {"/deleted.txt", {{s1.xid, s2.xid, "/deleted.txt", {s1.xid}}}, true},
        {"/returns-new.txt",
         {{s3.xid, current, "/returns-new.txt", {s3.xid}}, {s1.xid, s2.xid, "/returns-new.txt", {s1.xid}}}, false},
        {"/returns-same.txt",
         {{s3.xid, current, "/returns-same.txt", {s3.xid}}, {s1.xid, s2.xid, "/returns-same.txt", {s1.xid}}}, false},
        // What moved away is listed under its new name; the old name holds
        // the file that took it.
        {"/moved-away.txt", {{s2.xid, current, "/moved-away.txt", {s2.xid, s3.xid}}}, false},
        {"/moved-here.txt",
         {{s2.xid, current, "/moved-here.txt", {s2.xid, s3.xid}}, {s1.xid, s2.xid, "/moved-away.txt", {s1.xid}}}, false},
        {"/left.txt", {{s3.xid, current, "/left.txt", {s3.xid}}}, false},
        {"/left-for.txt", {{s2.xid, current, "/left-for.txt", {s2.xid, s3.xid}}, {s1.xid, s2.xid, "/left.txt", {s1.xid}}},
         false},
        {"/restored.txt", {{s3.xid, current, "/restored.txt", {s3.xid}}, {s1.xid, s2.xid, "/restored.txt", {s1.xid}}},
         false},
        {"/job-restored.txt",
         {{s3.xid, current, "/job-restored.txt", {s3.xid}}, {s1.xid, s2.xid, "/job-restored.txt", {s1.xid}}}, false},
        {"/folder-back", {{s3.xid, current, "/folder-back", {s3.xid}}, {s1.xid, s2.xid, "/folder-back", {s1.xid}}}, false},
        {"/folder-back/old.txt", {{s1.xid, s2.xid, "/folder-back/old.txt", {s1.xid}}}, true},
        {"/folder-back/new.txt", {{s3.xid, current, "/folder-back/new.txt", {s3.xid}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = c.path;
        const auto got = versions(path);
        EXPECT_EQ(got.status, Status::ok);
        EXPECT_EQ(got.currentExists, !c.deleted);
        EXPECT_EQ(got.versions.size(), c.versions.size());
        // The size check above does not stop the test, so the loop covers only the part both lists
        // have.
        for (size_t i = 0; i < std::min(got.versions.size(), c.versions.size()); ++i) {
            SCOPED_TRACE(i);
            const auto& v = got.versions[i];
            const auto& want = c.versions[i];
            EXPECT_EQ(v.fromXID, want.fromXID);
            EXPECT_EQ(v.toXID, want.toXID);
            EXPECT_EQ(v.path, want.path);
            EXPECT_EQ(v.snapshotCount, int64_t(want.holders.size()));
            EXPECT_EQ(v.servingSnapshotXID, want.holders.back());
        }

        const std::string name(IndexPaths::lastComponent(path));
        const auto found = manager->searchAllVersions(volume, name, {});
        ASSERT_TRUE(found) << found.error().description;
        std::vector<bool> hits;
        // The search matches names, so other paths may come back too; only the exact path counts.
        // The comparison below then demands one single hit, which rules out a row per life for
        // paths that came back.
        for (const auto& item : found->items)
            if (item.path == path) hits.push_back(item.isDeleted);
        EXPECT_EQ(hits, std::vector<bool>{c.deleted}) << "search";

        const auto rows = unionOf(std::string(IndexPaths::parentFolder(path)));
        ASSERT_TRUE(rows.contains(path)) << "union";
        EXPECT_EQ(rows.at(path).isDeleted, c.deleted) << "union";
        // The live tree has not changed since s3, so nothing in it is unknown to the index.
        EXPECT_FALSE(rows.at(path).isUntracked) << "union";
    }
    auto deleted = manager->deletedFilesCatalog(volume, 100);
    ASSERT_TRUE(deleted) << deleted.error().description;
    std::set<std::string> deletedPaths;
    for (const auto& e : *deleted) deletedPaths.insert(e.path);
    // Only paths that are gone for good. Renamed files live on under a new name, and paths created
    // again are not deleted, whatever their inode.
    EXPECT_EQ(deletedPaths, (std::set<std::string>{"/deleted.txt", "/folder-back/old.txt"}));
}

INSTANTIATE_TEST_SUITE_P(EitherIndexRead, PathLifeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FullScans" : "ChangeRecords"; });

TEST_F(HistoryQueryTest, FileVersionsStatusAndTheLiveItem) {
    write("Caches/kept.txt", "x");
    write("plain/file.txt", "x");
    ASSERT_EQ(::symlink("nowhere", at("dangling").c_str()), 0);
    // Never indexed: no history at all, the live item still told.
    EXPECT_EQ(versions("/plain/file.txt").status, Status::noHistory);
    EXPECT_TRUE(versions("/plain/file.txt").currentExists);

    auto s1 = snapshot("s1");
    index({s1});
    // The rule arrives after the indexing, so s1 still holds the Caches folder. That is why
    // /Caches itself has a version while an unknown file below it is reported as not indexed.
    manager->setProviders({.exclusionRules = [](const std::string&) {
        return std::optional<ExclusionRules>(ExclusionRules({}, {"Caches"}, {}));
    }});
    struct Case {
        const char* path;
        // Tells apart two answers that both have no versions: ok means the history knows of none,
        // notIndexed that the path lies in an excluded folder and was not looked after.
        Status status;
        bool currentExists;
        size_t versions;
    } cases[] = {
        {"/plain/unknown.txt", Status::ok, false, 0},
        {"/Caches/unknown.txt", Status::notIndexed, false, 0},
        {"/plain/Caches", Status::ok, false, 0},  // its own name is not tested
        {"/Caches", Status::ok, true, 1},          // top level: never excluded
        // A link counts as present even when it points nowhere.
        {"/dangling", Status::ok, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto got = versions(c.path);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.currentExists, c.currentExists);
        EXPECT_EQ(got.versions.size(), c.versions);
    }
}

TEST_F(HistoryQueryTest, UnionMergesTheLiveFolder) {
    write("d/a.txt", "a");
    write("d/b.txt", "b");
    write("d/gone.txt", "g");
    write("d/back.txt", "b");
    auto s1 = snapshot("s1");
    std::filesystem::remove(at("d/b.txt"));
    std::filesystem::remove(at("d/back.txt"));
    auto s2 = snapshot("s2");
    // Indexed before the live changes below, so the history ends at s2 and the difference between
    // it and the disk is left to the union.
    index({s1, s2});
    // After the last snapshot: one new, one back, one gone, one grown.
    write("d/c.txt", "new and untracked");
    write("d/a.txt", "a grew since");
    write("d/back.txt", "re-created");
    std::filesystem::remove(at("d/gone.txt"));

    const auto items = unionOf("/d");
    struct Case {
        const char* path;
        bool deleted;
        bool untracked;
    } cases[] = {
        {"/d/a.txt", false, false},
        {"/d/b.txt", true, false},
        {"/d/gone.txt", true, false},   // at the head, missing live
        {"/d/back.txt", false, true},   // deleted in the history, live now
        {"/d/c.txt", false, true},
    };
    // Together with the lookups below this rules out extra rows, such as one for the history and
    // one for the live file of the same name.
    EXPECT_EQ(items.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto it = items.find(c.path);
        ASSERT_NE(it, items.end());
        EXPECT_EQ(it->second.isDeleted, c.deleted);
        EXPECT_EQ(it->second.isUntracked, c.untracked);
    }
    EXPECT_EQ(items.at("/d/c.txt").size, int64_t(std::string("new and untracked").size()));
    EXPECT_EQ(items.at("/d/back.txt").size, int64_t(std::string("re-created").size()));
    EXPECT_EQ(items.at("/d/a.txt").size, int64_t(std::string("a grew since").size())) << "as it is now";
    // b.txt held the single byte "b" when s1 was taken; there is no live file to measure.
    EXPECT_EQ(items.at("/d/b.txt").size, 1) << "a deleted item keeps its last size";
    // The root: child paths are "/" + name.
    EXPECT_TRUE(unionOf("/").contains("/d"));
}

TEST_F(HistoryQueryTest, UnionMergesNothingThroughALinkOrAnExcludedFolder) {
    write("real/a.txt", "a");
    auto s1 = snapshot("s1");
    index({s1});
    // Written after the only snapshot, so it can come only from the live folder, which shows that
    // the merge does happen for a plain path.
    write("real/new.txt", "n");
    std::filesystem::create_directories(at("real/Caches"));
    // Made after the snapshot, so the history knows nothing under /via. Rows there could only come
    // from following the link.
    ASSERT_EQ(::symlink("real", at("via").c_str()), 0);
    manager->setProviders({.exclusionRules = [](const std::string&) {
        return std::optional<ExclusionRules>(ExclusionRules({}, {"Caches"}, {}));
    }});
    struct Case {
        const char* folder;
        std::vector<std::string> paths;
    } cases[] = {
        // A live subfolder with an excluded name is not added.
        {"/real", {"/real/a.txt", "/real/new.txt"}},
        // A link on the way: the history only (none here), never the target.
        {"/via", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        std::vector<std::string> got;
        // The map hands the paths over sorted, so the expected lists have to be sorted as well.
        for (const auto& [path, item] : unionOf(c.folder)) got.push_back(path);
        EXPECT_EQ(got, c.paths);
    }
}

TEST_F(HistoryQueryTest, SearchLimitsAndCancels) {
    for (int i = 0; i < 2500; ++i) write("many/needle-" + std::to_string(i) + ".txt", "");
    write("other.txt", "");
    auto s1 = snapshot("s1");
    index({s1});

    auto full = manager->searchAllVersions(volume, "needle", {});
    ASSERT_TRUE(full) << full.error().description;
    // 2500 names match and the answer is cut at 2000; hasMore is the only sign that something is
    // missing.
    EXPECT_EQ(full->items.size(), 2000u);
    EXPECT_TRUE(full->hasMore);

    auto none = manager->searchAllVersions(volume, "no-such-name", {});
    // No match is a successful, empty answer and not an error.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->items.empty());
    EXPECT_FALSE(none->hasMore);

    struct Case {
        const char* name;
        // Counted from 1. With 1 the first question already cancels; with 2 the first is answered
        // false, so the search starts and is stopped by a later question.
        int answerTrueFrom;  // the probe's call from which it answers true
    } cases[] = {{"before the start", 1}, {"while running", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls = 0;
        auto cancelled = manager->searchAllVersions(volume, "needle", [&] { return ++calls >= c.answerTrueFrom; });
        ASSERT_FALSE(cancelled);
        // The domain is what lets a caller tell a cancelled search from a failed one.
        EXPECT_EQ(cancelled.error().domain, kCancellationErrorDomain);
        if (c.answerTrueFrom == 1) {
            EXPECT_EQ(calls.load(), 1);
        }  // nothing read
    }
}

TEST_F(HistoryQueryTest, DeletedFilesAreDatedByTheFirstSnapshotWithoutThem) {
    // The i-th file has i bytes, so a size also identifies the file.
    for (int i = 1; i <= 5; ++i) write("f" + std::to_string(i) + ".txt", std::string(size_t(i), 'x'));
    // Never indexed: an empty catalogue.
    auto empty = manager->deletedFilesCatalog(volume, 10);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // snaps[0] holds all five files, and snaps[i] is the first snapshot without the i-th file, so
    // index and file number match in the checks below.
    std::vector<SnapshotRecord> snaps{snapshot("s0")};
    for (int i = 1; i <= 5; ++i) {
        std::filesystem::remove(at("f" + std::to_string(i) + ".txt"));
        snaps.push_back(snapshot("s" + std::to_string(i)));
    }
    index(snaps);
    struct Case {
        // The cut keeps the latest deletions: of five, a limit of 2 leaves the files removed last,
        // f5 and f4.
        int64_t limit;
        std::vector<std::string> paths;
    } cases[] = {{2, {"/f5.txt", "/f4.txt"}}, {100, {"/f5.txt", "/f4.txt", "/f3.txt", "/f2.txt", "/f1.txt"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        auto got = manager->deletedFilesCatalog(volume, c.limit);
        ASSERT_TRUE(got) << got.error().description;
        std::vector<std::string> paths;
        for (const auto& e : *got) paths.push_back(e.path);
        EXPECT_EQ(paths, c.paths);
    }
    auto all = *manager->deletedFilesCatalog(volume, 100);
    EXPECT_EQ(all.at(0).deletedAt, snaps[5].createdAt);
    EXPECT_EQ(all.at(0).size, 5);

    // The snapshot of a deletion is gone: the next indexed one dates it.
    ASSERT_TRUE(apfs::APFSManager().deleteSnapshot(volume, snaps[3].name));
    // The snapshot was deleted past the manager, which has to be told; settle() then waits for the
    // history to take it in.
    manager->snapshotDeleted(volume.uuid, snaps[3].xid);
    settle();
    auto after = manager->deletedFilesCatalog(volume, 100);
    ASSERT_TRUE(after) << after.error().description;
    std::map<std::string, std::optional<Date>> dated;
    for (const auto& e : *after) dated[e.path] = e.deletedAt;
    // Checked first because the map's operator[] would insert an empty date for a missing path.
    ASSERT_TRUE(dated.contains("/f3.txt"));
    // f3 was first missing in snaps[3]. With that one gone, snaps[4] is the earliest indexed
    // snapshot without the file.
    EXPECT_EQ(dated["/f3.txt"], snaps[4].createdAt);
}

// The snapshots before a folder or one above it was replaced, asked for all
// folders at once or in pieces that share the levels earlier pieces read.
TEST_F(HistoryQueryTest, SnapshotsBeforeFolderReplacementsInPiecesOrAtOnce) {
    write("kept/inner/a.txt", "a");
    write("swapped/inner/b.txt", "b");
    write("swapped/other/c.txt", "c");
    auto s1 = snapshot("s1");
    // Removing the folder and creating it again gives a new directory under the old path, which is
    // what counts as a replacement; changed contents alone would not be one.
    std::filesystem::remove_all(at("swapped"));
    write("swapped/inner/b.txt", "b again");
    write("swapped/other/c.txt", "c again");
    auto s2 = snapshot("s2");
    std::filesystem::remove_all(at("kept/inner"));
    write("kept/inner/a.txt", "a again");
    auto s3 = snapshot("s3");
    index({s1, s2, s3});
    // A folder inherits the replacement of one above it: /swapped was replaced in s2, so its
    // subfolders answer s1 too. /kept/inner was replaced in s3 and names s2, the last snapshot
    // before that, while its parent /kept stays empty.
    const std::map<std::string, std::vector<uint64_t>> expected{
        {"", {}},
        {"/kept", {}},
        {"/kept/inner", {s2.xid}},
        {"/swapped", {s1.xid}},
        {"/swapped/inner", {s1.xid}},
        {"/swapped/other", {s1.xid}},
    };
    using Pieces = std::vector<std::vector<std::string>>;
    const Pieces cases[] = {
        {{"", "/kept", "/kept/inner", "/swapped", "/swapped/inner", "/swapped/other"}},
        {{"/swapped/inner"}, {"/swapped/other", "/kept"}, {"/swapped", "/kept/inner", ""}},
        // Later pieces whose every level an earlier one read.
        {{"/kept/inner", "/swapped/other"}, {"/kept"}, {"/swapped"}, {"/swapped/other", "/kept/inner"}},
    };
    for (const bool shared : {false, true})
        for (const auto& pieces : cases) {
            SCOPED_TRACE(std::to_string(pieces.size()) + " pieces, shared " + std::to_string(shared));
            // Fresh for each split, so levels read for one case cannot help the next. With sharing
            // off, each piece gets a null pointer and reads its levels itself.
            SnapshotHistoryManager::FolderReplacements known;
            for (const auto& folders : pieces) {
                auto got = manager->snapshotsBeforeFolderReplacements(volume.uuid, folders, shared ? &known : nullptr);
                ASSERT_TRUE(got) << got.error().description;
                // One list per folder asked, in the order asked; the loop pairs them by index.
                ASSERT_EQ(got->size(), folders.size());
                for (size_t i = 0; i < folders.size(); ++i) {
                    std::vector<uint64_t> xids;
                    for (const auto& s : (*got)[i]) xids.push_back(s.xid);
                    EXPECT_EQ(xids, expected.at(folders[i])) << folders[i];
                }
            }
        }
}

// The report's arithmetic over held versions, with the ready snapshots
// 10, 20 and 30 created at 1000, 2000 and 3000 seconds.
TEST(SpaceHostageReport, RowsRollupsTotalAndCut) {
    using Reason = protocol::HostageRow::Reason;
    using Candidates = std::vector<std::pair<std::string, SnapshotHistoryManager::Candidate>>;
    const auto at = [](double seconds) { return Date::fromUnix(seconds); };
    std::vector<SnapshotHistoryStore::StoredSnapshot> ready;
    for (uint64_t xid : {10, 20, 30}) ready.push_back({xid, "s" + std::to_string(xid), at(double(xid) * 100), "ready"});
    Candidates many;
    // Sizes 1 to 600, all retired at snapshot 20, which sum to 600 * 601 / 2 = 180300 bytes.
    for (int i = 1; i <= 600; ++i) many.push_back({"/d/f" + std::to_string(i), {i, Reason::replaced, 20}});
    int64_t manyTotal = 600 * 601 / 2;

    struct Case {
        const char* name;
        Candidates candidates;
        bool withCut;
        size_t rows;
        int64_t total;
        // The date by which at least 80% of all held bytes were retired, walking from the oldest
        // date. Undated bytes count in the total but cannot be reached: with 30 of 100 undated the
        // walk ends at 70 and there is no cut, with 10 undated it reaches 90 and there is.
        std::optional<Date> cutoff;
        // For the 600 versions, 80% is 144240. Adding from 600 downwards gives 143985 at size 270
        // and 144254 at size 269, where the walk stops.
        int64_t estimate;
        std::vector<protocol::PathSize> rollups;
    } cases[] = {
        {"nothing held", {}, true, 0, 0, std::nullopt, 0, {}},
        {"one deletion, without a snapshot", {{"/f", {100, Reason::deleted, 30}}}, true, 1, 100, at(3000), 100,
         {{"/", 100}}},
        {"the same as seen from snapshot 20", {{"/f", {100, Reason::deleted, 20}}}, false, 1, 100, std::nullopt, 0,
         {{"/", 100}}},
        // One date for all: the walk stops at the largest that reach 80%.
        {"600 versions: 500 rows, all counted", many, true, 500, manyTotal, at(2000), 144254, {{"/d", manyTotal}}},
        {"one folder deep down", {{"/Users/a/Documents/Projects/x/f", {5, Reason::deleted, 30}},
                                  {"/Users/a/Documents/g", {7, Reason::deleted, 30}}},
         true, 2, 12, at(3000), 12, {{"/Users/a/Documents", 12}}},
        // Retired at 10, 20 and 30: the cut is where 80 of 100 bytes are reached.
        {"the cut", {{"/a/x", {50, Reason::deleted, 10}}, {"/b/x", {30, Reason::deleted, 20}},
                     {"/c/x", {20, Reason::replaced, 30}}},
         true, 3, 100, at(2000), 80, {{"/a", 50}, {"/b", 30}, {"/c", 20}}},
        // No indexed snapshot at or after 40: undated, never in the cut.
        {"undated bytes above a fifth", {{"/a/x", {70, Reason::deleted, 10}}, {"/b/x", {30, Reason::deleted, 40}}},
         true, 2, 100, std::nullopt, 0, {{"/a", 70}, {"/b", 30}}},
        {"undated bytes below a fifth", {{"/a/x", {90, Reason::deleted, 10}}, {"/b/x", {10, Reason::deleted, 40}}},
         true, 2, 100, at(1000), 90, {{"/a", 90}, {"/b", 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report = SnapshotHistoryManager::hostageReport(c.candidates, ready, c.withCut);
        EXPECT_EQ(report.rows.size(), c.rows);
        // Counts all candidates, including those that the limit of 500 rows leaves out.
        EXPECT_EQ(report.totalHeldEstimate, c.total);
        EXPECT_EQ(report.reclaimCutoff, c.cutoff);
        EXPECT_EQ(report.reclaimEstimate, c.estimate);
        EXPECT_EQ(report.folderRollups, c.rollups);
        // The arithmetic has no volume to ask, so the file system's own figure stays unset.
        EXPECT_FALSE(report.fsctlTotalBytes);
        for (size_t i = 1; i < report.rows.size(); ++i)
            EXPECT_GE(report.rows[i - 1].heldBytes, report.rows[i].heldBytes);
    }
    // Dates and holders: the snapshot of the change, and those older than it.
    const auto one = SnapshotHistoryManager::hostageReport({{"/f", {100, Reason::deleted, 30}}}, ready, true);
    // Retired at 30: dated by that snapshot, 3000 s, and held by the two older ones, 10 and 20.
    EXPECT_EQ(one.rows.at(0), (protocol::HostageRow{"/f", 100, Reason::deleted, at(3000), 2}));
    const auto fromSnapshot = SnapshotHistoryManager::hostageReport({{"/f", {100, Reason::deleted, 20}}}, ready, false);
    EXPECT_EQ(fromSnapshot.rows.at(0), (protocol::HostageRow{"/f", 100, Reason::deleted, at(2000), 1}));
    const auto between = SnapshotHistoryManager::hostageReport({{"/f", {1, Reason::deleted, 15}}}, ready, true);
    // 15 is not an indexed snapshot. The next one, 20, gives the date, and only 10 is older than
    // the change.
    EXPECT_EQ(between.rows.at(0).sinceDate, at(2000));
    EXPECT_EQ(between.rows.at(0).holderCount, 1);
    const auto oldest = SnapshotHistoryManager::hostageReport({{"/f", {1, Reason::deleted, 5}}}, ready, true);
    // No ready snapshot is older than 5, which would give 0, but a held version has some holder.
    EXPECT_EQ(oldest.rows.at(0).holderCount, 1);  // at least one
    // The smallest of the 600 are left out of the rows only.
    const auto rows = SnapshotHistoryManager::hostageReport(many, ready, true).rows;
    // The 500 largest of 600 are the sizes 600 down to 101.
    EXPECT_EQ(rows.back().heldBytes, 101);

    // The rollup key is the file's folder, cut to its first three levels. Empty components between
    // double slashes are dropped, and a file in the root counts for "/".
    struct Key {
        const char* path;
        const char* key;
    } keys[] = {{"/a/b/c/d/f", "/a/b/c"}, {"/a/f", "/a"}, {"/f", "/"}, {"/a//b/f", "/a/b"}};
    for (const auto& k : keys) EXPECT_EQ(SnapshotHistoryManager::hostageFolderKey(k.path), k.key) << k.path;
}

TEST_F(HistoryQueryTest, SpaceHostageReportFromTheIndex) {
    auto none = manager->spaceHostageReport(volume, std::nullopt);
    // Unlike the deleted-files catalogue, the report refuses a volume without an index instead of
    // answering with nothing.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, kManagerErrorCode);
    EXPECT_EQ(none.error().description, "No indexed snapshots yet, so there is nothing to analyze");

    write("gone.bin", std::string(100, 'g'));
    write("rewritten.bin", "short");
    write("meta.bin", "same bytes");
    // Deleted later, but it holds no bytes, so it must not appear in the report.
    write("empty", "");
    write("kept.bin", "kept");
    auto s1 = snapshot("s1");
    auto s2 = snapshot("s2");
    std::filesystem::remove(at("gone.bin"));
    std::filesystem::remove(at("empty"));
    write("rewritten.bin", "longer than before");  // in place: the same inode
    // Changes the metadata only. The contents are still those of the live file, so the snapshots
    // hold no extra space for it and no row is expected.
    std::filesystem::permissions(at("meta.bin"), std::filesystem::perms::owner_read);
    auto s3 = snapshot("s3");
    index({s1, s2, s3});

    using Reason = protocol::HostageRow::Reason;
    struct Case {
        const char* name;
        std::optional<uint64_t> xid;
        std::vector<protocol::HostageRow> rows;
        // The suggestion of a cut belongs to the report on the whole volume; for one chosen
        // snapshot there is none.
        bool cut;
    } cases[] = {
        {"every retired version", std::nullopt,
         {{"/gone.bin", 100, Reason::deleted, s3.createdAt, 2},
          {"/rewritten.bin", 5, Reason::replaced, s3.createdAt, 2}},
         true},
        {"what s2 holds", s2.xid,
         {{"/gone.bin", 100, Reason::deleted, s2.createdAt, 1},
          {"/rewritten.bin", 5, Reason::replaced, s2.createdAt, 1}},
         false},
        {"the newest holds nothing the volume lacks", s3.xid, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto report = manager->spaceHostageReport(volume, c.xid);
        ASSERT_TRUE(report) << report.error().description;
        // Two snapshots hold the old versions, s1 and s2. Seen from s2 the rows carry its own date
        // and count one holder, s1, the only one older than it.
        EXPECT_EQ(report->rows, c.rows);
        EXPECT_EQ(report->reclaimCutoff.has_value(), c.cut);
        EXPECT_FALSE(report->fsctlTotalBytes);  // quotas are off
    }
    // Only an indexed snapshot of this volume can be chosen.
    auto unindexed = snapshot("s4");
    // An XID too low, one between two snapshots, a real but unindexed snapshot and one beyond the
    // newest: four ways not to be in the index.
    for (uint64_t xid : {uint64_t(1), s1.xid + (s2.xid - s1.xid) / 2, unindexed.xid, unindexed.xid + 1000}) {
        // When s1 and s2 have adjacent XIDs, the integer division gives 0 and the midpoint is s1
        // itself, which is a valid choice.
        if (xid == s1.xid) continue;
        SCOPED_TRACE(xid);
        auto refused = manager->spaceHostageReport(volume, xid);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, kManagerErrorCode);
        EXPECT_EQ(refused.error().description, "Snapshot history does not contain the chosen snapshot");
    }
    // Nothing here turned quotas on.
    EXPECT_FALSE(std::filesystem::exists("/sys/fs/btrfs/" + fx.fsUUID() + "/qgroups"));
}

TEST_F(HistoryQueryTest, SpaceHostageReportCarriesTheQuotaFigureWhileQuotasAreOn) {
    fx.enableQuotas();
    write("big.bin", std::string(1 << 20, 'b'));
    auto s1 = snapshot("s1");
    std::filesystem::remove(at("big.bin"));
    auto s2 = snapshot("s2");
    index({s1, s2});
    ::sync();
    struct Case {
        std::optional<uint64_t> xid;
        // The XID range the file system is asked about: from the first to the last indexed
        // snapshot for the whole volume, and the chosen one alone otherwise.
        uint64_t from, to;
        size_t rows;
        int64_t atLeast;
    } cases[] = {{std::nullopt, s1.xid, s2.xid, 1, 1 << 20},
                 {s1.xid, s1.xid, s1.xid, 1, 1 << 20},
                 // Nothing held since the newest: the figure is still asked.
                 {s2.xid, s2.xid, s2.xid, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        auto report = manager->spaceHostageReport(volume, c.xid);
        ASSERT_TRUE(report) << report.error().description;
        EXPECT_EQ(report->rows.size(), c.rows);
        ASSERT_TRUE(report->fsctlTotalBytes);
        // Removing the 1 MiB file leaves its data to s1 alone, so a range that includes s1 must
        // account for at least that much.
        EXPECT_GE(*report->fsctlTotalBytes, c.atLeast);
        // Asked again directly for the same range: the report has to pass the figure on unchanged.
        EXPECT_EQ(report->fsctlTotalBytes, layer.snapshotSpaceBytes(volume, c.from, c.to));
    }
}

TEST_F(HistoryQueryTest, HealthNamesUnavailableVolumesFirstThenFailuresAndCleanups) {
    using protocol::HelperSubsystemState;
    EXPECT_EQ(manager->healthSummary(), (protocol::HelperSubsystemHealth{HelperSubsystemState::healthy, std::nullopt}));

    manager->setRepairFailure(SnapshotHistoryStore::volumeKey(volume.uuid), "scan failed");
    {
        std::lock_guard guard(manager->restoreOrphanLock);
        // Entered with /x/2 first, while the texts below name /x/1 first. /x/1 has no known uid,
        // so no ordinary user gets to see its path.
        manager->restoreCleanupPending = {{"/x/2", 501u}, {"/x/1", std::nullopt}};
    }
    // A path is named to administrators and to the uid whose restore left
    // it; anyone else, and the report without a reader, gets a count.
    using Reader = SnapshotHistoryManager::HealthReader;
    // Uid 0 sees both paths even without the administrator flag, and an administrator sees both
    // under any uid. 501 sees its own /x/2 and the other as "1 folder"; 502 and a missing reader
    // get only the count of 2.
    const std::pair<std::optional<Reader>, const char*> readers[] = {
        {Reader{0, false}, "scan failed | Restore cleanup pending: /x/1 | Restore cleanup pending: /x/2"},
        {Reader{502, true}, "scan failed | Restore cleanup pending: /x/1 | Restore cleanup pending: /x/2"},
        {Reader{501, false}, "scan failed | Restore cleanup pending: /x/2 | Restore cleanup pending: 1 folder"},
        {Reader{502, false}, "scan failed | Restore cleanup pending: 2 folders"},
        {std::nullopt, "scan failed | Restore cleanup pending: 2 folders"},
    };
    for (const auto& [reader, text] : readers)
        EXPECT_EQ(manager->healthSummary(reader),
                  (protocol::HelperSubsystemHealth{HelperSubsystemState::degraded, std::string(text)}))
            << (reader ? int64_t(reader->uid) : -1);

    // An unavailable volume hides the rest; one not mounted is named by its UUID.
    const std::string gone = "00000000-0000-4000-8000-000000000001";
    for (const auto& uuid : {gone, volume.uuid}) {
        manager->store().setVolumeState(HistoryVolumeState::unavailable, uuid);
    }
    const auto health = manager->healthSummary();
    EXPECT_EQ(health.state, HelperSubsystemState::unavailable);
    const std::string key = SnapshotHistoryStore::volumeKey(volume.uuid);
    // Starts as the bare key and becomes "name [key]" only if the inventory lists the volume, the
    // same choice the summary makes between a mounted volume and one that is not.
    std::string named = key;
    for (const auto& v : manager->inventory())
        if (SnapshotHistoryStore::volumeKey(v.uuid) == key) named = v.name + " [" + key + "]";
    // The repair failure is still told after the volumes, but the pending restore cleanups set
    // above no longer appear.
    EXPECT_EQ(health.detail, "Version history is unavailable for " + gone + "; " + named +
                                 ". scan failed. Use Re-index on the affected volume to rebuild it.");
}

}  // namespace
}  // namespace tr::history::testing
