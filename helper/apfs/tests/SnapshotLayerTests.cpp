// The snapshot layer on a real loop-mounted btrfs volume, with diskutil
// from the build tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "helper/apfs/APFSManager.hpp"
#include "helper/apfs/SnapshotXIDResolutionCache.hpp"
#include "helper/log/HelperLog.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"
#include "tests/support/BtrfsFixture.hpp"

using namespace tr;
using namespace tr::apfs;
using namespace tr::testing;
namespace fs = std::filesystem;

namespace {

// Drives snapshot creation, listing, mounting, unmounting, deletion and the stale-mount sweep
// through one manager, against a loop-mounted btrfs volume. Set-up points path lookups at a
// temporary root, clears the shared XID cache, installs a process runner that counts its calls,
// and looks up the volume facts that the tests pass to later calls. The tests then compare results
// with that counter, with the recorded change notices, with the cache file and with what is on
// disk. The runner, the handlers, the cache and the path root are shared by the whole process, so
// tear-down puts them back after each test.
class SnapshotLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The path root comes first, because the cache derives its file path from it; the reset
        // then keeps rows remembered by a preceding test from answering here.
        paths::setRootForTesting(root.path());
        SnapshotXIDResolutionCache::shared().resetForTesting();
        // The real bounded runner, counted.
        APFSManager::setProcessRunner([this](const std::string& path, const std::vector<std::string>& args,
                                             double deadline, size_t limit) {
            // Tests read this counter to tell a listing answered from the cache from one that ran
            // diskutil: the number stays the same across a cached answer.
            ++diskutilRuns;
            auto out = runtime::BoundedProcessRunner::run(path, args, std::nullopt, deadline, limit);
            return ProcessOutput{out.status, out.stdoutData, out.stderrData, out.timedOut};
        });
        // Records the volume UUID of each notice, so a test can check how many came and for which
        // volume.
        APFSManager::setSnapshotsChangedHandler([this](const std::string& uuid) { changed.push_back(uuid); });
        // Every test needs these facts. A failed assertion here makes googletest skip the test
        // body, though tear-down still runs.
        auto info = APFSManager::volumeInfo(fx.subvolumeUUID());
        ASSERT_TRUE(info) << info.error().description;
        volume = *info;
    }
    void TearDown() override {
        // The installed callbacks capture this fixture or a test's locals, so they must be
        // replaced before those objects are gone. The migrator is cleared as well, since single
        // tests install one.
        APFSManager::setProcessRunner(nullptr);
        APFSManager::setSnapshotsChangedHandler(nullptr);
        APFSManager::setSnapshotIdentityMigrator(nullptr);
        // A test that leaves early at a failed assertion never reaches its own reset of the log
        // output, so it is repeated here before the next test logs anything.
        HelperLog::testing::setOutput(-1, false);
        fx.forget(root.path());
        SnapshotXIDResolutionCache::shared().resetForTesting();
        paths::setRootForTesting("");
    }
    // A failed listing is recorded as a test failure and comes back as an empty vector, so the
    // test can go on. The streamed message is only evaluated on failure, so error() is not touched
    // on a good result.
    std::vector<SnapshotRecord> list() {
        auto r = apfs.listSnapshots(volume);
        EXPECT_TRUE(r) << r.error().description;
        return r ? *r : std::vector<SnapshotRecord>{};
    }
    // The default date is fixed, so two calls with the same label ask for the same name and the
    // second gets a suffix. On failure the result is an empty string.
    std::string create(std::string_view label, Date date = Date::fromUnix(1765000000)) {
        auto r = apfs.createSnapshot(volume, label, SnapshotNameInfo::Kind::manual(), date);
        EXPECT_TRUE(r) << r.error().description;
        return r ? *r : std::string();
    }

    // Declared first and so destroyed last: the manager and the btrfs fixture are gone before this
    // directory is removed.
    TempDir root{"tessarune-apfs-root"};
    BtrfsFixture fx;
    APFSManager apfs;
    VolumeInfo volume;
    // Atomic because one test runs a creation on a second thread, and the runner may be called
    // from there.
    std::atomic<int> diskutilRuns{0};
    std::vector<std::string> changed;
};

// The dictionary takes over the array, so freeing the root frees both. The text is copied with its
// explicit length because a binary plist contains NUL bytes, and the copy has to be made before
// the buffer is freed.
std::string emptyCatalog() {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "Snapshots", plist_new_array());
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    std::string out(bin, len);
    plist_to_bin_free(bin);
    plist_free(root);
    return out;
}

// Keeps the order of the listing, so comparing two name lists also checks how the records are
// sorted.
std::vector<std::string> names(const std::vector<SnapshotRecord>& rs) {
    std::vector<std::string> n;
    for (auto& r : rs) n.push_back(r.name);
    return n;
}

// Each line of the snapshot layer in the helper's log says where it comes
// from in words of this system.
TEST_F(SnapshotLayerTest, ItsLogLinesAreTaggedSnapshots) {
    if (::access("/run/systemd/journal/socket", F_OK) == 0) GTEST_SKIP() << "the journal takes the lines here";
    ::testing::internal::CaptureStderr();
    const auto name = create("tagged");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("com.brambleoak.tessarune.helper[snapshots] Created snapshot " + name), std::string::npos)
        << logged;
}

TEST_F(SnapshotLayerTest, VolumeFactsComeFromTheMountTableAndBtrfs) {
    std::string lower = volume.uuid;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(volume.uuid, fx.subvolumeUUID());  // as passed, upper case
    // Shows that this UUID has at least one letter in upper case; otherwise the lookup by its
    // lower-case form below would prove nothing about case.
    EXPECT_NE(volume.uuid, lower);
    EXPECT_EQ(volume.name, "vol");
    // The device name is the loop device, an "s" and the subvolume ID: loop7 with subvolume 256
    // gives loop7s256.
    EXPECT_EQ(volume.bsdName, fx.loopName() + "s" + std::to_string(fx.subvolumeID()));
    EXPECT_EQ(volume.mountPoint, fx.volume());
    EXPECT_FALSE(volume.role.has_value());
    EXPECT_TRUE(volume.isAPFSData);
    EXPECT_FALSE(volume.isProtected);
    EXPECT_EQ(APFSManager::volumeInfo(lower)->mountPoint, fx.volume());

    // The top level goes by the file system's UUID and label.
    auto top = APFSManager::volumeInfo(fx.fsUUID());
    ASSERT_TRUE(top) << top.error().description;
    EXPECT_EQ(top->name, "trtest");
    // Btrfs gives the top-level subvolume the fixed ID 5, hence the s5.
    EXPECT_EQ(top->bsdName, fx.loopName() + "s5");

    // Read-only mounts never match.
    auto ro = fx.directory() + "/ro";
    fs::create_directory(ro);
    // The writable mount has to go first. While it exists, the lookup would still find the volume
    // there and the read-only mount would not be put to the test.
    fx.forget(fx.volume());
    runChecked({"mount", "-t", "btrfs", "-o", "ro,subvol=/vol", fx.loopDevice(), ro});
    auto gone = APFSManager::volumeInfo(volume.uuid);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, 1010);
    EXPECT_EQ(gone.error().description, "No mounted btrfs volume with UUID " + volume.uuid);
    fx.forget(ro);
}

// A call remembers where a volume is mounted while the mount table stays
// as it was; each call still reads the volume's facts, and a mount, an
// unmount or a remount is seen at the next call.
TEST_F(SnapshotLayerTest, VolumeFactsStayFreshWhileItsMountIsRemembered) {
    // The first lookup lets the mount be remembered. The label then changes without any change to
    // the mount table, so the new name can only come from a fresh read.
    ASSERT_EQ(APFSManager::volumeInfo(fx.fsUUID())->name, "trtest");
    runChecked({"btrfs", "filesystem", "label", fx.topLevel(), "relabelled"});
    EXPECT_EQ(APFSManager::volumeInfo(fx.fsUUID())->name, "relabelled");

    ASSERT_EQ(APFSManager::volumeInfo(volume.uuid)->mountPoint, fx.volume());
    const auto second = fx.directory() + "/second";
    fs::create_directory(second);
    // The same subvolume is now mounted twice. The lookup stays with the first mount point and
    // moves to the second only once the first is unmounted.
    runChecked({"mount", "-t", "btrfs", "-o", "subvol=/vol", fx.loopDevice(), second});
    EXPECT_EQ(APFSManager::volumeInfo(volume.uuid)->mountPoint, fx.volume());
    fx.forget(fx.volume());
    auto moved = APFSManager::volumeInfo(volume.uuid);
    ASSERT_TRUE(moved) << moved.error().description;
    // A remembered mount point must not outlive the mount it names: the first folder still exists,
    // but the volume is no longer there.
    EXPECT_EQ(moved->mountPoint, second);

    // Read-only by a remount of the mount alone, then writable again.
    runChecked({"mount", "-o", "remount,bind,ro", second});
    auto readOnly = APFSManager::volumeInfo(volume.uuid);
    ASSERT_FALSE(readOnly);
    EXPECT_EQ(readOnly.error().code, 1010);
    runChecked({"mount", "-o", "remount,bind,rw", second});
    EXPECT_EQ(APFSManager::volumeInfo(volume.uuid)->mountPoint, second);

    // With no mount left the lookup fails with the same 1010 as for a volume that is only mounted
    // read-only.
    fx.forget(second);
    auto gone = APFSManager::volumeInfo(volume.uuid);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, 1010);
}

TEST_F(SnapshotLayerTest, CreateComposesNamesWithSuffixesAndTheLengthCap) {
    const Date when = Date::fromUnix(1765000000);  // 2025-12-06T05:46:40Z
    const std::string stem = "com.brambleoak.Tessarune.manual.2025-12-06T05-46-40Z";
    // The space in the label becomes a hyphen. The next call finds this name taken and retries
    // with -2.
    EXPECT_EQ(create("my label", when), stem + ".my-label");
    EXPECT_EQ(create("my label", when), stem + ".my-label-2");
    EXPECT_EQ(create("", when), stem);
    // With no label the retry suffix takes the label's place behind the dot, which gives ".-2" and
    // not "-2".
    EXPECT_EQ(create("", when), stem + ".-2");
    // The parentheses pick the constructor that makes four copies: one notice for each of the four
    // creations so far, including those that needed a retry.
    EXPECT_EQ(changed, std::vector<std::string>(4, volume.uuid));

    auto safety = apfs.createSnapshot(volume, "", SnapshotNameInfo::Kind::automatic(SnapshotCadence::hourly), when);
    ASSERT_TRUE(safety);
    // The kind is part of the stem, so this name does not collide with the manual snapshots of the
    // same second and needs no suffix.
    EXPECT_EQ(*safety, "com.brambleoak.Tessarune.auto.hourly.2025-12-06T05-46-40Z");

    // A long label is cut at 240 characters; the suffix of a retry survives the cut.
    std::string longLabel(300, 'a');
    auto first = create(longLabel, when);
    auto second = create(longLabel, when);
    // The stem has 52 characters and the dot makes 53, so 187 of the 300 letters fit. The retry
    // below keeps 185 of them to make room for "-2".
    EXPECT_EQ(first.size(), 240u);
    EXPECT_EQ(second.size(), 240u);
    EXPECT_EQ(second.substr(second.size() - 2), "-2");

    // Eight names taken: the eighth EEXIST fails the call.
    for (int i = 3; i <= 8; ++i) create("", when);
    // Emptied so that the check after the failed creation sees only its notices: a creation that
    // fails must send none.
    changed.clear();
    // Taken by now are the bare stem and the suffixes -2 to -8: the first two from the calls at
    // the top, the other six from the loop. Each of the eight tries therefore collides.
    auto ninth = apfs.createSnapshot(volume, "", SnapshotNameInfo::Kind::manual(), when);
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error().code, 1030);
    EXPECT_EQ(ninth.error().description, "fs_snapshot_create failed: File exists");
    EXPECT_TRUE(changed.empty());

    // Only the mount point of this copy is wrong, so the call fails when it opens the folder,
    // before a name matters. The code is the same 1030 as for a name collision; the description
    // tells them apart.
    VolumeInfo missing = volume;
    missing.mountPoint = fx.directory() + "/nowhere";
    auto unopened = apfs.createSnapshot(missing, "", SnapshotNameInfo::Kind::manual(), when);
    ASSERT_FALSE(unopened);
    EXPECT_EQ(unopened.error().code, 1030);
    EXPECT_EQ(unopened.error().description, "open(" + missing.mountPoint + ") failed: No such file or directory");
}

// The store's answer for a new snapshot may be none (here the store is
// covered by another mount while the creation waits at the test hold): the
// creation's record then comes from the listing, so it is still registered.
TEST_F(SnapshotLayerTest, ANewSnapshotTheStoreCannotVouchForIsRecordedFromTheListing) {
    const std::string hold = paths::underRoot(kTestRootCreationHoldFile);
    fs::create_directories(fs::path(hold).parent_path());
    // The hold file must exist before the thread starts, or the creation could run through before
    // the store is covered.
    writeFile(hold, "covered");
    const std::string store = volume.mountPoint + "/" + std::string(btrfs::kSnapshotStoreName);
    // Stays empty if the callback never runs, which is how the test notices an unregistered
    // snapshot.
    std::optional<SnapshotRecord> registered;
    std::string made;
    // The thread writes the two variables above and this test reads them only after the join, so
    // they need no lock.
    std::thread creating([&] {
        auto r = apfs.createSnapshotInOrder(volume, "covered", SnapshotNameInfo::Kind::manual(),
                                            Date::fromUnix(1765000000),
                                            [&](const SnapshotRecord& record) { registered = record; });
        EXPECT_TRUE(r) << r.error().description;
        if (r) made = *r;
    });
    // The overload with an error code makes a store that cannot be opened count as empty instead
    // of throwing. The new snapshot is recognised by its label, which ends its name.
    auto exists = [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(store, ec))
            if (entry.path().filename().string().ends_with(".covered")) return true;
        return false;
    };
    // Polls every 25 ms, up to 400 times, so it gives up after about ten seconds.
    for (int i = 0; i < 400 && !exists(); ++i) usleep(25000);
    // Looks once more, because the loop also ends on a timeout; in that case nothing is mounted.
    // The tmpfs then hides the snapshot that has already been made.
    const bool covered = exists() && std::system(("mount -t tmpfs none '" + store + "'").c_str()) == 0;
    // Lets the creation go on. This has to happen even if covering the store failed, or the join
    // below would wait for a thread that is still held.
    fs::remove(hold);
    creating.join();
    // The cover must come off before the listing below can see the store, and before an assertion
    // can end the test with it still mounted.
    if (covered) runChecked({"umount", store});
    // Fatal assertions wait until after the join: leaving the function with a joinable thread
    // would end the whole process.
    ASSERT_TRUE(covered);
    ASSERT_TRUE(registered) << "not recorded";
    EXPECT_EQ(registered->name, made);
    auto listed = list();
    auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& r) { return r.name == made; });
    ASSERT_NE(found, listed.end());
    EXPECT_EQ(registered->xid, found->xid);
}

TEST_F(SnapshotLayerTest, ListingResolvesThroughDiskutilOnceAndThenFromTheCache) {
    // No snapshots and no cache file: one diskutil run stores an empty file.
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(diskutilRuns, 1);
    // The cache file is named after the lower-case UUID, while the volume carries it in upper
    // case.
    std::string key = volume.uuid;
    for (auto& ch : key) ch = static_cast<char>(std::tolower(ch));
    const std::string cacheFile = SnapshotXIDResolutionCache::filePath(key);
    EXPECT_EQ(nlohmann::json::parse(readFile(cacheFile))["rows"].size(), 0u);

    auto a = create("a", Date::fromUnix(1765000000));
    auto b = create("b", Date::fromUnix(1765000001));
    auto c = create("c", Date::fromUnix(1765000002));
    auto listed = list();
    EXPECT_EQ(diskutilRuns, 2);  // a cache miss after new snapshots
    // Fatal, because the lines below index into the list. The order expected is that of rising
    // XIDs, which is also the order of creation.
    ASSERT_EQ(names(listed), (std::vector<std::string>{a, b, c}));
    for (size_t i = 1; i < listed.size(); ++i) EXPECT_GT(listed[i].xid, listed[i - 1].xid);
    for (auto& r : listed) {
        EXPECT_EQ(r.sizeGeneration, 0u);
        EXPECT_FALSE(r.reclaimSizeBytes);
        // The creation time is that of the snapshot itself, so it lies near the present and not at
        // the 1765000000 that went into the name.
        EXPECT_NEAR(r.createdAt.unixTime(), static_cast<double>(::time(nullptr)), 60);
    }
    auto rows = nlohmann::json::parse(readFile(cacheFile))["rows"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2]["name"], c);
    EXPECT_EQ(rows[2]["xid"].get<uint64_t>(), listed[2].xid);

    // Unchanged: answered from the cache, also by a restarted helper.
    EXPECT_EQ(list(), listed);
    // Clears only what is held in memory. The file stays, so the next listing has to read it to
    // avoid another diskutil run.
    SnapshotXIDResolutionCache::shared().resetForTesting();
    EXPECT_EQ(list(), listed);
    EXPECT_EQ(diskutilRuns, 2);

    // A deleted snapshot shrinks the cache without diskutil.
    ASSERT_TRUE(apfs.deleteSnapshot(volume, b));
    EXPECT_EQ(names(list()), (std::vector<std::string>{a, c}));
    EXPECT_EQ(diskutilRuns, 2);
    EXPECT_EQ(nlohmann::json::parse(readFile(cacheFile))["rows"].size(), 2u);

    // requireSnapshot checks both the XID and the name.
    auto both = apfs.requireSnapshot(volume, {{c, listed[2].xid}, {a, listed[0].xid}});
    ASSERT_TRUE(both);
    // The records come back in the order asked for, c before a, and not in XID order.
    EXPECT_EQ(names(*both), (std::vector<std::string>{c, a}));
    // The first case asks for an XID that was deleted, the second for a living XID under another
    // snapshot's name. Both fail with 1020, and the second message quotes both names.
    struct Case {
        std::pair<std::string, uint64_t> ref;
        std::string text;
    } cases[] = {
        {{b, listed[1].xid}, "Snapshot " + std::to_string(listed[1].xid) + " no longer exists on vol"},
        {{a, listed[2].xid}, "Snapshot " + std::to_string(listed[2].xid) + " on vol is \"" + c + "\", not \"" + a + "\""},
    };
    for (auto& k : cases) {
        auto r = apfs.requireSnapshot(volume, {k.ref});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, 1020);
        EXPECT_EQ(r.error().description, k.text);
    }
}

TEST_F(SnapshotLayerTest, ForeignSnapshotsAreListedWithUniqueNames) {
    // This name is reused for the snapshots made outside the store, so that bare names would clash
    // in the listing.
    auto own = create("");
    runChecked({"mkdir", "-p", fx.topLevel() + "/backups"});
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), fx.topLevel() + "/backups/" + own});
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), fx.topLevel() + "/" + own});
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), fx.volume() + "/inner"});
    auto listed = list();
    // A foreign snapshot is named by its folder below the top level, a colon and its own name.
    // Directly at the top level the folder is empty, so that name starts with the colon; the one
    // inside the volume gets "vol:".
    EXPECT_EQ(names(listed), (std::vector<std::string>{own, "backups:" + own, ":" + own, "vol:inner"}));
    EXPECT_EQ(diskutilRuns, 1);
    // The part after the colon looks like one of the helper's own names, yet the record does not
    // count as owned.
    EXPECT_FALSE(listed[1].isOwned());
}

TEST_F(SnapshotLayerTest, InventoriesThatKeepDisagreeingFailAfterThreeAttempts) {
    create("x");
    // Counted apart, because the runner installed next replaces the one that raises the fixture's
    // counter.
    int runs = 0;
    APFSManager::setProcessRunner([&](const std::string&, const std::vector<std::string>&, double, size_t) {
        ++runs;
        // An empty but well-formed catalog: diskutil never saw the snapshot.
        return ProcessOutput{0, emptyCatalog(), "", false};
    });
    auto r = apfs.listSnapshots(volume);
    ASSERT_FALSE(r);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(r.error().code, 1033);
    // The plain inventory still succeeds and names the snapshot although the runner reports an
    // empty catalog, so it does not depend on diskutil's answer.
    auto name = apfs.listSnapshotInventory(volume)->at(0).name;
    EXPECT_EQ(r.error().description,
              "Snapshot inventory changed while resolving 64-bit XIDs (kernel-only=[\"" + name + "\"], diskutil-only=[])");

    // The outputs hold status, standard output, standard error and the timeout flag. A timeout has
    // its own text even when standard error is filled; otherwise standard error is quoted trimmed,
    // and the status number stands in when it is blank. Status 0 with junk gets as far as the
    // plist parser.
    struct Case {
        ProcessOutput out;
        std::string text;
    } cases[] = {
        {{-2, "", "Process exceeded its 15-second deadline", true},
         "diskutil timed out while resolving snapshot XIDs on " + volume.bsdName},
        {{1, "", "  Could not find disk: x\n", false}, "diskutil could not resolve snapshot XIDs: Could not find disk: x"},
        {{-3, "", "Process output exceeded the 8388608-byte limit", false},
         "diskutil could not resolve snapshot XIDs: Process output exceeded the 8388608-byte limit"},
        {{3, "", " \n", false}, "diskutil could not resolve snapshot XIDs (status 3)"},
        {{0, "junk", "", false}, "diskutil returned an invalid snapshot plist: the data is not a property list"},
    };
    for (auto& c : cases) {
        APFSManager::setProcessRunner(
            [&](const std::string&, const std::vector<std::string>&, double, size_t) { return c.out; });
        auto failed = apfs.listSnapshots(volume);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, 1033);
        EXPECT_EQ(failed.error().description, c.text);
    }
}

TEST_F(SnapshotLayerTest, TheMigratorSeesEverySnapshotFileIDAsItsXID) {
    create("m");
    // Collects the map of each call. One listing makes one call, and although the volume holds a
    // snapshot, the map it passes is empty.
    std::vector<std::map<uint64_t, uint64_t>> calls;
    APFSManager::setSnapshotIdentityMigrator([&](const VolumeInfo&, const std::map<uint64_t, uint64_t>& m) {
        calls.push_back(m);
        return Status{};
    });
    list();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].empty());
    // A migrator that fails makes the whole listing fail, and its error reaches the caller with
    // the text unchanged.
    APFSManager::setSnapshotIdentityMigrator([](const VolumeInfo&, const std::map<uint64_t, uint64_t>&) {
        return Status(TessaruneError::make(TessaruneErrorCode::internalError, "Snapshot identity migration is unavailable"));
    });
    auto r = apfs.listSnapshots(volume);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, "Snapshot identity migration is unavailable");
}

TEST_F(SnapshotLayerTest, MountsAreReadOnlyAtTheirMountPointsAndBusySnapshotsAreRefused) {
    // The file is changed after the snapshot is made, so reading "before" through the mount proves
    // that the snapshot is shown and not the live volume.
    writeFile(fx.volume() + "/doc", "before");
    auto name = create("m");
    writeFile(fx.volume() + "/doc", "after");
    auto xid = list().at(0).xid;

    const std::string userMount = TessaruneXPC::mountPath(volume.name, volume.uuid, xid);
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(userMount.rfind(paths::userMountsDirectory() + "/vol-", 0), 0u) << userMount;
    ASSERT_TRUE(apfs.mountSnapshot(volume, name, userMount));
    EXPECT_EQ(readFile(userMount + "/doc"), "before");
    auto opts = runChecked({"findmnt", "-n", "-o", "OPTIONS", userMount});
    // Drops the newline that ends the output of findmnt; it would otherwise stick to the last
    // option and keep it from matching.
    opts.pop_back();
    for (const char* o : {"ro", "nosuid", "nodev"}) EXPECT_TRUE(hasMountOption(opts, o)) << opts;
    struct stat st {};
    ASSERT_EQ(::stat(paths::userMountsDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // A second mount of the same snapshot: refused, and its new folder removed.
    const std::string indexing = TessaruneXPC::internalMountRoot() + "/.index-" + std::to_string(xid);
    auto again = apfs.mountSnapshot(volume, name, indexing);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, 1036);
    EXPECT_EQ(again.error().description, "Snapshot \"" + name + "\" is already mounted, so it cannot be mounted again right now.");
    EXPECT_FALSE(fs::exists(indexing));

    // The refused second mount has left the first in place, so the snapshot is still in use and
    // cannot be deleted.
    auto del = apfs.deleteSnapshot(volume, name);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().code, 1031);
    EXPECT_EQ(del.error().description, "The snapshot " + name + " is mounted or in use, so it cannot be deleted. "
                                       "Unmount it first (trune unmount " + volume.name + "@" + name +
                                       "), or delete it with trune destroy -f.");

    // Unforced unmount of a busy mount escalates to a forced one.
    {
        // The open file keeps the mount busy. The descriptor must stay open across the unmount,
        // hence the block around both.
        UniqueFd busy(::open((userMount + "/doc").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(apfs.unmountSnapshot(userMount, false));
    }
    EXPECT_FALSE(fs::exists(userMount));

    // Not mounted but present: removed. Missing: unmount reports ENOENT.
    fs::create_directories(userMount);
    EXPECT_TRUE(apfs.unmountSnapshot(userMount, false));
    EXPECT_FALSE(fs::exists(userMount));
    auto missing = apfs.unmountSnapshot(userMount, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, 1034);
    EXPECT_EQ(missing.error().description, "unmount(" + userMount + ") failed: No such file or directory");

    // Names from clients are resolved, never joined to paths.
    for (std::string bad : {"..", ".", "../vol", "nope"}) {
        auto r = apfs.mountSnapshot(volume, bad, userMount);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code, 1032) << bad;
        // A refused name must not leave a mount folder behind, whether it looks like a path or is
        // merely unknown.
        EXPECT_FALSE(fs::exists(userMount));
    }

    // The same deletion that was refused above succeeds now that nothing is mounted.
    ASSERT_TRUE(apfs.deleteSnapshot(volume, name));
    EXPECT_TRUE(list().empty());
}

TEST_F(SnapshotLayerTest, AMountRootThatIsNotAFolderIsRefused) {
    auto name = create("");
    fs::create_directories(fs::path(paths::userMountsDirectory()).parent_path());
    // The link leads to a real directory, so a check that followed links would accept it. The
    // refusal shows that the entry itself is examined.
    fs::create_symlink("/tmp", paths::userMountsDirectory());
    auto r = apfs.mountSnapshot(volume, name, paths::userMountsDirectory() + "/x@snap-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 1032);
    EXPECT_EQ(r.error().description, "Mount root exists but is not a directory: " + paths::userMountsDirectory());
}

TEST_F(SnapshotLayerTest, TheSweepRemovesStaleIndexingMountsAndEmptyFolders) {
    auto s1 = create("one");
    auto s2 = create("two");
    const std::string base = TessaruneXPC::internalMountRoot();
    // Sets up the cases for the sweep: a mount nobody lists, a mount to keep, an empty folder, a
    // folder with content, and an empty folder without the .index- prefix.
    ASSERT_TRUE(apfs.mountSnapshot(volume, s1, base + "/.index-stale"));
    ASSERT_TRUE(apfs.mountSnapshot(volume, s2, base + "/.index-kept"));
    fs::create_directories(base + "/.index-empty");
    fs::create_directories(base + "/.index-full/x");
    fs::create_directories(base + "/other");

    TempDir logDir;
    UniqueFd logFd(::open(logDir.file("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    HelperLog::testing::setOutput(logFd.get(), false);
    apfs.removeStaleIndexingMounts({base + "/.index-kept"});
    // Must come before the descriptor closes at the end of the test, or later log lines would go
    // to a closed one.
    HelperLog::testing::setOutput(-1, false);

    EXPECT_FALSE(fs::exists(base + "/.index-stale"));
    EXPECT_FALSE(fs::exists(base + "/.index-empty"));
    // A folder with content is left alone, and the missing WARN below shows that this does not
    // count as a failure.
    EXPECT_TRUE(fs::exists(base + "/.index-full/x"));
    // Empty as well, but without the .index- prefix, so the sweep does not touch it.
    EXPECT_TRUE(fs::exists(base + "/other"));
    EXPECT_TRUE(MountTable::isMountPoint(base + "/.index-kept"));
    auto log = readFile(logDir.file("log"));
    EXPECT_NE(log.find("Removed stale indexing mount at " + base + "/.index-stale"), std::string::npos) << log;
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    EXPECT_TRUE(apfs.unmountSnapshot(base + "/.index-kept", true));
}

}  // namespace
