// Snapshot mounts, pins, unmounts, volume creation and mount point changes
// through the installed helper on a real btrfs volume.
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"
#include "tests/support/Ext4Fixture.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;

// Unmounts, before the harness goes, what the test mounted inside its root.
uint64_t xidOf(ServiceHarness& h, const std::string& name) {
    // The create call answers with a name, but mounting also needs the xid, so this looks it up by
    // listing the volume's snapshots and comparing names. The list arrives encoded in the first
    // reply slot, and dataJSON turns it into an array.
    auto reply = h.call("listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:", {h.volumeUUID(), false, false});
    for (const auto& r : dataJSON(reply[0]))
        if (r["name"] == name) return r["xid"];
    // ADD_FAILURE rather than an ASSERT, because an ASSERT returns without a value and cannot be
    // used in a function that returns one. The test is marked failed but goes on with xid 0.
    ADD_FAILURE() << "no snapshot " << name;
    return 0;
}

// Despite its name this asks for three flags at once: read-only, nosuid and nodev. A failing
// statvfs counts as false. For a path that is a plain directory, statvfs describes the file system
// around it, so the answer is then about that one.
bool isReadOnlyMount(const std::string& path) {
    struct statvfs st {};
    return ::statvfs(path.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) && (st.f_flag & ST_NOSUID) &&
           (st.f_flag & ST_NODEV);
}

// Follows one snapshot through mount, second mount, pin, refused unmount, renewal, unpin and
// unmount, then checks what the activity records and the log kept of it. The order matters, since
// the record checks at the end count on exactly one refused and one successful unmount.
TEST(SnapshotMounts, MountPinUnmountRoundTrip) {
    ServiceHarness h;
    // A second mounted volume with the same name ("vol"): the audit record
    // must still name the snapshot, found through the UUID in the path.
    BtrfsFixture namesake;
    // Declared after the harness and the fixture, so it is destroyed before them, while the
    // helper's root still exists.
    MountSweep sweep;
    const std::string uuid = h.volumeUUID();
    // The reply holds the snapshot's full name, and that name, not the label "m", is what later
    // calls must pass.
    const std::string name = h.call("createSnapshotOnVolume:label:reply:", {uuid, "m"})[0];
    const uint64_t xid = xidOf(h, name);

    // Slot 0 of the reply is the mount path and slot 1 the error, which is null on success.
    auto first = h.call("mountSnapshotWithName:onVolume:xid:reply:", {name, uuid, xid});
    ASSERT_TRUE(first[1].is_null()) << first.dump();
    const std::string path = first[0];
    // Noted as soon as the path is known, because a later ASSERT leaves the test at once and the
    // mount would otherwise not be on the list.
    sweep.paths.push_back(path);
    // rfind with position 0 can match nowhere but at the start, so this is a "begins with" test.
    EXPECT_EQ(path.rfind(h.helper.under("/media/"), 0), 0u) << path;
    // The UUID appears in lower case in the path although the helper reports it in its own
    // spelling. With xid 42 the path must contain "-<uuid>@snap-42".
    EXPECT_NE(path.find("-" + tr::toLower(uuid) + "@snap-" + std::to_string(xid)), std::string::npos) << path;
    EXPECT_TRUE(isReadOnlyMount(path));
    // A second mount of the same snapshot answers the same path, with no new record.
    auto again = h.call("mountSnapshotWithName:onVolume:xid:reply:", {name, uuid, xid});
    EXPECT_EQ(again[0], path);

    // A null token asks for a new pin; the reply's first slot is the token that later renews or
    // releases it.
    auto replies = h.calls({
        {"pinSnapshotMountsWithPaths:reason:token:reply:", {json::array({path}), "Comparison", nullptr}},
    });
    const std::string token = replies[0][0];
    // This attempt has to fail while the pin is held. It also leaves the first of the two unmount
    // records checked below.
    auto refused = h.call("unmountSnapshotAtPath:reply:", {path});
    EXPECT_EQ(code(refused[0]), 1036);
    EXPECT_EQ(description(refused[0]),
              "This snapshot is in use: Comparison. Close the window using it (or wait for the operation to finish), "
              "then try again.");
    // Renewal with the token keeps it.
    auto renewed = h.call("pinSnapshotMountsWithPaths:reason:token:reply:", {json::array({path}), "Comparison", token});
    // The same token must come back. One unpin then has to be enough for the next unmount to
    // succeed, which shows that the renewal did not add a second pin beside the first.
    EXPECT_EQ(renewed[0], token);
    EXPECT_TRUE(h.call("unpinSnapshotMountsWithToken:reply:", {token})[0].is_null());
    auto done = h.call("unmountSnapshotAtPath:reply:", {path});
    EXPECT_TRUE(done[0].is_null()) << done.dump();
    struct stat st {};
    // stat must fail, so the directory made for the mount has to be gone too, not just the mount
    // on it.
    EXPECT_NE(::stat(path.c_str(), &st), 0);

    std::vector<json> mounts, unmounts;
    for (const auto& r : h.activity()) {
        if (r["kind"] == "mountSnapshot") mounts.push_back(r);
        if (r["kind"] == "unmountSnapshot") unmounts.push_back(r);
    }
    // Two mount calls were answered but one record is expected, because the second call found the
    // snapshot already mounted. The size checks are ASSERTs since the lines after them index into
    // the vectors.
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0]["detail"], "Mounted at " + path);
    ASSERT_EQ(unmounts.size(), 2u);
    // The records are expected in the order of the calls: the attempt refused by the pin first,
    // then the one after the unpin.
    EXPECT_EQ(unmounts[0]["succeeded"], false);
    EXPECT_EQ(unmounts[1]["succeeded"], true);
    EXPECT_EQ(unmounts[1]["volumeUUID"], uuid);
    EXPECT_EQ(unmounts[1]["snapshotName"], name);
    EXPECT_EQ(unmounts[1]["volumeName"], "vol");
    // The repeated mount leaves no activity record, but it does leave a log line, and
    // newMount=false is what marks it there.
    EXPECT_NE(h.helper.log().find("mountSnapshot OK: " + name + " at " + path + " (newMount=false)"), std::string::npos);
}

// The path of a snapshot is fixed; something else mounted there is never
// taken for it.
TEST(SnapshotMounts, APathHeldByAnotherMountIsRefused) {
    // Puts a foreign mount at the exact path the helper would choose, then asks for the snapshot.
    // Answering with that path because something is mounted there would hand the caller the live
    // volume in place of the snapshot.
    ServiceHarness h;
    MountSweep sweep;
    const std::string uuid = h.volumeUUID();
    const std::string name = h.call("createSnapshotOnVolume:label:reply:", {uuid, "held"})[0];
    const uint64_t xid = xidOf(h, name);
    // Built by hand in the helper's own form, for example /media/vol-<uuid>@snap-42 for xid 42. If
    // the two ever differ, the helper mounts at its own path and this test no longer meets the
    // conflict.
    const std::string path = h.helper.under("/media/vol-" + tr::toLower(uuid) + "@snap-" + std::to_string(xid));
    runChecked({"mkdir", "-p", path});
    // The volume itself, not the snapshot, mounted at the snapshot's path.
    runChecked({"mount", "-o", "ro,subvol=vol", h.volume.loopDevice(), path});
    sweep.paths.push_back(path);
    auto reply = h.call("mountSnapshotWithName:onVolume:xid:reply:", {name, uuid, xid});
    EXPECT_EQ(code(reply[1]), 1004) << reply.dump();
    EXPECT_EQ(description(reply[1]), "Mount point \"" + path + "\" is already used by another snapshot or volume");
}

// Covers the batch forms of mount and unmount: a bad item gets its own error and does not stop the
// others, while a request that cannot be parsed fails as a whole.
TEST(SnapshotMounts, BatchesAnswerOneOutcomePerItem) {
    ServiceHarness h;
    MountSweep sweep;
    const std::string uuid = h.volumeUUID();
    auto made = h.call("createSnapshotOnVolume:label:reply:", {uuid, "b"});
    // The replies are indexed right after, so the test stops here if the helper gave no proper
    // answer.
    ASSERT_TRUE(h.answered(made));
    const std::string name = made[0];
    const uint64_t xid = xidOf(h, name);
    // One good item and two bad ones. The second is refused for its volume UUID and the third for
    // its system snapshot name, so their xids 7 and 8 need not exist.
    json specs = json::array({{{"name", name}, {"volumeUUID", uuid}, {"xid", xid}},
                              {{"name", name}, {"volumeUUID", "nope"}, {"xid", 7}},
                              {{"name", "com.apple.os.update-1"}, {"volumeUUID", uuid}, {"xid", 8}}});
    auto reply = h.call("mountSnapshotsWithSpecsJSON:reply:", {base64(specs.dump())});
    ASSERT_TRUE(h.answered(reply));
    // The error slot of the batch stays null although two of its three items fail; their errors
    // are found in the outcomes.
    ASSERT_TRUE(reply[1].is_null()) << reply.dump();
    auto outcomes = dataJSON(reply[0]);
    // Outcomes are matched to specs by position, so the count has to be right before any of them
    // is read.
    ASSERT_EQ(outcomes.size(), 3u);
    ASSERT_TRUE(outcomes[0].contains("path")) << outcomes.dump();
    const std::string path = outcomes[0]["path"];
    sweep.paths.push_back(path);
    EXPECT_FALSE(outcomes[0].contains("error"));
    EXPECT_EQ(outcomes[1]["error"], "Volume UUID is malformed");
    EXPECT_EQ(outcomes[2]["error"],
              "Snapshot \"com.apple.os.update-1\" is a system snapshot, so Tessarune will not mount it.");

    // A lone brace is not complete JSON, so there are no items to answer for: the outcomes are
    // null and the error slot is filled.
    auto malformed = h.call("mountSnapshotsWithSpecsJSON:reply:", {base64("{")});
    ASSERT_TRUE(h.answered(malformed));
    EXPECT_TRUE(malformed[0].is_null());
    EXPECT_FALSE(malformed[1].is_null());

    // Pinned so that the second path of the unmount batch below is refused for being in use, a
    // different reason from the first path's.
    auto pin = h.call("pinSnapshotMountsWithPaths:reason:token:reply:", {json::array({path}), "window", nullptr});
    ASSERT_TRUE(h.answered(pin));
    // The outer array is the argument list and the inner one its single argument, the list of two
    // paths.
    auto unmounted = h.call("unmountSnapshotsWithPaths:reply:",
                            json::array({json::array({h.helper.under("/media/plain"), path})}));
    ASSERT_TRUE(h.answered(unmounted));
    auto results = dataJSON(unmounted[0]);
    ASSERT_EQ(results.size(), 2u);
    // Nothing is mounted at /media/plain. The refusal comes from the form of the path, which lacks
    // the <Volume>-<uuid>@snap-<xid> name.
    EXPECT_EQ(results[0]["error"],
              "Not a snapshot mount: only snapshot mounts (named <Volume>-<uuid>@snap-<xid>) can be unmounted here.");
    EXPECT_EQ(results[1]["path"], path);
    EXPECT_NE(std::string(results[1]["error"]).find("This snapshot is in use: window."), std::string::npos);
}

// Each case spoils one part of an otherwise valid request, so the expected code shows which check
// refused it. In the last case the name and volume are right but the xid is one too high, and a
// name match alone must not be enough.
TEST(SnapshotMounts, SingleMountsAreCheckedBeforeAnythingIsMounted) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    const std::string name = h.call("createSnapshotOnVolume:label:reply:", {uuid, "v"})[0];
    const uint64_t xid = xidOf(h, name);
    // The expected code is checked for each case; an empty text leaves the message unchecked.
    struct Case {
        std::string name, volume;
        uint64_t xid;
        int64_t code;
        std::string text;
    } cases[] = {
        {name, "nope", xid, 1001, "Volume UUID is malformed"},
        {"", uuid, xid, 1003, "Snapshot name is malformed"},
        {"..", uuid, xid, 1003, "Snapshot name is malformed"},
        {"com.apple.os.update-X", uuid, xid, 1021,
         "Snapshot \"com.apple.os.update-X\" is a system snapshot, so Tessarune will not mount it."},
        {name, "0A1B2C3D-0000-4000-8000-000000000001", xid, 1010, ""},
        {name, uuid, xid + 1, 1020, ""},
    };
    std::vector<std::pair<std::string, json>> calls;
    for (const auto& c : cases) calls.push_back({"mountSnapshotWithName:onVolume:xid:reply:", {c.name, c.volume, c.xid}});
    auto replies = h.calls(calls);
    // The loop pairs replies[i] with cases[i], so a missing reply must stop the test before
    // anything is read at a wrong index.
    ASSERT_EQ(replies.size(), std::size(cases));
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(code(replies[i][1]), cases[i].code) << i << ": " << replies[i].dump();
        if (!cases[i].text.empty()) {
            EXPECT_EQ(description(replies[i][1]), cases[i].text) << i;
        }
    }
    // Nothing was created under the mount root.
    EXPECT_EQ(runChecked({"sh", "-c", "ls -A " + h.helper.under("/media") + " 2>/dev/null | wc -l"}), "0\n");
}

// Tests the limits of a pin request from both sides where the edge lies: a reason of 200
// characters is accepted and one of 201 refused. A list with one good path and /etc is refused as
// a whole.
TEST(SnapshotMounts, PinRequestsAreChecked) {
    ServiceHarness h;
    // Nothing is mounted at this path. It has the right form, and the last case shows that this is
    // enough for a pin to be granted.
    const std::string good = h.helper.under("/media/v-0a1b2c3d-0000-4000-8000-000000000001@snap-1");
    // Seventeen copies of a well-formed path, so the refusal cannot be blamed on the form of an
    // entry.
    json seventeen = json::array();
    for (int i = 0; i < 17; ++i) seventeen.push_back(good);
    struct Case {
        json paths;
        std::string reason;
        int64_t code;
    } cases[] = {
        {json::array(), "r", 1099},
        {seventeen, "r", 1099},
        {json::array({good}), std::string(201, 'r'), 1099},
        {json::array({good, "/etc"}), "r", 1004},
        {json::array({good}), std::string(200, 'r'), 0},
    };
    for (const auto& c : cases) {
        auto reply = h.call("pinSnapshotMountsWithPaths:reason:token:reply:", {c.paths, c.reason, nullptr});
        EXPECT_EQ(code(reply[1]), c.code) << reply.dump();
    }
}

// The file manager's roots hold the btrfs volume and not an ext4 volume
// beside it: every item of its menu takes or reads snapshots.
TEST(Finder, RootsAndSingleUseTickets) {
    // Declared before the harness, so the ext4 volume exists for as long as the helper is being
    // asked about roots.
    Ext4Fixture plain("trfinder");
    ServiceHarness h;
    // Other programs' mounts (parallel tests' loop volumes) invalidate the first load now and then;
    // with nothing cached yet that load answers code 4 and the caller asks again.
    json roots;
    // Code 4 is the one answer worth repeating. Success or another error ends the loop at once,
    // and the ASSERT after it then shows that reply, or the last code 4 after 20 attempts.
    for (int attempt = 0; attempt < 20; ++attempt) {
        roots = h.call("finderSyncRootsWithReply:", json::array(), std::nullopt, "finderSync");
        if (roots[1].is_null() || code(roots[1]) != 4) break;
    }
    ASSERT_TRUE(roots[1].is_null()) << roots.dump();
    auto list = dataJSON(roots[0]);
    ASSERT_TRUE(list.is_array());
    // Both flags are gathered over the whole list, so the order of the roots does not matter.
    bool found = false, plainFound = false;
    for (const auto& r : list) {
        found = found || r["mountPath"] == h.volume.volume();
        plainFound = plainFound || r["mountPath"] == plain.mountPoint();
    }
    EXPECT_TRUE(found) << list.dump();
    EXPECT_FALSE(plainFound) << list.dump();

    const std::string payload = R"(["/home/a.txt"])";
    // The last argument names the kind of client the call is made as. Tickets are issued to
    // "finderSync" and consumed by "gui", and the calls further down without it are refused for
    // that reason.
    auto issued = h.call("issueFinderActionTicketWithAction:payload:reply:", {"snapshots", payload}, std::nullopt,
                         "finderSync");
    ASSERT_TRUE(issued[1].is_null()) << issued.dump();
    const std::string ticket = issued[0];
    const char* kConsume = "consumeFinderActionTicketWithTicket:action:payload:reply:";
    EXPECT_EQ(h.call(kConsume, {ticket, "snapshots", payload}, std::nullopt, "gui")[0], true);
    // The same call with the same arguments must now fail, since the first one used the ticket up.
    EXPECT_EQ(h.call(kConsume, {ticket, "snapshots", payload}, std::nullopt, "gui")[0], false);

    auto byCLI = h.call("issueFinderActionTicketWithAction:payload:reply:", {"snapshots", payload});
    EXPECT_EQ(description(byCLI[1]), "Only the file-manager extension may issue file-manager action tickets");
    // The ticket is already spent, so false by itself would prove little. The message checked next
    // shows that the kind of client was the reason.
    auto consumedByCLI = h.call(kConsume, {ticket, "snapshots", payload});
    EXPECT_EQ(consumedByCLI[0], false);
    EXPECT_EQ(description(consumedByCLI[1]), "Only the Tessarune app may consume file-manager action tickets");
    // The action is the one accepted above, so the empty list in the payload is what makes this
    // request invalid.
    auto invalid = h.call("issueFinderActionTicketWithAction:payload:reply:", {"snapshots", "[]"}, std::nullopt,
                          "finderSync");
    EXPECT_EQ(description(invalid[1]), "File-manager action or payload is invalid");
}

// Two users who are no administrators: one floods the tickets and tries the
// other's ticket; neither costs the other anything.
TEST(Finder, EachUsersTicketsAreTheirOwn) {
    // The flood comes first and the owner's request second. A limit shared between users would
    // already be used up by then, and the owner's ticket would be refused.
    ServiceHarness h;
    TemporaryAccount flooder, owner;
    const char* kIssue = "issueFinderActionTicketWithAction:payload:reply:";
    const char* kConsume = "consumeFinderActionTicketWithTicket:action:payload:reply:";
    const std::string payload = "/home/a.txt";
    std::vector<std::pair<std::string, json>> flood(512, {kIssue, {"snapshot", payload}});
    size_t accepted = 0;
    // A call that got no proper reply may not be an array, so that is tested before its error slot
    // is read. Each accepted call adds 1.
    for (const auto& r : h.calls(flood, flooder.uid(), "finderSync")) accepted += r.is_array() && r[1].is_null();
    // Of the 512 requests 64 are accepted and the other 448 refused.
    EXPECT_EQ(accepted, 64u);

    auto issued = h.call(kIssue, {"snapshot", payload}, owner.uid(), "finderSync");
    ASSERT_TRUE(h.answered(issued));
    ASSERT_TRUE(issued[1].is_null()) << issued.dump();
    const std::string ticket = issued[0];
    // The flooder has to try before the owner does. The owner's success on the next line then
    // shows that a stranger's attempt neither works nor uses the ticket up.
    EXPECT_EQ(h.call(kConsume, {ticket, "snapshot", payload}, flooder.uid(), "gui")[0], false);
    EXPECT_EQ(h.call(kConsume, {ticket, "snapshot", payload}, owner.uid(), "gui")[0], true);
}

// Reads the volume UUID from the first tagged line of an fstab text. The tag "x-tessarune.volume="
// is 19 characters long and a UUID in text form 36, hence the two numbers. Without a tag the
// result is empty, and near the end of the text it can be shorter than 36, so callers that depend
// on it check the size.
std::string tagOf(const std::string& fstab) {
    auto at = fstab.find("x-tessarune.volume=");
    if (at == std::string::npos) return "";
    return fstab.substr(at + 19, 36);
}

// Takes one volume through creation, a move, a move refused because the volume is busy, and a move
// to the default place. After the completed steps fstab must still begin with the administrator's
// lines, byte for byte.
TEST(Volumes, CreationAndMountPointChangesKeepOtherFstabLines) {
    ServiceHarness h;
    MountSweep sweep;
    const std::string fstab = h.helper.under("/etc/fstab");
    runChecked({"mkdir", "-p", h.helper.under("/etc"), h.helper.under("/mnt")});
    // A comment and a line for the same file system, separated by tabs. The line shares its UUID
    // with the new volume's file system, so a rule matched by that UUID alone would hit the
    // administrator's entry.
    const std::string others = "# administrator's\nUUID=" + h.volume.fsUUID() + "\t/\tbtrfs\tdefaults\t0\t1\n";
    writeFile(fstab, others);

    const std::string container = h.volume.loopName();
    const std::string created = h.helper.under("/mnt/extra");
    sweep.paths.push_back(created);
    auto reply = h.call("createAPFSVolumeWithContainer:name:caseSensitive:passphrase:passphraseHint:quota:reserve:"
                        "mountpoint:reply:",
                        {container, "extra", true, nullptr, nullptr, nullptr, nullptr, created});
    ASSERT_TRUE(reply[1].is_null()) << reply.dump() << h.helper.log();
    const std::string message = reply[0];
    EXPECT_EQ(message.rfind("Created btrfs volume \"extra\" (" + container + "s", 0), 0u) << message;
    EXPECT_NE(message.find(") on " + container + ".\nPersisted mount at " + created + " via /etc/fstab."),
              std::string::npos)
        << message;
    std::string text = readFile(fstab);
    ASSERT_EQ(text.rfind(others, 0), 0u) << text;
    const std::string uuid = tagOf(text);
    ASSERT_EQ(uuid.size(), 36u) << text;
    // The tabs on both sides make the path match as a whole field. nofail and the device timeout
    // keep a boot from hanging or failing when the volume's device is missing.
    EXPECT_NE(text.find("\t" + created +
                        "\tbtrfs\trw,subvol=/extra,nosuid,nodev,nofail,x-systemd.device-timeout=10s,x-tessarune.volume="),
              std::string::npos)
        << text;

    // Cuts the device name out of the first pair of parentheses. In: Created btrfs volume "extra"
    // (loop0s3), the brackets stand at 29 and 37, so the cut starts at 30 and takes 37 - 29 - 1 =
    // 7 characters, which gives loop0s3.
    const std::string bsd = message.substr(message.find('(') + 1, message.find(')') - message.find('(') - 1);
    const std::string moved = h.helper.under("/mnt/moved");
    // Listed before the move is asked for, so the new place is covered even if the move goes only
    // part of the way and the test stops.
    sweep.paths.push_back(moved);
    auto move = h.call("setVolumeMountpointWithBsdName:volumeUUID:role:mountpoint:reply:", {bsd, uuid, "Data", moved});
    ASSERT_TRUE(move[1].is_null()) << move.dump();
    EXPECT_EQ(move[0], "Mount point updated; the volume is now mounted at " + moved + ".");
    text = readFile(fstab);
    EXPECT_EQ(text.rfind(others, 0), 0u);
    EXPECT_NE(text.find("\t" + moved + "\t"), std::string::npos);
    // The old path must be gone as a field of its own; a second line left for it would mount the
    // volume in both places at the next boot.
    EXPECT_EQ(text.find("\t" + created + "\t"), std::string::npos);

    // A volume in use does not move now, but keeps the new rule for its next mount.
    {
        const std::string busy = h.helper.under("/mnt/busy");
        // An open directory inside the mount makes a normal unmount fail as busy. The descriptor
        // closes at the end of this block, which the next move needs in order to succeed.
        UniqueFd open(::open((moved + "/").c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(open);
        auto refused = h.call("setVolumeMountpointWithBsdName:volumeUUID:role:mountpoint:reply:", {bsd, uuid, nullptr, busy});
        EXPECT_EQ(code(refused[1]), 1037) << refused.dump();
        EXPECT_NE(description(refused[1]).find("is in use and could not be unmounted"), std::string::npos);
        // Unlike the failed mount in a later test, this refusal leaves the new rule in fstab while
        // the volume stays where it is.
        EXPECT_NE(readFile(fstab).find("\t" + busy + "\t"), std::string::npos);
    }

    sweep.paths.push_back(h.helper.under("/media/extra"));
    auto back = h.call("setVolumeMountpointWithBsdName:volumeUUID:role:mountpoint:reply:", {bsd, uuid, nullptr, ""});
    ASSERT_TRUE(back[1].is_null()) << back.dump();
    EXPECT_EQ(back[0], "Mount point updated; the volume is now mounted at " + h.helper.under("/media/extra") + ".");
    // The default place keeps a line too, or the volume would not come back
    // after a reboot.
    text = readFile(fstab);
    EXPECT_EQ(text.rfind(others, 0), 0u) << text;
    EXPECT_NE(text.find("\t" + h.helper.under("/media/extra") +
                        "\tbtrfs\trw,subvol=/extra,nosuid,nodev,nofail,x-systemd.device-timeout=10s,"
                        "x-tessarune.volume=" + uuid),
              std::string::npos)
        << text;
}

// A volume created without a mount point goes to /media/<name>: it gets a
// boot-safe line there, and it never hides what a folder there holds.
TEST(Volumes, TheDefaultPlaceGetsALineAndIsCheckedLikeAChosenOne) {
    // Creates two volumes without naming a mount point: the first meets a folder in use at its
    // default place and is refused, the second finds its place free and gets the same kind of
    // fstab line as a chosen one.
    ServiceHarness h;
    MountSweep sweep;
    const std::string fstab = h.helper.under("/etc/fstab");
    runChecked({"mkdir", "-p", h.helper.under("/etc"), h.helper.under("/media/taken")});
    writeFile(h.helper.under("/media/taken/keep"), "x");
    const std::string container = h.volume.loopName();
    const char* kCreate =
        "createAPFSVolumeWithContainer:name:caseSensitive:passphrase:passphraseHint:quota:reserve:mountpoint:reply:";
    const json none = nullptr;

    auto refused = h.call(kCreate, {container, "taken", true, none, none, none, none, none});
    EXPECT_EQ(code(refused[1]), 1004) << refused.dump();
    EXPECT_EQ(description(refused[1]), "Mountpoint \"" + h.helper.under("/media/taken") + "\" is not an empty directory.");
    EXPECT_EQ(readFile(h.helper.under("/media/taken/keep")), "x");
    // Uses run and not runChecked because the command is expected to fail: a refused request must
    // not leave a subvolume behind.
    EXPECT_EQ(run({"btrfs", "subvolume", "show", h.volume.topLevel() + "/taken"}).status != 0, true);

    const std::string placed = h.helper.under("/media/fresh");
    sweep.paths.push_back(placed);
    auto made = h.call(kCreate, {container, "fresh", true, none, none, none, none, none});
    ASSERT_TRUE(made[1].is_null()) << made.dump() << h.helper.log();
    EXPECT_NE(std::string(made[0]).find("\nPersisted mount at " + placed + " via /etc/fstab."), std::string::npos)
        << made.dump();
    const std::string text = readFile(fstab);
    EXPECT_NE(text.find("\t" + placed + "\tbtrfs\trw,subvol=/fresh,nosuid,nodev,nofail,x-systemd.device-timeout=10s,"
                        "x-tessarune.volume="),
              std::string::npos)
        << text;
}

// Our diskutil, wrapped for one test process: the mount at a new place
// fails on purpose, or lands somewhere else, or an unmount finds a process
// looking into the mount for a moment, as a mode file says; every other
// command runs the real tool.
struct DiskutilWrapper {
    // Members are initialised in the order they are declared, and real is built from tool, so tool
    // has to stay first.
    std::string tool = InstalledBuild::shared().prefix() + "/libexec/diskutil";
    std::string real = tool + ".real";
    std::string modeFile;
    std::string heldMark;
    explicit DiskutilWrapper(const std::string& dir) : modeFile(dir + "/diskutil-mode"), heldMark(dir + "/held") {
        // The real tool is moved aside before the script takes its name, since the script ends by
        // running it under the .real name for whatever the mode does not intercept.
        runChecked({"mv", tool, real});
        // The mode file is read at each run, and a missing one means plain pass-through. For
        // look-briefly a background process enters the mount, leaves a mark and stays 0.2 seconds;
        // the script waits for the mark, at most 500 times 0.01 or 5 seconds, before the real
        // unmount. Its streams go to /dev/null so it does not hold the caller's pipes open.
        // fail-new and elsewhere act just on mount points given under /proc/, so a mount by
        // ordinary path still works.
        writeFile(tool,
                  "#!/bin/sh\n"
                  "mode=$(cat " + modeFile + " 2>/dev/null)\n"
                  "case \"$1 $mode\" in\n"
                  "  'unmount look-briefly '*)\n"
                  "    rm -f " + heldMark + "\n"
                  "    (cd \"${mode#look-briefly }\" && : >" + heldMark + " && exec sleep 0.2) </dev/null >/dev/null 2>&1 &\n"
                  "    n=0; while [ ! -e " + heldMark + " ] && [ $n -lt 500 ]; do sleep 0.01; n=$((n+1)); done ;;\n"
                  "esac\n"
                  "if [ \"$1\" = mount ]; then\n"
                  "  case \"$mode\" in\n"
                  "    fail-all) echo 'mount failed on purpose' >&2; exit 1 ;;\n"
                  "    fail-new) case \"$3\" in /proc/*) echo 'mount failed on purpose' >&2; exit 1 ;; esac ;;\n"
                  "    elsewhere\\ *) case \"$3\" in /proc/*) exec " + real + " mount -mountPoint \"${mode#elsewhere }\" \"$4\" ;; esac ;;\n"
                  "  esac\n"
                  "fi\n"
                  "exec " + real + " \"$@\"\n");
        runChecked({"chmod", "0755", tool});
    }
    // Moving the real tool back over the script ends the wrapping and removes the script in one
    // step.
    ~DiskutilWrapper() { run({"mv", real, tool}); }
    // Takes effect with the next command the helper runs, as the script itself does not change.
    void mode(const std::string& m) { writeFile(modeFile, m); }
};

// A process that looks into the volume just as it moves (a watcher of the
// mount table opening the mount to learn what it is, as every helper does)
// does not make the volume "in use": the move waits it out.
TEST(Volumes, AMoveWaitsOutABriefLookIntoTheVolume) {
    ServiceHarness h;
    MountSweep sweep;
    // Declared last, so it is destroyed first and the real tool is back in place by the time the
    // sweep and the harness go.
    DiskutilWrapper diskutil(h.helper.root());
    const std::string fstab = h.helper.under("/etc/fstab");
    runChecked({"mkdir", "-p", h.helper.under("/etc"), h.helper.under("/mnt")});
    const std::string first = h.helper.under("/mnt/extra");
    const std::string moved = h.helper.under("/mnt/moved");
    sweep.paths = {first, moved};
    auto made = h.call("createAPFSVolumeWithContainer:name:caseSensitive:passphrase:passphraseHint:quota:reserve:"
                       "mountpoint:reply:",
                       {h.volume.loopName(), "extra", true, nullptr, nullptr, nullptr, nullptr, first});
    ASSERT_TRUE(made[1].is_null()) << made.dump() << h.helper.log();
    const std::string message = made[0];
    const std::string bsd = message.substr(message.find('(') + 1, message.find(')') - message.find('(') - 1);
    const std::string uuid = tagOf(readFile(fstab));

    // Set after the volume has been created, and aimed at the place it is about to leave, because
    // that is the mount the move has to take down.
    diskutil.mode("look-briefly " + first);
    auto move = h.call("setVolumeMountpointWithBsdName:volumeUUID:role:mountpoint:reply:", {bsd, uuid, nullptr, moved});
    ASSERT_TRUE(move[1].is_null()) << move.dump();
    // Without the mark nobody would have been inside the mount, and the move would have succeeded
    // without proving anything.
    EXPECT_EQ(::access(diskutil.heldMark.c_str(), F_OK), 0) << "the look was in place when the unmount began";
    // mountpoint -q exits with 0 for a mount point, so the two checks say that the volume is at
    // the new place and no longer at the old one.
    EXPECT_EQ(run({"mountpoint", "-q", moved}).status, 0);
    EXPECT_NE(run({"mountpoint", "-q", first}).status, 0);
    EXPECT_NE(readFile(fstab).find("\t" + moved + "\t"), std::string::npos);
}

// A move whose new mount fails puts the old rule back and the volume at its
// old place (or says that it could not); a volume that comes up somewhere
// else is reported, not taken for a success.
TEST(Volumes, AFailedMoveRestoresTheOldRuleAndPlace) {
    // The three failures build on each other: each starts from the rule and the place the one
    // before it left. Reordering them changes which rule and place count as the previous ones.
    ServiceHarness h;
    MountSweep sweep;
    DiskutilWrapper diskutil(h.helper.root());
    const std::string fstab = h.helper.under("/etc/fstab");
    runChecked({"mkdir", "-p", h.helper.under("/etc"), h.helper.under("/mnt")});
    const char* kMove = "setVolumeMountpointWithBsdName:volumeUUID:role:mountpoint:reply:";
    const std::string container = h.volume.loopName();
    const std::string first = h.helper.under("/mnt/extra");
    const std::string moved = h.helper.under("/mnt/moved");
    const std::string elsewhere = h.helper.under("/mnt/elsewhere");
    // The wrapper mounts straight onto this directory behind the helper's back, so the test has to
    // make it.
    runChecked({"mkdir", "-p", elsewhere});
    sweep.paths = {first, moved, elsewhere};
    auto made = h.call("createAPFSVolumeWithContainer:name:caseSensitive:passphrase:passphraseHint:quota:reserve:"
                       "mountpoint:reply:",
                       {container, "extra", true, nullptr, nullptr, nullptr, nullptr, first});
    ASSERT_TRUE(made[1].is_null()) << made.dump() << h.helper.log();
    const std::string message = made[0];
    const std::string bsd = message.substr(message.find('(') + 1, message.find(')') - message.find('(') - 1);
    const std::string uuid = tagOf(readFile(fstab));
    ASSERT_EQ(uuid.size(), 36u);
    // Reads fstab anew at each call, so the same helper can be used before and after every step.
    // The tabs keep one path from matching as part of a longer one.
    auto ruleAt = [&](const std::string& at) { return readFile(fstab).find("\t" + at + "\t") != std::string::npos; };
    auto mountedAt = [&](const std::string& at) { return run({"mountpoint", "-q", at}).status == 0; };

    // The new mount fails: the old rule and the old place come back.
    diskutil.mode("fail-new");
    auto failed = h.call(kMove, {bsd, uuid, nullptr, moved});
    EXPECT_EQ(code(failed[1]), 1032) << failed.dump();
    // The first sentence is what the wrapper wrote to its error output; the helper passes it on
    // and adds what became of the volume.
    EXPECT_EQ(description(failed[1]), "mount failed on purpose The previous mount location was restored.");
    EXPECT_TRUE(ruleAt(first));
    EXPECT_FALSE(ruleAt(moved));
    EXPECT_TRUE(mountedAt(first));

    // The volume comes up at another place than the one asked for.
    diskutil.mode("elsewhere " + elsewhere);
    // Here the tool reports success, so the helper can notice the wrong place only by looking at
    // where the volume is mounted. The rule is not put back this time: it goes on naming the place
    // that was asked for.
    auto astray = h.call(kMove, {bsd, uuid, nullptr, moved});
    EXPECT_EQ(code(astray[1]), 1004) << astray.dump();
    EXPECT_EQ(description(astray[1]),
              "extra was remounted at " + elsewhere + ", not " + moved + ". The /etc/fstab rule points at " + moved +
                  "; check that the path is an empty directory that the system can mount over.");
    EXPECT_TRUE(mountedAt(elsewhere));

    // Neither the new place nor the old one takes it: the rule is restored
    // and the reply says the volume stays unmounted.
    diskutil.mode("fail-all");
    const std::string third = h.helper.under("/mnt/third");
    sweep.paths.push_back(third);
    auto stranded = h.call(kMove, {bsd, uuid, nullptr, third});
    EXPECT_EQ(code(stranded[1]), 1032) << stranded.dump();
    EXPECT_EQ(description(stranded[1]),
              "mount failed on purpose The previous /etc/fstab rule was restored, but the volume could not be "
              "remounted; mount it manually or replug it.");
    // The rule restored is the one for the moved path, left by the step before, and neither the
    // first rule nor the place where the volume was actually mounted.
    EXPECT_TRUE(ruleAt(moved));
    EXPECT_FALSE(ruleAt(third));
}

// Runs the create and move calls with one bad argument after another and expects each to be
// refused with its own code. A second part repeats both calls as an ordinary user.
TEST(Volumes, ArgumentsAreCheckedBeforeAnythingRuns) {
    ServiceHarness h;
    // The parent directory exists, so the case with a tab in its path under /mnt is not refused
    // merely for a missing parent, as the one under /missing may be.
    runChecked({"mkdir", "-p", h.helper.under("/mnt")});
    const std::string c = h.volume.loopName();
    const char* kCreate =
        "createAPFSVolumeWithContainer:name:caseSensitive:passphrase:passphraseHint:quota:reserve:mountpoint:reply:";
    const char* kMove = "setVolumeMountpointWithBsdName:volumeUUID:role:mountpoint:reply:";
    const json none = nullptr;
    // One row for each refused call. Both methods share the table because both put their error in
    // slot 1 of the reply.
    struct Case {
        const char* method;
        json args;
        int64_t code;
        std::string text;  // "" for any
    } cases[] = {
        {kCreate, {"Disk7", "x", true, none, none, none, none, none}, 1001,
         "Container must be a device name such as loop0 or sda."},
        {kCreate, {c, "-x", true, none, none, none, none, none}, 1002,
         "Volume name is empty or contains illegal characters."},
        {kCreate, {c, "a/b", true, none, none, none, none, none}, 1002, ""},
        {kCreate, {c, "x", true, none, none, "1.5G", none, none}, 1002, "Invalid quota \"1.5G\" (use e.g. 100G)."},
        {kCreate, {c, "x", true, none, none, "", none, none}, 1002, ""},
        {kCreate, {c, "x", true, none, none, none, "50 G", none}, 1002, "Invalid reserve \"50 G\" (use e.g. 50G)."},
        {kCreate, {c, "x", true, none, none, none, none, h.helper.under("/mnt/a\tb")}, 1004, ""},
        {kCreate, {c, "x", true, none, none, none, none, h.helper.under("/missing/x")}, 1004, ""},
        {kCreate, {c, "x", true, none, none, none, none, h.helper.under("/etc")}, 1004, ""},
        {kCreate, {c, "x", true, none, "tab\there", none, none, none}, 1002,
         "Passphrase hint contains control characters."},
        {kCreate, {c, "x", false, none, none, none, none, none}, 1099,
         "btrfs volumes are always case-sensitive, so a case-insensitive volume cannot be created."},
        {kCreate, {c, "x", true, "secret", none, none, none, none}, 1099,
         "btrfs has no per-volume encryption, so an encrypted volume cannot be created."},
        {kCreate, {c, "x", true, none, none, none, "50G", none}, 1099,
         "btrfs cannot reserve space for a single volume, so a reserve cannot be set."},
        {kCreate, {c, "x", true, none, none, "1G", none, none}, 1099,
         "Quotas are not enabled on this btrfs file system, so a quota cannot be set."},
        {kMove, {c, h.volumeUUID(), none, none}, 1001, "Invalid volume device \"" + c + "\"."},
        {kMove, {c + "s1", "nope", none, none}, 1001, "Volume UUID is malformed."},
        {kMove, {c + "s1", h.volumeUUID(), none, none}, 1001, ""},
    };
    std::vector<std::pair<std::string, json>> calls;
    for (const auto& k : cases) calls.push_back({k.method, k.args});
    auto replies = h.calls(calls);
    // Replies are compared with the table by index, so their number is settled first.
    ASSERT_EQ(replies.size(), std::size(cases));
    for (size_t i = 0; i < replies.size(); ++i) {
        const json& err = replies[i][1];
        EXPECT_EQ(code(err), cases[i].code) << i << ": " << replies[i].dump();
        if (!cases[i].text.empty()) {
            EXPECT_EQ(description(err), cases[i].text) << i;
        }
    }
    // Passphrases never reach the log.
    EXPECT_EQ(h.helper.log().find("secret"), std::string::npos);
    // A non-administrator may not create or move volumes, but may pin.
    auto denied = h.calls({{kCreate, {c, "y", true, none, none, none, none, none}},
                           {kMove, {c + "s1", h.volumeUUID(), none, none}}},
                          65534);
    // The calls were made as user 65534. The error is read from the last slot of each reply, and
    // both must fail for lack of rights.
    for (const auto& r : denied) EXPECT_EQ(code(r.back()), 1040) << r.dump();
}

}  // namespace
}  // namespace tr::testing
