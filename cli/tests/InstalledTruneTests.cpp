// The installed trune against the installed helper on a real btrfs volume:
// what a user at a terminal (or a script) sees, line by line, with its
// exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <fstream>
#include <regex>
#include <sstream>

#include "shared/core/BuildInfo.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/Ext4Fixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

// A subvolume name no other fixture uses, also while these tests run in
// parallel, so the name resolves alone.
const std::string kVolume = "trunevol" + std::to_string(::getpid());
const std::string kPrefix = "com.brambleoak.Tessarune.";

BtrfsFixture::Options volumeOptions() {
    BtrfsFixture::Options o;
    o.subvolume = kVolume;
    return o;
}

// The table's cells split on runs of two or more spaces.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::regex gap(" {2,}");
    for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it) out.push_back(*it);
    return out;
}

struct Trune {
    BtrfsFixture volume{volumeOptions()};
    InstalledHelper helper;

    CommandResult operator()(std::vector<std::string> args, std::optional<uid_t> user = std::nullopt) {
        args.insert(args.begin(), InstalledBuild::shared().prefix() + "/bin/trune");
        return helper.runClient(args, user);
    }
    std::string uuid() const { return volume.subvolumeUUID(); }
    // "<volume>@<name>" from a snapshot command's one line.
    std::string take(const std::string& operand, bool safety = false) {
        auto r = safety ? (*this)({"snapshot", "--safety", operand}) : (*this)({"snapshot", operand});
        EXPECT_EQ(r.status, 0) << r.err << helper.log();
        EXPECT_EQ(r.err, "");
        auto l = outputLines(r.out);
        EXPECT_EQ(l.size(), 1u) << r.out;
        return l.empty() ? "" : l[0];
    }
};

#define EXPECT_RUN(result, status_, out_, err_)                          \
    do {                                                                 \
        auto r_ = (result);                                              \
        EXPECT_EQ(r_.status, status_) << r_.out << r_.err;               \
        EXPECT_EQ(r_.out, out_);                                         \
        EXPECT_EQ(r_.err, err_);                                         \
    } while (0)

TEST(InstalledTrune, SnapshotListAndDestroy) {
    Trune trune;
    const std::string manual = trune.take(std::string(kVolume) + "@first");
    EXPECT_TRUE(std::regex_match(manual, std::regex(kVolume + "@com\\.brambleoak\\.Tessarune\\.manual\\.[0-9T-]+Z\\.first")))
        << manual;
    const std::string safety = trune.take(trune.volume.volume(), true);
    EXPECT_TRUE(std::regex_match(safety, std::regex(kVolume + "@com\\.brambleoak\\.Tessarune\\.safety\\.[0-9T-]+Z\\.CLI")))
        << safety;

    // Volumes: one row for the operand, sizes in units or exact bytes.
    for (bool exact : {false, true}) {
        auto r = exact ? trune({"list", "-p", trune.uuid()}) : trune({"list", kVolume});
        ASSERT_EQ(r.status, 0) << r.err;
        auto l = outputLines(r.out);
        ASSERT_EQ(l.size(), 2u) << r.out;
        EXPECT_EQ(cells(l[0]), (std::vector<std::string>{"NAME", "USED", "AVAIL", "REFER", "MOUNT", "DEV", "ID"}));
        auto c = cells(l[1]);
        ASSERT_EQ(c.size(), 7u) << l[1];
        EXPECT_EQ(c[0], kVolume);
        EXPECT_EQ(c[1], c[3]);
        // Without quotas the volume's own figure cannot be measured: USED is
        // the file system's used bytes, never a zero.
        EXPECT_NE(c[1], exact ? "0" : "0B");
        EXPECT_EQ(c[4], trune.volume.volume());
        // The block device itself, one that exists.
        EXPECT_EQ(c[5], "/dev/" + trune.volume.loopName());
        EXPECT_TRUE(std::filesystem::exists(c[5])) << c[5];
        EXPECT_EQ(c[6], trune.uuid());
        EXPECT_TRUE(std::regex_match(c[2], exact ? std::regex("[0-9]+") : std::regex("[0-9.]+[BKMGTPE]"))) << c[2];
    }

    // Snapshots: newest first; the safety snapshot was taken second.
    auto r = trune({"list", "-t", "snapshot", kVolume});
    ASSERT_EQ(r.status, 0) << r.err;
    auto l = outputLines(r.out);
    ASSERT_EQ(l.size(), 3u) << r.out;
    EXPECT_EQ(cells(l[0]), (std::vector<std::string>{"NAME", "USED", "AVAIL", "REFER", "MOUNT", "DEV", "ID"}));
    EXPECT_EQ(cells(l[1])[0], safety);
    EXPECT_EQ(cells(l[2])[0], manual);
    for (size_t i : {1, 2}) {
        auto c = cells(l[i]);
        ASSERT_EQ(c.size(), 7u) << l[i];
        EXPECT_EQ(c[2], "-");
        EXPECT_EQ(c[4], "-");
        EXPECT_EQ(c[5], "-");
        EXPECT_TRUE(std::regex_match(c[6], std::regex("[0-9]+")));
    }
    r = trune({"list", "-t", "snap", "-p", kVolume});
    auto exactLines = outputLines(r.out);
    for (size_t i = 1; i < exactLines.size(); ++i)
        EXPECT_TRUE(std::regex_match(cells(exactLines[i])[1], std::regex("[0-9]+|-"))) << exactLines[i];

    // Containers: the fixture's file system with its mounted volume.
    r = trune({"list", "-t", "container", "nosuch"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    bool found = false;
    for (auto& line : outputLines(r.out))
        if (line.find("Contains ") != std::string::npos && line.find(kVolume) != std::string::npos) found = true;
    EXPECT_TRUE(found) << r.out;

    // One, then several, then all.
    EXPECT_RUN(trune({"destroy", std::string(kVolume) + "@HEAD"}), 0, "destroyed " + safety + "\n", "");
    const std::string second = trune.take(std::string(kVolume) + "@second");
    const std::string third = trune.take(std::string(kVolume) + "@third");
    // A misspelt or unknown option deletes nothing.
    EXPECT_RUN(trune({"destroy", "--dry-run", std::string(kVolume) + "@second", trune.uuid() + "@HEAD"}), 64, "",
               "destroy: unknown option --dry-run\n");
    EXPECT_EQ(outputLines(trune({"list", "-t", "snap", kVolume}).out).size(), 4u);
    EXPECT_RUN(trune({"destroy", std::string(kVolume) + "@second", trune.uuid() + "@HEAD"}), 0,
               "destroyed " + second + "\ndestroyed " + third + "\n", "");
    trune.take(std::string(kVolume) + "@fourth");
    r = trune({"destroy", "--all-snapshots", "-f", kVolume});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(outputLines(r.out).size(), 2u) << r.out;
    EXPECT_NE(r.out.find("destroyed " + manual + "\n"), std::string::npos) << r.out;
    EXPECT_RUN(trune({"destroy", "--all-snapshots", "-f", kVolume}), 0, "", "destroy: no snapshots on " + kVolume + "\n");
    EXPECT_RUN(trune({"list", "-t", "snap", kVolume}), 0, "NAME  USED  AVAIL  REFER  MOUNT  DEV  ID\n", "");
}

// A snapshot's name is whatever its maker typed, and the owner of a
// subvolume may make one: root's listing shows its C1 controls and
// direction overrides as escapes, never as bytes a terminal acts on.
TEST(InstalledTrune, SnapshotNamesReachTheTerminalEscaped) {
    Trune trune;
    const std::string name = "x\u009b2J\u202egpj";
    runChecked({"btrfs", "subvolume", "snapshot", "-r", trune.volume.volume(), trune.volume.volume() + "/" + name});
    auto r = trune({"list", "-t", "snapshot", kVolume});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(outputLines(r.out).size(), 2u) << r.out;
    EXPECT_EQ(r.out.find("\u009b"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\u202e"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(":x\\u{9B}2J\\u{202E}gpj"), std::string::npos) << r.out;
}

TEST(InstalledTrune, OperandErrors) {
    Trune trune;
    trune.take(kVolume);
    const std::string unknown = "unknown volume \"nosuch\" (try a UUID, mount path, or /dev name)\n";
    EXPECT_RUN(trune({"snapshot", "nosuch@x"}), 64, "", "snapshot: " + unknown);
    EXPECT_RUN(trune({"list", "nosuch"}), 64, "", "list: " + unknown);
    EXPECT_RUN(trune({"destroy", "nosuch@HEAD"}), 64, "", "destroy: " + unknown);
    EXPECT_RUN(trune({"destroy", kVolume}), 64, "",
               "destroy: \"" + kVolume + "\" is missing an @<snapshot>; expected <volume>@<name|xid|HEAD|label>\n");
    EXPECT_RUN(trune({"destroy", std::string(kVolume) + "@HEAD", std::string(kVolume) + "@nosuch"}), 1, "",
               "error: No snapshot \"nosuch\" on this volume\n");
    EXPECT_RUN(trune({"destroy", std::string(kVolume) + "@HEAD~5"}), 1, "",
               "error: No snapshot \"HEAD~5\" on this volume\n");
    EXPECT_RUN(trune({"mount", std::string(kVolume) + "@nosuch"}), 1, "", "error: No snapshot \"nosuch\" on " + kVolume + "\n");
    EXPECT_RUN(trune({"hold", "nosuch@HEAD"}), 64, "", "hold: " + unknown);
    EXPECT_RUN(trune({"schedule", "show", "nosuch"}), 64, "", "schedule show: <volume> required\n");
    // Nothing was deleted by the refused commands.
    auto r = trune({"list", "-t", "snap", kVolume});
    EXPECT_EQ(outputLines(r.out).size(), 2u) << r.out;
}

TEST(InstalledTrune, HoldsAndTags) {
    Trune trune;
    const std::string snap = trune.take(std::string(kVolume) + "@keep");
    const std::string ref = std::string(kVolume) + "@keep";
    EXPECT_RUN(trune({"hold", ref}), 0, "held " + snap + "\n", "");
    auto r = trune({"holds"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cells(outputLines(r.out).at(0)), (std::vector<std::string>{"NAME", "ID", "TYPE"}));
    r = trune({"holds", kVolume});
    ASSERT_EQ(outputLines(r.out).size(), 2u) << r.out;
    EXPECT_EQ(cells(outputLines(r.out)[1])[0], snap);
    EXPECT_EQ(cells(outputLines(r.out)[1])[2], "hold");

    // A held snapshot survives a destroy without force.
    r = trune({"destroy", ref});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: " + snap + ": ", 0), 0u) << r.err;

    EXPECT_RUN(trune({"release", ref}), 0, "released " + snap + "\n", "");
    EXPECT_RUN(trune({"holds", kVolume}), 0, "NAME  ID  TYPE\n", "");

    EXPECT_RUN(trune({"tag", ref}), 0, "", "");
    EXPECT_RUN(trune({"tag", ref, "{\"build\":", "42}"}), 0, "tagged " + snap + "\n", "");
    EXPECT_RUN(trune({"tag", ref}), 0, "\"{\\\"build\\\": 42}\"\n", "");
    r = trune({"tags", kVolume});
    ASSERT_EQ(outputLines(r.out).size(), 2u) << r.out;
    EXPECT_EQ(cells(outputLines(r.out)[0]), (std::vector<std::string>{"NAME", "ID", "TAG"}));
    EXPECT_EQ(cells(outputLines(r.out)[1])[2], "\"{\\\"build\\\": 42}\"");

    // A tag that would move the cursor and rewrite the line for whoever
    // lists tags is shown escaped.
    EXPECT_RUN(trune({"tag", ref, "ok\x1b[2K\rforged"}), 0, "tagged " + snap + "\n", "");
    EXPECT_RUN(trune({"tag", ref}), 0, "\"ok\\033[2K\\rforged\"\n", "");
    r = trune({"tags", kVolume});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(outputLines(r.out).size(), 2u) << r.out;
    EXPECT_EQ(cells(outputLines(r.out)[1])[2], "\"ok\\033[2K\\rforged\"");
    EXPECT_EQ(r.out.find_first_of("\x1b\r"), std::string::npos);
    EXPECT_RUN(trune({"tag", "--clear", ref}), 0, "cleared tag on " + snap + "\n", "");
    EXPECT_RUN(trune({"tags", kVolume}), 0, "NAME  ID  TAG\n", "");
}

TEST(InstalledTrune, MountAndUnmount) {
    Trune trune;
    const std::string snap = trune.take(std::string(kVolume) + "@look");
    const std::string ref = std::string(kVolume) + "@look";
    // Before the first mount the mount root may not exist yet: nothing at all.
    auto before = trune({"mount"});
    EXPECT_EQ(before.status, 0);
    EXPECT_TRUE(before.out == "" || before.out == "MOUNT\n") << before.out;

    auto r = trune({"mount", ref});
    ASSERT_EQ(r.status, 0) << r.err << trune.helper.log();
    ASSERT_EQ(outputLines(r.out).size(), 1u) << r.out;
    const std::string path = outputLines(r.out)[0];
    EXPECT_EQ(path.rfind(trune.helper.under("/media/"), 0), 0u) << path;
    EXPECT_EQ(r.err, "");

    EXPECT_RUN(trune({"mount"}), 0, "MOUNT\n" + path + "\n", "");
    r = trune({"list", "-t", "snap", kVolume});
    EXPECT_EQ(cells(outputLines(r.out).at(1))[4], path) << r.out;

    EXPECT_RUN(trune({"unmount", ref}), 0, path + "\n", "");
    EXPECT_RUN(trune({"mount"}), 0, "MOUNT\n", "");
    // Once more: it is not mounted, and that is what the user reads.
    EXPECT_RUN(trune({"unmount", ref}), 1, "",
               "error: " + path + ": Nothing is mounted there: the snapshot is not mounted.\n");
    r = trune({"mount", ref});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_RUN(trune({"unmount", path + "/./"}), 0, path + "\n", "");

    // A path where no snapshot mount can be: the answer says what one looks like.
    const std::string media = trune.helper.under("/media");
    for (const std::string& elsewhere : {media, std::string("/tmp"), media + "/a/b/c@snap-1"})
        EXPECT_RUN(trune({"unmount", elsewhere}), 1, "",
                   "error: " + elsewhere + ": Not a snapshot mount: snapshot mounts are " + media +
                       "/<Volume>-<uuid>@snap-<xid>, or " + media +
                       "/<user>/<Volume>-<uuid>@snap-<xid> for a user other than root.\n");

    // A volume's own mount where snapshot mounts live is named as such, and stays.
    {
        const std::string own = trune.helper.under("/media/" + kVolume);
        std::filesystem::create_directories(own);
        ASSERT_EQ(::mount(trune.volume.volume().c_str(), own.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        struct Unmount {
            std::string path;
            bool done = false;
            ~Unmount() {
                if (!done) ::umount2(path.c_str(), MNT_DETACH);
                ::rmdir(path.c_str());
            }
        } unmount{own};
        EXPECT_RUN(trune({"unmount", own}), 1, "",
                   "error: " + own + ": This is a volume's own mount, not a snapshot mount: only snapshot mounts "
                                     "(named <Volume>-<uuid>@snap-<xid>) can be unmounted here.\n");
        unmount.done = ::umount2(own.c_str(), 0) == 0;
        EXPECT_TRUE(unmount.done) << "the refused unmount left the volume mounted";
    }

    // A mounted snapshot: destroy says how to get past the mount, and -f
    // unmounts it through the helper before deleting it.
    r = trune({"mount", ref});
    ASSERT_EQ(r.status, 0) << r.err;
    r = trune({"destroy", ref});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + snap + ": The snapshot " + snap.substr(snap.find('@') + 1) +
                         " is mounted or in use, so it cannot be deleted. Unmount it first (trune unmount " + snap +
                         "), or delete it with trune destroy -f.\n");
    EXPECT_RUN(trune({"destroy", "-f", ref}), 0, "destroyed " + snap + "\n", "");
    EXPECT_RUN(trune({"mount"}), 0, "MOUNT\n", "");
}

// Another tool's read-only snapshot, mounted where ours live under a name
// of our form (in the mount root and in a user's folder), is not ours: an
// administrator's unmount, alone or beside one of ours in one call, leaves
// it mounted and its folder in place.
TEST(InstalledTrune, UnmountLeavesAnotherToolsSnapshotMount) {
    TemporaryAccount administrator;
    runChecked({"gpasswd", "-a", administrator.name(), "sudo"});
    Trune trune;
    // The administrator reaches the volume and the mount root, as on a machine.
    makeReachableByOthers(trune.volume.volume(), trune.volume.directory());
    ASSERT_EQ(::chmod(trune.helper.root().c_str(), 0755), 0);
    const std::optional<uid_t> root, admin = administrator.uid();
    auto truneAs = [&](std::optional<uid_t> uid, std::vector<std::string> args) {
        args.insert(args.begin(), InstalledBuild::shared().prefix() + "/bin/trune");
        return trune.helper.runClient(args, uid, uid ? administrator.primaryGroup() : 0);
    };
    const std::string ref = kVolume + "@ours";
    trune.take(ref);
    // The other tool keeps its snapshots outside every snapshot store.
    runChecked({"mkdir", "-p", trune.volume.topLevel() + "/othertool"});
    for (const char* snap : {"/othertool/snap-1", "/othertool/snap-2"})
        runChecked({"btrfs", "subvolume", "snapshot", "-r", trune.volume.volume(), trune.volume.topLevel() + snap});
    struct OtherMount {
        std::string path;
        bool mounted = false;
        ~OtherMount() {
            if (mounted) ::umount2(path.c_str(), MNT_DETACH);
            ::rmdir(path.c_str());
        }
    };
    std::vector<std::unique_ptr<OtherMount>> others;
    const std::string refusal = ": This is not a Tessarune snapshot mount: what is mounted there is neither in a "
                                "volume's .tessarune-snapshots nor a mount the helper made, so another program "
                                "mounted it; it stays.\n";
    for (auto uid : {root, admin}) {
        SCOPED_TRACE(uid ? "administrator's mount" : "root's mount");
        auto mounted = truneAs(uid, {"mount", ref});
        ASSERT_EQ(mounted.status, 0) << mounted.err << trune.helper.log();
        const std::string ours = outputLines(mounted.out).at(0);
        // Beside ours: directly in the mount root, or in the user's folder.
        const std::string other = std::filesystem::path(ours).parent_path() / "othertool@snap-1";
        others.push_back(std::make_unique<OtherMount>(OtherMount{other}));
        ASSERT_EQ(::mkdir(other.c_str(), 0755), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(trune.volume.loopDevice().c_str(), other.c_str(), "btrfs", MS_RDONLY,
                          "subvol=othertool/snap-1"),
                  0)
            << std::strerror(errno);
        others.back()->mounted = true;
        for (auto caller : {root, admin}) {
            EXPECT_RUN(truneAs(caller, {"unmount", other}), 1, "", "error: " + other + refusal);
            EXPECT_TRUE(MountTable::entryAt(other)) << "another tool's mount was removed";
        }
        EXPECT_RUN(truneAs(uid, {"unmount", other, ours}), 1, ours + "\n", "error: " + other + refusal);
        EXPECT_FALSE(MountTable::entryAt(ours));
        EXPECT_FALSE(std::filesystem::exists(ours));
        EXPECT_TRUE(MountTable::entryAt(other));
    }
    for (const auto& other : others) EXPECT_TRUE(MountTable::entryAt(other->path)) << other->path;

    // Another tool's snapshot that trune mounted is trune's to unmount.
    const std::string foreign = kVolume + "@othertool:snap-2";
    auto mounted = trune({"mount", foreign});
    ASSERT_EQ(mounted.status, 0) << mounted.err << trune.helper.log();
    const std::string path = outputLines(mounted.out).at(0);
    EXPECT_RUN(trune({"unmount", path}), 0, path + "\n", "");
    EXPECT_FALSE(MountTable::entryAt(path));
}

// The mounts the helper made, its mount of another tool's snapshot among
// them, are told from another tool's own mount and from look-alikes of the
// same form by its record: `trune mount` lists them alone, also once the
// helper has stopped, and so does the service program, whose clean-up
// unmounts them and leaves the others. A mount the helper made that another
// program replaced at the same path is no longer the helper's.
// What every reader says of a mount the helper may or may not have made.
std::string unknownMaker(const std::string& path) {
    return "Tessarune cannot tell whether its helper made the snapshot mount at " + path +
           " or another program did: the helper's record of its mounts was cut short or missing when it started. "
           "It stays mounted; only an administrator can unmount it.";
}

TEST(InstalledTrune, OnlyTheMountsTheHelperMadeAreListedAndCleanedUpWhetherOrNotItRuns) {
    Trune trune;
    const std::string service = InstalledBuild::shared().prefix() + "/libexec/tessarune-service";
    trune.take(kVolume + "@ours");
    runChecked({"mkdir", "-p", trune.volume.topLevel() + "/othertool"});
    for (const char* snap : {"/othertool/snap-1", "/othertool/snap-2"})
        runChecked({"btrfs", "subvolume", "snapshot", "-r", trune.volume.volume(), trune.volume.topLevel() + snap});
    std::vector<std::string> made;
    for (const std::string& ref : {kVolume + "@ours", kVolume + "@othertool:snap-2"}) {
        auto r = trune({"mount", ref});
        ASSERT_EQ(r.status, 0) << r.err << trune.helper.log();
        made.push_back(outputLines(r.out).at(0));
    }
    const std::string ownMount = made[0], foreignMount = made[1];
    std::sort(made.begin(), made.end());
    // Another tool's own snapshot mount, and look-alikes of the helper's
    // form: one whose xid gives its subvolume as the helper's names do.
    struct OtherMount {
        std::string path;
        ~OtherMount() {
            ::umount2(path.c_str(), MNT_DETACH);
            ::rmdir(path.c_str());
        }
    };
    const std::string media = trune.helper.under("/media");
    const uint64_t otherID = std::stoull(
        runChecked({"btrfs", "inspect-internal", "rootid", trune.volume.topLevel() + "/othertool/snap-1"}));
    std::vector<std::unique_ptr<OtherMount>> others;
    for (const std::string& name : {std::string("othertool@snap-1"), std::string("lookalike@snap-257"),
                                    "other2-0f0e0d0c-0b0a-4909-8807-060504030201@snap-" +
                                        std::to_string((uint64_t(7) << 20) | otherID)}) {
        others.push_back(std::make_unique<OtherMount>(OtherMount{media + "/" + name}));
        ASSERT_EQ(::mkdir(others.back()->path.c_str(), 0755), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(trune.volume.loopDevice().c_str(), others.back()->path.c_str(), "btrfs", MS_RDONLY,
                          "subvol=othertool/snap-1"),
                  0)
            << std::strerror(errno);
    }
    const std::string listing = "MOUNT\n" + made[0] + "\n" + made[1] + "\n";
    EXPECT_RUN(trune({"mount"}), 0, listing, "");
    EXPECT_RUN(trune.helper.runClient({service, "mounts"}), 0, made[0] + "\n" + made[1] + "\n", "");

    // A restart keeps the record; a stopped helper leaves it to be read.
    trune.helper.stop();
    trune.helper.start();
    EXPECT_RUN(trune({"mount"}), 0, listing, "");
    // A helper that kept no record (an update), or finds one it cannot
    // read, takes in its mounts of the store's own snapshots; its mount of
    // another tool's snapshot cannot be told from another program's then,
    // and is listed as neither. The look-alikes are not of its form.
    const std::string record = trune.helper.under("/run/com.brambleoak.tessarune/snapshot-mounts.json");
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "no record" : "no usable record");
        trune.helper.stop();
        ASSERT_EQ(::unlink(record.c_str()), 0) << std::strerror(errno);
        if (!missing) writeFile(record, "{\"mounts\": [");
        trune.helper.start();
        EXPECT_RUN(trune({"mount"}), 1, "MOUNT\n" + ownMount + "\n", "error: " + unknownMaker(foreignMount) + "\n");
    }
    // Mounted again by the helper, it is the helper's once more.
    ASSERT_EQ(::umount2(foreignMount.c_str(), 0), 0) << std::strerror(errno);
    ::rmdir(foreignMount.c_str());
    auto again = trune({"mount", kVolume + "@othertool:snap-2"});
    ASSERT_EQ(again.status, 0) << again.err << trune.helper.log();
    ASSERT_EQ(outputLines(again.out).at(0), foreignMount);
    EXPECT_RUN(trune({"mount"}), 0, listing, "");
    trune.helper.stop();
    EXPECT_RUN(trune({"mount"}), 0, listing, "");
    EXPECT_RUN(trune.helper.runClient({service, "mounts"}), 0, made[0] + "\n" + made[1] + "\n", "");

    // A mount in use stays through the clean-up, which says so in its exit
    // status: the record keeps naming it, so the next clean-up still finds it.
    {
        UniqueFd inUse(::open(made[1].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(inUse) << std::strerror(errno);
        auto cleaned = trune.helper.runClient({service, "cleanup"});
        EXPECT_EQ(cleaned.status, 75) << cleaned.err;
        EXPECT_NE(cleaned.err.find("Could not unmount " + made[1] + ": Device or resource busy.\n"), std::string::npos)
            << cleaned.err;
        EXPECT_FALSE(MountTable::entryAt(made[0])) << made[0] << " stayed mounted";
        EXPECT_TRUE(MountTable::entryAt(made[1])) << made[1] << " in use was unmounted";
        EXPECT_RUN(trune.helper.runClient({service, "mounts"}), 0, made[1] + "\n", "");
    }
    auto cleaned = trune.helper.runClient({service, "cleanup"});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    for (const auto& path : made) EXPECT_FALSE(MountTable::entryAt(path)) << path << " stayed mounted";
    for (const auto& other : others) EXPECT_TRUE(MountTable::entryAt(other->path)) << other->path << " was unmounted";
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(InstalledTrune, AMountAnotherProgramPutInPlaceOfTheHelpersIsNotListed) {
    Trune trune;
    trune.take(kVolume + "@ours");
    runChecked({"mkdir", "-p", trune.volume.topLevel() + "/othertool"});
    runChecked({"btrfs", "subvolume", "snapshot", "-r", trune.volume.volume(), trune.volume.topLevel() + "/othertool/snap-1"});
    auto r = trune({"mount", kVolume + "@othertool:snap-1"});
    ASSERT_EQ(r.status, 0) << r.err << trune.helper.log();
    const std::string path = outputLines(r.out).at(0);
    EXPECT_RUN(trune({"mount"}), 0, "MOUNT\n" + path + "\n", "");
    // Unmounted behind the helper's back and mounted again at once, of the
    // same snapshot: mountinfo may hand out the same id.
    ASSERT_EQ(::umount2(path.c_str(), 0), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(trune.volume.loopDevice().c_str(), path.c_str(), "btrfs", MS_RDONLY, "subvol=othertool/snap-1"), 0)
        << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{path};
    EXPECT_RUN(trune({"mount"}), 0, "MOUNT\n", "");
}

// Another program's mount of the very snapshot at the very path the helper
// gives it (the volume's UUID, the xid of another tool's snapshot) looks
// like the helper's in every part of its name: only the record tells. The
// helper neither takes it in at a start with no record nor unmounts it.
TEST(InstalledTrune, AnotherProgramsMountAtTheHelpersOwnPathIsNeitherTakenInNorUnmounted) {
    Trune trune;
    runChecked({"mkdir", "-p", trune.volume.topLevel() + "/othertool"});
    runChecked({"btrfs", "subvolume", "snapshot", "-r", trune.volume.volume(), trune.volume.topLevel() + "/othertool/snap-1"});
    auto r = trune({"mount", kVolume + "@othertool:snap-1"});
    ASSERT_EQ(r.status, 0) << r.err << trune.helper.log();
    const std::string path = outputLines(r.out).at(0);
    EXPECT_RUN(trune({"unmount", path}), 0, path + "\n", "");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(trune.volume.loopDevice().c_str(), path.c_str(), "btrfs", MS_RDONLY, "subvol=othertool/snap-1"), 0)
        << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() {
            ::umount2(path.c_str(), MNT_DETACH);
            ::rmdir(path.c_str());
        }
    } unmount{path};

    trune.helper.stop();
    ::unlink(trune.helper.under("/run/com.brambleoak.tessarune/snapshot-mounts.json").c_str());
    trune.helper.start();
    EXPECT_RUN(trune({"mount"}), 0, "MOUNT\n", "");
    EXPECT_RUN(trune({"unmount", path}), 1, "",
               "error: " + path +
                   ": This is not a Tessarune snapshot mount: what is mounted there is neither in a volume's "
                   ".tessarune-snapshots nor a mount the helper made, so another program mounted it; it stays.\n");
    EXPECT_TRUE(MountTable::entryAt(path)) << "another program's mount was removed";
    // Asking the helper to mount that snapshot finds it there: it is still
    // not taken in.
    EXPECT_RUN(trune({"mount", kVolume + "@othertool:snap-1"}), 0, path + "\n", "");
    EXPECT_RUN(trune({"mount"}), 0, "MOUNT\n", "");
    EXPECT_EQ(trune({"unmount", path}).status, 1);
    EXPECT_TRUE(MountTable::entryAt(path)) << "another program's mount was removed";
}

// A helper that ended between a mount and its note left the mount out of
// its record; asking for that mount again notes it.
TEST(InstalledTrune, AMountLeftOutOfTheRecordIsNotedWhenAskedForAgain) {
    Trune trune;
    trune.take(kVolume + "@ours");
    auto r = trune({"mount", kVolume + "@ours"});
    ASSERT_EQ(r.status, 0) << r.err << trune.helper.log();
    const std::string path = outputLines(r.out).at(0);
    trune.helper.stop();
    writeFile(trune.helper.under("/run/com.brambleoak.tessarune/snapshot-mounts.json"), "{\"mounts\": []}\n");
    trune.helper.start();
    EXPECT_RUN(trune({"mount"}), 0, "MOUNT\n", "");
    EXPECT_RUN(trune({"mount", kVolume + "@ours"}), 0, path + "\n", "");
    EXPECT_RUN(trune({"mount"}), 0, "MOUNT\n" + path + "\n", "");
    EXPECT_RUN(trune({"unmount", path}), 0, path + "\n", "");
}

// The helper holds what it made: a record cut short or removed while it
// runs is written whole again at its next change and at its stop, and its
// own mount of another tool's snapshot stays its own. A record that cannot
// be read once it has stopped is unknown: nothing lists it as empty, and
// the clean-up fails with the helper's mounts still there until it can be.
TEST(InstalledTrune, ARecordCutShortOrRemovedWhileTheHelperRunsForgetsNoMount) {
    Trune trune;
    const std::string service = InstalledBuild::shared().prefix() + "/libexec/tessarune-service";
    const std::string record = trune.helper.under("/run/com.brambleoak.tessarune/snapshot-mounts.json");
    trune.take(kVolume + "@ours");
    runChecked({"mkdir", "-p", trune.volume.topLevel() + "/othertool"});
    for (const char* snap : {"/othertool/snap-1", "/othertool/snap-2", "/othertool/snap-3"})
        runChecked({"btrfs", "subvolume", "snapshot", "-r", trune.volume.volume(), trune.volume.topLevel() + snap});
    auto mount = [&](const std::string& ref) {
        auto r = trune({"mount", ref});
        EXPECT_EQ(r.status, 0) << r.err << trune.helper.log();
        auto lines = outputLines(r.out);
        return lines.empty() ? std::string() : lines[0];
    };
    auto cutShort = [&] { ASSERT_EQ(::truncate(record.c_str(), 0), 0) << std::strerror(errno); };
    auto remove = [&] { ASSERT_EQ(::unlink(record.c_str()), 0) << std::strerror(errno); };
    const std::string foreign = mount(kVolume + "@othertool:snap-1");
    // Another program's own mount of another tool's snapshot stays through it all.
    struct OtherMount {
        std::string path;
        ~OtherMount() {
            ::umount2(path.c_str(), MNT_DETACH);
            ::rmdir(path.c_str());
        }
    } other{trune.helper.under("/media") + "/othertool@snap-3"};
    ASSERT_EQ(::mkdir(other.path.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(trune.volume.loopDevice().c_str(), other.path.c_str(), "btrfs", MS_RDONLY,
                      "subvol=othertool/snap-3"),
              0)
        << std::strerror(errno);

    cutShort();
    const std::string own = mount(kVolume + "@ours");
    auto listing = [](std::vector<std::string> paths) {
        std::sort(paths.begin(), paths.end());
        std::string out;
        for (const auto& p : paths) out += p + "\n";
        return out;
    };
    EXPECT_RUN(trune({"mount"}), 0, "MOUNT\n" + listing({own, foreign}), "");
    remove();
    EXPECT_RUN(trune({"unmount", foreign}), 0, foreign + "\n", "");
    EXPECT_FALSE(MountTable::entryAt(foreign));
    const std::string foreign2 = mount(kVolume + "@othertool:snap-2");
    remove();
    trune.helper.stop();
    EXPECT_RUN(trune.helper.runClient({service, "mounts"}), 0, listing({own, foreign2}), "");

    // Unusable once the helper has stopped: unknown, never "none".
    std::ifstream kept(record);
    const std::string whole((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    cutShort();
    const std::string unknown = "The record of the helper's snapshot mounts " + record +
                                " is not a record of mounts (cut short or overwritten): which mounts the helper made "
                                "cannot be told from other programs' mounts.";
    EXPECT_RUN(trune.helper.runClient({service, "mounts"}), 1, "", unknown + "\n");
    EXPECT_RUN(trune({"mount"}), 1, "", "error: " + unknown + "\n");
    auto cleaned = trune.helper.runClient({service, "cleanup"});
    EXPECT_EQ(cleaned.status, 1) << cleaned.err;
    EXPECT_NE(cleaned.err.find(unknown), std::string::npos) << cleaned.err;
    EXPECT_TRUE(MountTable::entryAt(foreign2)) << "unmounted on a record it could not read";
    EXPECT_TRUE(std::filesystem::exists(record)) << "the record it could not read was removed";

    writeFile(record, whole);
    ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
    cleaned = trune.helper.runClient({service, "cleanup"});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    for (const auto& path : {own, foreign2}) EXPECT_FALSE(MountTable::entryAt(path)) << path << " stayed mounted";
    EXPECT_TRUE(MountTable::entryAt(other.path)) << "another program's mount was unmounted";
    EXPECT_FALSE(std::filesystem::exists(record));
}

// A record cut short or removed while the helper is down is unknown at its
// next start, never empty. The helper takes in its mounts of the store's
// snapshots (they show it); its mounts of other tools' snapshots, and
// another program's look-alike in the very same form, stay unknown: the
// listings leave them out and say so, a user's unmount is refused, an
// administrator's goes through, and the clean-up fails naming them, with
// them still mounted. Another start does not forget them.
TEST(InstalledTrune, ARecordLostWhileTheHelperIsDownLeavesItsOtherToolsMountsUnknown) {
    enum class Damage { stoppedThenCutShort, killedThenCutShort, killedThenRemoved };
    TemporaryAccount user;
    for (const Damage damage : {Damage::stoppedThenCutShort, Damage::killedThenCutShort, Damage::killedThenRemoved}) {
        SCOPED_TRACE(damage == Damage::stoppedThenCutShort  ? "stopped, then the record cut short"
                     : damage == Damage::killedThenCutShort ? "killed, then the record cut short"
                                                            : "killed, then the record removed");
        Trune trune;
        const std::string service = InstalledBuild::shared().prefix() + "/libexec/tessarune-service";
        const std::string record = trune.helper.under("/run/com.brambleoak.tessarune/snapshot-mounts.json");
        // Whatever is left mounted goes when the case ends.
        struct Detach {
            std::vector<std::string> paths;
            ~Detach() {
                for (const auto& p : paths) {
                    ::umount2(p.c_str(), MNT_DETACH);
                    ::rmdir(p.c_str());
                }
            }
        } detach;
        trune.take(kVolume + "@ours");
        runChecked({"mkdir", "-p", trune.volume.topLevel() + "/othertool"});
        for (const char* snap : {"/othertool/snap-1", "/othertool/snap-2", "/othertool/snap-3", "/othertool/snap-4"})
            runChecked({"btrfs", "subvolume", "snapshot", "-r", trune.volume.volume(), trune.volume.topLevel() + snap});
        auto mount = [&](const std::string& ref) {
            auto r = trune({"mount", ref});
            EXPECT_EQ(r.status, 0) << r.err << trune.helper.log();
            auto lines = outputLines(r.out);
            if (!lines.empty()) detach.paths.push_back(lines[0]);
            return lines.empty() ? std::string() : lines[0];
        };
        const std::string own = mount(kVolume + "@ours");
        const std::string foreign1 = mount(kVolume + "@othertool:snap-1");
        const std::string foreign2 = mount(kVolume + "@othertool:snap-2");
        // Another program's mounts: one at the very path the helper gives
        // snap-4, read-only, nosuid and nodev as the helper's are, and one
        // under a name the helper never gives.
        const std::string lookalike = mount(kVolume + "@othertool:snap-4");
        ASSERT_FALSE(lookalike.empty());
        EXPECT_RUN(trune({"unmount", lookalike}), 0, lookalike + "\n", "");
        const std::string other = trune.helper.under("/media") + "/othertool@snap-3";
        detach.paths.push_back(other);
        for (const auto& [path, subvolume] : {std::pair{lookalike, "othertool/snap-4"}, std::pair{other, "othertool/snap-3"}}) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << std::strerror(errno);
            ASSERT_EQ(::mount(trune.volume.loopDevice().c_str(), path.c_str(), "btrfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
                              (std::string("subvol=") + subvolume).c_str()),
                      0)
                << std::strerror(errno);
        }
        auto sorted = [](std::vector<std::string> paths) {
            std::sort(paths.begin(), paths.end());
            return paths;
        };
        auto lines = [](const std::vector<std::string>& paths, const std::string& before = "") {
            std::string out;
            for (const auto& p : paths) out += before + p + "\n";
            return out;
        };
        EXPECT_RUN(trune.helper.runClient({service, "mounts"}), 0, lines(sorted({own, foreign1, foreign2})), "");

        if (damage == Damage::stoppedThenCutShort) {
            trune.helper.stop();
        } else {
            ASSERT_EQ(::kill(trune.helper.pid(), SIGKILL), 0);
            ASSERT_EQ(trune.helper.waitForExit(std::chrono::seconds(30)), -SIGKILL);
        }
        if (damage == Damage::killedThenRemoved) ASSERT_EQ(::unlink(record.c_str()), 0) << std::strerror(errno);
        else ASSERT_EQ(::truncate(record.c_str(), 0), 0) << std::strerror(errno);
        trune.helper.start();

        // Unknown: in the helper's log, and wherever the answer depends on it.
        const auto unknown = sorted({foreign1, foreign2, lookalike});
        for (const auto& path : unknown)
            EXPECT_NE(trune.helper.log().find(unknownMaker(path)), std::string::npos) << path << trune.helper.log();
        auto listed = trune({"mount"});
        EXPECT_EQ(listed.status, 1) << listed.err;
        EXPECT_EQ(listed.out, "MOUNT\n" + own + "\n");
        for (const auto& path : unknown)
            EXPECT_NE(listed.err.find("error: " + unknownMaker(path) + "\n"), std::string::npos) << listed.err;
        EXPECT_EQ(std::count(listed.err.begin(), listed.err.end(), '\n'), 3) << listed.err;
        EXPECT_RUN(trune.helper.runClient({service, "mounts"}), 1, own + "\n",
                   lines({unknownMaker(unknown[0]), unknownMaker(unknown[1]), unknownMaker(unknown[2])}));
        std::vector<std::string> truneArgs{InstalledBuild::shared().prefix() + "/bin/trune", "unmount", foreign1};
        EXPECT_RUN(trune.helper.runClient(truneArgs, user.uid(), user.primaryGroup()), 1, "",
                   "error: " + foreign1 + ": " + unknownMaker(foreign1) + "\n");
        EXPECT_TRUE(MountTable::entryAt(foreign1)) << "unmounted for a user on a lost record";

        // Another start keeps them unknown; an administrator's unmount goes through.
        trune.helper.stop();
        trune.helper.start();
        EXPECT_EQ(trune({"mount"}).err, listed.err);
        EXPECT_RUN(trune({"unmount", foreign1}), 0, foreign1 + "\n", "");
        EXPECT_FALSE(MountTable::entryAt(foreign1));

        // The clean-up fails naming what may stay, and leaves it mounted.
        trune.helper.stop();
        auto cleaned = trune.helper.runClient({service, "cleanup"});
        EXPECT_EQ(cleaned.status, 1) << cleaned.err;
        for (const auto& path : {foreign2, lookalike}) {
            EXPECT_NE(cleaned.err.find(unknownMaker(path)), std::string::npos) << cleaned.err;
            EXPECT_TRUE(MountTable::entryAt(path)) << path << " was unmounted on a lost record";
        }
        EXPECT_FALSE(MountTable::entryAt(own)) << own << " stayed mounted";
        EXPECT_TRUE(MountTable::entryAt(other)) << "another program's mount was unmounted";
        EXPECT_TRUE(std::filesystem::exists(record)) << "the record of what may stay was removed";
    }
}

// A user's snapshot mount of a volume that a folder only that user may enter
// protects: the mount lands in the user's own folder, closed to everyone
// else, so the folder above the live volume keeps protecting its files.
TEST(InstalledTrune, AUsersMountStaysBehindAFolderOnlyThatUserEnters) {
    TemporaryAccount owner, other;
    Trune trune;
    makeReachableByOthers(trune.volume.volume(), trune.volume.directory());
    ASSERT_EQ(::chmod(trune.helper.root().c_str(), 0755), 0);
    writeFile(trune.volume.volume() + "/secret.txt", "only the owner reads this");
    ASSERT_EQ(::chmod((trune.volume.volume() + "/secret.txt").c_str(), 0644), 0);
    // The live volume sits in the owner's 0700 folder.
    ASSERT_EQ(::chown(trune.volume.directory().c_str(), owner.uid(), owner.primaryGroup()), 0);
    ASSERT_EQ(::chmod(trune.volume.directory().c_str(), 0700), 0);
    auto as = [&](const TemporaryAccount& user, std::vector<std::string> argv) {
        return trune.helper.runClient(argv, user.uid(), user.primaryGroup());
    };
    auto truneAs = [&](const TemporaryAccount& user, std::vector<std::string> args) {
        args.insert(args.begin(), InstalledBuild::shared().prefix() + "/bin/trune");
        return as(user, args);
    };
    ASSERT_NE(as(other, {"/bin/cat", trune.volume.volume() + "/secret.txt"}).status, 0);
    trune.take(kVolume + "@private");
    const std::string ref = kVolume + "@private";

    auto r = truneAs(owner, {"mount", ref});
    ASSERT_EQ(r.status, 0) << r.err << trune.helper.log();
    const std::string path = outputLines(r.out).at(0);
    EXPECT_EQ(as(owner, {"/bin/cat", path + "/secret.txt"}).out, "only the owner reads this");
    auto peek = as(other, {"/bin/cat", path + "/secret.txt"});
    EXPECT_NE(peek.status, 0) << peek.out;
    EXPECT_EQ(peek.out, "");

    const std::string folder = trune.helper.under("/media/" + owner.name());
    EXPECT_EQ(path.rfind(folder + "/", 0), 0u) << path;
    struct stat st {};
    EXPECT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // Where it is, for its user and for root; the other user can neither
    // see nor unmount it.
    EXPECT_RUN(truneAs(owner, {"mount"}), 0, "MOUNT\n" + path + "\n", "");
    EXPECT_RUN(trune({"mount"}), 0, "MOUNT\n" + path + "\n", "");
    r = truneAs(owner, {"list", "-t", "snap", kVolume});
    EXPECT_EQ(cells(outputLines(r.out).at(1))[4], path) << r.out << r.err;
    EXPECT_RUN(truneAs(other, {"mount"}), 0, "MOUNT\n", "");
    r = truneAs(other, {"unmount", path});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Only an administrator or the user who mounted this snapshot can unmount it."),
              std::string::npos)
        << r.err;

    EXPECT_RUN(truneAs(owner, {"unmount", ref}), 0, path + "\n", "");
    EXPECT_RUN(trune({"mount"}), 0, "MOUNT\n", "");
}

// With quotas off a snapshot's size cannot be measured: the listing says
// why USED shows "-" and how to turn quotas on; once they are on, the next
// listing shows the sizes and no note.
// A user who is no administrator lists the volumes they can reach as root
// does, also where no udev names the file systems (a container, a private
// namespace): the ext4 volume's device only root may read, so its identity
// comes from the mounted file system. One closed to the user stays unlisted.
TEST(InstalledTrune, EveryUserListsTheVolumesTheyCanReach) {
    TemporaryAccount user;
    Trune trune;
    makeReachableByOthers(trune.volume.volume(), trune.volume.directory());
    Ext4Fixture open("tropen"), closed("trclosed");
    makeReachableByOthers(open.mountPoint(), std::filesystem::path(open.mountPoint()).parent_path());
    ASSERT_EQ(::chmod(std::filesystem::path(closed.mountPoint()).parent_path().c_str(), 0700), 0);
    // The rows by ID, less the space figures, which other work may change between the two runs.
    auto rows = [&](std::optional<uid_t> uid, gid_t gid) {
        auto r = trune.helper.runClient({InstalledBuild::shared().prefix() + "/bin/trune", "list"}, uid, gid);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::map<std::string, std::vector<std::string>> byID;
        for (auto& line : outputLines(r.out))
            if (auto c = cells(line); c.size() == 7) byID[c[6]] = {c[0], c[4], c[5]};
        return byID;
    };
    const auto asRoot = rows(std::nullopt, 0), asUser = rows(user.uid(), user.primaryGroup());
    for (const std::string& id : {trune.uuid(), open.uuid(), closed.uuid()}) ASSERT_TRUE(asRoot.count(id)) << id;
    EXPECT_EQ(asRoot.at(open.uuid()), (std::vector<std::string>{"tropen", open.mountPoint(), "/dev/" + open.loopName()}));
    for (const std::string& id : {trune.uuid(), open.uuid()}) {
        ASSERT_TRUE(asUser.count(id)) << id;
        EXPECT_EQ(asUser.at(id), asRoot.at(id));
    }
    EXPECT_FALSE(asUser.count(closed.uuid()));
}

TEST(InstalledTrune, SnapshotSizesNameTheQuotasTheyNeed) {
    Trune trune;
    trune.take(kVolume);
    trune.take(kVolume);
    const std::string note = "Snapshot sizes of " + kVolume +
                             " cannot be measured while btrfs quotas are off; turn them on with: btrfs quota enable " +
                             trune.volume.volume() + "\n";
    // Listed a few times, as an open application does: the sizes that
    // could not be measured are not given up for good.
    CommandResult r;
    std::vector<std::string> l;
    for (int listing = 0; listing < 4; ++listing) {
        r = trune({"list", "-t", "snapshot", "-p", kVolume});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, note);
        l = outputLines(r.out);
        ASSERT_EQ(l.size(), 3u) << r.out;
        for (size_t i : {1, 2}) EXPECT_EQ(cells(l[i])[1], "-") << l[i];
    }
    // The volumes table has nothing to say about it.
    EXPECT_EQ(trune({"list", kVolume}).err, "");

    trune.volume.enableQuotas();
    r = trune({"list", "-t", "snapshot", "-p", kVolume});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    l = outputLines(r.out);
    ASSERT_EQ(l.size(), 3u) << r.out;
    for (size_t i : {1, 2}) EXPECT_TRUE(std::regex_match(cells(l[i])[1], std::regex("[0-9]+"))) << l[i];
}

// A volume's USED is what df says: on btrfs, total less available also
// counts the unallocated metadata reserve, which showed a fresh 4 GiB
// volume holding 100 MiB as about 630 MiB used.
TEST(InstalledTrune, UsedIsWhatDfSays) {
    BtrfsFixture::Options options;
    options.imageBytes = 4ull << 30;
    options.subvolume = kVolume + "df";
    BtrfsFixture volume(options);
    InstalledHelper helper;
    {
        std::ofstream out(volume.volume() + "/data.bin", std::ios::binary);
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 100; ++i) out << chunk;
    }
    ASSERT_EQ(run({"sync", "-f", volume.volume()}).status, 0);
    auto df = run({"df", "--block-size=1", "--output=used", volume.volume()});
    ASSERT_EQ(df.status, 0) << df.err;
    const auto dfLines = outputLines(df.out);
    ASSERT_EQ(dfLines.size(), 2u) << df.out;
    const int64_t used = std::stoll(dfLines[1]);
    EXPECT_GE(used, int64_t(100) << 20);

    auto r = helper.runClient({InstalledBuild::shared().prefix() + "/bin/trune", "list", "-p", volume.subvolumeUUID()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto l = outputLines(r.out);
    ASSERT_EQ(l.size(), 2u) << r.out;
    const auto c = cells(l[1]);
    ASSERT_EQ(c.size(), 7u) << l[1];
    ASSERT_TRUE(std::regex_match(c[1], std::regex("[0-9]+"))) << l[1];
    EXPECT_LE(std::llabs(std::stoll(c[1]) - used), int64_t(32) << 20) << "trune: " << c[1] << ", df: " << used;
}

// The path trune computes for a snapshot's mount is the path the helper
// mounted it at, whatever the volume is called; unlabelled file systems
// included. Volumes go by UUID: other tests' volumes share these names.
TEST(InstalledTrune, MountPathsAgreeWithTheHelperForEveryKindOfName) {
    struct Case {
        std::string label;
        bool topLevel;
    };
    InstalledHelper helper;
    for (const Case& c : {Case{"trlabelled", true}, Case{"", true}, Case{"trlabelled", false}}) {
        SCOPED_TRACE((c.topLevel ? "top level labelled \"" : "subvolume of \"") + c.label + "\"");
        BtrfsFixture::Options o;
        o.label = c.label;
        o.subvolume = kVolume + "n";
        BtrfsFixture volume(o);
        auto trune = [&](std::vector<std::string> args) {
            args.insert(args.begin(), InstalledBuild::shared().prefix() + "/bin/trune");
            return helper.runClient(args);
        };
        const std::string uuid = c.topLevel ? volume.fsUUID() : volume.subvolumeUUID();
        const std::string ref = uuid + "@look";
        auto r = trune({"snapshot", ref});
        ASSERT_EQ(r.status, 0) << r.err << helper.log();
        r = trune({"mount", ref});
        ASSERT_EQ(r.status, 0) << r.err << helper.log();
        const std::string path = outputLines(r.out).at(0);
        r = trune({"list", "-t", "snap", uuid});
        ASSERT_EQ(outputLines(r.out).size(), 2u) << r.out << r.err;
        EXPECT_EQ(cells(outputLines(r.out)[1])[4], path);
        EXPECT_RUN(trune({"unmount", ref}), 0, path + "\n", "");
        EXPECT_RUN(trune({"mount"}), 0, "MOUNT\n", "");
    }
}

// Subvolumes named with a leading "@", as most installers lay them out: the
// operand splits at the first "@" after its first character, so what trune
// prints can be pasted back.
TEST(InstalledTrune, VolumeNamedWithALeadingAt) {
    const std::string name = "@data" + std::to_string(::getpid());
    BtrfsFixture::Options options;
    options.subvolume = name;
    Trune trune{BtrfsFixture(options), InstalledHelper()};
    const std::string plain = trune.take(name);
    EXPECT_EQ(plain.rfind(name + "@" + kPrefix + "manual.", 0), 0u) << plain;
    const std::string labelled = trune.take(name + "@before-edit");
    EXPECT_TRUE(std::regex_match(labelled, std::regex(name + "@com\\.brambleoak\\.Tessarune\\.manual\\.[0-9T-]+Z\\.before-edit")))
        << labelled;
    auto r = trune({"list", "-t", "snapshot", name});
    ASSERT_EQ(r.status, 0) << r.err;
    auto l = outputLines(r.out);
    ASSERT_EQ(l.size(), 3u) << r.out;
    EXPECT_EQ(cells(l[1])[0], labelled);
    EXPECT_RUN(trune({"destroy", cells(l[1])[0]}), 0, "destroyed " + labelled + "\n", "");
    EXPECT_RUN(trune({"destroy", name + "@HEAD"}), 0, "destroyed " + plain + "\n", "");
}

TEST(InstalledTrune, ScheduleShowAndSet) {
    Trune trune;
    auto r = trune({"schedule", "show", kVolume});
    ASSERT_EQ(r.status, 0) << r.err << trune.helper.log();
    auto l = outputLines(r.out);
    ASSERT_GE(l.size(), 15u) << r.out;
    // No schedule is stored yet, so the scheduler takes nothing: shown as off.
    EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 10),
              (std::vector<std::string>{"Volume: " + kVolume, "  Tracked: true", "  Enabled: false", "  Cadences:",
                                        "    freq     on  keep=4", "    hourly   on  keep=24",
                                        "    daily    on  keep=7", "    weekly   off keep=4",
                                        "    monthly  off keep=1", "  Total target: 35 (soft limit 64)"}));
    EXPECT_RUN(trune({"schedule", "list"}), 0, "No configured schedules.\n", "");
    r = trune({"schedule", "enable", kVolume});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(outputLines(r.out).at(2), "  Enabled: true");
    r = trune({"schedule", "show", kVolume});
    EXPECT_EQ(outputLines(r.out).at(2), "  Enabled: true");
    EXPECT_NE(trune({"schedule", "list"}).out.find("Volume " + toLower(trune.uuid()) + ":\n"), std::string::npos);
    {
        Ext4Fixture plain("trplain");
        EXPECT_RUN(trune({"schedule", "enable", plain.uuid()}), 1, "",
                   "error: The ext4 volume at " + plain.mountPoint() + " cannot hold snapshots: only btrfs volumes can\n");
        const std::string listed = trune({"schedule", "list"}).out;
        EXPECT_EQ(listed.find(toLower(plain.uuid())), std::string::npos) << listed;
    }
    r = trune({"schedule", "show", kVolume});

    // A typo refuses the whole change: the stored policy stays as it was.
    const std::string before = r.out;
    EXPECT_RUN(trune({"schedule", "set", kVolume, "--freq=2", "--dayly=3"}), 64, "",
               "schedule set: unknown flag --dayly=3\n");
    EXPECT_RUN(trune({"schedule", "set", kVolume, "--prune-on-low-space=sometimes"}), 64, "",
               "schedule set: --prune-on-low-space needs on or off, got sometimes\n");
    EXPECT_EQ(trune({"schedule", "show", kVolume}).out, before);

    r = trune({"schedule", "set", kVolume, "--freq=2", "--low-bytes=40G", "--prune-on-low-space=off"});
    ASSERT_EQ(r.status, 0) << r.err;
    l = outputLines(r.out);
    EXPECT_EQ(l.at(4), "    freq     on  keep=2");
    EXPECT_EQ(l.at(6), "    daily    on  keep=7");
    // A 512 MiB volume: a fifth of its size applies.
    EXPECT_EQ(l.at(11), "    Prune on low space:  off  threshold=40 GB stored; in force 107.4 MB: at most a fifth of "
                        "this volume's 536.9 MB (floor 5 GB)");
    auto shown = trune({"schedule", "show", trune.volume.volume()});
    EXPECT_EQ(shown.out, r.out);
    // A size as the application shows one.
    r = trune({"schedule", "set", kVolume, "--low-bytes=7.5G"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(outputLines(r.out).at(11).rfind("    Prune on low space:  off  threshold=7.5 GB stored;", 0), 0u) << r.out;

    r = trune({"schedule", "set", kVolume, "--tracked=off"});
    EXPECT_EQ(r.status, 0) << r.err;
    l = outputLines(r.out);
    EXPECT_EQ(l.at(1), "  Tracked: false  (Tessarune leaves this volume alone)");
    EXPECT_EQ(l.at(2), "  Enabled: false");
}

// A volume that cannot hold snapshots gets no schedule from any command:
// the helper refuses every write with the sentence `schedule enable` gives,
// and nothing is stored. `schedule set` had stored one, which `enable` then
// refused to switch on. `schedule show` says the same instead of a policy
// (it had printed the defaults, "Tracked: true", with exit 0). A btrfs
// volume beside it still takes one.
TEST(InstalledTrune, AVolumeThatCannotHoldSnapshotsGetsNoScheduleFromAnyCommand) {
    Trune trune;
    Ext4Fixture plain("trnoschedule");
    const std::string refusal =
        "error: The ext4 volume at " + plain.mountPoint() + " cannot hold snapshots: only btrfs volumes can\n";
    const std::vector<std::vector<std::string>> commands = {
        {"schedule", "set", plain.uuid(), "--daily=3"},
        {"schedule", "set", plain.uuid(), "--tracked=off"},
        {"schedule", "set", plain.uuid(), "--prune-on-low-space=on"},
        {"schedule", "enable", plain.uuid()},
        {"schedule", "disable", plain.uuid()},
        {"schedule", "show", plain.uuid()},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[1] + " " + command.back());
        EXPECT_RUN(trune(command), 1, "", refusal);
    }
    EXPECT_RUN(trune({"schedule", "list"}), 0, "No configured schedules.\n", "");
    auto r = trune({"schedule", "set", kVolume, "--daily=3"});
    EXPECT_EQ(r.status, 0) << r.err << trune.helper.log();
    r = trune({"schedule", "list"});
    EXPECT_NE(r.out.find("Volume " + toLower(trune.uuid()) + ":"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(toLower(plain.uuid())), std::string::npos) << r.out;
}

// schedule set changes what it names and nothing else: a volume without a
// stored schedule stays off, and a count below 1 is refused before anything
// is stored.
TEST(InstalledTrune, ScheduleSetChangesOnlyWhatItNames) {
    TemporaryAccount administrator;
    runChecked({"gpasswd", "-a", administrator.name(), "sudo"});
    Trune trune;
    makeReachableByOthers(trune.volume.volume(), trune.volume.directory());
    const std::string refusal = "schedule set: --hourly must be at least 1, got -1: a count keeps 1 to 24 snapshots\n";
    struct Refused {
        std::string flag, err;
    };
    const std::vector<Refused> belowOne = {
        {"--freq=0", "--freq must be at least 1, got 0: a count keeps 1 to 4 snapshots"},
        {"--hourly=0", "--hourly must be at least 1, got 0: a count keeps 1 to 24 snapshots"},
        {"--daily=0", "--daily must be at least 1, got 0: a count keeps 1 to 7 snapshots"},
        {"--weekly=0", "--weekly must be at least 1, got 0: a count keeps 1 to 4 snapshots"},
        {"--monthly=0", "--monthly must be at least 1, got 0: a count keeps 1 to 12 snapshots"},
        {"--hourly=-1", "--hourly must be at least 1, got -1: a count keeps 1 to 24 snapshots"},
    };
    auto refuseEach = [&] {
        for (const auto& r : belowOne)
            EXPECT_RUN(trune.helper.runClient({InstalledBuild::shared().prefix() + "/bin/trune", "schedule", "set",
                                               kVolume, "--daily=5", r.flag},
                                              administrator.uid(), administrator.primaryGroup()),
                       64, "", "schedule set: " + r.err + "\n");
    };
    refuseEach();
    EXPECT_RUN(trune({"schedule", "list"}), 0, "No configured schedules.\n", "");

    auto r = trune({"schedule", "set", kVolume, "--prune-on-low-space=off", "--low-bytes=3G"});
    ASSERT_EQ(r.status, 0) << r.err << trune.helper.log();
    auto l = outputLines(r.out);
    ASSERT_GE(l.size(), 13u) << r.out;
    // What is stored, what this 512 MiB volume applies and why, in one line.
    EXPECT_EQ(l[0], "low-bytes: 3 GB is below the minimum, stored 5 GB; in force 107.4 MB: at most a fifth of this "
                    "volume's 536.9 MB");
    EXPECT_EQ(l[3], "  Enabled: false");
    EXPECT_EQ(outputLines(trune({"schedule", "show", kVolume}).out).at(2), "  Enabled: false");
    r = trune({"schedule", "list"});
    EXPECT_NE(r.out.find("Volume " + toLower(trune.uuid()) + ":\n  Tracked: true\n  Enabled: false\n"),
              std::string::npos)
        << r.out;

    // Switched on, a set keeps it on; a count below 1 still changes nothing.
    ASSERT_EQ(trune({"schedule", "enable", kVolume}).status, 0);
    r = trune({"schedule", "set", kVolume, "--daily=3"});
    EXPECT_EQ(outputLines(r.out).at(2), "  Enabled: true") << r.out;
    const std::string before = trune({"schedule", "show", kVolume}).out;
    EXPECT_NE(before.find("    hourly   on  keep=24\n"), std::string::npos) << before;
    EXPECT_RUN(trune({"schedule", "set", kVolume, "--daily=5", "--hourly=-1"}), 64, "", refusal);
    refuseEach();
    EXPECT_EQ(trune({"schedule", "show", kVolume}).out, before);
}

// A set without a password word keeps the stored password, whatever other
// key it changes; password= clears it.
TEST(InstalledTrune, EmailSetKeepsTheStoredPasswordUnlessOneIsGiven) {
    InstalledHelper helper;
    const std::string trune = InstalledBuild::shared().prefix() + "/bin/trune";
    auto email = [&](std::vector<std::string> words, const std::string& input = {}) {
        words.insert(words.begin(), {trune, "email"});
        return helper.runClient(words, std::nullopt, 65534, input);
    };
    auto passwordLine = [&] {
        auto r = email({"status"});
        EXPECT_EQ(r.status, 0) << r.err << helper.log();
        for (const auto& line : outputLines(r.out))
            if (line.rfind("Password: ", 0) == 0) return line;
        return std::string("(no password line)");
    };
    auto r = email({"set", "host=localhost", "port=2525", "security=starttls", "user=ops", "password=-"}, "s3cret\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(passwordLine(), "Password: stored");
    for (const char* word : {"port=2526", "security=tls", "host=127.0.0.1", "user=other", "enabled=on"}) {
        r = email({"set", word});
        EXPECT_EQ(r.status, 0) << word << r.err;
        EXPECT_NE(r.out.find("password: stored"), std::string::npos) << word << r.out;
        EXPECT_EQ(passwordLine(), "Password: stored") << word;
    }
    EXPECT_EQ(email({"set", "password="}).status, 0);
    EXPECT_EQ(passwordLine(), "Password: none");
}

TEST(InstalledTrune, CreateVolume) {
    Trune trune;
    EXPECT_RUN(trune({"create", trune.volume.loopName()}), 64, "",
               "create: <container>/<volume-name> required (e.g. loop0/Media)\n");
    // btrfs knows only case-sensitive volumes: asked for the other kind, the
    // helper gives its reason; by default the tool asks for the right one.
    EXPECT_RUN(trune({"create", "-o", "type=apfs", trune.volume.loopName() + "/trunemedia"}), 1, "",
               "error: btrfs volumes are always case-sensitive, so a case-insensitive volume cannot be created.\n");
    // The default place gets its /etc/fstab line too.
    std::filesystem::create_directories(trune.helper.under("/etc"));
    auto r = trune({"create", trune.volume.loopName() + "/trunemedia"});
    EXPECT_EQ(r.status, 0) << r.err << trune.helper.log();
    const std::string loop = trune.volume.loopName();
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Created btrfs volume \"trunemedia\" \\(" + loop + "s[0-9]+\\) on " +
                                                   loop + "\\.\nPersisted mount at " + trune.helper.under("/media") +
                                                   "/trunemedia via /etc/fstab\\.\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
    // A space in the mount point is written as fstab writes it, and read back.
    const std::string spaced = trune.helper.under("/media/My Disk");
    r = trune({"create", "-o", "mountpoint=" + spaced, loop + "/trunespaced"});
    EXPECT_EQ(r.status, 0) << r.err << trune.helper.log();
    EXPECT_NE(r.out.find("Persisted mount at " + spaced + " via /etc/fstab.\n"), std::string::npos) << r.out;
    EXPECT_TRUE(MountTable::entryAt(spaced));
    std::ifstream fstab(trune.helper.under("/etc/fstab"));
    const std::string lines((std::istreambuf_iterator<char>(fstab)), std::istreambuf_iterator<char>());
    EXPECT_NE(lines.find("\t" + trune.helper.under("/media/My\\040Disk") + "\tbtrfs\t"), std::string::npos) << lines;
    const std::string refused = "error: Mountpoint must be an absolute path whose parent exists, with no \"..\" and no "
                                "white space other than plain spaces.\n";
    EXPECT_RUN(trune({"create", "-o", "mountpoint=" + trune.helper.under("/media/My\tDisk"), loop + "/trunetab"}), 1,
               "", refused);
    r = trune({"create", "nosuchcontainer/x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
}

TEST(InstalledTrune, UsageAndVersionWithoutTheHelperCheck) {
    Trune trune;
    auto r = trune({});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out.rfind("trune — manage btrfs snapshots via Tessarune helper\n", 0), 0u);
    r = trune({"version"});
    EXPECT_EQ(r.status, 0);
    auto l = outputLines(r.out);
    ASSERT_EQ(l.size(), 2u) << r.out;
    const std::string commit = build::kGitCommit;
    // One build, one version: the tool's is the helper's (and the About window's).
    const std::string version = build::kVersion;
    const std::string cliLine = commit.empty() ? "CLI v" + version : "CLI v" + version + " (" + commit + ")";
    EXPECT_EQ(l[0], cliLine);
    EXPECT_EQ(l[1], "Helper v" + version);

    // A copy of the tool that is not the installed one (as a build tree's)
    // is turned away by the helper, and told why.
    const std::string copy = InstalledBuild::shared().placeExecutable(
        "libexec/trune-copy", std::string(std::getenv("TESSARUNE_BUILD_DIR")) + "/cli/trune");
    const std::string turnedAway = "error: the helper closed the connection: only the installed trune at " +
                                   InstalledBuild::shared().prefix() + "/bin/trune may talk to the helper\n";
    r = trune.helper.runClient({copy, "schedule", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, turnedAway);
    // What the README says of such a copy, as root and as a user who is no
    // administrator: the volume table is read from the system, with no
    // call to the helper, so it lists; every command that calls the
    // helper, a read as much as a change, is turned away.
    TemporaryAccount user;
    makeReachableByOthers(trune.volume.volume(), trune.volume.directory());
    for (std::optional<uid_t> who : {std::optional<uid_t>(), std::optional<uid_t>(user.uid())}) {
        SCOPED_TRACE(who ? "user" : "root");
        r = trune.helper.runClient({copy, "list"}, who);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(trune.uuid()), std::string::npos) << r.out << r.err;
        for (const std::vector<std::string>& call :
             {std::vector<std::string>{"list", "-t", "snapshot", trune.uuid()}, {"schedule", "show", trune.uuid()},
              {"snapshot", trune.uuid()}}) {
            std::vector<std::string> argv = {copy};
            argv.insert(argv.end(), call.begin(), call.end());
            r = trune.helper.runClient(argv, who);
            EXPECT_EQ(r.status, 1) << call[0] << " " << r.out;
            EXPECT_EQ(r.err, turnedAway) << call[0];
        }
    }

    // A volume of a kind that cannot hold snapshots is named as such.
    {
        Ext4Fixture plain("trplain");
        r = trune({"snapshot", plain.uuid()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: The ext4 volume at " + plain.mountPoint() +
                             " cannot hold snapshots: only btrfs volumes can\n");
    }

    trune.helper.stop();
    r = trune({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, cliLine + "\nhelper unavailable\n");
    // The system's own error, then how to start the helper.
    r = trune({"schedule", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: The connection to the helper was invalidated: connect to \"" + trune.helper.socketPath() +
                         "\" failed: No such file or directory\nThe helper is not running. Start it as root with: "
                         "systemctl start com.brambleoak.Tessarune.Helper (where systemd runs it), or: bash " +
                         InstalledBuild::shared().prefix() + "/share/Tessarune/helper.sh start\n");
    EXPECT_TRUE(std::filesystem::exists(InstalledBuild::shared().prefix() + "/share/Tessarune/helper.sh"))
        << "the installation holds the script it names";
    // Without a helper nothing can be listed: never an empty table with 0.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"snapshot", kVolume}, {"list", "-t", "snapshot"}, {"list", "-t", "snap", kVolume},
          {"holds"}, {"tags", kVolume}}) {
        r = trune(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    }
}

}  // namespace
}  // namespace tr::testing
