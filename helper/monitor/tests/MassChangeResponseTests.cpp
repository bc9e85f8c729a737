// The answer to a mass-change alarm, in process on a real btrfs volume:
// real checkpoints, holds in the trusted attribute, fake time.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <mutex>

#include "helper/daemon/tests/LogCapture.hpp"
#include "helper/monitor/AlarmDeepLink.hpp"
#include "helper/monitor/MassChangeResponse.hpp"
#include "shared/core/Paths.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::monitor {
namespace {

using namespace std::chrono_literals;
using daemon::testing::LogCapture;
using tr::testing::BtrfsFixture;
using tr::testing::TempDir;

// Snapshots and holds are real here, while time, settings and the three outlets for record, push
// and notice are members of the fixture. The callbacks read those members when called, so a test
// can change settings, policy, degraded or autoSnapshot between two alarms without building a new
// response.
class ResponseTest : public ::testing::Test {
protected:
    ResponseTest() : clock(std::chrono::system_clock::now(), std::chrono::steady_clock::now()) {
        paths::setRootForTesting(stateRoot.path());
        auto info = apfs::APFSManager::volumeInfo(fixture.subvolumeUUID());
        if (!info.ok()) throw std::runtime_error(info.error().description);
        volume = *info;
        response = std::make_unique<MassChangeResponse>(MassChangeResponse::Dependencies{
            .clock = &clock,
            .settings = [this] { return settings; },
            .scheduleDegraded = [this] { return degraded; },
            .policy = [this](const std::string&) { return policy; },
            .monitorAutoSnapshot = [this] { return autoSnapshot; },
            .apfs = &apfs,
            .protection = &protection,
            .registerCreated = nullptr,
            .recordActivity = [this](const HelperEvent& e) { events.push_back(e); },
            .broadcast = [this](const xpc::Event& e) { pushes.push_back(e); },
            .deliver = [this](const HelperNotification& n) { notices.push_back(n); }});
    }
    // The root override is global to the process; it is taken back here, before the members and
    // with them the temporary folder are destroyed.
    ~ResponseTest() override { paths::setRootForTesting(""); }

    void alarm(std::optional<apfs::VolumeInfo> v) { response->respond(root(), 400, 60, v); }
    std::string root() const { return fixture.volume() + "/docs"; }
    std::vector<std::string> checkpoints() {
        std::vector<std::string> out;
        auto listed = apfs.listSnapshots(volume);
        if (!listed.ok()) throw std::runtime_error(listed.error().description);
        for (const auto& s : *listed)
            if (s.name.find("Mass-Change-Protection") != std::string::npos) out.push_back(s.name);
        return out;
    }
    // Reads the attribute on the mounted volume and not what the response reports. A failed read
    // shows as an empty set, so tests that expect holds compare the size.
    std::set<uint64_t> heldInAttribute() {
        auto held = protection.readXattrXIDs(volume.mountPoint);
        return held.ok() ? *held : std::set<uint64_t>{};
    }
    std::string manualSnapshot(const std::string& label) {
        auto name = apfs.createSnapshot(volume, label, SnapshotNameInfo::Kind::manual(), Date::fromTimePoint(clock.now()));
        if (!name.ok()) throw std::runtime_error(name.error().description);
        return *name;
    }

    TempDir stateRoot;
    BtrfsFixture fixture;
    runtime::FakeClock clock;
    apfs::APFSManager apfs;
    stores::VolumeProtectionStore protection;
    apfs::VolumeInfo volume;
    HelperSettings settings;
    SchedulePolicy policy;
    bool degraded = false;
    bool autoSnapshot = true;
    std::vector<HelperEvent> events;
    std::vector<xpc::Event> pushes;
    std::vector<HelperNotification> notices;
    // Declared last, so it is destroyed first: it holds pointers to clock, apfs and protection,
    // and callbacks that use the fixture.
    std::unique_ptr<MassChangeResponse> response;
};

// The alarms come at 0, 30 and 70 seconds. The first and the third are answered in full, and the
// second leaves nothing but a log line.
TEST_F(ResponseTest, AlarmsWithinAMinuteFoldIntoTheFirst) {
    LogCapture log;
    alarm(volume);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].snapshotName);
    EXPECT_EQ(checkpoints(), std::vector<std::string>{*events[0].snapshotName});
    EXPECT_EQ(events[0].kind, HelperEvent::Kind::monitorAlarm);
    EXPECT_TRUE(events[0].succeeded);
    EXPECT_EQ(events[0].detail, "A lot of files changed in " + root() +
                                    ": 400 weighted changes in 60 seconds. A safety snapshot was taken.");

    clock.advance(30s);
    alarm(volume);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(pushes.size(), 1u);
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_TRUE(log.contains("alarm for " + root() + " folded into the alarm already raised for vol"));

    clock.advance(40s);  // 70 s after the first: answered, with a checkpoint of its own
    // It is also just 40 s after the folded alarm, so the minute runs from the alarm that was
    // answered and a folded one does not prolong it.
    alarm(volume);
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(checkpoints().size(), 2u);

    const auto& push = pushes[0];
    EXPECT_EQ(push.event, "monitorAlarmWithVolumeUUID:volumeName:rootPath:eventCount:windowSeconds:snapshotName:"
                         "snapshotError:");
    EXPECT_EQ(push.args, nlohmann::json::array({volume.uuid, "vol", root(), 400, 60, *events[0].snapshotName, ""}));
    const auto& n = notices[0];
    EXPECT_EQ(n.title, "A lot of files changed");
    EXPECT_EQ(n.message, "400 weighted changes in " + root() +
                             " in 60 seconds. Tessarune saved a snapshot of vol so you can go back.");
    EXPECT_EQ(n.category, NotificationCategory::massChange);
    EXPECT_EQ(n.importance, NotificationImportance::critical);
    EXPECT_EQ(n.deepLink, alarmDeepLink(volume.uuid, *events[0].snapshotName, root()));
    // With no dedupe key the notice is not subject to a cooldown by key, so a later alarm is not
    // swallowed as a repeat.
    EXPECT_FALSE(n.dedupeKey);
}

// Alarms at 0, 61, 122, 183 and 244 s are far enough apart to be answered. The first four take the
// hour's four checkpoints; the fifth still gives a record and a notice, which name the hourly cap
// as the reason.
TEST_F(ResponseTest, CheckpointsAreSpacedAndCappedPerHour) {
    LogCapture log;
    for (int i = 0; i < 5; ++i) {
        alarm(volume);
        clock.advance(61s);
    }
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(checkpoints().size(), 4u);
    EXPECT_FALSE(events[4].snapshotName);
    EXPECT_NE(events[4].detail.find(" No snapshot was taken (hourly cap)."), std::string::npos);
    EXPECT_TRUE(notices[4].message.ends_with(" No snapshot was taken (hourly cap)."));
    EXPECT_TRUE(log.contains("alarm snapshot skipped for vol: hourly cap reached"));

    // An hour after the first, one place is free again.
    clock.advance(3600s - 5 * 61s + 1s);
    // The clock stands at 305 + 3296 = 3601 s. The checkpoint of second 0 is more than an hour
    // old, three remain in the window, and this one takes the fourth place.
    alarm(volume);
    EXPECT_EQ(checkpoints().size(), 5u);

    // Spacing is its own rule, under the fold.
    EXPECT_EQ(response->alarmSnapshotDecision("other"), AlarmSnapshotDecision::allowed);
    clock.advance(59s);
    EXPECT_EQ(response->alarmSnapshotDecision("other"), AlarmSnapshotDecision::recentCheckpoint);
}

// The daily budget is six holds. An alarm wants up to three, the new checkpoint and the two newest
// snapshots before it, so two alarms use it up and the third finds nothing left.
TEST_F(ResponseTest, HoldsProtectTheCheckpointAndTheNewestBeforeItWithinTheDailyBudget) {
    LogCapture log;
    settings.monitoringProtectsSnapshots = true;
    // Third newest before the first alarm, so it is the one that is not held.
    const std::string older = manualSnapshot("older");
    clock.advance(1s);
    const std::string a = manualSnapshot("a");
    clock.advance(1s);
    const std::string b = manualSnapshot("b");
    clock.advance(1s);

    alarm(volume);
    ASSERT_EQ(events.size(), 1u);
    const std::string first = *events[0].snapshotName;
    EXPECT_NE(events[0].detail.find(" 3 snapshots were put on hold so automatic cleanup cannot delete them: the "
                                    "checkpoint taken now, plus the most recent snapshots from before the burst. "
                                    "They stay until you unprotect them in the snapshot list."),
              std::string::npos)
        << events[0].detail;
    EXPECT_TRUE(log.contains("alarm hold: protected 3 snapshot(s) on vol: " + first + ", " + b + ", " + a));
    EXPECT_EQ(heldInAttribute().size(), 3u);
    // The hold summary stays out of the notice.
    EXPECT_EQ(notices[0].message.find("hold"), std::string::npos);

    clock.advance(30s);
    const std::string c = manualSnapshot("c");
    clock.advance(1s);
    const std::string d = manualSnapshot("d");
    // 30 + 1 + 30 = 61 s since the first alarm, just past the folding minute and the spacing of
    // checkpoints.
    clock.advance(30s);
    alarm(volume);  // the new checkpoint, d and c: the budget's last three
    const std::string second = *events[1].snapshotName;
    EXPECT_TRUE(log.contains("alarm hold: protected 3 snapshot(s) on vol: " + second + ", " + d + ", " + c));
    EXPECT_EQ(heldInAttribute().size(), 6u);
    EXPECT_EQ(response->remainingAlarmHolds(volume.uuid), 0);

    clock.advance(61s);
    alarm(volume);  // the checkpoint is taken but cannot be held
    // The hold budget and the hourly cap are counted apart: with no hold left, this third
    // checkpoint of the hour is still made.
    const std::string third = *events[2].snapshotName;
    EXPECT_TRUE(log.contains("alarm hold: daily automatic-hold limit reached on vol; " + third + " left unprotected"));
    EXPECT_TRUE(events[2].detail.ends_with(
        "A safety snapshot was taken. Tessarune has reached its daily limit for holding snapshots on this volume "
        "automatically, so it stopped there rather than keep taking up disk on its own. Protect anything else you "
        "want to keep."))
        << events[2].detail;
    EXPECT_EQ(heldInAttribute().size(), 6u);
    EXPECT_FALSE(heldInAttribute().empty());

    // A day later the budget is back.
    clock.advance(86401s);
    EXPECT_EQ(response->remainingAlarmHolds(volume.uuid), 6);
    (void)older;
}

TEST_F(ResponseTest, WithoutAVolumeOrWithHoldsOffOnlyTheRecordPushAndNoticeRemain) {
    // The clock does not move between the two calls, so the second would fold if the missing
    // volume were treated like a known one.
    response->respond(root(), 300, 60, std::nullopt);
    response->respond(root(), 300, 60, std::nullopt);  // never folded without a volume
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].volumeUUID, "");
    EXPECT_FALSE(events[0].snapshotName);
    EXPECT_EQ(events[0].detail, "A lot of files changed in " + root() + ": 300 weighted changes in 60 seconds.");
    EXPECT_EQ(pushes[0].args, nlohmann::json::array({"", "", root(), 300, 60, "", ""}));
    EXPECT_FALSE(notices[0].volumeUUID);
    EXPECT_FALSE(notices[0].volumeName);
    // A missing volume is written as a bare name without an equals sign; the empty snapshot keeps
    // its sign.
    EXPECT_TRUE(notices[0].deepLink->starts_with("tessarune://alarm?volume&snapshot=&root="));
    EXPECT_TRUE(checkpoints().empty());

    // Holds off (the default): a checkpoint, and nothing held.
    alarm(volume);
    // No time has passed since the alarms without a volume, so those used up neither the fold nor
    // the spacing of this one.
    EXPECT_EQ(checkpoints().size(), 1u);
    EXPECT_TRUE(heldInAttribute().empty());
    EXPECT_TRUE(events.back().detail.ends_with("A safety snapshot was taken."));
}

TEST_F(ResponseTest, NoCheckpointWhenStorageIsDegradedTheVolumeUntrackedOrAutoSnapshotOff) {
    struct Case {
        const char* name;
        bool degraded, tracked, autoSnapshot;
        std::optional<std::string> role;
    };
    // Each row breaks a single condition and leaves the others good, so the missing checkpoint can
    // be put down to that one.
    const Case cases[] = {
        {"degraded", true, true, true, std::nullopt},
        {"untracked", false, false, true, std::nullopt},
        {"backup role", false, true, true, "Backup"},
        {"auto snapshot off", false, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        degraded = c.degraded;
        policy.tracked = c.tracked;
        autoSnapshot = c.autoSnapshot;
        auto v = volume;
        v.role = c.role;
        events.clear();
        alarm(v);
        // Moves past the folding minute; otherwise the next row's alarm would be folded and leave
        // no event.
        clock.advance(61s);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_FALSE(events[0].snapshotName);
        // A checkpoint ruled out by settings or state is not a failure. In contrast to the hourly
        // cap, the text gives no reason.
        EXPECT_TRUE(events[0].succeeded);
        EXPECT_EQ(events[0].detail.find("No snapshot"), std::string::npos) << "no reason is given";
    }
    EXPECT_TRUE(checkpoints().empty());
}

TEST_F(ResponseTest, AFailedCheckpointIsReportedThreeWays) {
    LogCapture log;
    auto gone = volume;
    // Just the path is wrong: the volume passes the checks on tracking, role and storage, and the
    // failure comes from taking the snapshot.
    gone.mountPoint = stateRoot.path() + "/not-a-volume";
    alarm(gone);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].succeeded);
    ASSERT_TRUE(events[0].errorMessage);
    EXPECT_NE(events[0].detail.find(" The safety snapshot FAILED: " + *events[0].errorMessage), std::string::npos);
    EXPECT_TRUE(log.contains("alarm safety snapshot failed: " + *events[0].errorMessage));
    EXPECT_NE(notices[0].message.find(" Tessarune could not save a snapshot of vol: " + *events[0].errorMessage +
                                      ". There is no checkpoint for these changes."),
              std::string::npos);
    EXPECT_EQ(pushes[0].args[6], *events[0].errorMessage);
}

TEST(AlarmHoldSummary, Texts) {
    // The leading space is part of the sentence, because the summaries are joined straight onto
    // the text before them.
    const std::string limit =
        " Tessarune has reached its daily limit for holding snapshots on this volume automatically, so it stopped "
        "there rather than keep taking up disk on its own. Protect anything else you want to keep.";
    struct Case {
        AlarmHoldResult result;
        std::string text;
    };
    // Names held, or already protected, come first and the limit sentence follows. An error
    // replaces the list of names even when one was held, and its own full stop is not doubled:
    // "disk gone." is followed directly by the advice.
    const Case cases[] = {
        {{}, ""},
        {{.dailyLimitReached = true}, limit},
        {{.alreadyProtected = {"x"}}, " The snapshots covering this period were already protected."},
        {{.alreadyProtected = {"x"}, .dailyLimitReached = true},
         " The snapshots covering this period were already protected." + limit},
        {{.protectedNames = {"x"}},
         " 1 snapshot was put on hold so automatic cleanup cannot delete it: the most recent snapshots from before "
         "the burst. They stay until you unprotect them in the snapshot list."},
        {{.protectedNames = {"c", "x"}, .includesCheckpoint = true, .dailyLimitReached = true},
         " 2 snapshots were put on hold so automatic cleanup cannot delete them: the checkpoint taken now, plus the "
         "most recent snapshots from before the burst. They stay until you unprotect them in the snapshot list." +
             limit},
        {{.protectedNames = {"x"}, .error = "disk gone."},
         " Snapshots could not be put on hold automatically: disk gone. Protect the ones you want to keep before "
         "cleanup reaches them."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result.summary(), c.text);
}

TEST(AlarmDeepLink, QueryValuesRoundTrip) {
    // These roots hold characters with a meaning in a query (&, =, +, ?, #), a literal %20,
    // spaces, letters outside ASCII and marks that need no encoding. The literal %20 must come
    // back as three characters and not as a space.
    const std::string roots[] = {"/srv/R&D=2 +x", "/home/a b/Документы", "/x?y#z%20", "/plain/path-._~"};
    for (const auto& root : roots) {
        SCOPED_TRACE(root);
        const std::string link = alarmDeepLink(std::string("UUID-1"), "snap+1", root);
        EXPECT_TRUE(link.starts_with("tessarune://alarm?volume=UUID-1&snapshot=snap%2B1&root="));
        EXPECT_EQ(link.find(' '), std::string::npos);
        auto items = decodeQuery(link);
        ASSERT_TRUE(items);
        ASSERT_EQ(items->size(), 3u);
        EXPECT_EQ((*items)[2].first, "root");
        EXPECT_EQ((*items)[2].second, root);
        EXPECT_EQ((*items)[1].second, "snap+1");
    }
    // Slashes are encoded too, and a letter outside ASCII goes byte by byte: é is C3 A9 in UTF-8,
    // hence the %C3%A9 below.
    EXPECT_EQ(percentEncodeQueryValue("/srv/R&D=2 +x"), "%2Fsrv%2FR%26D%3D2%20%2Bx");
    EXPECT_EQ(percentEncodeQueryValue("é"), "%C3%A9");
    auto bare = decodeQuery(alarmDeepLink(std::nullopt, "", "/r"));
    ASSERT_TRUE(bare);
    EXPECT_EQ((*bare)[0].first, "volume");
    EXPECT_FALSE((*bare)[0].second);
}

}  // namespace
}  // namespace tr::monitor
