// Low-space pruning by the installed helper on volumes of Linux sizes: a
// small volume is low only when it really is, and a deletion that freed
// nothing is not followed by more.
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint64_t kGiB = 1ull << 30;

std::string trune() { return InstalledBuild::shared().prefix() + "/bin/trune"; }

// Four manual snapshots and a schedule enabled with the defaults, after the
// start's tick so that no pruning runs before the test asks for it.
void plantManualsAndEnable(ServiceHarness& h) {
    h.awaitTick();
    h.createManualSnapshots(4);
    auto enabled = h.helper.runClient({trune(), "schedule", "enable", h.volumeUUID()});
    ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
}

// Waits for the free-space push of a tick, then long enough for the
// pruning job it dispatched to delete (and settle) at least once.
void awaitTickAndPruning(ServiceHarness& h) {
    h.awaitTick();
    std::this_thread::sleep_for(20s);
}

std::string readFileIfAny(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) ? readFile(path) : std::string();
}

int64_t freeBytes(const std::string& path) {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return -1;
    return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
}

// A 1 GiB volume mostly free is not low under the 30 GB default: two ticks
// (each helper start brings one within seconds) delete nothing.
TEST(InstalledLowSpace, SmallVolumeKeepsItsSnapshotsUnderTheDefaults) {
    ServiceHarness h{BtrfsFixture({.imageBytes = kGiB}), InstalledHelper()};
    plantManualsAndEnable(h);
    ASSERT_EQ(h.manualSnapshotCount(), 4u);
    for (int tick = 0; tick < 2; ++tick) {
        h.helper.stop();
        h.helper.start();
        awaitTickAndPruning(h);
    }
    EXPECT_EQ(h.manualSnapshotCount(), 4u) << h.helper.log();

    // The figure in force is stated where the schedule is shown.
    auto states = h.call("getFreeSpaceStatesWithReply:", json::array());
    ASSERT_TRUE(h.answered(states));
    for (const auto& s : dataJSON(states[0]))
        if (toLower(s["volumeUUID"].get<std::string>()) == toLower(h.volumeUUID())) {
            EXPECT_EQ(s["lowSpaceBytesThreshold"].get<int64_t>(), s["totalBytes"].get<int64_t>() / 5) << s.dump();
        }
    auto shown = h.helper.runClient({trune(), "schedule", "show", h.volumeUUID()});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("threshold=30 GB stored; in force "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(": at most a fifth of this volume's "), std::string::npos) << shown.out;
}

constexpr const char* kNoticesLog = "/var/lib/Tessarune/notifications.log";
constexpr const char* kFreedNothingNotice =
    "deleting the oldest snapshot freed no space, so pruning waits until free space falls further";

// Fills the volume past four fifths with data its snapshots share, plants
// the snapshots, restarts the helper and waits for the pass whose deletion
// freed nothing to give its notice; answers when the helper started.
std::chrono::steady_clock::time_point fillAndAwaitADeletionThatFreesNothing(ServiceHarness& h) {
    const int64_t fill = freeBytes(h.volume.volume()) - static_cast<int64_t>(kGiB / 8);
    if (fill <= 0) {
        ADD_FAILURE() << "no room to fill";
        return std::chrono::steady_clock::now();
    }
    runChecked({"dd", "if=/dev/zero", "of=" + h.volume.volume() + "/fill", "bs=1M",
                "count=" + std::to_string(fill >> 20), "status=none"});
    runChecked({"sync", "-f", h.volume.volume() + "/fill"});
    plantManualsAndEnable(h);
    h.helper.stop();
    h.helper.start();
    const auto started = std::chrono::steady_clock::now();
    h.awaitTick();
    // The pass ends with its notice; on a loaded machine that may take a while.
    const std::string noticesLog = h.helper.under(kNoticesLog);
    for (int i = 0; i < 240 && readFileIfAny(noticesLog).find(kFreedNothingNotice) == std::string::npos; ++i)
        std::this_thread::sleep_for(500ms);
    return started;
}

// A volume filled past four fifths with data its snapshots share: deleting
// the oldest snapshot frees nothing, so the pass stops after it and the next
// tick, free space unchanged, deletes nothing more.
TEST(InstalledLowSpace, DeletionThatFreedNothingEndsPruning) {
    ServiceHarness h{BtrfsFixture({.imageBytes = kGiB}), InstalledHelper()};
    const auto started = fillAndAwaitADeletionThatFreesNothing(h);
    const std::string noticesLog = h.helper.under(kNoticesLog);
    EXPECT_EQ(h.manualSnapshotCount(), 3u) << h.helper.log();

    // A second tick, asked for by a volume that appears a minute later.
    std::this_thread::sleep_until(started + 65s);
    std::thread appear([&h] {
        std::this_thread::sleep_for(2s);
        h.volume.mountSubvolume("later");
    });
    awaitTickAndPruning(h);
    appear.join();
    EXPECT_EQ(h.manualSnapshotCount(), 3u) << h.helper.log();

    const std::string notices = readFileIfAny(noticesLog);
    EXPECT_NE(notices.find(kFreedNothingNotice), std::string::npos) << notices;
}

// The same volume with the helper restarted three times (three boots):
// the wait for free space to fall further is kept with the scheduler's
// state, so no restart deletes another snapshot that frees nothing, and 3 of
// the 4 stay.
TEST(InstalledLowSpace, TheWaitAfterADeletionThatFreedNothingSurvivesRestarts) {
    ServiceHarness h{BtrfsFixture({.imageBytes = kGiB}), InstalledHelper()};
    fillAndAwaitADeletionThatFreesNothing(h);
    ASSERT_EQ(h.manualSnapshotCount(), 3u) << h.helper.log();
    EXPECT_NE(readFileIfAny(h.helper.under("/var/lib/com.brambleoak.Tessarune/low-space-waits.json")), "");

    for (int restart = 1; restart <= 3; ++restart) {
        h.helper.stop();
        h.helper.start();
        awaitTickAndPruning(h);
        EXPECT_EQ(h.manualSnapshotCount(), 3u) << "after restart " << restart << "\n" << h.helper.log();
    }
}

}  // namespace
}  // namespace tr::testing
