// Snapshot creation, deletion, protection and tags through the installed
// helper on a real btrfs volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "tests/support/TemporaryAccount.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/rules/HelperSettings.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;

constexpr const char* kCreateSafety = "createSafetySnapshotOnVolume:label:reply:";

TEST(SnapshotCreation, ComposesNamesRecordsLabelsAndWritesActivity) {
    ServiceHarness h;
    // A creation answers two slots: the new snapshot's name, then the error, which is null on
    // success. One client run sends all three, so the replies and the activity records can be
    // checked by position.
    auto replies = h.calls({{kCreate, {h.volumeUUID(), "Before upgrade"}},
                            {kCreateSafety, {h.volumeUUID(), "restore"}},
                            {kCreate, {h.volumeUUID(), ""}}});
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& r : replies) ASSERT_TRUE(r[1].is_null()) << r.dump();
    const std::string manual = replies[0][0], safety = replies[1][0], unlabelled = replies[2][0];
    EXPECT_EQ(SnapshotNameInfo::kindOf(manual), SnapshotNameInfo::Kind::manual());
    // The name carries the label with the space turned into a hyphen, while the activity record
    // further down keeps it as typed.
    EXPECT_EQ(SnapshotNameInfo::parse(manual).label, std::optional<std::string>("Before-upgrade"))
        << "label sanitised by the naming scheme: " << manual;
    EXPECT_EQ(SnapshotNameInfo::kindOf(safety), SnapshotNameInfo::Kind::safety());
    EXPECT_NE(manual, unlabelled);

    auto names = h.snapshotNames();
    EXPECT_EQ(names.size(), 3u);

    auto log = h.activity();
    // Indexing writes records of its own, in the background.
    std::erase_if(log, [](const json& e) { return e["kind"] == "indexSnapshot"; });
    // A fatal check, because the lines below index the records. With the indexing records gone,
    // one is left per creation, in call order.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["kind"], "createSnapshot");
    EXPECT_EQ(log[0]["snapshotName"], manual);
    EXPECT_EQ(log[0]["detail"], "Before upgrade");
    EXPECT_EQ(log[0]["succeeded"], true);
    EXPECT_EQ(log[0]["client"], "cli");
    EXPECT_EQ(log[0]["volumeUUID"], h.volumeUUID());
    // A safety snapshot's label is wrapped in a sentence, unlike a manual one's, which is the
    // whole detail.
    EXPECT_EQ(log[1]["detail"], "Safety snapshot (restore); pruned after the retention period");
    EXPECT_EQ(log[2]["detail"], "");

    const std::string helperLog = h.helper.log();
    EXPECT_NE(helperLog.find("Call createSnapshot(volume=" + h.volumeUUID() + ", label=Before upgrade)"),
              std::string::npos);
    // The text stops after "on " so that the check does not depend on how the log names the
    // volume.
    EXPECT_NE(helperLog.find("createSnapshot OK: " + manual + " on "), std::string::npos);
}

TEST(SnapshotCreation, RefusesBadArgumentsWithTheirCodes) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    struct Case {
        const char* method;
        std::string volume, label;
        int64_t code;
        std::string text;  // expected description, or "" for any
    };
    // The rows sit on the edges of the rules. The UUIDs are malformed by a final G or a missing
    // first character, while a well-formed but unknown one gets 1010 instead of 1001. The label
    // with the accented letter has 64 + 32 + 2 + 30 = 128 bytes but only 127 characters, so its
    // refusal shows that the limit counts bytes.
    const std::vector<Case> cases = {
        {kCreate, "0A1B2C3D-0000-0000-0000-00000000000G", "x", 1001, "Volume UUID is malformed"},
        {kCreate, uuid.substr(1), "x", 1001, "Volume UUID is malformed"},
        {kCreate, uuid, "a/b", 1002, "Label must be 0-127 chars, no slashes, no control chars"},
        {kCreate, uuid, "tab\there", 1002, ""},
        {kCreate, uuid, std::string(128, 'x'), 1002, ""},
        {kCreate, uuid, std::string(64, 'a') + std::string(32, 'b') + "\xC3\xA9" + std::string(30, 'c'), 1002, ""},
        {kCreate, "0A1B2C3D-0000-0000-0000-000000000001", "x", 1010, ""},
        {kCreateSafety, "nope", "x", 1001, "Volume UUID is malformed"},
    };
    std::vector<std::pair<std::string, json>> calls;
    for (const auto& c : cases) calls.push_back({c.method, {c.volume, c.label}});
    auto replies = h.calls(calls);
    // Must hold before the loop, which pairs reply i with case i.
    ASSERT_EQ(replies.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(replies[i][0].is_null());
        EXPECT_EQ(code(replies[i][1]), cases[i].code) << replies[i].dump();
        if (!cases[i].text.empty()) {
            EXPECT_EQ(description(replies[i][1]), cases[i].text);
        }
    }
    // 127 bytes and U+007F are fine.
    auto ok = h.call(kCreate, {uuid, std::string(126, 'x') + "\x7F"});
    EXPECT_TRUE(ok[1].is_null()) << ok.dump();

    // Each failure was recorded; a malformed UUID has no volume name.
    auto log = h.activity();
    // Indexing writes records of its own, in the background.
    std::erase_if(log, [](const json& e) { return e["kind"] == "indexSnapshot"; });
    // Eight refusals and the one creation that succeeded make nine records.
    ASSERT_EQ(log.size(), cases.size() + 1);
    EXPECT_EQ(log[0]["succeeded"], false);
    EXPECT_EQ(log[0]["volumeName"], "");
    EXPECT_EQ(log[0]["errorMessage"], "Volume UUID is malformed");
    // Nothing was created, so the record leaves the key out instead of holding an empty name.
    EXPECT_FALSE(log[0].contains("snapshotName"));
    // Record 2 belongs to the third case, label "a/b" on the real volume.
    EXPECT_NE(log[2]["volumeName"], "") << "a bad label on a real volume names it";
    // The last case goes through the safety method, and the log names that operation, not the
    // plain creation.
    EXPECT_NE(h.helper.log().find("createSafetySnapshot failed: Volume UUID is malformed"), std::string::npos);
}

TEST(SnapshotCreation, NonAdministratorIsRefused) {
    ServiceHarness h;
    auto r = h.call(kCreate, {h.volumeUUID(), "x"}, uid_t(65534));
    // The refusal is an ordinary reply with its error slot filled, not a frame error.
    ASSERT_TRUE(r.is_array()) << r.dump();
    EXPECT_EQ(code(r[1]), 1040);
    // A caller turned away for lack of rights leaves no record, unlike the bad arguments above,
    // which are recorded as failures.
    EXPECT_TRUE(h.activity().empty());
}

constexpr const char* kDelete = "deleteSnapshotWithName:onVolume:force:reply:";
constexpr const char* kProtect = "setProtectedWithName:onVolume:isProtected:reply:";
constexpr const char* kTag = "setSnapshotTagWithName:onVolume:tag:reply:";
constexpr const char* kDeleteMany = "deleteSnapshotsWithSpecsJSON:onVolume:reply:";

// Gives null when no record has the name. Looking up a key in that null gives null again, so a
// comparison with an expected value fails instead of throwing.
json recordNamed(const json& list, const std::string& name) {
    for (const auto& r : list)
        if (r["name"] == name) return r;
    return json();
}

TEST(SnapshotChanges, ProtectTagDeleteAndListRoundTrips) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    auto made = h.calls({{kCreate, {uuid, "a"}}, {kCreate, {uuid, "b"}}});
    const std::string a = made[0][0], b = made[1][0];

    // The listing comes last in the same run, so it shows the effect of the three changes before
    // it.
    auto r = h.calls({
        {kProtect, {a, uuid, true}},
        {kProtect, {a, uuid, true}},  // already protected: nothing to write, still recorded
        {kTag, {b, uuid, "hello"}},
        {kList, {uuid, false, false}},
    });
    ASSERT_EQ(r.size(), 4u);
    // Protecting, tagging and deleting have no result to return, so their error is slot 0, where a
    // creation has the name.
    EXPECT_TRUE(r[0][0].is_null()) << r[0].dump();
    EXPECT_TRUE(r[1][0].is_null()) << r[1].dump();
    EXPECT_TRUE(r[2][0].is_null()) << r[2].dump();
    auto list = dataJSON(r[3][0]);
    EXPECT_EQ(recordNamed(list, a)["isProtected"], true);
    // Protection set by a user is told apart from protection that follows from a policy.
    EXPECT_EQ(recordNamed(list, a)["isAutoProtected"], false);
    EXPECT_EQ(recordNamed(list, a)["displayName"], "a");
    EXPECT_EQ(recordNamed(list, b)["isProtected"], false);
    EXPECT_EQ(recordNamed(list, b)["tag"], "hello");
    // The tag check above has shown that b is listed, so a missing key here really means no size.
    EXPECT_FALSE(recordNamed(list, b).contains("reclaimSizeBytes")) << "quotas are off: no size is known";

    struct Case {
        const char* method;
        json args;
        int64_t code;  // 0: success
        std::string text;
    };
    // The rows depend on their order. Snapshot a is still protected from the calls above, so the
    // plain deletion is refused first and the forced one near the end succeeds. Both deletions
    // that work come last, since earlier ones would turn the rows that need a and b into 1020. An
    // OS-managed name is refused even with force, and the two long tags sit one byte over the
    // limit and exactly on it.
    const std::vector<Case> cases = {
        {kDelete, {a, uuid, false}, 1035, "Refusing to delete a protected snapshot. Unhold it first, or force the deletion (trune destroy -f)."},
        {kDelete, {"com.apple.os.update-X", uuid, true}, 1021,
         "Refusing to delete OS-managed snapshot \"com.apple.os.update-X\""},
        {kProtect, {"com.apple.os.update-X", uuid, true}, 1021,
         "Cannot toggle protection on OS-managed snapshot \"com.apple.os.update-X\""},
        {kDelete, {"a/b", uuid, false}, 1003, "Snapshot name is malformed"},
        {kDelete, {"..", uuid, false}, 1003, "Snapshot name is malformed"},
        {kDelete, {"", uuid, false}, 1003, "Snapshot name is malformed"},
        {kDelete, {a, "bad", false}, 1001, "Volume UUID is malformed"},
        {kDelete, {"com.brambleoak.Tessarune.manual.gone", uuid, false}, 1020, "Snapshot no longer exists"},
        {kProtect, {"gone", uuid, true}, 1020, "Snapshot disappeared before its protection state could be changed"},
        {kTag, {"gone", uuid, "x"}, 1020, "Snapshot disappeared before its tag could be changed"},
        {kTag, {b, uuid, std::string(8193, 't')}, 1099, "Tag is too large (8193 bytes; limit 8192)."},
        {kTag, {b, uuid, std::string(8192, 't')}, 0, ""},
        {kTag, {b, uuid, ""}, 0, ""},
        {kDelete, {a, uuid, true}, 0, ""},
        {kDelete, {b, uuid, false}, 0, ""},
    };
    std::vector<std::pair<std::string, json>> calls;
    for (const auto& c : cases) calls.push_back({c.method, c.args});
    auto replies = h.calls(calls);
    ASSERT_EQ(replies.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // code() reads a null slot as 0, so one comparison covers the successes and the refusals.
        EXPECT_EQ(code(replies[i][0]), cases[i].code) << replies[i].dump();
        if (!cases[i].text.empty()) {
            EXPECT_EQ(description(replies[i][0]), cases[i].text);
        }
    }
    // The last two rows deleted a and b, and none of the refused calls left anything behind.
    EXPECT_TRUE(h.snapshotNames().empty());

    auto log = h.activity();
    std::vector<std::string> details;
    // Indexing writes records of its own, in the background.
    for (const auto& e : log)
        if (e["succeeded"] == true && e["kind"] != "indexSnapshot") details.push_back(e["kind"].get<std::string>() + ":" + e["detail"].get<std::string>());
    // Protection appears twice because the repeated call is recorded as well. Tags show up by size
    // only, "hello" as 5 bytes, and an empty tag as cleared. The force suffix appears just on the
    // deletion that asked for it.
    EXPECT_EQ(details, (std::vector<std::string>{"createSnapshot:a", "createSnapshot:b", "setProtection:protected",
                                                 "setProtection:protected", "setTag:tag set (5 bytes)",
                                                 "setTag:tag set (8192 bytes)", "setTag:tag cleared",
                                                 "deleteSnapshot:" + a + " (force)", "deleteSnapshot:" + b}));
    // A refusal of a well-formed name on a real volume names the volume.
    for (const auto& e : log)
        if (!e["succeeded"].get<bool>() && e.value("errorMessage", std::string()) == "Snapshot no longer exists") {
            EXPECT_NE(e["volumeName"], "");
        }
    const std::string helperLog = h.helper.log();
    // The trace line gives the tag's length in place of its text, which the next check relies on.
    EXPECT_NE(helperLog.find("Call setSnapshotTag(name=" + b + ", volume=" + uuid + ", tagBytes=5)"), std::string::npos);
    EXPECT_EQ(helperLog.find("hello"), std::string::npos) << "the tag itself is never logged";
    EXPECT_NE(helperLog.find("deleteSnapshot OK: " + a), std::string::npos);
}

TEST(SnapshotChanges, ForeignSnapshotsAreProtectedByPolicy) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    // Another tool's read-only snapshot of the volume.
    runChecked({"btrfs", "subvolume", "snapshot", "-r", h.volume.volume(), h.volume.topLevel() + "/other-tool"});
    // The new volume holds nothing else, so the single name listed must be the other tool's
    // snapshot.
    auto names = h.snapshotNames();
    ASSERT_EQ(names.size(), 1u);
    const std::string foreign = names[0];

    SchedulePolicy policy;
    policy.protectForeignSnapshots = true;
    // The policy is sent first in the same run, so the listing and both deletions after it are
    // judged by it. JSON arguments of this kind travel as base64 text.
    auto r = h.calls({{"setScheduleForVolume:policyJSON:reply:", {uuid, base64(toJSON(policy).dump())}},
                      {kList, {uuid, false, false}},
                      {kDelete, {foreign, uuid, false}},
                      {kDelete, {foreign, uuid, true}}});
    ASSERT_EQ(r.size(), 4u);
    EXPECT_TRUE(r[0][1].is_null()) << r[0].dump();
    auto record = recordNamed(dataJSON(r[1][0]), foreign);
    EXPECT_EQ(record["isProtected"], true);
    // True here because the policy protects the snapshot and nobody set a hold on it.
    EXPECT_EQ(record["isAutoProtected"], true);
    // Policy protection acts like a hold: a plain deletion gets 1035, and force gets past it.
    EXPECT_EQ(code(r[2][0]), 1035);
    EXPECT_TRUE(r[3][0].is_null()) << r[3].dump();
}

TEST(SnapshotChanges, BatchDeletionReportsEachItemAndPushesOnce) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    // The creations' own coalesced push must be out before the batch's
    // connection listens, or it would be counted as the batch's.
    auto setUp = h.callAndAwait({{kCreate, {uuid, "one"}}, {kCreate, {uuid, "two"}}, {kCreate, {uuid, "kept"}}},
                                "snapshotsChangedWithVolumeUUID:", 30000);
    std::vector<json> made;
    // The frames mix pushes with replies. The replies alone, in call order, give the three names.
    for (const auto& f : setUp)
        if (f.contains("reply")) made.push_back(f["reply"]);
    ASSERT_EQ(made.size(), 3u);
    // If the last frame were a reply, the wait would have run out without a push, and a late one
    // could still be counted as the batch's.
    ASSERT_TRUE(setUp.back().contains("event")) << "the creations are pushed: " << json(setUp).dump();
    const std::string one = made[0][0], two = made[1][0], kept = made[2][0];
    ASSERT_TRUE(h.call(kProtect, {kept, uuid, true})[0].is_null()) << h.helper.log();

    // Five items with different fates: a plain deletion, a protected snapshot, the first name
    // again, an OS-managed name with force, and a forced deletion.
    json specs = json::array({json{{"name", one}, {"force", false}}, json{{"name", kept}, {"force", false}},
                              json{{"name", one}, {"force", false}},
                              json{{"name", "com.apple.os.update-1"}, {"force", true}},
                              json{{"name", two}, {"force", true}}});
    // Listens for one more second after the reply, so a second push for the same batch would be
    // seen and counted.
    auto frames = h.callAndListen({{kDeleteMany, {base64(specs.dump()), uuid}}}, 1000);
    json reply;
    int pushes = 0;
    for (const auto& f : frames) {
        // Free-space pushes follow disk events anywhere on the machine.
        if (f.contains("event") && f["event"] == "freeSpaceUpdateWithJsonStates:") continue;
        // Index progress is pushed as well; only changes count here.
        if (f.contains("event") && f["event"] == "indexProgressWithVolumeUUID:snapshotXID:phase:filesScanned:") continue;
        if (f.contains("event")) {
            EXPECT_EQ(f["event"], "snapshotsChangedWithVolumeUUID:");
            // The push carries the volume UUID in lower case, whatever the case used in the call.
            EXPECT_EQ(f["args"][0], toLower(uuid));
            ++pushes;
        } else {
            reply = f["reply"];
        }
    }
    EXPECT_EQ(pushes, 1) << "one push for the whole batch";
    ASSERT_TRUE(reply.is_array());
    EXPECT_TRUE(reply[1].is_null());
    auto outcomes = dataJSON(reply[0]);
    // One outcome per item, in the order sent, duplicates included. The third repeats the first
    // name and finds it gone, which shows that the items are worked through in turn and that a
    // failed one does not stop the rest.
    ASSERT_EQ(outcomes.size(), 5u);
    // Compares the whole object: a deletion that worked holds the name and no error or warning
    // key.
    EXPECT_EQ(outcomes[0], (json{{"name", one}}));
    EXPECT_EQ(outcomes[1]["error"], "Refusing to delete a protected snapshot. Unhold it first, or force the deletion (trune destroy -f).");
    EXPECT_EQ(outcomes[2]["error"], "Snapshot no longer exists");
    EXPECT_EQ(outcomes[3]["error"], "Refusing to delete OS-managed snapshot \"com.apple.os.update-1\"");
    EXPECT_EQ(outcomes[4], (json{{"name", two}}));
    EXPECT_EQ(h.snapshotNames(), std::vector<std::string>{kept});

    // Whole-call failures: a malformed UUID before decoding, then bad data.
    auto bad = h.calls({{kDeleteMany, {base64("[]"), "nope"}}, {kDeleteMany, {base64("{\"x\":1}"), uuid}},
                        {kDeleteMany, {base64("[]"), uuid}}});
    EXPECT_EQ(code(bad[0][1]), 1001);
    // Any error will do: the check does not depend on which code undecodable data gets.
    EXPECT_NE(code(bad[1][1]), 0);
    EXPECT_TRUE(bad[1][0].is_null());
    EXPECT_EQ(dataJSON(bad[2][0]), json::array());
    EXPECT_NE(h.helper.log().find("Call deleteSnapshots(volume=" + uuid + ", count=0)"), std::string::npos);
}

TEST(SnapshotListing, SizesFromQuotaGroupsForTheCommandLine) {
    // Quotas are what the sizes come from, so the volume is made with them on. The members are
    // built in declaration order, the volume before the helper.
    ServiceHarness h{BtrfsFixture({.enableQuotas = true}), InstalledHelper()};
    const std::string uuid = h.volumeUUID();
    writeFile(h.volume.volume() + "/data", std::string(1 << 20, 'x'));
    auto made = h.call(kCreate, {uuid, "sized"});
    const std::string name = made[0];
    json r;
    bool sizesPushed = false;
    // The two flags ask for sizes without forcing a new measurement. The client lingers 200 ms
    // because sizes are also pushed, apart from the reply.
    const auto frames = h.callAndListen({{kList, {uuid, true, false}}}, 200);
    for (const auto& f : frames) {
        if (!f.contains("event")) r = f["reply"];
        else if (f["event"] == "snapshotSizesUpdateWithVolumeUUID:jsonSizes:") sizesPushed = true;
    }
    EXPECT_TRUE(sizesPushed) << "measured sizes are pushed to connected clients: " << json(frames).dump();
    auto record = recordNamed(dataJSON(r[0]), name);
    ASSERT_TRUE(record.is_object()) << r.dump();
    EXPECT_TRUE(record.contains("reclaimSizeBytes")) << record.dump();
    // A measured size comes with a generation number, which is at least 1.
    EXPECT_GE(record["sizeGeneration"].get<uint64_t>(), 1u);
    // Measuring switched off hides every size.
    HelperSettings settings;
    settings.measureSnapshotSizes = false;
    // The setting is changed before the listing in the same run. The listing asks for sizes and a
    // forced refresh, so only the setting can keep the size out.
    auto off = h.calls({{"setHelperSettings:reply:", {base64(toJSON(settings).dump())}}, {kList, {uuid, true, true}}});
    EXPECT_FALSE(recordNamed(dataJSON(off[1][0]), name).contains("reclaimSizeBytes"));
}

TEST(SnapshotListing, ValidatesAndAnswersForAVolumeWithoutHistory) {
    ServiceHarness h;
    // Bad UUIDs and a volume with nothing indexed go side by side, to show that an empty answer
    // and an error stay distinct. In all five replies the data is slot 0 and the error slot 1.
    auto r = h.calls({{kList, {"nope", true, true}},
                      {"indexedXIDsOnVolume:reply:", {h.volumeUUID()}},
                      {"indexedXIDsOnVolume:reply:", {"nope"}},
                      {"getSnapshotEntriesOnVolume:xid:parentPath:reply:", {h.volumeUUID(), 1, "/"}},
                      {"searchSnapshotEntriesOnVolume:xid:query:reply:", {"nope", 1, "q"}}});
    EXPECT_EQ(code(r[0][1]), 1001);
    EXPECT_EQ(dataJSON(r[1][0]), json::array());
    EXPECT_EQ(code(r[2][1]), 1001);
    // Nothing indexed on the volume yet: no entries, no error.
    EXPECT_TRUE(r[3][1].is_null()) << r[3].dump();
    EXPECT_EQ(dataJSON(r[3][0]), json::array());
    EXPECT_EQ(code(r[4][1]), 1001);
    const std::string log = h.helper.log();
    // The two true flags appear in the trace as the words "sizes" and "force".
    EXPECT_NE(log.find("Call listSnapshots(volume=nope, sizes, force)"), std::string::npos);
    EXPECT_NE(log.find("listSnapshots failed: Volume UUID is malformed"), std::string::npos);
    EXPECT_NE(log.find("searchSnapshotEntries failed: Volume UUID is malformed"), std::string::npos);
}

// A user who writes listings on many connections without reading the answers
// holds a bounded share of the helper: its memory and threads stay flat, the
// calls past the share are refused at once, root is answered throughout, and
// the user's lines do not push root's out of the log.
TEST(SnapshotListing, AUsersCallsQueuedWithoutReadingStayBounded) {
    TemporaryAccount other;
    ServiceHarness h{BtrfsFixture(), InstalledHelper(InstalledHelper::Options{.debugLog = false})};
    const std::string uuid = h.volumeUUID();
    // Written before the flood so that the end of the test can look for this line again, to see
    // whether the user's calls pushed it out of the log.
    ASSERT_TRUE(h.answered(h.call(kCreate, {uuid, "before the flood"})));
    const std::string rootLine = "Call createSnapshot(volume=" + uuid + ", label=before the flood)";
    ASSERT_NE(h.helper.log().find(rootLine), std::string::npos) << h.helper.log();

    // Takes its starting value on construction, so it has to come after the helper is up and
    // before the flood begins.
    AnonymousMemoryPeak growth(h.helper.pid());
    const json listing = {uuid, false, false};
    // The user opens 64 connections with 4000 listings each, 256,000 in all, and reads nothing for
    // 2000 ms. It runs on its own thread so that root can call meanwhile. If an assertion below
    // returns early, the future's destructor still waits for the client before the captured
    // objects go.
    auto flood = std::async(std::launch::async, [&] {
        return h.runClient({"--flood", "64", "4000", "2000", kList, listing.dump()}, other.uid());
    });
    size_t rootCalls = 0;
    while (flood.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        // Each round is a full client run as root, so a helper that served only the flood would
        // fail here.
        ASSERT_TRUE(h.answered(h.call(kList, listing)));
        ++rootCalls;
    }
    // Ends the sampling thread first, so the peaks below are final and cover the flood, not the
    // retries that follow.
    growth.stop();
    const auto result = flood.get();
    ASSERT_EQ(result.status, 0) << result.err;
    std::cout << result.out << "root answered " << rootCalls << " listings meanwhile; the helper grew by "
              << (growth.peakKB() - growth.startKB()) / 1024 << " MB and ran at most " << growth.peakThreads()
              << " threads" << std::endl;
    // Guards against a flood that ended before root made a call, which would leave the claim about
    // root untested.
    EXPECT_GT(rootCalls, 0u);
    // Shows that the flood really reached the limit: some calls were turned away with this
    // sentence, not queued.
    EXPECT_NE(result.out.find("Try again in a moment."), std::string::npos) << result.out;
    // The limit is 131,072 kB above the start, so a helper that began at 40,000 kB must stay below
    // 171,072.
    EXPECT_LT(growth.peakKB() - growth.startKB(), 128L * 1024) << "growth of anonymous resident kB";
    // Bounded, not fast: unbounded this flood ran over 4,200 threads. The
    // pools hold about 500 at once; on two busy cores threads that already
    // gave back their places have not all ended yet (up to 1,010 seen), so
    // the bound leaves room for that.
    EXPECT_LT(growth.peakThreads(), 2000L);
    EXPECT_NE(h.helper.log().find(rootLine), std::string::npos) << "root's line was rotated out";

    // Once what the user left has gone, the user is served again.
    json again;
    // Up to 600 tries with 100 ms between them, so at least a minute. A refusal is still a reply
    // array, so the error slot has to be null as well before the loop stops.
    for (int attempt = 0; attempt < 600; ++attempt) {
        again = h.call(kList, listing, other.uid());
        if (h.answered(again) && again[1].is_null()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop may also end by running out of tries, so the last answer is checked again here.
    ASSERT_TRUE(h.answered(again));
    EXPECT_TRUE(again[1].is_null()) << again.dump().substr(0, 400);
}

// A user's listings with sizes, whether their pass measures nothing (quotas
// off) or the newest snapshot (quotas on), write no line to the log file:
// 1,000 of them add next to nothing. Root's listing that measures still
// writes its INFO line.
TEST(SnapshotListing, AUsersListingsWithSizesDoNotFillTheLog) {
    TemporaryAccount other;
    // Lines of the log file, less those about disks coming and going, which
    // other tests' loop devices cause on this machine meanwhile.
    auto lines = [](const std::string& text) {
        std::istringstream log(text);
        size_t n = 0;
        // Adds 1 for a line without the disk text and 0 for one with it.
        for (std::string line; std::getline(log, line);)
            n += line.find("Finder root inventory invalidated: disk-") == std::string::npos;
        return n;
    };
    for (const bool quotas : {false, true}) {
        SCOPED_TRACE(quotas ? "quotas on" : "quotas off");
        // A fresh volume and helper for each round, so the log of the first cannot count towards
        // the second.
        ServiceHarness h{BtrfsFixture({.enableQuotas = quotas}),
                         InstalledHelper(InstalledHelper::Options{.debugLog = false})};
        const std::string uuid = h.volumeUUID();
        writeFile(h.volume.volume() + "/data", std::string(1 << 16, 'x'));
        ASSERT_TRUE(h.answered(h.call(kCreate, {uuid, "sized"})));
        // Taken after the setup, so that the lines about starting and creating are not charged to
        // the listings.
        const size_t before = lines(h.helper.log());

        const json listing = {uuid, true, false};
        // The same listing 1000 times from a single client run, so the client's own start and end
        // weigh little in the count.
        const auto replies = h.calls(std::vector<std::pair<std::string, json>>(1000, {kList, listing}), other.uid());
        ASSERT_EQ(replies.size(), 1000u);
        for (const auto& r : replies) {
            ASSERT_TRUE(h.answered(r));
            ASSERT_TRUE(r[1].is_null()) << r.dump();
        }
        const std::string log = h.helper.log();
        // One line per listing would add 1000, ten times the bound. On failure just the last 4000
        // characters of the log are printed.
        EXPECT_LE(lines(log) - before, 100u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        // Checked before root lists, because root's listing writes this very text when quotas are
        // on.
        EXPECT_EQ(log.find("snapshot sizes: "), std::string::npos);

        if (quotas) {
            // Forces a refresh, so root's call really measures and does not reuse the sizes from
            // the user's listings.
            ASSERT_TRUE(h.answered(h.call(kList, {uuid, true, true})));
            EXPECT_NE(h.helper.log().find("snapshot sizes: "), std::string::npos) << h.helper.log();
        }
    }
}

TEST(AuditRecords, AFailedAppendAnswersTheResultWithAWarning) {
    // Not started yet: the directory has to be in place before the helper first opens its log.
    ServiceHarness h{BtrfsFixture(), InstalledHelper(InstalledHelper::Options{.start = false})};
    // A directory where the log file belongs: every append fails.
    std::filesystem::create_directories(h.helper.under("/var/lib/Tessarune/activity.log"));
    h.helper.start();
    const std::string uuid = h.volumeUUID();
    const std::string prefix = "The createSnapshot operation completed, but Tessarune could not persist its audit record: ";
    // The second call fails by itself, to show that the audit warning does not replace an
    // operation's own error.
    auto made = h.calls({{kCreate, {uuid, "kept"}}, {kCreate, {"nope", "x"}}});
    ASSERT_TRUE(made[0][0].is_string()) << made[0].dump();
    // Both slots are filled: the snapshot exists and its name is returned, while slot 1 carries
    // the warning. A filled error slot therefore does not always mean that the operation failed.
    EXPECT_EQ(code(made[0][1]), 1061);
    // Compares only the start of the sentence, as the reason after the colon comes from the failed
    // write.
    EXPECT_EQ(description(made[0][1]).rfind(prefix, 0), 0u) << made[0].dump();
    // This key marks the error as a warning about finished work, so a client knows not to repeat
    // the creation.
    EXPECT_EQ(made[0][1].value("TessaruneOperationCompleted", false), true) << made[0].dump();
    EXPECT_EQ(code(made[1][1]), 1001) << "a failed operation answers its own error";

    json specs = json::array({json{{"name", made[0][0]}, {"force", false}}});
    auto r = h.call(kDeleteMany, {base64(specs.dump()), uuid});
    auto outcomes = dataJSON(r[0]);
    ASSERT_EQ(outcomes.size(), 1u);
    // In a batch the warning has a key of its own next to the name, so the item still counts as
    // deleted.
    EXPECT_FALSE(outcomes[0].contains("error"));
    EXPECT_EQ(outcomes[0]["auditWarning"].get<std::string>().rfind(
                  "The deleteSnapshot operation completed, but Tessarune could not persist its audit record: ", 0),
              0u);
}

TEST(ServiceAccess, NonAdministratorIsRefusedEveryMutation) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    // Some of these arguments would not pass on their merits: no snapshot is called "n", which
    // would give 1020, and an empty batch would succeed. Getting 1040 for them shows that the
    // caller's rights are checked first.
    const std::vector<std::pair<std::string, json>> calls = {
        {kCreate, {uuid, "x"}},
        {kCreateSafety, {uuid, "x"}},
        {kDelete, {"n", uuid, false}},
        {kProtect, {"n", uuid, true}},
        {kTag, {"n", uuid, "t"}},
        {kDeleteMany, {base64("[]"), uuid}},
        {"setScheduleForVolume:policyJSON:reply:", {uuid, base64("{}")}},
        {"setHelperSettings:reply:", {base64("{}")}},
    };
    auto replies = h.calls(calls, uid_t(65534));
    ASSERT_EQ(replies.size(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        // The error is slot 0 for some methods and slot 1 for others, but it is the last slot for
        // each of these. A frame error comes from calls() as an object instead of an array.
        const json& errorSlot = replies[i].is_array() ? replies[i].back() : replies[i]["error"];
        EXPECT_EQ(code(errorSlot), 1040) << calls[i].first << " " << replies[i].dump();
    }
    EXPECT_TRUE(h.activity().empty());
    // Reading stays open to every user.
    auto read = h.call(kList, {uuid, false, false}, uid_t(65534));
    EXPECT_TRUE(read[1].is_null()) << read.dump();
}

TEST(ServiceAccess, DrainRefusesGatedMethodsBeforeValidation) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    h.snapshotNames();  // installs the client before a second thread uses it
    // The helper ends as soon as its queues are drained, so hold the drain
    // open: a creation on the frozen volume keeps its mutation queue busy.
    struct Frozen {
        // Freezing blocks writes to the file system. The destructor thaws it on every way out of
        // the test, with run instead of runChecked, so that cleaning up does not fail the test a
        // second time.
        std::string path;
        explicit Frozen(std::string p) : path(std::move(p)) { runChecked({"fsfreeze", "-f", path}); }
        ~Frozen() { run({"fsfreeze", "-u", path}); }
    };
    std::future<std::vector<json>> blocked;  // declared first: on failure the volume thaws before the wait
    // Optional so that the volume can be thawed in the middle of the test, before the held
    // creation is waited for.
    std::optional<Frozen> frozen(std::in_place, h.volume.volume());
    // On its own thread, since this call cannot return while the volume is frozen.
    blocked = std::async(std::launch::async, [&] { return h.calls({{kCreate, {uuid, "held"}}}); });
    const std::string trace = "Call createSnapshot(volume=" + uuid + ", label=held)";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The trace line shows that the helper has taken up the creation. Asking it to quit before
    // that could find nothing to wait for and let it end.
    while (h.helper.log().find(trace) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(h.helper.log().find(trace), std::string::npos) << "the held creation never started";
    // A wait of zero seconds only asks for the state: a timeout means that the creation has not
    // finished.
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the creation is held";

    // The creation follows the quit in the same run. Its malformed UUID would normally give 1001,
    // so the 1060 expected below proves that the drain is checked before the arguments.
    auto r = h.calls({{"requestQuitWithReply:", json::array()},
                      {kCreate, {"nope", "x"}}});
    // Thaw first: the held creation cannot finish on a frozen volume, and get() would wait for it
    // without end.
    frozen.reset();
    blocked.get();
    ASSERT_EQ(r.size(), 2u);
    ASSERT_TRUE(h.answered(r[0]));
    ASSERT_TRUE(h.answered(r[1]));
    // The quit is accepted at once, although a creation is still held at that moment.
    EXPECT_EQ(r[0][0], true);
    EXPECT_EQ(code(r[1][1]), 1060);
    EXPECT_EQ(description(r[1][1]), "Tessarune helper is restarting; try again in a moment.");
    EXPECT_NE(h.helper.log().find("Call requestQuit()"), std::string::npos);
}

// A quit with nothing to wait for ends the helper at once: its answer goes
// out first, also when the thread that answers is held up a while (a busy
// machine; here the test installation holds it).
TEST(ServiceAccess, AQuitIsAnsweredBeforeTheHelperEnds) {
    // The hold of 1000 ms delays the answer on purpose, so a helper that ended without waiting for
    // it would close the connection and fail the next check.
    ServiceHarness h{BtrfsFixture(),
                     InstalledHelper({.environment = {"TESSARUNE_TEST_QUIT_REPLY_HOLD_MS=1000"}})};
    const auto r = h.call("requestQuitWithReply:", json::array());
    ASSERT_TRUE(h.answered(r));
    EXPECT_EQ(r, json::array({true}));
    // The helper must also end by itself with status 0; the 60 seconds only bound the wait.
    EXPECT_EQ(h.helper.waitForExit(std::chrono::seconds(60)), 0) << h.helper.log();
}

}  // namespace
}  // namespace tr::testing
