// Who may mount and unmount snapshots, through the installed helper, with a
// client that runs as a throw-away local account.
//
// How the client passes the helper's executable check: it is the service
// test client, copied into the test installation and named in that
// installation's root-owned client list (ServiceHarness does this), the way
// any local user may run the installed `trune`. The uid is the boundary
// these tests probe; the executable is advisory.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/core/Date.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/mounts/MountTable.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;

constexpr const char* kMount = "mountSnapshotWithName:onVolume:xid:reply:";
constexpr const char* kUnmount = "unmountSnapshotAtPath:reply:";
constexpr const char* kPin = "pinSnapshotMountsWithPaths:reason:token:reply:";

struct Snapshot {
    std::string name;
    uint64_t xid = 0;
};

std::vector<Snapshot> makeSnapshots(ServiceHarness& h, int count) {
    for (int i = 0; i < count; ++i) {
        auto made = h.call("createSnapshotOnVolume:label:reply:", {h.volumeUUID(), "s" + std::to_string(i)});
        EXPECT_TRUE(h.answered(made));
    }
    auto reply = h.call("listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:", {h.volumeUUID(), false, false});
    std::vector<Snapshot> out;
    EXPECT_TRUE(h.answered(reply));
    if (!reply.is_array()) return out;
    for (const auto& r : dataJSON(reply[0])) out.push_back({r["name"], r["xid"]});
    EXPECT_EQ(out.size(), size_t(count));
    return out;
}

// One snapshot, mounted by `as` (root when empty) on a volume every account
// may search down to; the sweep unmounts it when the test ends.
struct MountedSnapshot {
    Snapshot snapshot;
    std::string path;
};

void mountOneSnapshot(ServiceHarness& h, MountSweep& sweep, std::optional<uid_t> as, MountedSnapshot& out) {
    ASSERT_EQ(::chmod(h.volume.directory().c_str(), 0755), 0);
    const auto snaps = makeSnapshots(h, 1);
    ASSERT_EQ(snaps.size(), 1u);
    // Indexing reads the snapshot; an unmount meanwhile would find it busy.
    ASSERT_TRUE(h.helper.waitForHistoryIdle());
    auto made = h.call(kMount, {snaps[0].name, h.volumeUUID(), snaps[0].xid}, as);
    ASSERT_TRUE(h.answered(made));
    ASSERT_TRUE(made[1].is_null() && made[0].is_string()) << made.dump() << h.helper.log();
    out = {snaps[0], made[0]};
    sweep.paths.push_back(out.path);
}

bool mounted(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_ino == 256;  // a btrfs subvolume root
}

TEST(SnapshotMountRights, UnmountIsForAdministratorsAndTheMountsOwnUser) {
    ServiceHarness h;
    MountSweep sweep;
    TemporaryAccount account;
    const uid_t user = account.uid();
    // The account may search down to the live volume, so it may mount.
    ASSERT_EQ(::chmod(h.volume.directory().c_str(), 0755), 0);
    const auto snaps = makeSnapshots(h, 3);
    ASSERT_EQ(snaps.size(), 3u);
    const std::string uuid = h.volumeUUID();
    auto mount = [&](const Snapshot& s, std::optional<uid_t> as) {
        auto r = h.call(kMount, {s.name, uuid, s.xid}, as);
        EXPECT_TRUE(r[1].is_null()) << r.dump() << h.helper.log();
        std::string path = r[0].is_string() ? r[0].get<std::string>() : "";
        if (!path.empty()) sweep.paths.push_back(path);
        return path;
    };

    // Root's mount: refused to the account, whatever it asks.
    const std::string rootsMount = mount(snaps[0], std::nullopt);
    EXPECT_EQ(code(h.call(kUnmount, {rootsMount}, user)[0]), 1040);
    auto batch = h.call("unmountSnapshotsWithPaths:reply:", json::array({json::array({rootsMount})}), user);
    ASSERT_TRUE(h.answered(batch));
    EXPECT_NE(std::string(dataJSON(batch[0])[0].value("error", "")).find("Only an administrator"), std::string::npos);
    EXPECT_TRUE(mounted(rootsMount));

    // The account's own mount: not while a program works inside it (that
    // detach is an administrator's), then yes.
    const std::string ownMount = mount(snaps[1], user);
    {
        UniqueFd inside(::open(ownMount.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(inside);
        EXPECT_EQ(code(h.call(kUnmount, {ownMount}, user)[0]), 1036);
        EXPECT_TRUE(mounted(ownMount));
    }
    auto own = h.call(kUnmount, {ownMount}, user);
    EXPECT_TRUE(own[0].is_null()) << own.dump();
    EXPECT_FALSE(mounted(ownMount));

    // The account pins its mount; an administrator's unmount overrides the
    // pin, and the pin's next renewal fails.
    const std::string pinned = mount(snaps[2], user);
    auto pin = h.call(kPin, {json::array({pinned}), "window", nullptr}, user);
    ASSERT_TRUE(pin[1].is_null()) << pin.dump();
    const std::string token = pin[0];
    auto byRoot = h.call(kUnmount, {pinned});
    EXPECT_TRUE(byRoot[0].is_null()) << byRoot.dump();
    EXPECT_FALSE(mounted(pinned));
    auto renewal = h.call(kPin, {json::array({pinned}), "window", token}, user);
    EXPECT_TRUE(renewal[0].is_null()) << renewal.dump();
    EXPECT_EQ(code(renewal[1]), 1036);

    // An administrator detaches a mount in use.
    {
        UniqueFd inside(::open(rootsMount.c_str(), O_RDONLY | O_DIRECTORY));
        auto detached = h.call(kUnmount, {rootsMount});
        EXPECT_TRUE(detached[0].is_null()) << detached.dump();
    }
    EXPECT_FALSE(mounted(rootsMount));
}

// A user's mounts go to that user's own folder; another user may not pin
// (and so may not come to unmount) them, root may.
TEST(SnapshotMountRights, AnotherUsersMountFolderIsNotTheirsToPin) {
    ServiceHarness h;
    MountSweep sweep;
    TemporaryAccount owner, other;
    MountedSnapshot mount;
    ASSERT_NO_FATAL_FAILURE(mountOneSnapshot(h, sweep, owner.uid(), mount));
    const std::string path = mount.path;
    EXPECT_EQ(path.rfind(h.helper.under("/media/" + owner.name() + "/"), 0), 0u) << path;

    auto pin = h.call(kPin, {json::array({path}), "window", nullptr}, other.uid());
    EXPECT_TRUE(pin[0].is_null()) << pin.dump();
    EXPECT_EQ(code(pin[1]), 1040);
    EXPECT_EQ(code(h.call(kUnmount, {path}, other.uid())[0]), 1040);
    EXPECT_TRUE(mounted(path));
    auto byRoot = h.call(kPin, {json::array({path}), "window", nullptr});
    ASSERT_TRUE(byRoot[1].is_null()) << byRoot.dump();
    h.call("unpinSnapshotMountsWithToken:reply:", json::array({byRoot[0]}));
    auto own = h.call(kUnmount, {path}, owner.uid());
    EXPECT_TRUE(own[0].is_null()) << own.dump();
}

// A pin of root's own mount in /media is open to anyone, and only a pin:
// after it is dropped the pinner still may not unmount root's mount.
TEST(SnapshotMountRights, PinningRootsMountGivesNoRightToUnmountIt) {
    ServiceHarness h;
    MountSweep sweep;
    TemporaryAccount account;
    MountedSnapshot mount;
    ASSERT_NO_FATAL_FAILURE(mountOneSnapshot(h, sweep, std::nullopt, mount));
    const std::string rootsMount = mount.path;

    auto pin = h.call(kPin, {json::array({rootsMount}), "window", nullptr}, account.uid());
    ASSERT_TRUE(pin[1].is_null()) << pin.dump();
    EXPECT_EQ(code(h.call(kUnmount, {rootsMount}, account.uid())[0]), 1040) << "pinned";
    auto unpinned = h.call("unpinSnapshotMountsWithToken:reply:", json::array({pin[0]}), account.uid());
    ASSERT_TRUE(h.answered(unpinned));
    auto afterwards = h.call(kUnmount, {rootsMount}, account.uid());
    EXPECT_EQ(code(afterwards[0]), 1040) << afterwards.dump();
    EXPECT_EQ(description(afterwards[0]),
              "Only an administrator or the user who mounted this snapshot can unmount it.");
    EXPECT_TRUE(mounted(rootsMount));
    auto byRoot = h.call(kUnmount, {rootsMount});
    EXPECT_TRUE(byRoot[0].is_null()) << byRoot.dump();
}

// Another tool's read-only snapshot, mounted where ours live under a name of
// our form (in the mount root and in a user's folder), is not ours to pin:
// a pin keeps its mount busy, so the other tool's own umount would fail.
// Pins of our mounts, and of another tool's snapshot that the helper
// mounted at its own path, still hold theirs.
TEST(SnapshotMountRights, AnotherToolsSnapshotMountIsNeverPinned) {
    ServiceHarness h;
    MountSweep sweep;
    TemporaryAccount account;
    ASSERT_EQ(::chmod(h.volume.directory().c_str(), 0755), 0);
    const auto snaps = makeSnapshots(h, 1);
    ASSERT_EQ(snaps.size(), 1u);
    // The other tool keeps its snapshots outside every snapshot store.
    runChecked({"mkdir", "-p", h.volume.topLevel() + "/othertool"});
    for (const char* snap : {"/othertool/snap-1", "/othertool/snap-2"})
        runChecked({"btrfs", "subvolume", "snapshot", "-r", h.volume.volume(), h.volume.topLevel() + snap});
    const std::optional<uid_t> root, user = account.uid();
    const std::string refusal = "This is not a Tessarune snapshot mount: what is mounted there is neither in a "
                                "volume's .tessarune-snapshots nor a mount the helper made, so another program "
                                "mounted it; it stays.";
    auto mountAs = [&](const std::string& name, uint64_t xid, std::optional<uid_t> as) {
        auto r = h.call(kMount, {name, h.volumeUUID(), xid}, as);
        EXPECT_TRUE(r[1].is_null()) << r.dump() << h.helper.log();
        std::string path = r[0].is_string() ? r[0].get<std::string>() : "";
        if (!path.empty()) sweep.paths.push_back(path);
        return path;
    };
    auto otherToolMounts = [&](const std::string& path) {
        ::mkdir(path.c_str(), 0755);
        sweep.paths.push_back(path);
        return ::mount(h.volume.loopDevice().c_str(), path.c_str(), "btrfs", MS_RDONLY, "subvol=othertool/snap-1") == 0;
    };
    auto plainUmount = [](const std::string& path) { return run({"umount", path}).status; };
    auto pin = [&](const std::vector<std::string>& paths, std::optional<uid_t> as,
                   std::optional<std::string> token = std::nullopt) {
        return h.call(kPin, {paths, "window", token ? json(*token) : json(nullptr)}, as);
    };

    for (auto owner : {root, user}) {
        SCOPED_TRACE(owner ? "in the user's folder" : "in the mount root");
        const std::string ours = mountAs(snaps[0].name, snaps[0].xid, owner);
        ASSERT_FALSE(ours.empty());
        const std::string other = std::filesystem::path(ours).parent_path() / "othertool@snap-1";
        ASSERT_TRUE(otherToolMounts(other)) << std::strerror(errno);
        for (auto pinner : {root, user}) {
            SCOPED_TRACE(pinner ? "pinned by the user" : "pinned by root");
            for (const auto& paths : {std::vector<std::string>{other}, std::vector<std::string>{ours, other}}) {
                auto refused = pin(paths, pinner);
                EXPECT_TRUE(refused[0].is_null()) << refused.dump();
                EXPECT_EQ(code(refused[1]), 1004);
                EXPECT_EQ(description(refused[1]), refusal);
            }
        }
        // Our own pin still holds our mount, and no descriptor holds theirs.
        auto held = pin({ours}, owner);
        ASSERT_TRUE(held[1].is_null()) << held.dump() << h.helper.log();
        EXPECT_NE(plainUmount(ours), 0) << "our pinned mount was not held";
        EXPECT_TRUE(mounted(ours));
        EXPECT_EQ(plainUmount(other), 0) << "another tool's mount was held";

        // A pin of the path before the other tool mounts there is taken (it
        // is only a name), yet the mount that then appears is not held.
        auto early = pin({other}, owner);
        ASSERT_TRUE(early[1].is_null()) << early.dump();
        ASSERT_TRUE(otherToolMounts(other)) << std::strerror(errno);
        auto renewed = pin({ours}, owner, held[0].get<std::string>());
        EXPECT_EQ(renewed[0], held[0]) << renewed.dump();
        EXPECT_EQ(plainUmount(other), 0) << "another tool's mount was held after it appeared";
        for (const auto& token : {held[0], early[0]})
            ASSERT_TRUE(h.answered(h.call("unpinSnapshotMountsWithToken:reply:", json::array({token}), owner)));
        auto unmounted = h.call(kUnmount, {ours}, owner);
        EXPECT_TRUE(unmounted[0].is_null()) << unmounted.dump();
        ::rmdir(other.c_str());
    }

    // Another tool's snapshot that the helper mounted at its own path is
    // the helper's mount, and a pin holds it.
    const auto listed = dataJSON(h.call(kList, {h.volumeUUID(), false, false})[0]);
    uint64_t foreignXID = 0;
    for (const auto& r : listed)
        if (r["name"] == "othertool:snap-2") foreignXID = r["xid"];
    ASSERT_NE(foreignXID, 0u) << listed.dump();
    const std::string foreign = mountAs("othertool:snap-2", foreignXID, user);
    ASSERT_FALSE(foreign.empty());
    auto pinned = pin({foreign}, user);
    ASSERT_TRUE(pinned[1].is_null()) << pinned.dump();
    EXPECT_NE(plainUmount(foreign), 0) << "the helper's mount of another tool's snapshot was not held";
    ASSERT_TRUE(h.answered(h.call("unpinSnapshotMountsWithToken:reply:", json::array({pinned[0]}), user)));
    auto unmounted = h.call(kUnmount, {foreign}, user);
    EXPECT_TRUE(unmounted[0].is_null()) << unmounted.dump();

    // Once it is gone, another program's mount of that very snapshot at
    // that very path is not the helper's: neither pinned nor unmounted.
    ::mkdir(foreign.c_str(), 0755);
    ASSERT_EQ(::mount(h.volume.loopDevice().c_str(), foreign.c_str(), "btrfs", MS_RDONLY, "subvol=othertool/snap-2"), 0)
        << std::strerror(errno);
    for (auto caller : {root, user}) {
        auto refused = pin({foreign}, caller);
        EXPECT_EQ(code(refused[1]), 1004) << refused.dump();
        auto kept = h.call(kUnmount, {foreign}, caller);
        EXPECT_EQ(code(kept[0]), 1004) << kept.dump();
        EXPECT_TRUE(mounted(foreign));
    }
}

// A user's mount stays that user's across a restart of the helper: the
// folder it sits in says whose it is, so the user still pins it and
// unmounts it (and the snapshot can be deleted again).
TEST(SnapshotMountRights, AUsersMountStaysTheirsAcrossARestart) {
    ServiceHarness h;
    MountSweep sweep;
    TemporaryAccount account, other;
    MountedSnapshot mount;
    ASSERT_NO_FATAL_FAILURE(mountOneSnapshot(h, sweep, account.uid(), mount));
    const std::string path = mount.path;

    h.helper.stop();
    h.helper.start();
    ASSERT_TRUE(mounted(path));
    EXPECT_EQ(code(h.call(kUnmount, {path}, other.uid())[0]), 1040);
    auto pin = h.call(kPin, {json::array({path}), "window", nullptr}, account.uid());
    ASSERT_TRUE(pin[1].is_null()) << pin.dump() << h.helper.log();
    ASSERT_TRUE(h.answered(h.call("unpinSnapshotMountsWithToken:reply:", json::array({pin[0]}), account.uid())));
    auto own = h.call(kUnmount, {path}, account.uid());
    EXPECT_TRUE(own[0].is_null()) << own.dump() << h.helper.log();
    EXPECT_FALSE(mounted(path));
    auto destroy = h.call("deleteSnapshotWithName:onVolume:force:reply:", {mount.snapshot.name, h.volumeUUID(), false});
    EXPECT_TRUE(destroy[0].is_null()) << destroy.dump();
}

// One user's mount never keeps another user, who may reach the volume, from
// the snapshot: the second gets a view of it in its own folder, which each
// unmounts without touching the other's.
TEST(SnapshotMountRights, ASecondUserGetsItsOwnViewOfAMountedSnapshot) {
    ServiceHarness h;
    MountSweep sweep;
    TemporaryAccount first, second;
    ASSERT_EQ(::chmod(h.volume.directory().c_str(), 0755), 0);
    const auto snaps = makeSnapshots(h, 1);
    ASSERT_EQ(snaps.size(), 1u);
    const json args = {snaps[0].name, h.volumeUUID(), snaps[0].xid};
    auto mountAs = [&](uid_t uid) {
        auto r = h.call(kMount, args, uid);
        EXPECT_TRUE(r[1].is_null()) << r.dump() << h.helper.log();
        std::string path = r[0].is_string() ? r[0].get<std::string>() : "";
        if (!path.empty()) sweep.paths.push_back(path);
        return path;
    };
    const std::string firsts = mountAs(first.uid());
    const std::string seconds = mountAs(second.uid());
    ASSERT_FALSE(firsts.empty());
    ASSERT_FALSE(seconds.empty());
    EXPECT_EQ(seconds.rfind(h.helper.under("/media/" + second.name() + "/"), 0), 0u) << seconds;
    EXPECT_TRUE(mounted(seconds));
    EXPECT_EQ(mountAs(second.uid()), seconds) << "a second call finds the first mount";
    const auto entry = MountTable::entryAt(seconds);
    ASSERT_TRUE(entry);
    for (const char* option : {"ro", "nosuid", "nodev"})
        EXPECT_TRUE(hasMountOption(entry->mountOptions, option)) << option;

    // The snapshot stays in use while either mount is there.
    auto destroy = h.call("deleteSnapshotWithName:onVolume:force:reply:", {snaps[0].name, h.volumeUUID(), false});
    EXPECT_FALSE(destroy[0].is_null()) << destroy.dump();
    EXPECT_EQ(code(h.call(kUnmount, {seconds}, first.uid())[0]), 1040);
    auto gone = h.call(kUnmount, {firsts}, first.uid());
    EXPECT_TRUE(gone[0].is_null()) << gone.dump();
    EXPECT_TRUE(mounted(seconds));
    auto own = h.call(kUnmount, {seconds}, second.uid());
    EXPECT_TRUE(own[0].is_null()) << own.dump();
    EXPECT_FALSE(mounted(seconds));
}

// A folder under the account's name that the helper cannot make that
// account's own (another uid's mounts left under a reused name, a link
// such as a distribution's cdrom one) gives way to a folder named by the
// uid, and is left as it was.
TEST(SnapshotMountRights, AnUnusableFolderUnderTheNameGivesWayToTheUidsFolder) {
    ServiceHarness h;
    MountSweep sweep;
    ASSERT_EQ(::chmod(h.volume.directory().c_str(), 0755), 0);
    const auto snaps = makeSnapshots(h, 1);
    ASSERT_EQ(snaps.size(), 1u);
    const std::string media = h.helper.under("/media");
    std::filesystem::create_directories(media);
    TempDir elsewhere;
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> prepare;
        std::function<void(const std::string& folder)> unchanged;
    } cases[] = {
        {"another uid's folder holding its mount",
         [](const std::string& folder) {
             std::filesystem::create_directory(folder);
             ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
             ASSERT_EQ(run({"setfacl", "-m", "u:4242424:r-x", folder}).status, 0);
             std::filesystem::create_directory(folder + "/vol-x@snap-5");
         },
         [](const std::string& folder) {
             EXPECT_NE(run({"getfacl", "-cn", folder}).out.find("user:4242424:r-x"), std::string::npos);
             EXPECT_TRUE(std::filesystem::is_directory(folder + "/vol-x@snap-5"));
         }},
        {"a folder of root's that others share",
         [](const std::string& folder) {
             std::filesystem::create_directory(folder);
             ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
             writeCreatingFolders(folder + "/notes.txt", "shared");
         },
         [](const std::string& folder) {
             struct stat st {};
             ASSERT_EQ(::stat(folder.c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0755u);
             // No access list was added (a named entry brings a mask).
             EXPECT_EQ(run({"getfacl", "-cn", folder}).out.find("mask::"), std::string::npos);
             EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/notes.txt"));
         }},
        {"a link",
         [&](const std::string& folder) { std::filesystem::create_directory_symlink(elsewhere.path(), folder); },
         [&](const std::string& folder) {
             EXPECT_TRUE(std::filesystem::is_symlink(folder));
             EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryAccount account;
        const std::string folder = media + "/" + account.name();
        c.prepare(folder);
        auto r = h.call(kMount, {snaps[0].name, h.volumeUUID(), snaps[0].xid}, account.uid());
        ASSERT_TRUE(r[1].is_null()) << r.dump() << h.helper.log();
        const std::string path = r[0];
        sweep.paths.push_back(path);
        EXPECT_EQ(path.rfind(media + "/" + std::to_string(account.uid()) + "/", 0), 0u) << path;
        EXPECT_TRUE(mounted(path));
        c.unchanged(folder);
        auto own = h.call(kUnmount, {path}, account.uid());
        EXPECT_TRUE(own[0].is_null()) << own.dump();
        std::filesystem::remove_all(folder);
    }
}

// The live volume sits below a folder only root may search (the fixture's
// 0700 folder): its snapshots stay out of the account's reach too.
TEST(SnapshotMountRights, MountingNeedsTheWayToTheLiveVolume) {
    ServiceHarness h;
    MountSweep sweep;
    TemporaryAccount account;
    const uid_t user = account.uid();
    const auto snaps = makeSnapshots(h, 2);
    ASSERT_EQ(snaps.size(), 2u);
    const std::string uuid = h.volumeUUID();
    struct stat st {};
    ASSERT_EQ(::stat(h.volume.directory().c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0700u);

    const std::string refusal =
        "You do not have permission to mount snapshots of the volume mounted at " + h.volume.volume() + ".";
    auto single = h.call(kMount, {snaps[0].name, uuid, snaps[0].xid}, user);
    EXPECT_TRUE(single[0].is_null()) << single.dump();
    EXPECT_EQ(code(single[1]), 1040);
    EXPECT_EQ(single[1].value("description", ""), refusal);
    json specs = json::array({{{"name", snaps[0].name}, {"volumeUUID", uuid}, {"xid", snaps[0].xid}}});
    auto batch = h.call("mountSnapshotsWithSpecsJSON:reply:", {base64(specs.dump())}, user);
    ASSERT_TRUE(h.answered(batch));
    EXPECT_EQ(dataJSON(batch[0])[0].value("error", ""), refusal);
    EXPECT_EQ(run({"sh", "-c", "ls -A " + h.helper.under("/media") + " 2>/dev/null | wc -l"}).out, "0\n");

    // An administrator is not asked.
    auto byRoot = h.call(kMount, {snaps[0].name, uuid, snaps[0].xid});
    ASSERT_TRUE(byRoot[1].is_null()) << byRoot.dump();
    sweep.paths.push_back(byRoot[0]);

    // Once the account can search its way there, it may mount.
    ASSERT_EQ(::chmod(h.volume.directory().c_str(), 0755), 0);
    auto allowed = h.call(kMount, {snaps[1].name, uuid, snaps[1].xid}, user);
    ASSERT_TRUE(allowed[1].is_null()) << allowed.dump();
    sweep.paths.push_back(allowed[0]);
}

// Each spec of a batch must name one snapshot by both its name and its XID:
// the mount path comes from the XID, so a mismatched pair would mount one
// snapshot at another's path, which then could not be mounted.
TEST(SnapshotMountRights, BatchMountChecksEachNameAndXIDPair) {
    ServiceHarness h;
    MountSweep sweep;
    TemporaryAccount account;
    ASSERT_EQ(::chmod(h.volume.directory().c_str(), 0755), 0);
    const auto snaps = makeSnapshots(h, 2);
    ASSERT_EQ(snaps.size(), 2u);
    const std::string uuid = h.volumeUUID();
    json specs = json::array({{{"name", snaps[0].name}, {"volumeUUID", uuid}, {"xid", snaps[1].xid}},
                              {{"name", snaps[1].name}, {"volumeUUID", uuid}, {"xid", snaps[1].xid}}});
    auto reply = h.call("mountSnapshotsWithSpecsJSON:reply:", {base64(specs.dump())}, account.uid());
    ASSERT_TRUE(h.answered(reply));
    auto outcomes = dataJSON(reply[0]);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0].contains("path")) << outcomes.dump();
    EXPECT_EQ(outcomes[0].value("error", ""), "Snapshot " + std::to_string(snaps[1].xid) + " on vol is \"" +
                                                  snaps[1].name + "\", not \"" + snaps[0].name + "\"");
    ASSERT_TRUE(outcomes[1].contains("path")) << outcomes.dump();
    const std::string path = outcomes[1]["path"];
    sweep.paths.push_back(path);
    // The right snapshot is the one at its path.
    auto again = h.call(kMount, {snaps[1].name, uuid, snaps[1].xid}, account.uid());
    EXPECT_EQ(again[0], path) << again.dump();
}

// Each success record of the user's of this kind in the activity log, and
// the ones it says were left out.
size_t successesRecorded(const ServiceHarness& h, const std::string& user, const std::string& kind) {
    size_t n = 0;
    for (const auto& record : h.activity()) {
        if (record.value("user", "") != user || record.value("kind", "") != kind || !record.value("succeeded", false))
            continue;
        ++n;
        const std::string detail = record.value("detail", "");
        const auto named = detail.find(" more such records of this user left unrecorded)");
        if (const auto open = detail.rfind('(', named); named != std::string::npos && open != std::string::npos)
            n += std::stoul(detail.substr(open + 1, named - open - 1));
    }
    return n;
}

}  // namespace
// Failing mounts and unmounts are what any user may ask for without end,
// thousands of items a call: their lines and activity records come at most
// once a second for that user, so they cannot rotate root's out of the log
// files; root's lines still all come.
TEST(SnapshotMountRights, AUsersFailingMountsWriteALineAndARecordASecond) {
    ServiceHarness h;
    TemporaryAccount account;
    // Lines as the log file keeps them (this helper writes its debug lines
    // too, which a helper run as installed does not).
    auto lines = [&](const std::string& text) {
        std::istringstream log(h.helper.log());
        size_t n = 0;
        for (std::string line; std::getline(log, line);)
            n += line.find(text) != std::string::npos && line.find("[DEBUG]") == std::string::npos;
        return n;
    };
    json specs = json::array();
    for (int i = 0; i < 1000; ++i)  // one argument of the client stays under 128 KiB
        specs.push_back({{"name", "flood-" + std::to_string(i)}, {"volumeUUID", "not-a-volume"}, {"xid", i + 1}});
    const std::string batch = base64(specs.dump());
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(h.answered(h.call("mountSnapshotsWithSpecsJSON:reply:", {batch}, account.uid())));
        (void)h.call(kMount, {"flood", "not-a-volume", 1}, account.uid());
        (void)h.call(kUnmount, {"/media/not-a-mount"}, account.uid());
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    const size_t userLines = lines("mountSnapshots item failed") + lines("mountSnapshot failed") +
                             lines("unmountSnapshot failed") + lines("mountSnapshots(");
    EXPECT_GE(userLines, 1u);
    EXPECT_LE(userLines, size_t(2 + seconds)) << "over " << seconds << " s";
    // The activity log's failure records likewise.
    size_t records = 0;
    for (const auto& record : h.activity()) records += record.value("succeeded", true) ? 0 : 1;
    EXPECT_GE(records, 1u);
    EXPECT_LE(records, size_t(2 + seconds)) << "over " << seconds << " s";

    const size_t before = lines("mountSnapshots item failed");
    ASSERT_TRUE(h.answered(h.call("mountSnapshotsWithSpecsJSON:reply:", {base64(json::array({specs[0], specs[1]}).dump())})));
    EXPECT_EQ(lines("mountSnapshots item failed"), before + 2) << "root's lines all come";
}

// Mounting and unmounting their own mounts succeeds for a user as often as
// they like: those records too come at most once a second, the next one
// naming how many were left out, so root's earlier records stay in the
// shared activity log (and the digest it feeds).
TEST(SnapshotMountRights, AUsersMountCyclesAreRecordedOnceASecond) {
    ServiceHarness h;
    MountSweep sweep;
    TemporaryAccount account;
    MountedSnapshot first;
    ASSERT_NO_FATAL_FAILURE(mountOneSnapshot(h, sweep, account.uid(), first));
    const json mount = {first.snapshot.name, h.volumeUUID(), first.snapshot.xid};
    const std::string path = first.path;

    constexpr int kCycles = 300;
    std::vector<std::pair<std::string, json>> cycles{{kUnmount, {path}}};
    for (int i = 0; i < kCycles; ++i) {
        cycles.push_back({kMount, mount});
        cycles.push_back({kUnmount, {path}});
    }
    const auto started = std::chrono::steady_clock::now();
    const auto replies = h.calls(cycles, account.uid());
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(replies.size(), cycles.size());
    // Something on the machine may hold a fresh mount for a moment, so an
    // unmount may find it busy now and then; most cycles go through.
    size_t succeeded = 0;
    for (const auto& reply : replies) {
        ASSERT_TRUE(h.answered(reply));
        succeeded += reply.back().is_null();
    }
    EXPECT_GE(succeeded, size_t(kCycles));

    size_t users = 0, roots = 0, namingLeftOut = 0;
    for (const auto& record : h.activity()) {
        if (record.value("user", "") == account.name() && record.value("succeeded", false)) ++users;
        if (record.value("kind", "") == "createSnapshot") ++roots;
        namingLeftOut += record.value("detail", "").find("more such records of this user left unrecorded") !=
                         std::string::npos;
    }
    EXPECT_EQ(roots, 1u) << "root's record was rotated out";
    EXPECT_GE(users, 1u);
    EXPECT_LE(users, size_t(2 + seconds)) << succeeded << " calls went through over " << seconds << " s";
    EXPECT_GE(namingLeftOut, seconds >= 3 ? 1u : 0u);
}

// A user who mounts and unmounts within a second and then goes quiet: the
// unmount's record is left out of the shared log at first, and written,
// with its kind and count, within a minute all the same, or at once when the
// helper quits or is stopped (SIGTERM: systemd's stop and restart) first.
// Written late, it keeps the time of the calls it counts.
TEST(SnapshotMountRights, ARecordLeftOutIsWrittenWhenTheUserGoesQuiet) {
    enum class Then { userGoesQuiet, helperQuits, helperGetsSigterm };
    for (const Then then : {Then::userGoesQuiet, Then::helperQuits, Then::helperGetsSigterm}) {
        SCOPED_TRACE(then == Then::userGoesQuiet ? "the user goes quiet"
                     : then == Then::helperQuits ? "the helper quits"
                                                 : "the helper gets SIGTERM");
        // Another program may open a mount the moment it appears (another
        // helper on the machine classifies each new read-only btrfs mount),
        // so an unmount just after the mount may find it held: such a row
        // is run again on a fresh helper, where the counts start over.
        for (int attempt = 1;; ++attempt) {
            ServiceHarness h;
            MountSweep sweep;
            TemporaryAccount account;
            MountedSnapshot first;
            ASSERT_NO_FATAL_FAILURE(mountOneSnapshot(h, sweep, account.uid(), first));
            const json mount = {first.snapshot.name, h.volumeUUID(), first.snapshot.xid};
            const std::string path = first.path;
            std::vector<json> replies{h.call(kUnmount, {path}, account.uid())};
            // The next pairs in one go: they come within the second of the
            // first mount's record, so the flush has counts to name.
            constexpr size_t kPairs = 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            std::vector<std::pair<std::string, json>> pairs;
            for (size_t i = 0; i < kPairs; ++i) {
                pairs.push_back({kMount, mount});
                pairs.push_back({kUnmount, {path}});
            }
            for (auto& reply : h.calls(pairs, account.uid())) replies.push_back(std::move(reply));
            const auto held = std::find_if(replies.begin(), replies.end(), [](const json& reply) {
                return reply.is_array() && code(reply.back()) == 1036 &&
                       description(reply.back()).find("a program has files open") != std::string::npos;
            });
            if (held != replies.end() && attempt < 3) {
                std::cout << "attempt " << attempt << ": " << held->dump() << std::endl;
                continue;
            }
            for (const auto& reply : replies) {
                ASSERT_TRUE(h.answered(reply));
                ASSERT_TRUE(reply.back().is_null()) << reply.dump();
            }
            // Stamps are whole seconds.
            const double callsEnded = Date::now().sinceReferenceDate + 1;

            auto counted = [&](const std::string& kind) { return successesRecorded(h, account.name(), kind); };
            if (then == Then::helperQuits) {
                // Answered before the helper ends (it once closed first).
                const auto quit = h.call("requestQuitWithReply:", json::array());
                ASSERT_TRUE(h.answered(quit));
                EXPECT_EQ(quit, json::array({true}));
                EXPECT_EQ(h.helper.waitForExit(std::chrono::seconds(60)), 0) << h.helper.log();
            } else if (then == Then::helperGetsSigterm) {
                // Well before the delayed flush's 30 s.
                ASSERT_EQ(::kill(h.helper.pid(), SIGTERM), 0);
                EXPECT_EQ(h.helper.waitForExit(std::chrono::seconds(20)), 0) << h.helper.log();
            } else {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
                while (counted("unmountSnapshot") < 1 + kPairs && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            EXPECT_EQ(counted("unmountSnapshot"), 1 + kPairs)
                << "an unmount left no trace\n" << readFile(h.helper.under("/var/lib/Tessarune/activity.log"));
            EXPECT_EQ(counted("mountSnapshot"), 1 + kPairs);
            for (const auto& record : h.activity()) {
                if (record.value("user", "") != account.name()) continue;
                const auto at = parseISO8601(record.value("timestamp", ""));
                ASSERT_TRUE(at) << record.dump();
                EXPECT_LE(at->sinceReferenceDate, callsEnded)
                    << "stamped " << at->sinceReferenceDate - callsEnded << " s after the calls it stands for: "
                    << record.dump();
            }
            break;
        }
    }
}

// A stop (SIGTERM) while a quit's drain still waits for a long comparison:
// the counts are written at the signal, and the process ends at once
// rather than when the drain would.
TEST(SnapshotMountRights, ARecordLeftOutIsWrittenWhenSigtermComesWhileAQuitDrains) {
    TemporaryAccount account;
    ServiceHarness h{BtrfsFixture(),
                     InstalledHelper({.environment = {"TESSARUNE_TEST_COMPARISON_READ_HOLD_MS=60000"}})};
    MountSweep sweep;
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    for (const std::string content : {"one", "two, longer"}) {
        writeFile(h.volume.volume() + "/notes", content);
        ASSERT_TRUE(h.call(kCreate, {h.volumeUUID(), content}).back().is_null());
    }
    std::vector<Snapshot> snaps;
    for (const auto& r : dataJSON(h.call(kList, {h.volumeUUID(), false, false})[0]))
        snaps.push_back({r["name"], r["xid"]});
    ASSERT_EQ(snaps.size(), 2u);
    ASSERT_TRUE(h.helper.waitForHistoryIdle());

    // Mount, unmount, mount, unmount within a second: only the first is recorded.
    const json mount = {snaps[0].name, h.volumeUUID(), snaps[0].xid};
    auto made = h.call(kMount, mount, account.uid());
    ASSERT_TRUE(made[1].is_null() && made[0].is_string()) << made.dump() << h.helper.log();
    const std::string path = made[0];
    sweep.paths.push_back(path);
    for (const auto& reply : h.calls({{kUnmount, {path}}, {kMount, mount}, {kUnmount, {path}}}, account.uid()))
        ASSERT_TRUE(reply.back().is_null()) << reply.dump();

    // The user's comparison holds the drain; the test installation makes it
    // take a minute.
    auto comparison = std::async(std::launch::async, [&] {
        try {
            return h.call("compareSubtreeOnVolume:path:xidA:xidB:reply:",
                          {h.volumeUUID(), "/", snaps[0].xid, snaps[1].xid}, account.uid());
        } catch (const std::exception& e) {
            return json{{"thrown", e.what()}};
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(h.call("requestQuitWithReply:", json::array())[0], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(h.helper.log().find("quit: drain complete"), std::string::npos) << "the drain waits for nothing";
    ASSERT_EQ(::kill(h.helper.pid(), SIGTERM), 0);
    EXPECT_EQ(h.helper.waitForExit(std::chrono::seconds(20)), 0) << h.helper.log();
    (void)comparison.get();

    EXPECT_EQ(successesRecorded(h, account.name(), "mountSnapshot"), 2u)
        << readFile(h.helper.under("/var/lib/Tessarune/activity.log"));
    EXPECT_EQ(successesRecorded(h, account.name(), "unmountSnapshot"), 2u);
}

}  // namespace tr::testing
