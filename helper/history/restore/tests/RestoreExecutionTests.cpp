// The worker against a plain folder playing the snapshot mount and another
// playing the volume; the manager's and helper's parts are recorded fakes.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/history/restore/RestoreErrors.hpp"
#include "helper/history/restore/RestoreExecution.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using namespace tr::history;
using tr::testing::TempDir;
using tr::testing::readFile;
using tr::testing::writeFile;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kXID = 77;
// Bare numeric ids, used for chown and for expected owners; the fake primaryGroup answers kGroup
// for every uid.
constexpr uid_t kUser = 4321;
constexpr gid_t kGroup = 4322;

// Gives the entries directly in folder whose names start with the staging prefix. It does not
// descend, so a test passes the folder where staging would lie; a folder that doesn't exist counts
// as having none.
std::vector<std::string> stagingLeftIn(const std::string& folder) {
    std::vector<std::string> left;
    if (!fs::exists(folder)) return left;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(".tessarune-restore-", 0) == 0) left.push_back(e.path());
    return left;
}

// Sets up two folders, snap and live, with the same docs tree in "old" and "new" wording;
// docs/folder/b exists only in live. SetUp fills services with fakes that note their calls in the
// members below. A test sends a request through run() and then compares the status, those notes
// and the files on disk.
class RestoreRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(snap.file("docs").c_str(), 0755), 0);
        writeFile(snap.file("docs/report.pdf"), "old report");
        ASSERT_EQ(::mkdir(snap.file("docs/folder").c_str(), 0755), 0);
        writeFile(snap.file("docs/folder/a"), "old a");
        ASSERT_EQ(::mkdir(live.file("docs").c_str(), 0755), 0);
        writeFile(live.file("docs/report.pdf"), "new report");
        ASSERT_EQ(::mkdir(live.file("docs/folder").c_str(), 0755), 0);
        writeFile(live.file("docs/folder/a"), "new a");
        writeFile(live.file("docs/folder/b"), "new b");

        protocol::SnapshotRecord record;
        record.name = "com.brambleoak.Tessarune.manual.2024-03-05T14-07-00Z";
        record.xid = kXID;
        record.createdAt = Date::fromUnix(1709647620);  // 2024-03-05 14:07 UTC
        snapshots.push_back(record);

        services.listSnapshots = [this](const apfs::VolumeInfo&) -> Result<std::vector<protocol::SnapshotRecord>> {
            return snapshots;
        };
        // Hands out the snap folder as the mounted snapshot, with a release that only counts.
        // run() compares the two counters after each job, so a mount left unreleased fails
        // whichever test caused it.
        services.mountForReading = [this](const apfs::VolumeInfo&, const protocol::SnapshotRecord&)
            -> Result<RestoreServices::ReadMount> {
            ++mounts;
            return RestoreServices::ReadMount{snap.path(), [this] { ++releases; }};
        };
        // Name and xid come from the list's size before the record is added: with one snapshot
        // present the new one is safety-1 with xid 101. The hook runs once the record is in the
        // list, which lets a test act between the snapshot and the rest of the replace.
        services.createSafetySnapshot = [this](const apfs::VolumeInfo&, std::string_view label,
                                               Date) -> Result<protocol::SnapshotRecord> {
            protocol::SnapshotRecord r;
            r.name = "safety-" + std::to_string(snapshots.size());
            r.xid = 100 + snapshots.size();
            EXPECT_EQ(label, "PreRestore");
            snapshots.push_back(r);
            registered.push_back(r.name);
            if (afterSafetySnapshot) afterSafetySnapshot();
            return r;
        };
        services.appendEvent = [this](const HelperEvent& e) -> std::optional<Error> {
            events.push_back(e);
            return std::nullopt;
        };
        // tracked and activeStaging follow the present state, while trackedEver never shrinks;
        // together they tell staging that was cleaned up from staging that was never recorded.
        services.trackStaging = [this](const std::string& p, bool active) -> Status {
            tracked.insert(p);
            trackedEver.insert(p);
            if (active) activeStaging.insert(p);
            return {};
        };
        services.untrackStaging = [this](const std::string& p) {
            tracked.erase(p);
            activeStaging.erase(p);
        };
        // Leaves the path in tracked, so a test that expects tracked to be empty also catches a
        // run that ended with its clean-up still pending.
        services.markStagingPending = [this](const std::string& p) {
            activeStaging.erase(p);
            pending.insert(p);
        };
        // Notes the path before refusing, so readChecks lists denied reads as well.
        services.checks.authorizeRead = [this](const SafeFS::Directory&, const std::string& relative, bool, uid_t,
                                        const std::string&, const std::string& shown) -> Status {
            readChecks.push_back(relative);
            if (denyRead) return denied("read this item's history", shown);
            return {};
        };
        services.checks.authorizeWrite = [this](const SafeFS::Directory&, const std::string&, uid_t, const std::string& op) -> Status {
            writeOperations.push_back(op);
            return {};
        };
        services.checks.authorizeRemoval = [this](const SafeFS::Directory&, const std::string& path, uid_t) -> Status {
            if (denyRemoval) return denied("replace this item", path);
            return {};
        };
        // The sticky-folder tests expect this wording even though authorizeRemoval lets their
        // removals pass.
        services.checks.permissionDenied = [](const std::string& op, const std::string& path) { return denied(op, path); };
        services.checks.primaryGroup = [](uid_t) -> std::optional<gid_t> { return kGroup; };
    }

    static Error denied(const std::string& op, const std::string& path) {
        return Error{"Tessarune", 1040, "You do not have permission to " + op + " at " + path + "."};
    }

    // Fills in the volume and snapshot that the requests share, then runs the job to its end. A
    // request without a uid gets kUser unless noUID is set, which is how a test sends one with no
    // identity. The job is kept in the member so that hooks set before the call can reach it.
    protocol::RestoreJobStatus run(RestoreRequest request) {
        request.volume.name = "Data";
        request.volume.uuid = "11111111-2222-3333-4444-555555555555";
        request.volume.mountPoint = live.path();
        request.snapshotXID = kXID;
        if (!request.peerUID && !noUID) request.peerUID = kUser;
        job = std::make_shared<RestoreJob>("JOB", request);
        runRestore(*job, services);
        EXPECT_EQ(mounts, releases);
        return job->status();
    }
    RestoreRequest copyOf(const std::string& path) {
        RestoreRequest r;
        r.path = path;
        return r;
    }
    RestoreRequest replaceOf(const std::string& path, bool safety = false) {
        RestoreRequest r;
        r.path = path;
        r.replaceOriginal = true;
        r.takeSafetySnapshot = safety;
        return r;
    }

    TempDir snap, live;
    std::vector<protocol::SnapshotRecord> snapshots;
    RestoreServices services;
    std::shared_ptr<RestoreJob> job;
    int mounts = 0, releases = 0;
    // Read at the time of each call, so a test may change them between runs; one that loops over
    // cases has to reset them itself.
    bool denyRead = false, denyRemoval = false, noUID = false;
    std::function<void()> afterSafetySnapshot;
    std::vector<std::string> registered, readChecks, writeOperations;
    std::vector<HelperEvent> events;
    std::set<std::string> tracked, trackedEver, activeStaging, pending;
};

TEST_F(RestoreRun, CopiesBesideTheOriginalUnderADatedNameThenTheNextFreeOne) {
    // The expected names contain a clock time, 14.07, so the zone is fixed; tzset makes the C
    // library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    auto first = run(copyOf("/docs/report.pdf"));
    ASSERT_EQ(first.phase, RestorePhase::done) << first.error.value_or("");
    EXPECT_EQ(first.restoredPath, live.file("docs/report (from 2024-03-05 14.07).pdf"));
    auto second = run(copyOf("/docs/report.pdf"));
    // The first copy still holds the dated name, so the same request has to move on to " 2",
    // placed before the extension.
    EXPECT_EQ(second.restoredPath, live.file("docs/report (from 2024-03-05 14.07) 2.pdf"));
    EXPECT_EQ(readFile(*second.restoredPath), "old report");
    EXPECT_EQ(readFile(live.file("docs/report.pdf")), "new report");
    EXPECT_EQ(writeOperations, (std::vector<std::string>{"restore a copy here", "restore a copy here"}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, HelperEvent::Kind::restoreFile);
    EXPECT_TRUE(events[0].succeeded);
    EXPECT_EQ(events[0].snapshotName, snapshots[0].name);
    EXPECT_EQ(events[0].detail, "Restored copy of /docs/report.pdf \u2192 " + *first.restoredPath);
    EXPECT_TRUE(stagingLeftIn(live.file("docs")).empty());
    EXPECT_TRUE(tracked.empty());
    // Two runs, two different staging paths; with tracked empty, both were recorded and then
    // released.
    EXPECT_EQ(trackedEver.size(), 2u);
}

TEST_F(RestoreRun, AnExplicitDestinationThatExistsFailsWithCode22AndStaysUntouched) {
    writeFile(live.file("taken"), "mine");
    RestoreRequest r = copyOf("/docs/report.pdf");
    r.destinationPath = live.file("taken");
    auto s = run(r);
    EXPECT_EQ(s.phase, RestorePhase::failed);
    EXPECT_EQ(s.error, "A file appeared at the restore destination before the copy completed. It was left "
                       "untouched; choose another destination.");
    EXPECT_EQ(readFile(live.file("taken")), "mine");
    EXPECT_TRUE(stagingLeftIn(live.path()).empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].succeeded);
    // The failed restore is logged with the snapshot's xid, where a completed one carries its
    // name.
    EXPECT_EQ(events[0].snapshotName, "XID 77");
    EXPECT_EQ(events[0].detail, "/docs/report.pdf");
}

TEST_F(RestoreRun, MissingDestinationFoldersAreCreatedForTheUser) {
    RestoreRequest r = copyOf("/docs/folder");
    r.destinationPath = live.file("new/deeper/restored");
    auto s = run(r);
    ASSERT_EQ(s.phase, RestorePhase::done) << s.error.value_or("");
    EXPECT_EQ(readFile(live.file("new/deeper/restored/a")), "old a");
    for (const char* made : {"new", "new/deeper"}) {
        struct stat st {};
        ASSERT_EQ(::stat(live.file(made).c_str(), &st), 0);
        // The folders made on the way belong to the requesting user and that user's primary group,
        // not to the account the test runs under.
        EXPECT_EQ(st.st_uid, kUser) << made;
        EXPECT_EQ(st.st_gid, kGroup) << made;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
    }
}

TEST_F(RestoreRun, ReplacingAFileLeavesNoStagingAndTakesASafetySnapshotOnlyWhenAsked) {
    for (bool safety : {false, true}) {
        SCOPED_TRACE(safety);
        // Makes the count below this pass's alone; the snapshots list itself keeps growing.
        registered.clear();
        auto s = run(replaceOf("/docs/report.pdf", safety));
        ASSERT_EQ(s.phase, RestorePhase::done) << s.error.value_or("");
        EXPECT_EQ(s.restoredPath, live.file("docs/report.pdf"));
        EXPECT_EQ(readFile(live.file("docs/report.pdf")), "old report");
        EXPECT_TRUE(stagingLeftIn(live.file("docs")).empty());
        EXPECT_EQ(registered.size(), safety ? 1u : 0u);
        EXPECT_FALSE(s.auditWarning.has_value());
        // Without this the second pass would begin with a file that already reads "old report",
        // and its content check would show nothing.
        writeFile(live.file("docs/report.pdf"), "new report");
    }
    EXPECT_EQ(writeOperations.front(), "replace this item");
    EXPECT_TRUE(tracked.empty());
    EXPECT_EQ(events.back().detail, "Replaced /docs/report.pdf with the version from " + snapshots[0].name);
}

TEST_F(RestoreRun, ReplacingAFolderAlwaysTakesAndRegistersASafetySnapshotAtTheCommit) {
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        registered.clear();
        events.clear();
        auto s = run(replaceOf("/docs/folder", asked));
        ASSERT_EQ(s.phase, RestorePhase::done) << s.error.value_or("");
        // Replacing a folder takes one snapshot at the commit by itself; asking for one adds
        // another, hence 1 or 2.
        EXPECT_EQ(registered.size(), asked ? 2u : 1u);
        EXPECT_FALSE(fs::exists(live.file("docs/folder/b")));
        EXPECT_EQ(readFile(live.file("docs/folder/a")), "old a");
        // Each registered snapshot needs its own createSnapshot event, put down to the helper and
        // not to the client that asked for the restore.
        size_t created = 0;
        for (const auto& e : events)
            if (e.kind == HelperEvent::Kind::createSnapshot) {
                ++created;
                EXPECT_EQ(e.client, HelperEvent::Client::helper);
                EXPECT_EQ(e.detail, "Safety snapshot before replacing a file with a restored version");
            }
        EXPECT_EQ(created, registered.size());
        EXPECT_TRUE(stagingLeftIn(live.file("docs")).empty());
    }
}

TEST_F(RestoreRun, AnOriginalDeletedWithItsFolderIsPlacedAgain) {
    // Takes away the parent folder too, so the restore has to make docs again, owned by the user,
    // before it can place the file.
    fs::remove_all(live.file("docs"));
    auto s = run(replaceOf("/docs/report.pdf"));
    ASSERT_EQ(s.phase, RestorePhase::done) << s.error.value_or("");
    EXPECT_EQ(readFile(live.file("docs/report.pdf")), "old report");
    EXPECT_TRUE(registered.empty());
    struct stat st {};
    ASSERT_EQ(::stat(live.file("docs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
}

TEST_F(RestoreRun, AnOriginalChangedDuringTheCopyIsNeverReplaced) {
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"file written", [this] { writeFile(live.file("docs/report.pdf"), "newer and longer"); }},
        {"file deleted", [this] { ::unlink(live.file("docs/report.pdf").c_str()); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        // Puts the starting text back, since the row before left its own change in the file.
        writeFile(live.file("docs/report.pdf"), "new report");
        // Fires before each copied item, so the original changes after the restore has begun and
        // before it could be swapped in.
        services.checks.copyHooks.beforeItem = change;
        auto s = run(replaceOf("/docs/report.pdf"));
        EXPECT_EQ(s.phase, RestorePhase::failed);
        EXPECT_EQ(s.error, "The original changed while the restore was being prepared; no files were replaced");
        EXPECT_TRUE(stagingLeftIn(live.file("docs")).empty());
        EXPECT_TRUE(tracked.empty());
    }
    // An entry inside a folder, and an item that appears where none was.
    services.checks.copyHooks.beforeItem = [this] { writeFile(live.file("docs/folder/b"), "edited"); };
    // The edit is to an entry inside the folder, so a look at the folder's own metadata alone
    // would not do to notice it.
    EXPECT_EQ(run(replaceOf("/docs/folder")).phase, RestorePhase::failed);
    EXPECT_EQ(readFile(live.file("docs/folder/b")), "edited");
    // This run starts with no original at all; the file that the hook then puts there has to count
    // as a change and survive.
    fs::remove_all(live.file("docs/folder"));
    services.checks.copyHooks.beforeItem = [this] { writeFile(live.file("docs/folder"), "a file now"); };
    EXPECT_EQ(run(replaceOf("/docs/folder")).phase, RestorePhase::failed);
    EXPECT_EQ(readFile(live.file("docs/folder")), "a file now");
}

TEST_F(RestoreRun, CancelledDuringTheCopyButNotAfterIt) {
    // Captures this, not the job, because run() creates the job only later; the member is read
    // when the hook fires.
    services.checks.copyHooks.beforeItem = [this] { job->requestCancel(); };
    auto s = run(replaceOf("/docs/folder"));
    EXPECT_EQ(s.phase, RestorePhase::cancelled);
    EXPECT_EQ(events.back().errorMessage, "Cancelled");
    EXPECT_FALSE(events.back().succeeded);
    EXPECT_EQ(readFile(live.file("docs/folder/b")), "new b");
    EXPECT_TRUE(stagingLeftIn(live.file("docs")).empty());

    // With the hook gone the second run can't be cancelled in its copy. Its one cancel comes from
    // the safety snapshot, too late to stop the replace.
    services.checks.copyHooks.beforeItem = nullptr;
    afterSafetySnapshot = [this] { job->requestCancel(); };  // the commit-point snapshot follows the copy
    auto after = run(replaceOf("/docs/folder"));
    EXPECT_EQ(after.phase, RestorePhase::done) << after.error.value_or("");
}

TEST_F(RestoreRun, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::function<RestoreRequest()> request;
        std::function<void()> arrange;
        int64_t code;  // for the reader: the status carries only the text
        // Null where the row checks only that the job failed, not its text.
        const char* error;
    };
    ::symlink("/", snap.file("docs/escape").c_str());
    const Case cases[] = {
        {"no uid", [this] { return replaceOf("/gone/report.pdf"); },
         [this] {
             noUID = true;
             fs::create_directories(snap.file("gone"));
             writeFile(snap.file("gone/report.pdf"), "x");
         },
         23,
         "The requesting user's identity could not be confirmed; nothing was written."},
        {"unreadable in the snapshot", [this] { return copyOf("/docs/report.pdf"); }, [this] { denyRead = true; },
         1040, nullptr},
        {"through a link in the snapshot",
         [this] {
             auto r = copyOf("/docs/report.pdf");
             r.snapshotSourcePath = "/docs/escape/etc/passwd";
             return r;
         },
         [] {}, 1040, nullptr},
        {"missing version", [this] { return copyOf("/docs/none"); }, [] {}, 20,
         "This version could not be found in snapshot com.brambleoak.Tessarune.manual.2024-03-05T14-07-00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the flags of the row before, so that each arrange starts from neither refusal.
        noUID = denyRead = false;
        c.arrange();
        const auto before = trackedEver.size();
        auto s = run(c.request());
        EXPECT_EQ(s.phase, RestorePhase::failed);
        if (c.error) {
            EXPECT_EQ(s.error, std::string(c.error));
        }
        EXPECT_EQ(trackedEver.size(), before);  // no staging was ever recorded
        EXPECT_FALSE(fs::exists(live.file("gone")));
        EXPECT_TRUE(stagingLeftIn(live.file("docs")).empty());
    }
    // One entry for four rows: only the unreadable item gets as far as authorizeRead. The run
    // without a uid, the one through a link and the one with no such version fail without asking
    // it.
    EXPECT_EQ(readChecks, (std::vector<std::string>{"docs/report.pdf"}));
}

TEST_F(RestoreRun, AnotherUsersFileInAStickyFolderIsNotReplaced) {
    // In a sticky folder an entry may be removed or renamed only by its owner, the folder's owner
    // or root. The file goes to uid 999 and the folder stays with the account running the test, so
    // kUser is neither.
    ASSERT_EQ(::chmod(live.file("docs").c_str(), 01777), 0);
    ASSERT_EQ(::chown(live.file("docs/report.pdf").c_str(), 999, 999), 0);
    auto s = run(replaceOf("/docs/report.pdf"));
    EXPECT_EQ(s.phase, RestorePhase::failed);
    EXPECT_EQ(s.error, "You do not have permission to replace this item at " + live.file("docs/report.pdf") + ".");
    EXPECT_EQ(readFile(live.file("docs/report.pdf")), "new report");
    // The owner of the file may.
    ASSERT_EQ(::chown(live.file("docs/report.pdf").c_str(), kUser, kUser), 0);
    EXPECT_EQ(run(replaceOf("/docs/report.pdf")).phase, RestorePhase::done);
}

// The original folder is removed as root after the exchange: what that
// removal would wrongly reach refuses the replace before anything moves.
TEST_F(RestoreRun, AReplacedFolderThatCannotBeRemovedWhollyIsRefusedBeforeAnythingMoves) {
    // The mount row asks as administrator, which shows that its refusal is not a matter of
    // permission; the other two ask as an ordinary user.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool administrator;
        std::string error;
    };
    const std::string folder = live.file("docs/folder");
    const Case cases[] = {
        {"a mount below", [&] { ASSERT_EQ(::mount("tmpfs", (folder + "/mnt").c_str(), "tmpfs", 0, nullptr), 0)
                                    << std::strerror(errno); },
         true,
         folder + "/mnt is a mount point or a separate subvolume, which a safety snapshot does not hold; nothing was "
                  "replaced."},
        {"a folder the user may not empty", [this] { denyRemoval = true; }, false,
         "You do not have permission to replace this item at " + folder + "."},
        {"another's file in a sticky folder",
         [&] {
             // mnt is sticky and not the user's, so kUser could remove their own kept but not
             // theirs, and the error names that inner path.
             ASSERT_EQ(::chmod((folder + "/mnt").c_str(), 01777), 0);
             writeFile(folder + "/mnt/theirs", "x");
             ASSERT_EQ(::chown((folder + "/mnt/theirs").c_str(), 999, 999), 0);
         },
         false, "You do not have permission to replace this item at " + folder + "/mnt/theirs."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::mkdir((folder + "/mnt").c_str(), 0755), 0);
        // Detaches the mount when a failed assertion leaves the loop early. An ordinary pass
        // unmounts further down, because mnt can't be deleted while something is mounted on it;
        // the extra call then fails and is ignored.
        struct Unmount {
            std::string path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{folder + "/mnt"};
        c.arrange();
        // Written after arrange, so in the mount row it lies on the tmpfs, and its survival shows
        // that nothing below the mount was touched.
        writeFile(folder + "/mnt/kept", "kept");
        ASSERT_EQ(::chown((folder + "/mnt/kept").c_str(), kUser, kGroup), 0);
        RestoreRequest request = replaceOf("/docs/folder");
        request.administrator = c.administrator;
        const auto before = snapshots.size();
        auto s = run(request);
        EXPECT_EQ(s.phase, RestorePhase::failed);
        EXPECT_EQ(s.error, c.error);
        // A folder replace takes a snapshot at its commit, so an unchanged count shows that the
        // refusal came earlier.
        EXPECT_EQ(snapshots.size(), before);
        EXPECT_EQ(readFile(folder + "/mnt/kept"), "kept");
        EXPECT_EQ(readFile(folder + "/a"), "new a");
        EXPECT_TRUE(stagingLeftIn(live.file("docs")).empty());
        ::umount2((folder + "/mnt").c_str(), MNT_DETACH);
        fs::remove_all(folder + "/mnt");
        denyRemoval = false;
    }
    // An administrator removes with root's rights; the user owning everything may too.
    ASSERT_EQ(::mkdir((folder + "/mnt").c_str(), 01777), 0);
    writeFile(folder + "/mnt/theirs", "x");
    ASSERT_EQ(::chown((folder + "/mnt/theirs").c_str(), 999, 999), 0);
    RestoreRequest request = replaceOf("/docs/folder");
    // The same sticky arrangement was refused above for an ordinary user. Here the replace goes
    // through, and mnt disappears with the old folder because the snapshot's version has none.
    request.administrator = true;
    auto s = run(request);
    EXPECT_EQ(s.phase, RestorePhase::done) << s.error.value_or("");
    EXPECT_FALSE(fs::exists(folder + "/mnt"));
}

}  // namespace
