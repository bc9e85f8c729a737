// Each command against the scripted helper: what it sends, what it prints
// where, and its status.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cli/tests/CLIHarness.hpp"
#include "cli/Terminal.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/diff/DiffResultCoding.hpp"
#include "shared/plist/ByteSink.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "tests/support/SourceTree.hpp"

namespace tr::cli {
namespace {

using namespace testing;
using Kind = DiffResult::ChangeKind;

// Operands name the first two by their last part, as in data@first. kC has no such part and is
// reached as data@HEAD. The lengths are 58, 59 and 57 characters, which is why kB sets the width
// of the NAME column in the tables below.
const std::string kA = "com.brambleoak.Tessarune.manual.2025-03-07T14-30-00Z.first";
const std::string kB = "com.brambleoak.Tessarune.manual.2025-03-08T14-30-00Z.second";
const std::string kC = "com.brambleoak.Tessarune.auto.hourly.2025-03-09T10-00-00Z";

// Data holds three snapshots with rising xids and dates, so HEAD is kC and HEAD~1 is kB. Backup
// holds one with the same name as kA but xid 5, so a test can tell that the tool keeps volumes
// apart and does not go by the snapshot name alone.
struct Fixture : CLIHarness {
    Fixture() {
        auto a = snap(kA, 10, 100), b = snap(kB, 20, 200), c = snap(kC, 30, 300);
        // 1536 bytes are 1.5 times 1024, which the tables show as 1.5K, or as 1536 with -p.
        a.reclaimSizeBytes = 1536;
        b.isProtected = true;
        c.isProtected = true;
        // kC is both protected and marked as protected automatically, so `holds` gives it the type
        // auto, while kB, protected only, is a hold.
        c.isAutoProtected = true;
        // The line break shows the two treatments of a tag: `tag` prints it quoted as \n, `tags`
        // puts a space there to keep one row per snapshot.
        b.tag = "line one\nline two";
        snapshots[kDataID] = {a, b, c};
        snapshots[kBackupID] = {snap(kA, 5, 100)};
    }
};

// Data comes first in the harness but second in the table, because rows are sorted by the
// lower-case name. The expected text is compared whole, so the column widths are checked as well.
TEST(List, VolumeTableInNameOrderWithExactBytes) {
    Fixture h;
    // DEV is the volume's block device; a btrfs volume's own name
    // (<device>s<subvolume id>) names no device file.
    h.volumes[0].bsdName = "loop0s256";
    h.volumes[0].container = "loop0";
    h.volumes[1].bsdName = "loop1s5";
    // Both sizes are set to show which one is printed: USED and REFER give the volume's own 2048
    // bytes (2.0K), not the 5000. Backup has no own figure, so its 100 bytes are shown.
    h.volumes[0].usedBytes = 5000;
    h.volumes[0].ownUsedBytes = 2048;
    // This is 1024 to the third power, hence 1.0G in the first table and the exact number with -p.
    h.volumes[0].availableBytes = 1073741824;
    h.volumes[1].usedBytes = 100;
    // An unmounted volume keeps its row, with a dash for the mount. Having no container set,
    // Backup also shows its bare name loop1s5 in DEV, without /dev/.
    h.volumes[1].mountPath.reset();
    EXPECT_EQ(h.run({"list"}), 0);
    EXPECT_EQ(h.out,
              "NAME    USED  AVAIL  REFER  MOUNT      DEV         ID\n"
              "backup  100B  0B     100B   -          loop1s5     22222222-2222-2222-2222-222222222222\n"
              "data    2.0K  1.0G   2.0K   /mnt/data  /dev/loop0  11111111-1111-1111-1111-111111111111\n");
    // An empty type after -t= still means the volume table. The operand is found by the volume's
    // own device name, though the DEV column prints the container's.
    EXPECT_EQ(h.run({"list", "-p", "-t=", "/dev/loop0s256"}), 0);
    EXPECT_EQ(h.out,
              "NAME  USED  AVAIL       REFER  MOUNT      DEV         ID\n"
              "data  2048  1073741824  2048   /mnt/data  /dev/loop0  11111111-1111-1111-1111-111111111111\n");
    // The volume table is made from the volume listing alone; apart from a possible protocol check
    // the helper is never called.
    EXPECT_EQ(h.workCalls(), 0u);
}

// Checks the rows by fragments and relative order, not as a whole table. Within Data the order
// must be kC, kB, kA, the reverse of how the fixture stores them.
TEST(List, SnapshotTableNewestFirstOverVolumesThatHoldSnapshots) {
    Fixture h;
    EXPECT_EQ(h.run({"list", "-t", "snap"}), 0);
    EXPECT_EQ(h.err, "");  // no spinner without a terminal
    for (auto& args : h.callsOf(sel::listSnapshots)) EXPECT_EQ(args[1], true);  // sizes wanted
    auto lines = h.out;
    EXPECT_NE(lines.find("backup@" + kA + "  "), std::string::npos);
    EXPECT_LT(lines.find("data@" + kC), lines.find("data@" + kB));
    EXPECT_LT(lines.find("data@" + kB), lines.find("data@" + kA));
    // The size appears under USED and REFER with a dash for AVAIL between them, since free space
    // is no property of a snapshot.
    EXPECT_NE(lines.find("1.5K  -      1.5K"), std::string::npos);
    EXPECT_EQ(h.run({"list", "-t", "snapshot", "-p"}), 0);
    EXPECT_NE(h.out.find("1536  -      1536"), std::string::npos);

    // A volume of a kind that holds no snapshots is not asked about unless named.
    auto plain = makeVolume("33333333-3333-3333-3333-333333333333", "Plain", "sda1", "/srv");
    plain.fileSystemKind = "ext4";
    h.volumes.push_back(plain);
    // The helper's record spans all runs of this fixture, so the count is taken first and compared
    // with its growth: two more calls, for Data and Backup, and none for the ext4 volume.
    size_t before = h.callsOf(sel::listSnapshots).size();
    EXPECT_EQ(h.run({"list", "-t", "snap"}), 0);
    EXPECT_EQ(h.callsOf(sel::listSnapshots).size(), before + 2);
    // Passing over the ext4 volume is no failure, so no warning may appear.
    EXPECT_EQ(h.err, "");
}

// Only the volume table needs diskutil's facts; every other command lists
// the volumes quickly, once, and answers as it would from the full listing.
TEST(Listings, OnlyTheVolumeTableAsksForTheDetailedListing) {
    // The counts are the calls expected of each listing once both are offered: exactly one of
    // them, called once, in each case.
    struct Case {
        std::vector<std::string> args;
        int quick, detailed;
    };
    const std::vector<Case> cases = {
        {{"list"}, 0, 1},
        {{"list", "-t", "snap"}, 1, 0},
        {{"list", "-t=snapshot", "data"}, 1, 0},
        {{"list", "-t", "container"}, 1, 0},
        {{"destroy", "data@" + kA}, 1, 0},
        {{"snapshot", "data@before"}, 1, 0},
        {{"holds"}, 1, 0},
    };
    // `snapshot` and `destroy` need an answer from the helper before they can succeed. Both
    // fixtures get the same ones, so a difference in output can come only from the listing used.
    auto answering = [](Fixture& h) {
        h.helper.answer(std::string(sel::createSnapshot), json::array({"manual.before", nullptr}));
        h.helper.answer(std::string(sel::deleteSnapshots),
                        recordReply(std::vector<protocol::SnapshotNameOutcome>{{kA, std::nullopt, std::nullopt}}));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        // This fixture leaves quickListing off, so the tool has only the detailed listing and must
        // fall back on it. Its status and text are the measure for the second run.
        Fixture full;
        answering(full);
        const int status = full.run(c.args);
        Fixture quick;
        answering(quick);
        // Must be set before run(), which hands the quick listing to the tool only if the flag is
        // already true.
        quick.quickListing = true;
        EXPECT_EQ(quick.run(c.args), status);
        EXPECT_EQ(quick.out, full.out);
        EXPECT_EQ(quick.err, full.err);
        EXPECT_EQ(quick.quickListings, c.quick);
        EXPECT_EQ(quick.detailedListings, c.detailed);
    }
}

// The three listings that ask the helper per volume: a failure is never an
// empty table with status 0.
TEST(Listings, FailuresAreReportedNotHidden) {
    // The header differs by command and is what must remain when there are no rows; the failure
    // texts are the same for all three commands.
    struct Case {
        std::vector<std::string> args;
        std::string header;
    };
    const std::vector<Case> commands = {{{"list", "-t", "snapshot"}, "NAME  USED  AVAIL  REFER  MOUNT  DEV  ID\n"},
                                        {{"holds"}, "NAME  ID  TYPE\n"},
                                        {{"tags"}, "NAME  ID  TAG\n"}};
    for (auto& c : commands) {
        SCOPED_TRACE(c.args[0]);
        Fixture h;
        // One volume fails: the other's rows stand, a warning names the failed one.
        h.snapshots.erase(CLIHarness::kBackupID);
        // One volume that answers is enough for status 0; the failed one is named only on standard
        // error.
        EXPECT_EQ(h.run(c.args), 0);
        EXPECT_NE(h.out.find("data@"), std::string::npos);
        EXPECT_EQ(h.out.find("backup@"), std::string::npos);
        EXPECT_EQ(h.err, "warning: could not list the snapshots of backup: Volume is gone\n");

        // Every volume fails: the first failure, status 1, no table.
        h.snapshots.clear();
        // Both volumes now give the same error, yet it is printed once, without the warning form
        // and without a volume name.
        EXPECT_EQ(h.run(c.args), 1);
        EXPECT_EQ(h.out, "");
        EXPECT_EQ(h.err, "error: Volume is gone\n");
        // Naming the failing volume makes it the only one asked, so its failure is the failure of
        // the command and not a warning.
        auto named = c.args;
        named.push_back("backup");
        EXPECT_EQ(h.run(named), 1);
        EXPECT_EQ(h.err, "error: Volume is gone\n");

        // Volumes without snapshots are a success.
        h.snapshots[CLIHarness::kDataID] = {};
        // An empty list is stored, not left out: with the key present the helper answers
        // successfully with no snapshots, where a missing key would bring back the error.
        h.snapshots[CLIHarness::kBackupID] = {};
        EXPECT_EQ(h.run(c.args), 0);
        // With no rows the columns shrink to their headings, two spaces apart.
        EXPECT_EQ(h.out, c.header);
        EXPECT_EQ(h.err, "");

        // No helper at all.
        tr::testing::TempDir dir("tessarune-cli-nohelper");
        // The path lies in a fresh directory where nothing listens, so the connection itself
        // fails, unlike above where a helper answered with an error.
        client::HelperClient absent(
            client::HelperClient::Configuration{dir.file("none.sock"), FakeHelper::selfRequirement(), nullptr});
        auto env = h.environment();
        env.client = &absent;
        // This case runs the CLI directly to use the other client, so the buffers that run() would
        // clear have to be cleared here.
        h.out.clear();
        h.err.clear();
        EXPECT_EQ(CLI(env).run(c.args), 1);
        EXPECT_EQ(h.out, "");
        // Only the start is compared, because the wording of a failed connection is not this
        // test's concern.
        EXPECT_EQ(h.err.rfind("error: ", 0), 0u) << h.err;
    }
}

// A helper that accepts the call and never answers: the listing over two
// volumes spends one deadline in all, not one per volume.
TEST(Listings, AFrozenHelperCostsOneDeadline) {
    for (auto command : {"list", "holds", "tags"}) {
        SCOPED_TRACE(command);
        Fixture h;
        // Short, so that the test ends quickly; it has to be set before run(), which copies it
        // into the environment.
        h.listingDeadline = 0.3;
        // Returning no value makes the helper record the call but send no reply.
        h.helper.on(std::string(sel::listSnapshots), [](const json&) -> std::optional<json> { return std::nullopt; });
        std::vector<std::string> args = {command};
        // A plain `list` would print the volume table and never ask the helper, so the snapshot
        // type has to be added.
        if (std::string(command) == "list") args = {"list", "-t", "snap"};
        EXPECT_EQ(h.run(args), 1);
        EXPECT_EQ(h.out, "");
        EXPECT_EQ(h.err.rfind("error: Helper socket call timed out", 0), 0u) << h.err;
        // The second volume is not even asked: the first call used up the deadline that both
        // share. One call per volume would show here as 2.
        EXPECT_EQ(h.callsOf(sel::listSnapshots).size(), 1u);
    }
}

// A snapshot's mount is looked for at one path, made from the mount root, the volume's component
// and the xid. A mount elsewhere is not shown, even when its name ends in the right xid.
TEST(List, SnapshotMountColumnOnlyAtTheComputedPath) {
    Fixture h;
    // Leaves Data as the only volume, so that its rows alone decide the column widths.
    h.volumes.pop_back();
    h.snapshots[CLIHarness::kDataID] = {snap(kA, 10, 100), snap(kB, 20, 200)};
    std::string root = h.dir.path() + "/media/" + TessaruneXPC::snapshotMountComponent("Data", CLIHarness::kDataID);
    // The first path is the computed one for xid 10. The second ends in @snap-20 but lies outside
    // the root, so the row of kB must show a dash.
    h.mountPoints = {root + "@snap-10", h.dir.path() + "/elsewhere@snap-20"};
    EXPECT_EQ(h.run({"list", "-t", "snap"}), 0);
    // The padding follows from the widest cell plus a gap of two. "data@" and kB take 64
    // characters, so the 4 of NAME are followed by 62 spaces, which is kB.size() + 3. The widest
    // mount is root plus the 8 of "@snap-10": after MOUNT come root.size() + 5 spaces, after a
    // dash root.size() + 9.
    EXPECT_EQ(h.out, "NAME" + std::string(kB.size() + 3, ' ') + "USED  AVAIL  REFER  MOUNT" +
                         std::string(root.size() + 5, ' ') + "DEV  ID\n" + "data@" + kB + "  -     -      -      -" +
                         std::string(root.size() + 9, ' ') + "-    20\n" + "data@" + kA + "   -     -      -      " +
                         root + "@snap-10  -    10\n");
}

// Runs a real child process, a shell script that prints a fixed property list, so both the
// arguments given to diskutil and the reading of its answer are checked.
TEST(List, ContainersFromDiskutil) {
    Fixture h;
    h.volumes.push_back(makeVolume("33333333-3333-3333-3333-333333333333", "Zeta", "loop9", "/z"));
    std::string script = h.dir.file("diskutil");
    // The script answers only the exact words "apfs list -plist" and otherwise exits with 3. Its
    // three containers cover free space above the capacity (loop3), volumes partly mounted
    // (loop10) and none mounted (loop4).
    tr::testing::writeFile(script, R"(#!/bin/sh
[ "$1 $2 $3" = "apfs list -plist" ] || exit 3
cat <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Containers</key><array>
<dict><key>ContainerReference</key><string>loop3</string><key>CapacityCeiling</key><integer>1000</integer>
<key>CapacityFree</key><integer>2000</integer><key>Volumes</key><array>
<dict><key>DeviceIdentifier</key><string>loop9</string></dict></array></dict>
<dict><key>ContainerReference</key><string>loop10</string><key>CapacityCeiling</key><integer>10240</integer>
<key>CapacityFree</key><integer>2048</integer><key>Volumes</key><array>
<dict><key>DeviceIdentifier</key><string>loop1</string></dict>
<dict><key>DeviceIdentifier</key><string>loop0</string></dict>
<dict><key>DeviceIdentifier</key><string>unmounted</string></dict></array></dict>
<dict><key>ContainerReference</key><string>loop4</string><key>Volumes</key><array>
<dict><key>DeviceIdentifier</key><string>nothing-mounted</string></dict></array></dict>
</array></dict></plist>
PLIST
)");
    // The written file has to be made executable before it can be run as diskutil.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    h.diskutil = script;
    EXPECT_EQ(h.run({"list", "-t", "cont", "nosuch"}), 0);  // the operand is ignored
    // USED is the capacity less the free space: 10240 - 2048 = 8192, shown as 8.0K. For loop3 1000
    // - 2000 would be negative and is shown as 0B. loop4 has no row because none of its volumes is
    // mounted, and loop10 names only the two that are, in name order.
    EXPECT_EQ(h.out,
              "NAME    USED  AVAIL  REFER  MOUNT  DEV                    ID\n"
              "loop10  8.0K  2.0K   8.0K   -      Contains backup, data  -\n"
              "loop3   0B    2.0K   0B     -      Contains zeta          -\n");

    tr::testing::writeFile(script, "#!/bin/sh\necho 'no containers here' >&2\nexit 1\n");
    EXPECT_EQ(h.run({"list", "-t", "container"}), 0);
    // The message from diskutil keeps its own line break and the tool adds another, hence the
    // empty line. The table is then just its header.
    EXPECT_EQ(h.err, "list: diskutil failed: no containers here\n\n");
    EXPECT_EQ(h.out, "NAME  USED  AVAIL  REFER  MOUNT  DEV  ID\n");
}

// The name is stored as "My Data", matched in any case and printed as "my data". The handlers
// answer with the label they received, so the output shows what was sent.
TEST(Snapshot, SendsTheLabelAndPrintsTheVolumeInLowerCase) {
    Fixture h;
    h.volumes[0].name = "My Data";
    h.helper.on(std::string(sel::createSnapshot), [](const json& args) -> std::optional<json> {
        return json::array({"manual." + args[1].get<std::string>(), nullptr});
    });
    h.helper.on(std::string(sel::createSafetySnapshot), [](const json& args) -> std::optional<json> {
        return json::array({"safety." + args[1].get<std::string>(), nullptr});
    });
    // The label is everything after the "@", spaces included; a further word is ignored.
    EXPECT_EQ(h.run({"snapshot", "MY DATA@before upgrade", "ignored"}), 0);
    EXPECT_EQ(h.out, "my data@manual.before upgrade\n");
    // A mount path names the volume too. With nothing after the "@" the label is sent as an empty
    // string and not replaced by a default.
    EXPECT_EQ(h.run({"snap", "/mnt/data@"}), 0);
    EXPECT_EQ(h.out, "my data@manual.\n");
    // Without an "@" the safety snapshot gets the label CLI. The flag may stand before the operand
    // or, as -s in the next run, after it.
    EXPECT_EQ(h.run({"snapshot", "--safety", "loop0"}), 0);
    EXPECT_EQ(h.out, "my data@safety.CLI\n");
    EXPECT_EQ(h.run({"snapshot", "loop0@x", "-s"}), 0);
    EXPECT_EQ(h.out, "my data@safety.x\n");
    // Name, mount path and device all have to lead to the same volume UUID.
    for (auto& args : h.callsOf(sel::createSnapshot)) EXPECT_EQ(args[0], CLIHarness::kDataID);

    // From here on this answer takes the place of the handler above, so the same command now
    // fails.
    h.helper.answer(std::string(sel::createSnapshot),
                    errorReply(TessaruneError::make(TessaruneErrorCode::invalidLabel, "Label is malformed")));
    EXPECT_EQ(h.run({"snapshot", "my data@x"}), 1);
    EXPECT_EQ(h.err, "error: Label is malformed\n");
    EXPECT_EQ(h.out, "");
}

// Operands are all resolved before the first deletion and then grouped by volume. A refusal of one
// snapshot inside a batch does not undo the others, but it makes the status 1.
TEST(Destroy, ResolvesEverythingFirstThenOneBatchPerVolume) {
    Fixture h;
    std::vector<std::string> order;
    h.helper.on(std::string(sel::deleteSnapshots), [&](const json& args) -> std::optional<json> {
        auto specs = json::parse(client::testing::fromDataArg(args[0]).dump());
        std::vector<protocol::SnapshotNameOutcome> outcomes;
        for (auto& s : specs) {
            protocol::SnapshotNameOutcome o;
            o.name = s["name"].get<std::string>();
            // Refuses only kB and only without force, so the run with --force further down can
            // succeed on the same snapshot.
            if (o.name == kB && !s["force"].get<bool>())
                o.error = "Refusing to delete a protected snapshot. Unhold it first, or force the deletion (trune destroy -f).";
            outcomes.push_back(o);
        }
        return recordReply(outcomes);
    });
    // A word that looks like an option and is none stops the command before
    // any call: a misspelt --dry-run must not delete.
    for (auto word : {"--dry-run", "-x", "-F", "--forc", "-"}) {
        // The unknown word is tried before a valid operand and, below, after a complete command
        // with a real option. Both must end with status 64, so the words are checked before
        // anything is acted on.
        EXPECT_EQ(h.run({"destroy", word, "data@first"}), 64) << word;
        EXPECT_EQ(h.err, "destroy: unknown option " + std::string(word) + "\n");
        EXPECT_EQ(h.run({"destroy", "--all-snapshots", "-f", "data", word}), 64) << word;
    }
    // Ten refused runs, and not even a listing was asked for.
    EXPECT_EQ(h.workCalls(), 0u);

    // The two Data operands stand on either side of the Backup one. HEAD~1 is kB, the snapshot
    // before the newest, which the helper refuses.
    EXPECT_EQ(h.run({"destroy", "data@first", "backup@HEAD", "data@HEAD~1"}), 1);
    EXPECT_EQ(h.out, "destroyed data@" + kA + "\ndestroyed backup@" + kA + "\n");
    EXPECT_EQ(h.err, "error: data@" + kB +
                         ": Refusing to delete a protected snapshot. Unhold it first, or force the deletion (trune destroy -f).\n");
    auto batches = h.callsOf(sel::deleteSnapshots);
    // Three operands give two batches: Data first, as it was named first, holding both its
    // snapshots in the order given, then Backup.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0][1], CLIHarness::kDataID);
    EXPECT_EQ(client::testing::fromDataArg(batches[0][0]),
              json::parse(R"([{"name":")" + kA + R"(","force":false},{"name":")" + kB + R"(","force":false}])"));
    EXPECT_EQ(batches[1][1], CLIHarness::kBackupID);

    // The option has to reach the helper as force in each spec; otherwise the handler would refuse
    // kB again.
    EXPECT_EQ(h.run({"destroy", "--force", "data@HEAD~1"}), 0);
    EXPECT_EQ(h.out, "destroyed data@" + kB + "\n");

    // One operand that does not resolve stops everything.
    size_t before = h.callsOf(sel::deleteSnapshots).size();
    // The first and last operands would resolve, yet nothing is deleted. A snapshot that is not
    // found gives status 1; a volume that is not found, in the next run, gives 64.
    EXPECT_EQ(h.run({"destroy", "data@HEAD", "data@nosuch", "backup@HEAD"}), 1);
    EXPECT_EQ(h.err, "error: No snapshot \"nosuch\" on this volume\n");
    EXPECT_EQ(h.run({"destroy", "data@HEAD", "nosuch@HEAD"}), 64);
    EXPECT_EQ(h.callsOf(sel::deleteSnapshots).size(), before);
}

// The volume operand is matched in any case, and the two options may come in either order.
TEST(Destroy, AllSnapshotsOfOneVolume) {
    Fixture h;
    h.helper.on(std::string(sel::deleteSnapshots), [](const json& args) -> std::optional<json> {
        std::vector<protocol::SnapshotNameOutcome> outcomes;
        for (auto& s : client::testing::fromDataArg(args[0])) {
            // Protected snapshots are among those sent, so force must be set on each one, not only
            // on those known to be protected.
            EXPECT_TRUE(s["force"].get<bool>());
            outcomes.push_back({s["name"].get<std::string>(), std::nullopt, std::nullopt});
        }
        return recordReply(outcomes);
    });
    EXPECT_EQ(h.run({"destroy", "--all-snapshots", "-f", "DATA"}), 0);
    // The lines follow the order in which the helper listed the snapshots, oldest first here; kB
    // and kC are deleted in spite of their protection.
    EXPECT_EQ(h.out, "destroyed data@" + kA + "\ndestroyed data@" + kB + "\ndestroyed data@" + kC + "\n");
    h.snapshots[CLIHarness::kBackupID] = {};
    // Nothing to delete is a success: the note goes to standard error and standard output stays
    // empty.
    EXPECT_EQ(h.run({"destroy", "--force", "--all-snapshots", "backup"}), 0);
    EXPECT_EQ(h.err, "destroy: no snapshots on backup\n");
    EXPECT_EQ(h.out, "");
    // Here the call as a whole fails, without an outcome per name, so the error is printed by
    // itself and not after a snapshot's label.
    h.helper.answer(std::string(sel::deleteSnapshots), errorReply(Error{"com.brambleoak.Tessarune.Error", 1099,
                                                                        "deleteSnapshots timed out after 140s"}));
    EXPECT_EQ(h.run({"destroy", "--all-snapshots", "-f", "data"}), 1);
    EXPECT_EQ(h.err, "error: deleteSnapshots timed out after 140s\n");
}

// A full own name goes to the helper without a listing; a name the helper
// does not know is then resolved like any reference, so a label or display
// name that matches still decides, as it did when every operand was listed.
TEST(Destroy, FullOwnNameSkipsTheListingUnlessTheHelperDoesNotKnowIt) {
    // Both names have the form of a full own name, so the tool sends them unlisted. The first
    // turns out to be the display name of kB, the second matches nothing.
    const std::string renamed = "com.brambleoak.Tessarune.renamed";
    const std::string unknown = "com.brambleoak.Tessarune.manual.2025-03-01T00-00-00Z.nosuch";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> deleted;  // the names of each batch, in order
        size_t listings;
        std::string out, err;
    };
    // In the second case the listing finds no match either, so the helper's error stands and no
    // second batch follows. In the third the first batch deletes kA and misses `renamed`; one
    // listing then leads to kB, which goes in a batch of its own. With -f a listing is made even
    // for a known name, because the path of a possible mount ends in the xid, which the name does
    // not give.
    const std::vector<Case> cases = {
        {{"destroy", "data@" + kA}, 0, {kA}, 0, "destroyed data@" + kA + "\n", ""},
        {{"destroy", "data@" + unknown}, 1, {unknown}, 1, "",
         "error: data@" + unknown + ": Snapshot no longer exists\n"},
        {{"destroy", "data@" + renamed, "data@" + kA}, 0, {renamed + "," + kA, kB}, 1,
         "destroyed data@" + kA + "\ndestroyed data@" + kB + "\n", ""},
        {{"destroy", "-f", "data@" + kA}, 0, {kA}, 1, "destroyed data@" + kA + "\n", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Fixture h;
        // Gives kB, the second in the fixture, the display name that the third case uses as its
        // operand.
        h.snapshots[CLIHarness::kDataID][1].displayName = renamed;
        h.helper.on(std::string(sel::deleteSnapshots), [&](const json& args) -> std::optional<json> {
            std::vector<protocol::SnapshotNameOutcome> outcomes;
            for (auto& s : client::testing::fromDataArg(args[0])) {
                protocol::SnapshotNameOutcome o{s["name"].get<std::string>(), std::nullopt, std::nullopt};
                // This text is what marks a name as unknown to the helper and sets off the lookup
                // by reference; an error of another kind would be reported as it is.
                if (o.name != kA && o.name != kB) o.error = TessaruneError::kSnapshotGone;
                outcomes.push_back(o);
            }
            return recordReply(outcomes);
        });
        EXPECT_EQ(h.run(c.args), c.status);
        EXPECT_EQ(h.out, c.out);
        EXPECT_EQ(h.err, c.err);
        std::vector<std::string> batches;
        for (auto& call : h.callsOf(sel::deleteSnapshots)) {
            std::string names;
            // Joins the names of one batch with commas, so that one string stands for one call and
            // both the grouping and the order can be compared at once.
            for (auto& s : client::testing::fromDataArg(call[0])) names += (names.empty() ? "" : ",") + s["name"].get<std::string>();
            batches.push_back(names);
        }
        EXPECT_EQ(batches, c.deleted);
        // Counts over the whole command: no listing when each name was known, and a single one
        // even if a batch had to be tried again.
        EXPECT_EQ(h.callsOf(sel::listSnapshots).size(), c.listings);
    }
}

// -f unmounts the target's snapshot mount through the helper before the
// deletion; without it a mounted target's error says what to do.
TEST(Destroy, ForceUnmountsMountedTargetsFirst) {
    // An empty `out` means that standard output is not checked for that case, whereas `err` is
    // always compared whole.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> unmountError;  // the helper's answer for the mount
        int status;
        bool unmounts;
        std::string out, err;
    };
    const std::string mountedLabel = "data@" + kB;
    // The second snapshot is the mounted one in each case. Without -f the helper's error ends at
    // "busy" and the advice in brackets comes from the tool. When the unmount is refused, kB is
    // reported and left alone, but kA is still deleted and the status is 1.
    const std::vector<Case> cases = {
        {{"destroy", "-f", "data@second", "data@first"}, std::nullopt, 0, true,
         "destroyed " + mountedLabel + "\ndestroyed data@" + kA + "\n", ""},
        {{"destroy", "--all-snapshots", "-f", "data"}, std::nullopt, 0, true, "", ""},
        {{"destroy", "data@second"}, std::nullopt, 1, false, "",
         "error: " + mountedLabel +
             ": fs_snapshot_delete failed: Device or resource busy (the snapshot is mounted: unmount it first, or "
             "use -f)\n"},
        {{"destroy", "-f", "data@second", "data@first"}, "Only an administrator may unmount this snapshot", 1, true,
         "destroyed data@" + kA + "\n",
         "error: " + mountedLabel + ": could not unmount MOUNT: Only an administrator may unmount this snapshot\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        Fixture h;
        // The path the tool computes for kB: mount root, the volume's component, then the xid 20.
        const std::string mount =
            h.dir.path() + "/media/" + TessaruneXPC::snapshotMountComponent("Data", CLIHarness::kDataID) + "@snap-20";
        h.mountPoints = {mount};
        h.helper.on(std::string(sel::unmountSnapshots), [&](const json& args) -> std::optional<json> {
            std::vector<protocol::SnapshotPathOutcome> outcomes;
            for (auto& p : args[0]) outcomes.push_back({p.get<std::string>(), c.unmountError});
            // A successful unmount empties the mount table, and the deletion handler below looks
            // there. Deleting before unmounting would therefore make kB fail as busy.
            if (!c.unmountError) h.mountPoints.clear();
            return recordReply(outcomes);
        });
        h.helper.on(std::string(sel::deleteSnapshots), [&](const json& args) -> std::optional<json> {
            std::vector<protocol::SnapshotNameOutcome> outcomes;
            for (auto& s : client::testing::fromDataArg(args[0])) {
                protocol::SnapshotNameOutcome o{s["name"].get<std::string>(), std::nullopt, std::nullopt};
                if (o.name == kB && h.mountPoints.count(mount))
                    o.error = "fs_snapshot_delete failed: Device or resource busy";
                outcomes.push_back(o);
            }
            return recordReply(outcomes);
        });
        EXPECT_EQ(h.run(c.args), c.status);
        if (!c.out.empty()) {
            EXPECT_EQ(h.out, c.out);
        }
        std::string err = c.err;
        // The mount lies in a temporary directory whose name is known only at run time, so the
        // table holds the word MOUNT, 5 characters, and the real path is put in here.
        if (auto at = err.find("MOUNT"); at != std::string::npos) err.replace(at, 5, mount);
        EXPECT_EQ(h.err, err);
        auto unmounts = h.callsOf(sel::unmountSnapshots);
        // One call at most, and it carries only the path that is mounted, although two or three
        // snapshots are to be deleted.
        ASSERT_EQ(unmounts.size(), c.unmounts ? 1u : 0u);
        if (c.unmounts) {
            EXPECT_EQ(unmounts[0][0], json::array({mount}));
        }
        // The unmount comes before the deletion; a mount that stays keeps
        // its snapshot out of the batch.
        std::vector<std::string> order;
        // Takes both methods from the one record of calls, since two separate lists could not show
        // which came first.
        for (auto& call : h.helper.calls())
            if (call.method == sel::unmountSnapshots || call.method == sel::deleteSnapshots) order.push_back(call.method);
        if (c.unmounts) {
            EXPECT_EQ(order.front(), sel::unmountSnapshots);
        }
        if (c.unmountError) {
            // at(0) throws if no batch was sent, so the test fails here instead of reading past
            // the end.
            auto specs = client::testing::fromDataArg(h.callsOf(sel::deleteSnapshots).at(0)[0]);
            EXPECT_EQ(specs.size(), 1u);
            EXPECT_EQ(specs[0]["name"], kA);
        }
    }
}

// Writes the result as a property list into the test's directory and returns the path, because the
// helper answers a comparison with a file name and not with the rows.
std::string writeArtifact(tr::testing::TempDir& dir, const std::string& name, DiffResult result) {
    plist::StringSink sink;
    EXPECT_TRUE(encodeDiffResultPlist(result, sink).ok());
    std::string path = dir.file(name);
    tr::testing::writeFile(path, sink.data);
    return path;
}

// A null oldPath is allowed for a move too: the formats then print the row under its one path.
DiffResult::Row row(std::string path, Kind kind, std::optional<std::string> oldPath = std::nullopt) {
    DiffResult::Row r;
    r.path = std::move(path);
    r.kind = kind;
    r.oldPath = std::move(oldPath);
    return r;
}

// The handler encodes `result` anew at each call, so a test fills in its rows first and may change
// them between runs.
struct DiffFixture : Fixture {
    DiffResult result;
    DiffFixture() {
        result.volumeUUID = kDataID;
        helper.on(std::string(sel::diffSnapshots), [this](const json& args) -> std::optional<json> {
            // The arguments are the volume, then xid and name of the older snapshot, then those of
            // the newer. The xids are copied so that the file describes the pair that was asked
            // for.
            result.xidA = args[1].get<uint64_t>();
            result.xidB = args[3].get<uint64_t>();
            // The number of calls so far is part of the file name, so a later comparison does not
            // overwrite an earlier file.
            return json::array({writeArtifact(dir, "artifact-" + std::to_string(helper.calls().size()), result),
                                nullptr});
        });
    }
};

// One result with every kind of row is printed three ways. The default form keeps the order of the
// rows; the other two sort by path, so x/replaced moves ahead of z-moved.
TEST(Diff, ThreeFormatsOlderToNewer) {
    DiffFixture h;
    // The two moves differ: one has an old path and one has none. The last path contains a line
    // break and must come out quoted, on one line.
    h.result.rows = {row("a/b/c.txt", Kind::modified), row("a/d", Kind::added), row("gone", Kind::deleted),
                     row("new/place", Kind::moved, "old/place"), row("z-moved", Kind::moved),
                     row("x/replaced", Kind::replaced), row("line\nbreak", Kind::added)};
    h.result.totalRowCount = 7;

    EXPECT_EQ(h.run({"diff", "data@HEAD", "data@first"}), 0);  // newer first: swapped
    // Five lines start with a minus (c.txt, gone, old/place, z-moved, x/replaced) and six with a
    // plus, hence "-1,5 +1,6". A modified or replaced row counts on both sides, and so does a
    // move; without an old path it repeats its own.
    EXPECT_EQ(h.out, "--- " + kA + "\n+++ " + kC +
                         "\n@@ -1,5 +1,6 @@\n"
                         "-a/b/c.txt\n+a/b/c.txt\n+a/d\n-gone\n-old/place\n+new/place\n-z-moved\n+z-moved\n"
                         "-x/replaced\n+x/replaced\n+\"line\\nbreak\"\n");
    // The summary goes to standard error, so that redirected output holds only the comparison. Its
    // counts add up to the 7 rows.
    EXPECT_EQ(h.err, "\n# +2 added, -1 deleted, ~1 modified, ↻1 replaced, →2 moved\n");
    auto call = h.callsOf(sel::diffSnapshots).back();
    // The operands were given newer first, yet xid 10 is sent before xid 30. The last of the two
    // flags is the one that --full sets, as the next run shows.
    EXPECT_EQ(call, json::array({CLIHarness::kDataID, 10, kA, 30, kC, false, false}));

    EXPECT_EQ(h.run({"diff", "--format=zfs", "data@first", "data@HEAD", "--full"}), 0);
    EXPECT_EQ(h.out, "M  a/b/c.txt\n+  a/d\n-  gone\n+  \"line\\nbreak\"\nR  old/place -> new/place\n"
                     "X  x/replaced\nR  z-moved\n");
    EXPECT_EQ(h.err, "");
    EXPECT_EQ(h.callsOf(sel::diffSnapshots).back()[6], true);

    // An unknown format leaves the one chosen before it in force, so the tree is printed. Each
    // folder appears once, its entries are indented by two more spaces, and a move stands at its
    // new place only.
    EXPECT_EQ(h.run({"diff", "--format=tree", "--format=bogus", "data@first", "data@HEAD"}), 0);
    EXPECT_EQ(h.out, "a/\n  b/\n    M c.txt\n  + d\n- gone\n+ \"line\\nbreak\"\nnew/\n  R place\nx/\n  X replaced\n"
                     "R z-moved\n");
}

// Covers three outcomes that must not be confused: no differences is status 0 with a note on
// standard error, a missing snapshot is status 1, and a truncated result is printed like any
// other.
TEST(Diff, EmptyTruncatedAndMissing) {
    DiffFixture h;
    for (auto format : {"zfs", "tree"}) {
        EXPECT_EQ(h.run({"diff", std::string("--format=") + format, "data@1", "data@2"}), 1);  // 1 and 2 are XIDs
        EXPECT_EQ(h.err, "error: One or both snapshots not found on this volume\n");
        // The same two snapshots by xid, now existing ones. The fixture's result still has no
        // rows.
        EXPECT_EQ(h.run({"diff", std::string("--format=") + format, "data@10", "data@20"}), 0);
        EXPECT_EQ(h.out, "");
        EXPECT_EQ(h.err, "# no differences\n");
    }
    EXPECT_EQ(h.run({"diff", "data@10", "data@20"}), 0);
    // The default format prints its two file lines even without a difference, where zfs and tree
    // print nothing.
    EXPECT_EQ(h.out, "--- " + kA + "\n+++ " + kB + "\n");
    EXPECT_EQ(h.err, "\n# No filesystem differences\n");

    h.result.rows = {row("/f", Kind::added), row("/g", Kind::added)};
    h.result.truncated = true;
    h.result.totalRowCount = 250000;
    // Another pair: the client keeps recent comparisons for the process.
    EXPECT_EQ(h.run({"diff", "data@10", "data@30"}), 0);
    // Added rows have no old side, so the hunk reads "-1,0 +1,2".
    EXPECT_EQ(h.out, "--- " + kA + "\n+++ " + kC + "\n@@ -1,0 +1,2 @@\n+/f\n+/g\n");
    // No count of the whole: for a user who is no administrator it would
    // count rows hidden from them.
    EXPECT_EQ(h.err, "\n# +2 added, -0 deleted, ~0 modified, ↻0 replaced, →0 moved\n");

    // A reference that matches no label gives the same message as an unknown xid, whichever
    // operand it is.
    EXPECT_EQ(h.run({"diff", "data@10", "data@nosuch"}), 1);
    EXPECT_EQ(h.err, "error: One or both snapshots not found on this volume\n");
}

TEST(Diff, IndexProgressReplacesTheSpinnerOnATerminal) {
    // The flag belongs to the process and not to a printer, so an earlier test could have left it
    // set.
    indexProgressShown() = false;
    std::string err;
    CLIProgressPrinter printer([&](std::string_view t) { err += t; }, true);
    // Each update goes back to the start of the line and erases it before writing, so the text
    // replaces what was there. The count is grouped by thousands: 12345 becomes 12,345.
    printer.indexProgress("V", 1, "scanning", 12345);
    EXPECT_TRUE(indexProgressShown());
    // "done" ends the line with a line break and lowers the flag, so that output after it starts
    // on a fresh line.
    printer.indexProgress("V", 1, "done", 0);
    // Prints nothing: the expected text ends with the line of the call before.
    printer.snapshotsChanged("V");
    EXPECT_EQ(err, "\r\x1b[KIndexing… 12,345 files\r\x1b[KIndexing… done\n");
    EXPECT_FALSE(indexProgressShown());
    std::string quiet;
    // The second argument says whether the stream is a terminal. Without one, progress is dropped
    // altogether, so a redirected log holds no escape sequences.
    CLIProgressPrinter redirected([&](std::string_view t) { quiet += t; }, false);
    redirected.indexProgress("V", 1, "scanning", 1);
    EXPECT_EQ(quiet, "");
}

TEST(Spinner, FramesOnlyOnATerminalAndClearedBeforeOutput) {
    Fixture h;
    h.terminal = true;
    // The helper answers once the second frame is out.
    h.helper.on(std::string(sel::createSnapshot), [&h](const json&) -> std::optional<json> {
        // Bounds the wait: if the second frame never comes, the handler answers after ten seconds
        // and the checks below fail, instead of the test hanging.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The spinner appends to the same string from its own thread. The lock is held
                // only for the search and released before yielding, or the spinner could not write
                // the frame waited for.
                std::lock_guard lock(h.errLock);
                if (h.err.find("⠙") != std::string::npos) break;
            }
            std::this_thread::yield();
        }
        return json::array({"n", nullptr});
    });
    EXPECT_EQ(h.run({"snapshot", "data"}), 0);
    EXPECT_EQ(h.err.rfind("\r\x1b[K⠋ Creating snapshot…", 0), 0u);
    EXPECT_NE(h.err.find("⠙ Creating snapshot…"), std::string::npos);
    // The last four bytes are carriage return, escape, "[" and "K": the spinner's line has been
    // erased when the command ends, so no frame is left in front of the output.
    EXPECT_EQ(h.err.substr(h.err.size() - 4), "\r\x1b[K");
    EXPECT_EQ(h.out, "data@n\n");
}

TEST(Mount, ListsMountsAndMountsInOneBatch) {
    Fixture h;
    EXPECT_EQ(h.run({"mount", "-v"}), 0);  // /media unreadable: nothing at all
    EXPECT_EQ(h.out, "");
    std::string root = h.dir.path() + "/media";
    // These are plain folders so far: names of the right form are not enough, and the next run
    // prints only the header.
    std::filesystem::create_directories(root + "/data-1@snap-20");
    std::filesystem::create_directories(root + "/data-1@snap-10");
    std::filesystem::create_directories(root + "/plain");
    std::filesystem::create_directories(root + "/stale@snap-5");
    EXPECT_EQ(h.run({"mount"}), 0);
    EXPECT_EQ(h.out, "MOUNT\n");
    // `plain` is a mount point whose name lacks the @snap- part, and `stale@snap-5` has the name
    // but is not mounted. Neither may be listed.
    h.mountPoints = {root + "/data-1@snap-20", root + "/data-1@snap-10", root + "/plain"};
    EXPECT_EQ(h.run({"mount"}), 0);
    // Sorted by path, so xid 10 comes before xid 20, although they were created the other way
    // round.
    EXPECT_EQ(h.out, "MOUNT\n" + root + "/data-1@snap-10\n" + root + "/data-1@snap-20\n");
    // A user's mounts sit in that user's folder; deeper ones are no mounts
    // of ours. The mount table tells, no folder is listed.
    h.mountPoints.insert(root + "/alice/data-1@snap-30");
    h.mountPoints.insert(root + "/alice/deeper/data-1@snap-40");
    EXPECT_EQ(h.run({"mount"}), 0);
    EXPECT_EQ(h.out,
              "MOUNT\n" + root + "/alice/data-1@snap-30\n" + root + "/data-1@snap-10\n" + root + "/data-1@snap-20\n");
    h.mountPoints.erase(root + "/alice/data-1@snap-30");
    h.mountPoints.erase(root + "/alice/deeper/data-1@snap-40");

    h.helper.on(std::string(sel::mountSnapshots), [](const json& args) -> std::optional<json> {
        std::vector<protocol::SnapshotMountOutcome> outcomes;
        for (auto& s : client::testing::fromDataArg(args[0])) {
            protocol::SnapshotMountOutcome o;
            o.xid = s["xid"].get<uint64_t>();
            // Gives the three possible outcomes: an error for xid 20, neither error nor path for
            // xid 30, and a path for the rest. The tool has to report the second as "mount failed"
            // and not pass it over.
            if (o.xid == 20) o.error = "Snapshot is busy";
            else if (o.xid != 30) o.path = "/media/x@snap-" + std::to_string(o.xid);
            outcomes.push_back(o);
        }
        return recordReply(outcomes);
    });
    // Four operands over two volumes go out in a single call, unlike destroy with its batch per
    // volume. Paths are printed for those that worked, and the two failures make the status 1.
    EXPECT_EQ(h.run({"mount", "data@first", "data@second", "DATA@HEAD", "backup@5"}), 1);
    EXPECT_EQ(h.out, "/media/x@snap-10\n/media/x@snap-5\n");
    EXPECT_EQ(h.err, "error: xid 20: Snapshot is busy\nerror: xid 30: mount failed\n");
    auto specs = client::testing::fromDataArg(h.callsOf(sel::mountSnapshots).back()[0]);
    EXPECT_EQ(specs.size(), 4u);
    EXPECT_EQ(specs[3]["volumeUUID"], CLIHarness::kBackupID);
    EXPECT_EQ(h.callsOf(sel::listSnapshots).size(), 4u);  // once per operand

    size_t before = h.callsOf(sel::listSnapshots).size();
    EXPECT_EQ(h.run({"mount", "data@first", "data@nosuch", "backup@5"}), 1);
    EXPECT_EQ(h.err, "error: No snapshot \"nosuch\" on data\n");
    EXPECT_EQ(h.callsOf(sel::listSnapshots).size(), before + 2);  // the third is never resolved
    // Still the one call of the run before: an operand that does not resolve stops the command
    // before anything is mounted.
    EXPECT_EQ(h.callsOf(sel::mountSnapshots).size(), 1u);
}

// Takes two kinds of operand: a path, which is tidied and sent, and a volume with a snapshot,
// whose mount path is computed from the mount root and the xid.
TEST(Unmount, PathsStandardizedAndSelectorsComputed) {
    Fixture h;
    h.helper.on(std::string(sel::unmountSnapshots), [](const json& args) -> std::optional<json> {
        std::vector<protocol::SnapshotPathOutcome> outcomes;
        for (auto& p : args[0]) {
            protocol::SnapshotPathOutcome o{p.get<std::string>(), std::nullopt};
            // Only the computed path contains "snap-10"; the literal one ends in "snap-1" and is
            // not matched.
            if (o.path.find("snap-10") != std::string::npos) o.error = "Not mounted";
            outcomes.push_back(o);
        }
        return recordReply(outcomes);
    });
    // The path is reduced as text: "." goes, "x/.." cancels out and the last slash is dropped,
    // which leaves /media/y@snap-1. That path need not exist.
    EXPECT_EQ(h.run({"unmount", "/media/./x/../y@snap-1/", "data@first"}), 1);
    auto paths = h.callsOf(sel::unmountSnapshots).back()[0];
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], "/media/y@snap-1");
    std::string computed = paths[1].get<std::string>();
    EXPECT_EQ(computed.rfind(h.dir.path() + "/media/", 0), 0u);
    // "@snap-10" has 8 characters, and 10 is the xid of the snapshot labelled first.
    EXPECT_EQ(computed.substr(computed.size() - 8), "@snap-10");
    EXPECT_EQ(h.out, "/media/y@snap-1\n");
    EXPECT_EQ(h.err, "error: " + computed + ": Not mounted\n");
}

// Unlike destroy and mount, hold does not resolve everything first: each operand is carried out in
// turn, and one that fails does not stop those after it.
TEST(Hold, EachOperandOnItsOwn) {
    Fixture h;
    // This method returns no value, so its reply holds the error alone, and null means success.
    h.helper.on(std::string(sel::setProtected), [](const json&) -> std::optional<json> { return json::array({nullptr}); });
    EXPECT_EQ(h.run({"hold", "data@first", "data@nosuch", "backup@HEAD"}), 1);
    EXPECT_EQ(h.out, "held data@" + kA + "\nheld backup@" + kA + "\n");
    EXPECT_EQ(h.err, "error: No snapshot \"nosuch\" on this volume\n");
    // An unknown volume gives 64, and the hold that succeeds after it does not bring the status
    // back to 0.
    EXPECT_EQ(h.run({"hold", "nosuch@x", "data@first"}), 64);  // a later success keeps the failure
    EXPECT_EQ(h.run({"release", "data@HEAD"}), 0);
    EXPECT_EQ(h.out, "released data@" + kC + "\n");
    auto last = h.callsOf(sel::setProtected).back();
    // The arguments are name, volume and the wanted state: false for release. HEAD is kC, so a
    // snapshot protected automatically can be released as well.
    EXPECT_EQ(last, json::array({kC, CLIHarness::kDataID, false}));
}

// The words after the operand decide what happens: any text sets the tag, --clear removes it and
// no word at all prints it.
TEST(Tag, SetPrintAndClear) {
    Fixture h;
    h.helper.on(std::string(sel::setSnapshotTag), [](const json&) -> std::optional<json> { return json::array({nullptr}); });
    // The remaining words are joined with single spaces and nothing in them is read as an option,
    // so "-v" becomes part of the tag.
    EXPECT_EQ(h.run({"tag", "data@first", "-v", "{\"a\":", "1}"}), 0);
    EXPECT_EQ(h.out, "tagged data@" + kA + "\n");
    EXPECT_EQ(h.callsOf(sel::setSnapshotTag).back(), json::array({kA, CLIHarness::kDataID, "-v {\"a\": 1}"}));
    // --clear wins over the text beside it, wherever it stands. Clearing is sent as an empty tag,
    // not through a method of its own.
    EXPECT_EQ(h.run({"tag", "data@first", "ignored", "--clear"}), 0);
    EXPECT_EQ(h.out, "cleared tag on data@" + kA + "\n");
    EXPECT_EQ(h.callsOf(sel::setSnapshotTag).back()[2], "");
    EXPECT_EQ(h.run({"tag", "data@second"}), 0);
    EXPECT_EQ(h.out, "\"line one\\nline two\"\n");
    // A snapshot without a tag prints nothing, not even an empty line, and is still a success.
    EXPECT_EQ(h.run({"tag", "data@first"}), 0);
    EXPECT_EQ(h.out, "");
    // The two printing runs have not written anything.
    EXPECT_EQ(h.callsOf(sel::setSnapshotTag).size(), 2u);
}

TEST(HoldsAndTags, TablesOverEveryVolume) {
    Fixture h;
    // Makes the listing of Backup fail, so the tables have to stand on Data alone and still end
    // with status 0.
    h.snapshots.erase(CLIHarness::kBackupID);
    EXPECT_EQ(h.run({"holds"}), 0);
    // kC is two characters shorter than kB and is padded by that much before the gap of two. kA
    // has no row, as it is not protected.
    EXPECT_EQ(h.out, "NAME" + std::string(kB.size() + 3, ' ') + "ID  TYPE\n" + "data@" + kB + "  20  hold\n" +
                         "data@" + kC + std::string(kB.size() - kC.size(), ' ') + "  30  auto\n");
    // Neither the unknown option nor the second operand matters to this command; only the volume
    // "data" is used.
    EXPECT_EQ(h.run({"tags", "-x", "data", "more"}), 0);
    EXPECT_EQ(h.out, "NAME" + std::string(kB.size() + 3, ' ') + "ID  TAG\n" + "data@" + kB + "  20  line one line two\n");
    h.snapshots[CLIHarness::kBackupID] = {snap(kA, 5, 100)};
    // Backup answers again but its snapshot has no tag, so only the header remains.
    EXPECT_EQ(h.run({"tags", "backup"}), 0);
    EXPECT_EQ(h.out, "NAME  ID  TAG\n");
}

// Whoever sets a tag, names a volume or words a helper error must not be
// able to drive another user's terminal through trune's output.
TEST(Output, TextFromOthersIsEscaped) {
    // A terminal would take the part from the escape byte to the bell as an order to change its
    // title, and the carriage return would let the text after it overwrite the line.
    const std::string hostile = "x\x1b]0;owned\x07\ry";
    // Control bytes without a short form become three octal digits: 0x1b is 27, or 3 * 8 + 3,
    // hence \033, and the bell is \007. The carriage return has the short form \r.
    const std::string escaped = "x\\033]0;owned\\007\\ry";
    struct Case {
        std::vector<std::string> args;
        std::string expected;  // a fragment of standard output, or of standard error when `onErr`
        bool onErr = false;
    };
    // Names, labels and tags appear in double quotes; in `holds` and `destroy` the quotes enclose
    // the volume and snapshot together. Error messages get the same escapes without quotes, since
    // they are whole sentences.
    const std::vector<Case> cases = {
        {{"tags", "data"}, "\"" + escaped + "\"\n"},
        {{"tag", "data@second"}, "\"" + escaped + "\"\n"},
        {{"list"}, "\"" + escaped + "\"  "},
        {{"holds", "data"}, "\"" + escaped + "@" + kB + "\"  20  hold\n"},
        {{"snap", "data"}, "error: Label " + escaped + " is refused\n", true},
        {{"destroy", "data@first"}, "error: \"" + escaped + "@" + kA + "\": busy " + escaped + "\n", true},
        {{"email", "status"}, "Last problem: 550 " + escaped + "\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Fixture h;
        h.snapshots[CLIHarness::kDataID][1].tag = hostile;
        h.helper.answer(std::string(sel::createSnapshot),
                        errorReply(TessaruneError::make(TessaruneErrorCode::invalidLabel, "Label " + hostile + " is refused")));
        h.helper.on(std::string(sel::deleteSnapshots), [&](const json& args) -> std::optional<json> {
            std::vector<protocol::SnapshotNameOutcome> outcomes;
            for (auto& s : client::testing::fromDataArg(args[0]))
                outcomes.push_back({s["name"].get<std::string>(), "busy " + hostile, std::nullopt});
            return recordReply(outcomes);
        });
        EmailNotificationSettingsSnapshot mail;
        mail.delivery.lastError = "550 " + hostile;
        h.helper.answer(std::string(sel::getEmailNotificationSettings), dataReply(json(mail).dump()));
        // Only the cases that print the volume's name get the hostile one; the others still find
        // their volume as "data".
        if (c.args[0] == "list" || c.args[0] == "holds" || c.args[0] == "destroy") h.volumes[0].name = hostile;
        auto args = c.args;
        // The volume is no longer called "data", so these 4 characters of the operand are replaced
        // by its UUID. Whatever follows, such as "@first", stays.
        if (args[0] == "holds" || args[0] == "destroy") args[1].replace(0, 4, CLIHarness::kDataID);
        h.run(args);
        const std::string& where = c.onErr ? h.err : h.out;
        EXPECT_NE(where.find(c.expected), std::string::npos) << where;
        // Looks at both streams whichever one the case expects, so a raw byte that slips through
        // on the other is found too. Line feeds are left out of the search, because the output's
        // own lines end with them.
        for (const std::string* text : {&h.out, &h.err})
            EXPECT_EQ(text->find_first_of("\x1b\x07\r"), std::string::npos) << *text;
    }
}

// Differs from the defaults in two ways that show in the printed text: weekly is removed, and the
// low-space minimum is 30 GB in decimal units.
SchedulePolicy storedPolicy() {
    SchedulePolicy p;
    p.retention.erase(SnapshotCadence::weekly);
    p.lowSpaceBytes = 30000000000;
    return p;
}

// The target counts only the cadences that are on: 4 + 24 + 7 = 35. The weekly one, removed above,
// is shown as off. The text is compared whole, so a change of wording or spacing has to be made
// here too.
const char* kPolicyText =
    "Volume: Data\n"
    "  Tracked: true\n"
    "  Enabled: true\n"
    "  Cadences:\n"
    "    freq     on  keep=4\n"
    "    hourly   on  keep=24\n"
    "    daily    on  keep=7\n"
    "    weekly   off keep=4\n"
    "    monthly  off keep=0\n"
    "  Total target: 35 (soft limit 64)\n"
    "  Pruning conditions:\n"
    "    Prune on low space:  on  threshold=30 GB (floor 5 GB)\n"
    "  Natural lifespans (fixed): inactive-cadence automatic snapshots expire after freq 1h, hourly 24h, daily 7d, "
    "weekly 30d, monthly 365d. Counted from the latest of creation, discovery by this machine, or the cadence being "
    "switched off, never within 24h of discovery.\n"
    "  Auto-protect other software's snapshots: on\n"
    "  Note: retention policies are best-effort. Pruning never touches protected snapshots.\n";

// `sent` holds the last policy written and stays empty as long as nothing was. A test that runs
// several commands resets it in between, or it would see the policy of an earlier run.
struct ScheduleFixture : Fixture {
    std::optional<SchedulePolicy> sent;
    ScheduleFixture() {
        helper.answer(std::string(sel::getSchedule), dataReply(toJSON(storedPolicy()).dump()));
        // The map is keyed by the UUID in lower case. A volume missing from it counts as having no
        // stored schedule, whatever getSchedule answers, and several tests below replace this map
        // with an empty one for that.
        helper.answer(std::string(sel::listSchedules),
                      dataReply(json{{toLower(kDataID), toJSON(storedPolicy())}}.dump()));
        helper.on(std::string(sel::setSchedule), [this](const json& args) -> std::optional<json> {
            sent = schedulePolicyFromJSON(client::testing::fromDataArg(args[1])).value();
            return dataReply(toJSON(*sent).dump());
        });
    }
};

TEST(Schedule, ShowEnableAndList) {
    ScheduleFixture h;
    EXPECT_EQ(h.run({"schedule", "show", "data", "extra"}), 0);
    EXPECT_EQ(h.out, kPolicyText);
    // Starts from the stored policy and changes only whether it is enabled; `tracked` is sent as
    // unset, just as it was read.
    EXPECT_EQ(h.run({"schedule", "disable", "data"}), 0);
    EXPECT_FALSE(h.sent->enabled);
    EXPECT_EQ(h.sent->tracked, std::nullopt);
    EXPECT_NE(h.out.find("  Enabled: false\n"), std::string::npos);

    h.helper.answer(std::string(sel::listSchedules), dataReply("{}"));
    EXPECT_EQ(h.run({"schedule", "list", "ignored"}), 0);
    EXPECT_EQ(h.out, "No configured schedules.\n");
    SchedulePolicy untracked;
    untracked.tracked = false;
    // Given in the opposite order to the one expected: the listing goes by key, AAAA first.
    json all = {{"BBBB", toJSON(untracked)}, {"AAAA", toJSON(storedPolicy())}};
    h.helper.answer(std::string(sel::listSchedules), dataReply(all.dump()));
    EXPECT_EQ(h.run({"schedule", "list"}), 0);
    EXPECT_EQ(h.out.rfind("\nVolume AAAA:\n  Tracked: true\n", 0), 0u);
    EXPECT_NE(h.out.find("\nVolume BBBB:\n  Tracked: false  (Tessarune leaves this volume alone)\n"), std::string::npos);
    // The list heads each entry "Volume AAAA:"; the form "Volume: Data" belongs to `show` and must
    // not turn up here.
    EXPECT_EQ(h.out.find("Volume: "), std::string::npos);
}

// What show states is what the scheduler does: a volume without a stored
// schedule is off and is not pruned on low space though getSchedule answers
// the defaults, which do both, and a volume too small for the set minimum
// states the figure in force.
TEST(Schedule, ShowStatesWhatTheSchedulerApplies) {
    ScheduleFixture h;
    h.helper.answer(std::string(sel::listSchedules), dataReply("{}"));
    // A fifth of this size is 214,748,364.8 bytes, printed as 214.7 MB. That is less than the
    // stored 30 GB, so both figures are stated.
    h.volumes[0].totalBytes = 1'073'741'824;
    EXPECT_EQ(h.run({"schedule", "show", "data"}), 0);
    EXPECT_NE(h.out.find("  Enabled: false\n"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("    Prune on low space:  off  threshold=30 GB stored; in force 214.7 MB"), std::string::npos)
        << h.out;

    h.helper.answer(std::string(sel::listSchedules),
                    dataReply(json{{toLower(CLIHarness::kDataID), toJSON(storedPolicy())}}.dump()));
    // 4.3 GB divided by 5 is 860 MB, again below the stored minimum. With a stored schedule the
    // line now says on, and it gives the reason for the lower figure.
    h.volumes[0].totalBytes = 4'300'000'000;
    EXPECT_EQ(h.run({"schedule", "show", "data"}), 0);
    EXPECT_NE(h.out.find("    Prune on low space:  on  threshold=30 GB stored; in force 860 MB: at most a fifth of "
                         "this volume's 4.3 GB (floor 5 GB)\n"),
              std::string::npos)
        << h.out;
    // A fifth of 200 GB is 40 GB, more than the stored 30 GB, so the stored figure applies and no
    // second one is printed.
    h.volumes[0].totalBytes = 200'000'000'000;
    EXPECT_EQ(h.run({"schedule", "show", "data"}), 0);
    EXPECT_NE(h.out.find("  threshold=30 GB (floor 5 GB)\n"), std::string::npos) << h.out;
}

// A set that names no on/off keeps the schedule as show says it is: a
// volume without a stored schedule stays off (getSchedule answers the
// enabled defaults for it), a stored one keeps its state.
TEST(Schedule, SetKeepsTheScheduleOnOrOffAsShown) {
    ScheduleFixture h;
    h.helper.answer(std::string(sel::listSchedules), dataReply("{}"));
    // Both flags concern low-space pruning, so neither may change whether the schedule is enabled.
    EXPECT_EQ(h.run({"schedule", "set", "data", "--prune-on-low-space=off", "--low-bytes=3G"}), 0) << h.err;
    ASSERT_TRUE(h.sent);
    EXPECT_FALSE(h.sent->enabled);
    EXPECT_NE(h.out.find("  Enabled: false\n"), std::string::npos) << h.out;
    h.sent.reset();
    EXPECT_EQ(h.run({"schedule", "set", "data", "--tracked=on"}), 0) << h.err;
    ASSERT_TRUE(h.sent);
    // Being tracked and being enabled are separate: switching the first on leaves the second off.
    EXPECT_FALSE(h.sent->enabled);
    // Nor does a count switch low-space pruning on, or switching off.
    for (const char* word : {"--daily=3", "disable"}) {
        SCOPED_TRACE(word);
        h.sent.reset();
        // `disable` is a command of its own and not a flag of `set`, so the two words need
        // different argument lists for the same checks.
        const std::vector<std::string> args = std::string(word) == "disable"
                                                  ? std::vector<std::string>{"schedule", "disable", "data"}
                                                  : std::vector<std::string>{"schedule", "set", "data", word};
        EXPECT_EQ(h.run(args), 0) << h.err;
        ASSERT_TRUE(h.sent);
        EXPECT_FALSE(h.sent->enabled);
        EXPECT_FALSE(h.sent->pruneOnLowSpace);
        EXPECT_NE(h.out.find("    Prune on low space:  off"), std::string::npos) << h.out;
    }
    // Switched on, it takes the default schedule, pruning included.
    h.sent.reset();
    EXPECT_EQ(h.run({"schedule", "enable", "data"}), 0) << h.err;
    ASSERT_TRUE(h.sent);
    EXPECT_TRUE(h.sent->enabled);
    EXPECT_TRUE(h.sent->pruneOnLowSpace);

    // Puts back a map that contains the volume, so this run starts from a stored, enabled
    // schedule, and a changed count must leave it enabled.
    h.helper.answer(std::string(sel::listSchedules), dataReply(json{{toLower(CLIHarness::kDataID), toJSON(storedPolicy())}}.dump()));
    h.sent.reset();
    EXPECT_EQ(h.run({"schedule", "set", "data", "--daily=3"}), 0) << h.err;
    ASSERT_TRUE(h.sent);
    EXPECT_TRUE(h.sent->enabled);
}

// A volume that cannot hold snapshots gets no schedule switched on, and
// `show` prints no policy for it: it had printed the defaults with
// "Tracked: true" and exit 0.
TEST(Schedule, EnableRefusesAVolumeThatCannotHoldSnapshots) {
    ScheduleFixture h;
    // Any kind but btrfs would do; the refusal names the kind and the mount path.
    h.volumes[0].fileSystemKind = "ext4";
    const std::string refusal = "error: The ext4 volume at /mnt/data cannot hold snapshots: only btrfs volumes can\n";
    EXPECT_EQ(h.run({"schedule", "enable", "data"}), 1);
    EXPECT_EQ(h.err, refusal);
    // The refusal comes before the write, so the helper never received a policy.
    EXPECT_FALSE(h.sent);
    EXPECT_EQ(h.run({"schedule", "show", "data"}), 1);
    EXPECT_EQ(h.err, refusal);
    EXPECT_EQ(h.out, "");
    // Switching off stays possible on such a volume, so a schedule it may already have can be
    // ended.
    EXPECT_EQ(h.run({"schedule", "disable", "data"}), 0);
}

// A script's typo is refused whole: nothing is read or written.
TEST(Schedule, SetRefusesWordsItCannotRead) {
    struct Refused {
        std::string word, err;
    };
    // A refused count is quoted as it was typed: "-0" and "00" both read as zero but appear
    // unchanged. For byte counts parseByteSize takes the unit off the end first: "5 GB" leaves "5
    // " with a space, "1g5g" leaves "1g5", and "1.5" has a fraction but no unit. In "--freq=4=5"
    // the value starts after the first equals sign.
    const std::vector<Refused> refused = {
        {"--dayly=3", "unknown flag --dayly=3"},
        {"--Freq=4", "unknown flag --Freq=4"},
        {"--colour=red", "unknown flag --colour=red"},
        {"--freq=abc", "--freq needs a whole number, got abc"},
        {"--freq=4=5", "--freq needs a whole number, got 4=5"},
        // Stored as 1, a count below 1 would rotate snapshots away.
        {"--hourly=-1", "--hourly must be at least 1, got -1: a count keeps 1 to 24 snapshots"},
        {"--monthly=-12", "--monthly must be at least 1, got -12: a count keeps 1 to 12 snapshots"},
        {"--freq=0", "--freq must be at least 1, got 0: a count keeps 1 to 4 snapshots"},
        {"--hourly=0", "--hourly must be at least 1, got 0: a count keeps 1 to 24 snapshots"},
        {"--daily=0", "--daily must be at least 1, got 0: a count keeps 1 to 7 snapshots"},
        {"--weekly=0", "--weekly must be at least 1, got 0: a count keeps 1 to 4 snapshots"},
        {"--monthly=0", "--monthly must be at least 1, got 0: a count keeps 1 to 12 snapshots"},
        {"--hourly=-0", "--hourly must be at least 1, got -0: a count keeps 1 to 24 snapshots"},
        {"--daily=00", "--daily must be at least 1, got 00: a count keeps 1 to 7 snapshots"},
        {"--low-bytes=5 GB", "--low-bytes needs a byte count such as 30G or 7.5G, got 5 GB"},
        {"--low-bytes=1.5", "--low-bytes needs a byte count such as 30G or 7.5G, got 1.5"},
        {"--low-bytes=1,5G", "--low-bytes needs a byte count such as 30G or 7.5G, got 1,5G"},
        {"--low-bytes=1g5g", "--low-bytes needs a byte count such as 30G or 7.5G, got 1g5g"},
        {"--prune-on-low-space=sometimes", "--prune-on-low-space needs on or off, got sometimes"},
        {"--tracked=maybe", "--tracked needs on or off, got maybe"},
        {"--freq", "expected --<flag>=<value>, got --freq"},
        {"--freq=", "expected --<flag>=<value>, got --freq="},
        {"freq=4", "expected --<flag>=<value>, got freq=4"},
        {"-freq=4", "expected --<flag>=<value>, got -freq=4"},
    };
    ScheduleFixture h;
    for (auto& r : refused) {
        // A valid flag goes before the bad word, so a tool that applied flags while reading them
        // would have written something.
        EXPECT_EQ(h.run({"schedule", "set", "data", "--freq=2", r.word}), 64) << r.word;
        EXPECT_EQ(h.err, "schedule set: " + r.err + "\n");
        EXPECT_EQ(h.out, "");
    }
    // Not even the current schedule was read, so the words are checked before the first call.
    EXPECT_EQ(h.workCalls(), 0u);
}

TEST(Schedule, SetAppliesFlagsInOrder) {
    struct Case {
        std::vector<std::string> flags;
        std::function<void(const SchedulePolicy&)> check;
    };
    // Without flags the policy is sent back as it was read. Of two equal flags the last wins, so
    // freq is 3. A monthly count of 99 is sent as asked, because the helper sets the upper limit.
    // "12.3456789012G" keeps nine digits of the fraction, 12,000,000,000 + 345,678,901, and drops
    // the rest. "--tracked=off" also switches the schedule off, and the "on" after it does not
    // switch it back.
    const std::vector<Case> cases = {
        {{}, [](auto& p) { EXPECT_EQ(p, storedPolicy()); }},
        {{"--freq=2", "--freq=3", "--monthly=99", "--hourly=+1"},
         [](auto& p) {
             EXPECT_EQ(p.retention.at(SnapshotCadence::freq), 3);
             EXPECT_EQ(p.retention.at(SnapshotCadence::monthly), 99);
             EXPECT_EQ(p.retention.at(SnapshotCadence::hourly), 1);
         }},
        {{"--=daily=9", "--low-bytes=30gb", "--prune-on-low-space=NO", "--protect-foreign=off"},
         [](auto& p) {
             EXPECT_EQ(p.retention.at(SnapshotCadence::daily), 9);
             EXPECT_EQ(p.lowSpaceBytes, 30000000000);
             EXPECT_FALSE(p.pruneOnLowSpace);
             EXPECT_FALSE(p.protectForeignSnapshots);
         }},
        {{"--low-bytes=7.5GB"}, [](auto& p) { EXPECT_EQ(p.lowSpaceBytes, 7500000000); }},
        {{"--low-bytes=12.3456789012G"}, [](auto& p) { EXPECT_EQ(p.lowSpaceBytes, 12345678901); }},
        {{"--tracked=off", "--tracked=on"},
         [](auto& p) {
             EXPECT_EQ(p.tracked, true);
             EXPECT_FALSE(p.enabled);
         }},
    };
    ScheduleFixture h;
    for (auto& c : cases) {
        std::vector<std::string> args = {"schedule", "set", "data"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        // Needed in each round: otherwise the ASSERT_TRUE below could pass on the policy left by
        // the case before.
        h.sent.reset();
        EXPECT_EQ(h.run(args), 0);
        ASSERT_TRUE(h.sent);
        c.check(*h.sent);
        EXPECT_EQ(h.out.rfind("Volume: Data\n", 0), 0u);
    }
    // If the current policy cannot be read there is nothing to apply the flags to, so the command
    // must stop without writing one made from defaults.
    h.helper.answer(std::string(sel::getSchedule),
                    errorReply(Error{"com.brambleoak.Tessarune.Error", 1099, "Schedule storage is degraded"}));
    h.sent.reset();
    EXPECT_EQ(h.run({"schedule", "set", "data", "--freq=2"}), 1);
    EXPECT_FALSE(h.sent);
    EXPECT_EQ(h.out, "");
}

// The helper stores counts within their range and the minimum at its floor:
// each value stored other than asked gets its own line before the policy.
TEST(Schedule, SetSaysWhichValuesWereNormalised) {
    struct Case {
        std::vector<std::string> flags;
        std::string notes;
        int64_t volumeBytes = 0;  // unknown: the stored minimum applies
    };
    // A value above its maximum and one below its minimum have different wording. In the last case
    // --hourly=3 is within its range and gets no line, so only two of the three flags are noted.
    // With 3G on a volume of 4.3 GB the stored 5 GB is still more than a fifth, hence the 860 MB
    // in force.
    const std::vector<Case> cases = {
        {{"--freq=100000"}, "freq: 100000 is above the maximum, stored 4\n"},
        {{"--low-bytes=1G"}, "low-bytes: 1 GB is below the minimum, stored 5 GB\n"},
        {{"--low-bytes=1.5G"}, "low-bytes: 1.5 GB is below the minimum, stored 5 GB\n"},
        // The one line says which minimum a small volume applies, and why.
        {{"--low-bytes=3G"},
         "low-bytes: 3 GB is below the minimum, stored 5 GB; in force 860 MB: at most a fifth of this volume's "
         "4.3 GB\n",
         4'300'000'000},
        {{"--freq=2", "--low-bytes=6G", "--prune-on-low-space=off"}, ""},
        {{"--daily=99", "--hourly=3", "--low-bytes=1G"},
         "daily: 99 is above the maximum, stored 7\nlow-bytes: 1 GB is below the minimum, stored 5 GB\n"},
    };
    ScheduleFixture h;
    // Answers with the normalised policy as the helper would, while `sent` keeps the values asked
    // for. The tool's notes come from the difference between the two.
    h.helper.on(std::string(sel::setSchedule), [&h](const json& args) -> std::optional<json> {
        h.sent = schedulePolicyFromJSON(client::testing::fromDataArg(args[1])).value();
        return dataReply(toJSON(h.sent->normalized()).dump());
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags.front());
        std::vector<std::string> args = {"schedule", "set", "data"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        h.volumes[0].totalBytes = c.volumeBytes;
        EXPECT_EQ(h.run(args), 0) << h.err;
        EXPECT_EQ(h.out.substr(0, c.notes.size()), c.notes);
        // The policy must follow directly after the expected notes, so a note too many fails here,
        // also in the case that expects none.
        EXPECT_EQ(h.out.substr(c.notes.size()).rfind("Volume: Data\n", 0), 0u) << h.out;
    }
}

// What the README quotes of "schedule set" is what it says: each refusal and
// each note on a value stored other than asked, run with the value quoted.
TEST(Schedule, TheReadmeQuotesWhatSetSays) {
    const std::string readme = tr::testing::readmeProse();
    ASSERT_FALSE(readme.empty());
    ScheduleFixture h;
    h.helper.on(std::string(sel::setSchedule), [&h](const json& args) -> std::optional<json> {
        h.sent = schedulePolicyFromJSON(client::testing::fromDataArg(args[1])).value();
        return dataReply(toJSON(h.sent->normalized()).dump());
    });
    // Group 1 is the message to compare, group 2 the flag and group 3 the value, from which the
    // command is rebuilt. The quotes around the message are matched but not captured.
    const std::regex refusal(R"re("(schedule set: --([a-z-]+) must be at least 1, got (-?[0-9]+): [^"]*)")re");
    // Group 4 tells a size from a count: "low-bytes: 1 GB is below the minimum" becomes
    // --low-bytes=1G, while "freq: 100000 is above the maximum" becomes --freq=100000.
    const std::regex note(R"re("((freq|hourly|daily|weekly|monthly|low-bytes): ([0-9]+)( GB)? is (below the minimum|above the maximum), stored [^";]+)")re");
    int refusals = 0, notes = 0;
    for (std::sregex_iterator m(readme.begin(), readme.end(), refusal), end; m != end; ++m, ++refusals) {
        const std::string flag = "--" + (*m)[2].str() + "=" + (*m)[3].str();
        EXPECT_EQ(h.run({"schedule", "set", "data", flag}), 64) << flag;
        EXPECT_EQ(h.err, (*m)[1].str() + "\n");
    }
    for (std::sregex_iterator m(readme.begin(), readme.end(), note), end; m != end; ++m, ++notes) {
        const std::string flag = "--" + (*m)[2].str() + "=" + (*m)[3].str() + ((*m)[4].matched ? "G" : "");
        EXPECT_EQ(h.run({"schedule", "set", "data", flag}), 0) << flag << ": " << h.err;
        EXPECT_EQ(h.out.rfind((*m)[1].str() + "\n", 0), 0u) << flag << ": " << h.out;
    }
    // Without this and the next check, a README reworded so that nothing matches would pass with
    // both loops never entered.
    EXPECT_GT(refusals, 0);
    EXPECT_GT(notes, 0);

    // Each example of the refusal list is refused; each size said to be stored is.
    const size_t listAt = readme.find("It refuses, with status 64");
    ASSERT_NE(listAt, std::string::npos);
    // The list's items end with ";", the last with the first full stop.
    const std::string list = readme.substr(listAt, readme.find(". ", listAt) - listAt);
    // Leaves out anything with a "<", so a general form such as a flag with a placeholder for its
    // value is not run as an example.
    const std::regex example(R"re(`(--[a-z-]+=[^`<]+)`)re");
    int examples = 0;
    for (std::sregex_iterator m(list.begin(), list.end(), example), end; m != end; ++m, ++examples) {
        EXPECT_EQ(h.run({"schedule", "set", "data", (*m)[1].str()}), 64) << (*m)[1];
        EXPECT_EQ(h.err.rfind("schedule set: ", 0), 0u) << h.err;
    }
    EXPECT_GE(examples, 4) << list;
    // Captures the argument and the size that the README says is stored for it, with its unit.
    const std::regex stores(R"re(`(--low-bytes=[^`]+)` stores ([0-9.]+ [kMGT]?B))re");
    int stored = 0;
    for (std::sregex_iterator m(readme.begin(), readme.end(), stores), end; m != end; ++m, ++stored) {
        EXPECT_EQ(h.run({"schedule", "set", "data", (*m)[1].str()}), 0) << (*m)[1] << ": " << h.err;
        // The space after the size makes it match as a whole word, where the policy goes on with
        // the floor or with the stored and applied figures.
        EXPECT_NE(h.out.find("threshold=" + (*m)[2].str() + " "), std::string::npos) << (*m)[1] << ": " << h.out;
    }
    EXPECT_GT(stored, 0);
}

// The handler keeps its own copy of the settings, and the reading method always answers the
// original ones. A set therefore never builds on the one before it: each run starts again from the
// state made here.
struct EmailFixture : Fixture {
    std::optional<EmailNotificationSettingsUpdate> sent;
    EmailFixture() {
        EmailNotificationSettingsSnapshot current;
        current.configuration.recipients = {"ops@example.com"};
        current.configuration.host = "smtp.example.com";
        current.configuration.username = "ops@example.com";
        current.hasPassword = true;
        current.delivery.pendingCount = 2;
        current.delivery.lastError = "Connection refused";
        helper.answer(std::string(sel::getEmailNotificationSettings), dataReply(json(current).dump()));
        helper.on(std::string(sel::setEmailNotificationSettings), [this, current](const json& args) -> std::optional<json> {
            sent = client::testing::fromDataArg(args[0]).get<EmailNotificationSettingsUpdate>();
            auto answer = current;
            answer.configuration = sent->configuration;
            // Follows the three states of the password in an update: absent keeps the stored one,
            // empty clears it, and any other text stores a new one.
            if (sent->password) answer.hasPassword = !sent->password->empty();
            return dataReply(json(answer).dump());
        });
    }
};

// The fixture sets neither port nor security, so 587 and STARTTLS are the defaults. The password
// is only ever said to be stored, not shown.
TEST(Email, Status) {
    EmailFixture h;
    EXPECT_EQ(h.run({"email", "status", "extra"}), 0);
    EXPECT_EQ(h.out,
              "Enabled: no\n"
              "Send: notifications (All notifications)\n"
              "To: ops@example.com\n"
              "From: ops@example.com\n"
              "Server: smtp.example.com:587 STARTTLS\n"
              "User: ops@example.com\n"
              "Password: stored\n"
              "Last sent: never\n"
              "Last problem: Connection refused\n"
              "Waiting: 2 item(s)\n");
}

// These messages go to standard output and are compared whole there. As no case may send anything,
// a single check of `sent` at the end covers them all.
TEST(Email, SetValidatesEveryWordBeforeSending) {
    struct Case {
        std::vector<std::string> words;
        std::string out;  // the whole of standard output
        int status;
    };
    // The port is tried just outside both ends of its range, 0 and 65536. "enabled=on" before the
    // word without an equals sign shows that a valid word is not sent ahead of a bad one. For
    // "password=-" the harness has no input lines, so reading finds the end at once, which must
    // not be taken as a wish to clear the password.
    const std::vector<Case> cases = {
        {{"enabled=maybe"}, "enabled must be on|off\n", 64},
        {{"port=0"}, "port must be 1-65535\n", 64},
        {{"port=65536"}, "port must be 1-65535\n", 64},
        {{"port=abc"}, "port must be 1-65535\n", 64},
        {{"security=ssl3"}, "security must be tls|starttls|none\n", 64},
        {{"scope=some"}, "scope must be critical|all|everything\n", 64},
        {{"enabled=on", "noequals"}, "Expected key=value, got 'noequals'\n", 64},
        {{"password=hunter2"},
         "password=<value> would show the password to other users in the process list; use password=- and type it "
         "or pipe it on standard input.\n",
         64},
        {{"password=-"}, "No password was read from stdin. Use password= to clear the stored password.\n", 64},
    };
    EmailFixture h;
    for (auto& c : cases) {
        std::vector<std::string> args = {"email", "set"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(h.run(args), c.status) << c.words.back();
        EXPECT_EQ(h.out, c.out) << c.words.back();
    }
    EXPECT_EQ(h.run({"email", "set", "=x"}), 64);
    // Only the beginning is compared: the usage text follows the complaint about the empty key.
    EXPECT_EQ(h.out.rfind("Unknown key ''\ntrune email — ", 0), 0u);
    EXPECT_FALSE(h.sent);
}

TEST(Email, SetSendsTheChangedConfiguration) {
    EmailFixture h;
    // The one line of standard input, read when the command reaches "password=-".
    h.input = {"s3cret"};
    // Keys and values are accepted in any case, and some values have a second spelling:
    // "Activities" means everything and "SSL/TLS" means tls. The port may carry a plus sign.
    EXPECT_EQ(h.run({"email", "set", "ENABLED=ON", "scope=Activities", "port=+465", "security=SSL/TLS",
                     "password=-", "server=mail.example.org", "from=me@example.org"}),
              0);
    ASSERT_TRUE(h.sent);
    EXPECT_TRUE(h.sent->configuration.enabled);
    EXPECT_EQ(h.sent->configuration.scope, EmailScope::everything);
    EXPECT_EQ(h.sent->configuration.port, 465);
    EXPECT_EQ(h.sent->configuration.security, SMTPSecurity::tls);
    EXPECT_EQ(h.sent->configuration.host, "mail.example.org");
    EXPECT_EQ(h.sent->password, "s3cret");
    EXPECT_EQ(h.out, "Saved. Enabled: yes, send: everything, password: stored\n");

    // An empty value clears: no recipients, and an empty password, which is sent as such. "plain"
    // is another word for no security.
    EXPECT_EQ(h.run({"email", "set", "to=", "password=", "security=plain", "scope=all"}), 0);
    EXPECT_TRUE(h.sent->configuration.recipients.empty());
    EXPECT_EQ(h.sent->password, "");
    EXPECT_EQ(h.sent->configuration.security, SMTPSecurity::none);
    // Enabled is "no" again because this run started from the fixture's settings and not from
    // those of the run before. The settings are saved even so, and a line about a problem follows.
    EXPECT_EQ(h.out.rfind("Saved. Enabled: no, send: notifications, password: none\nProblem: ", 0), 0u);

    EXPECT_EQ(h.run({"email", "set", "user=someone"}), 0);
    EXPECT_EQ(h.sent->password, std::nullopt);  // the stored password stays
}

// The reply of this method is the error alone: null for a message that was sent, or the error,
// which is printed and gives status 1.
TEST(Email, TestMessage) {
    EmailFixture h;
    h.helper.answer(std::string(sel::sendTestEmail), json::array({nullptr}));
    EXPECT_EQ(h.run({"email", "test"}), 0);
    EXPECT_EQ(h.out, "Sent. Check the inbox, and the junk folder the first time.\n");
    h.helper.answer(std::string(sel::sendTestEmail),
                    json::array({json(Error{"com.brambleoak.Tessarune.Error", 1099, "SMTP server said no"})}));
    EXPECT_EQ(h.run({"email", "test"}), 1);
    EXPECT_EQ(h.err, "error: SMTP server said no\n");
}

// Each case compares the complete argument list. Its places are the container, the name, whether
// names are case-sensitive, two that stay null here, then quota, reserve and mount point.
TEST(Create, OptionsAndOperand) {
    Fixture h;
    h.helper.answer(std::string(sel::createAPFSVolume), json::array({"Created volume Media on disk7", nullptr}));
    struct Case {
        std::vector<std::string> args;
        json sent;
    };
    // Only the first slash separates container and name, so "disk7/Media/Photos" gives
    // "Media/Photos". Spaces around a key or value are dropped, an empty "reserve=" is sent as
    // null, and unknown keys are ignored. An equals sign in front of a key is skipped, while one
    // inside the value stays, hence "/a=b".
    const std::vector<Case> cases = {
        // btrfs names are case-sensitive: that is the default type.
        {{"disk7/Media/Photos"}, json::array({"disk7", "Media/Photos", true, nullptr, nullptr, nullptr, nullptr, nullptr})},
        {{"loop0/Media", "-o", "type=btrfs"}, json::array({"loop0", "Media", true, nullptr, nullptr, nullptr, nullptr, nullptr})},
        {{"loop0/Media", "-o", "type=BTRFS"}, json::array({"loop0", "Media", true, nullptr, nullptr, nullptr, nullptr, nullptr})},
        // The older type words stay accepted.
        {{"disk7/Media", "-o", "type=APFS"}, json::array({"disk7", "Media", false, nullptr, nullptr, nullptr, nullptr, nullptr})},
        {{"disk7/Media", "-o", "type=APFSX"}, json::array({"disk7", "Media", true, nullptr, nullptr, nullptr, nullptr, nullptr})},
        {{"-o=type=apfsx,quota=100G", "disk7/Media"},
         json::array({"disk7", "Media", true, nullptr, nullptr, "100G", nullptr, nullptr})},
        {{"disk7/Media", "-o", " Quota = 100G ,reserve=,=mountpoint=/a=b,colour=blue", "-o", "encrypted=maybe"},
         json::array({"disk7", "Media", true, nullptr, nullptr, "100G", nullptr, "/a=b"})},
        {{"-o", "encrypted=no,reserve=50G", "disk7/Media"},
         json::array({"disk7", "Media", true, nullptr, nullptr, nullptr, "50G", nullptr})},
    };
    for (auto& c : cases) {
        // Without an operand the command is refused. It makes no call, so back() below still
        // refers to the run that follows.
        EXPECT_EQ(h.run({"create"}), 64);
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(h.run(args), 0);
        EXPECT_EQ(h.out, "Created volume Media on disk7\n");
        EXPECT_EQ(h.callsOf(sel::createAPFSVolume).back(), c.sent) << c.args.front();
    }
}

// Without a word the command prints the mode. With one it reads the settings, changes the mode and
// writes the whole back, so the other fields have to survive the round trip.
TEST(IndexMode, ShowAndSet) {
    Fixture h;
    HelperSettings stored;
    stored.indexingMode = IndexingMode::disabled;
    // A field this command has no business with, set so that losing it would be noticed.
    stored.monitoredPaths = {"/home/someone"};
    std::optional<HelperSettings> sent;
    h.helper.answer(std::string(sel::getHelperSettings), dataReply(toJSON(stored).dump()));
    h.helper.on(std::string(sel::setHelperSettings), [&](const json& args) -> std::optional<json> {
        sent = helperSettingsFromJSON(client::testing::fromDataArg(args[0])).value();
        return dataReply(toJSON(*sent).dump());
    });
    EXPECT_EQ(h.run({"index-mode"}), 0);
    EXPECT_EQ(h.out, "Indexing mode: disabled (Off)\n");
    for (auto word : {"FULL", "Full-Scan", "fullscan"}) {
        // Case and hyphen make no difference, and "full" is accepted as a short form; the answer
        // always shows the stored name, fullScan.
        EXPECT_EQ(h.run({"index-mode", word}), 0);
        EXPECT_EQ(h.out, "Indexing mode set to: fullScan (Full scan)\n");
        EXPECT_EQ(sent->monitoredPaths, stored.monitoredPaths);  // the rest goes back as read
    }
    for (auto word : {"off", "disable", "DISABLED"}) {
        // Three words lead to the same mode, and the second operand is ignored even though it is a
        // valid mode itself.
        EXPECT_EQ(h.run({"index-mode", word, "full"}), 0);
        EXPECT_EQ(h.out, "Indexing mode set to: disabled (Off)\n");
    }
}

}  // namespace
}  // namespace tr::cli
