// Schedules, settings and versions through the installed helper; the
// schedule and snapshot-list pushes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/core/BuildInfo.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/rules/HelperSettings.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;

TEST(ConfigurationMethods, SchedulesRoundTripThroughTheStore) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    SchedulePolicy policy;
    policy.enabled = true;
    policy.tracked = false;
    auto r = h.calls({
        {"getScheduleForVolume:reply:", {uuid}},
        {"listSchedulesWithReply:", json::array()},
        {"setScheduleForVolume:policyJSON:reply:", {uuid, base64(toJSON(policy).dump())}},
        {"getScheduleForVolume:reply:", {uuid}},
        {"listSchedulesWithReply:", json::array()},
        {"getScheduleForVolume:reply:", {"nope"}},
        {"setScheduleForVolume:policyJSON:reply:", {uuid, base64("not json")}},
        {"getFreeSpaceStatesWithReply:", json::array()},
    });
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(dataJSON(r[0][0]), json::parse(toJSON(SchedulePolicy::defaults().normalized()).dump()));
    EXPECT_EQ(dataJSON(r[1][0]), json::object()) << "a volume without a stored policy is not listed";
    auto stored = dataJSON(r[2][0]);
    EXPECT_EQ(stored["enabled"], true);
    EXPECT_EQ(stored["tracked"], false);
    EXPECT_EQ(dataJSON(r[3][0]), stored);
    EXPECT_EQ(dataJSON(r[4][0]), (json{{toLower(uuid), stored}}));
    EXPECT_EQ(code(r[5][1]), 1001);
    EXPECT_NE(code(r[6][1]), 0);
    // States are measured 5 s after the start, or sooner after a disk event
    // anywhere on the machine.
    EXPECT_TRUE(dataJSON(r[7][0]).is_array());

    const std::string log = h.helper.log();
    EXPECT_NE(log.find("Call getSchedule(volume=nope)"), std::string::npos);
    EXPECT_EQ(log.find("getSchedule failed"), std::string::npos) << "a refused UUID goes only into the reply";
    EXPECT_NE(log.find("File-manager root inventory invalidated: volume-tracking-changed"), std::string::npos);
    EXPECT_NE(log.find("setSchedule failed: "), std::string::npos);
}

// Each stored schedule is pushed to the connected clients, whichever client
// stored it, so that none polls the schedules; a refused one is not.
TEST(ConfigurationMethods, AStoredScheduleIsPushedToTheClients) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    SchedulePolicy policy;
    policy.enabled = false;
    const std::string policyData = base64(toJSON(policy).dump());
    auto frames = h.callAndListen({{"setScheduleForVolume:policyJSON:reply:", {uuid, policyData}},
                                   {"setScheduleForVolume:policyJSON:reply:", {uuid, base64("not json")}},
                                   {"setScheduleForVolume:policyJSON:reply:", {"nope", policyData}}},
                                  1000);
    std::vector<json> pushes;
    for (const auto& f : frames)
        if (f.contains("event") && f["event"] == "scheduleEventWithVolumeUUID:cadenceRaw:eventRaw:message:")
            pushes.push_back(f["args"]);
    ASSERT_EQ(pushes.size(), 1u) << json(frames).dump();
    EXPECT_EQ(pushes[0], (json{toLower(uuid), "", "schedule_changed",
                               "The snapshot schedule of this volume was changed."}));
}

// A user who is no administrator hears of a schedule root stores, as that
// user's open window follows it; the same user's own store is refused and
// pushes nothing.
TEST(ConfigurationMethods, OtherUsersHearOfAStoredScheduleAndARefusedOneIsNotPushed) {
    TemporaryAccount account;
    ServiceHarness h;
    ::chmod(h.helper.root().c_str(), 0755);  // the socket below it
    const std::string uuid = h.volumeUUID();
    const std::string policyData = base64(toJSON(SchedulePolicy{}).dump());
    const std::string kSet = "setScheduleForVolume:policyJSON:reply:";
    ASSERT_TRUE(h.call(kSet, {uuid, policyData})[1].is_null()) << h.helper.log();

    // Root stores until the user's client, listening since its reply, heard it.
    auto listening = std::async(std::launch::async, [&] {
        return h.runClient({"--linger", "20000", "--await", "scheduleEventWithVolumeUUID:cadenceRaw:eventRaw:message:",
                            "protocolVersionWithReply:", "[]"},
                           account.uid());
    });
    while (listening.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
        h.call(kSet, {uuid, policyData});
    const auto heard = listening.get();
    EXPECT_NE(heard.out.find("\"schedule_changed\""), std::string::npos) << heard.out << heard.err;

    const auto refused = h.runClient({"--linger", "1000", kSet, json{uuid, policyData}.dump()}, account.uid());
    EXPECT_NE(refused.out.find("administrator"), std::string::npos) << refused.out << refused.err;
    EXPECT_EQ(refused.out.find("schedule_changed"), std::string::npos) << refused.out;
}

TEST(ConfigurationMethods, HelperSettingsRoundTripAndVersions) {
    ServiceHarness h;
    HelperSettings settings;
    settings.measureSnapshotSizes = false;
    settings.excludedDirectoryNames.push_back("build-cache");
    auto r = h.calls({
        {"getHelperSettingsWithReply:", json::array()},
        {"setHelperSettings:reply:", {base64(toJSON(settings).dump())}},
        {"getHelperSettingsWithReply:", json::array()},
        {"helperVersionWithReply:", json::array()},
        {"helperGitCommitWithReply:", json::array()},
        {"protocolVersionWithReply:", json::array()},
    });
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(dataJSON(r[0][0]), json::parse(toJSON(HelperSettings()).dump()));
    auto stored = dataJSON(r[1][0]);
    EXPECT_EQ(stored["measureSnapshotSizes"], false);
    EXPECT_EQ(dataJSON(r[2][0]), stored);
    EXPECT_EQ(r[3][0], "0.1.0");
    const std::string commit = tr::build::kGitCommit;
    EXPECT_EQ(r[4][0], commit.empty() ? "unknown" : commit);
    EXPECT_EQ(r[5][0], TessaruneXPC::protocolVersion);
    const std::string log = h.helper.log();
    // The application polls the version: a DEBUG line even for root (this
    // helper writes its DEBUG lines to the file too, an installed one not).
    bool versionLine = false;
    for (const auto& line : outputLines(log))
        if (line.find("helperVersion() -> 0.1.0") != std::string::npos) {
            versionLine = true;
            EXPECT_NE(line.find("[DEBUG]"), std::string::npos) << line;
        }
    EXPECT_TRUE(versionLine) << log;
    EXPECT_NE(log.find("setHelperSettings: exclusion rules changed; they apply from the next scan onward"),
              std::string::npos);

    // The application may change settings as well as the command-line tool.
    auto fromApp = h.call("setHelperSettings:reply:", {base64("{}")}, std::nullopt, "gui");
    EXPECT_TRUE(fromApp[1].is_null()) << fromApp.dump();
}

TEST(SnapshotPushes, CreationReachesTheConnectedClientOnce) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    auto frames = h.callAndListen({{"createSnapshotOnVolume:label:reply:", {uuid, "x"}},
                                   {"createSnapshotOnVolume:label:reply:", {uuid, "y"}}},
                                  1000);
    int pushes = 0;
    // Other pushes (free space after a disk event anywhere on the machine,
    // index progress of the new snapshot) may come too; only the snapshot-list
    // push is counted.
    for (const auto& f : frames)
        if (f.contains("event") && f["event"] == "snapshotsChangedWithVolumeUUID:") {
            EXPECT_EQ(f["args"][0], toLower(uuid));
            ++pushes;
        }
    EXPECT_EQ(pushes, 1) << "two creations within 300 ms coalesce into one push";
}

}  // namespace
}  // namespace tr::testing
