// The installed helper keeps a schedule by itself: the first free-space
// update within seconds, then, at the next minute's tick, the due snapshots
// and count rotation on a stored policy set with the installed trune; the
// snapshots it makes are indexed.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kStore = ".tessarune-snapshots";

TEST(InstalledScheduler, KeepsTheScheduleFromTheFirstTick) {
    ServiceHarness h;
    // From the helper's start on: making the loop volume and installing the
    // helper took over 10 s of a loaded two-core run, and were counted.
    const auto started = std::chrono::steady_clock::now();
    const std::string uuid = h.volumeUUID();
    const std::string key = toLower(uuid);

    // A connected client hears the free-space states about 5 s after the start.
    auto frames = h.callAndAwait({{"protocolVersionWithReply:", json::array()}}, "freeSpaceUpdateWithJsonStates:", 10000);
    const auto heard = std::chrono::steady_clock::now() - started;
    bool gotUpdate = false;
    for (const auto& f : frames)
        if (f.contains("event") && f["event"] == "freeSpaceUpdateWithJsonStates:") gotUpdate = true;
    ASSERT_TRUE(gotUpdate) << h.helper.log();
    EXPECT_LT(heard, 9s);
    auto states = h.call("getFreeSpaceStatesWithReply:", json::array());
    ASSERT_TRUE(h.answered(states));
    bool ours = false;
    for (const auto& s : dataJSON(states[0]))
        if (toLower(s["volumeUUID"].get<std::string>()) == key) {
            ours = true;
            EXPECT_GT(s["totalBytes"].get<int64_t>(), 0);
            // No stored policy yet: the default, at most a fifth of this small volume.
            EXPECT_EQ(s["lowSpaceBytesThreshold"], std::min<int64_t>(30000000000LL, s["totalBytes"].get<int64_t>() / 5));
        }
    EXPECT_TRUE(ours) << states.dump();

    // A first tick on the hour would also make an hourly snapshot and rotate
    // the planted ones away: plant and set the schedule after the hour
    // instead (planted snapshots count from their creation time).
    {
        const std::time_t t = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&t, &local);
        const int toHour = 3600 - (local.tm_min * 60 + local.tm_sec);
        if (toHour < 75) std::this_thread::sleep_for(std::chrono::seconds(toHour + 2));
    }
    // Three hourly snapshots made elsewhere, then a schedule that keeps one.
    const std::string store = h.volume.volume() + "/" + kStore;
    if (::access(store.c_str(), F_OK) != 0) runChecked({"btrfs", "subvolume", "create", store});
    std::vector<std::string> planted;
    for (const char* stamp : {"2026-01-01T01-00-00Z", "2026-01-01T02-00-00Z", "2026-01-01T03-00-00Z"}) {
        planted.push_back(std::string("com.brambleoak.Tessarune.auto.hourly.") + stamp);
        runChecked({"btrfs", "subvolume", "snapshot", "-r", h.volume.volume(), store + "/" + planted.back()});
    }
    const std::string trune = InstalledBuild::shared().prefix() + "/bin/trune";
    // A set names no on or off and leaves the schedule off: enable it after.
    auto set = h.helper.runClient({trune, "schedule", "set", uuid, "--hourly=1", "--prune-on-low-space=off"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    auto enable = h.helper.runClient({trune, "schedule", "enable", uuid});
    ASSERT_EQ(enable.status, 0) << enable.out << enable.err;

    // One tick: at most a minute away.
    auto has = [](const std::vector<std::string>& names, const std::string& part) {
        return std::count_if(names.begin(), names.end(),
                             [&](const std::string& n) { return n.find(part) != std::string::npos; });
    };
    std::vector<std::string> names;
    const auto until = std::chrono::steady_clock::now() + 75s;
    while (std::chrono::steady_clock::now() < until) {
        names = h.snapshotNames();
        if (has(names, ".auto.freq.") == 1 && has(names, ".auto.daily.") == 1 && has(names, ".auto.hourly.") == 1)
            break;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(has(names, ".auto.freq."), 1) << json(names).dump() << h.helper.log();
    EXPECT_EQ(has(names, ".auto.daily."), 1) << json(names).dump();
    // Rotation keeps the newest hourly one by creation, the last planted.
    EXPECT_EQ(has(names, ".auto.hourly."), 1) << json(names).dump();
    EXPECT_EQ(has(names, planted.back()), 1) << json(names).dump();

    int created = 0, pruned = 0;
    for (const auto& r : h.activity()) {
        if (toLower(r.value("volumeUUID", "")) != key || r["client"] != "helper") continue;
        if (r["kind"] == "createSnapshot" && r["succeeded"] == true) {
            ++created;
            EXPECT_TRUE(r["detail"].get<std::string>().rfind("scheduled ", 0) == 0) << r.dump();
        }
        if (r["kind"] == "deleteSnapshot" && r["succeeded"] == true) ++pruned;
    }
    EXPECT_EQ(created, 2);
    EXPECT_EQ(pruned, 2);

    // The scheduler's own snapshots enter the history and are indexed; the
    // rotated ones, made elsewhere, never do.
    ASSERT_TRUE(h.helper.waitForHistoryIdle()) << h.helper.log();
    std::set<uint64_t> automatic;
    auto listed = h.call("listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:", {uuid, false, false});
    for (const auto& r : dataJSON(listed[0]))
        if (std::find(planted.begin(), planted.end(), r["name"].get<std::string>()) == planted.end())
            automatic.insert(r["xid"].get<uint64_t>());
    std::set<uint64_t> indexed;
    for (const auto& [xid, state] : h.helper.historyRows(uuid)) {
        EXPECT_EQ(state, "ready") << xid;
        indexed.insert(xid);
    }
    EXPECT_EQ(indexed, automatic) << h.helper.log();
    EXPECT_EQ(automatic.size(), 2u);
    // A helper whose scheduler runs reports no degraded scheduler, and posts no notice about it.
    auto health = h.call("helperHealthWithReply:", json::array());
    ASSERT_TRUE(h.answered(health));
    EXPECT_EQ(dataJSON(health[0])["scheduler"]["state"], "healthy") << health.dump();
    EXPECT_EQ(h.helper.log().find("scheduler has not started"), std::string::npos) << h.helper.log();
    const std::string notices = h.helper.under("/var/lib/Tessarune/notifications.log");
    if (::access(notices.c_str(), F_OK) == 0) {
        EXPECT_EQ(readFile(notices).find("scheduler has not started"), std::string::npos);
    }
}

}  // namespace
}  // namespace tr::testing
