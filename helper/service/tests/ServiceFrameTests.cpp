// The shared checks of the service frame, the per-volume mutation scope and
// the coalesced snapshot-list push.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "helper/service/ServiceValidators.hpp"
#include "helper/service/SnapshotMutationScope.hpp"
#include "helper/service/SnapshotsChangedPushes.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::service {
namespace {

TEST(ServiceValidators, VolumeUUIDs) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0A1B2C3D-0000-0000-0000-000000000001", true},
        {"0a1b2c3d-0000-0000-0000-00000000abcd", true},
        {"0A1B2C3D-0000-0000-0000-00000000000G", false},
        {"0A1B2C3D-0000-0000-0000-00000000001", false},
        {"0A1B2C3D-0000-0000-0000-0000000000011", false},
        {"0A1B2C3D00000-0000-0000-000000000001", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(isValidVolumeUUID(text), valid) << text;
}

TEST(ServiceValidators, LabelsAndNames) {
    const std::string twoByte = "\xC3\xA9";
    std::string label128Bytes;
    for (int i = 0; i < 64; ++i) label128Bytes += twoByte;
    struct Case {
        std::string text;
        bool label, name;
    };
    const std::vector<Case> cases = {
        {"", true, false},
        {std::string(127, 'a'), true, true},
        {std::string(128, 'a'), false, true},
        {label128Bytes, false, true},
        {std::string(240, 'a'), false, true},
        {std::string(241, 'a'), false, false},
        {"tab\there", false, false},
        {"a/b", false, false},
        {"del\x7F", true, true},
        {".", true, false},
        {"..", true, false},
        {"bad\xFF", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidSnapshotLabel(c.text), c.label) << c.text;
        EXPECT_EQ(isValidSnapshotName(c.text), c.name) << c.text;
    }
}

TEST(ServiceValidators, PathsAndPayloads) {
    EXPECT_TRUE(isValidAbsolutePath("/a/..b"));
    EXPECT_FALSE(isValidAbsolutePath("/a/b/.."));
    EXPECT_FALSE(isValidAbsolutePath("/a/../b"));
    EXPECT_FALSE(isValidAbsolutePath("relative"));
    EXPECT_FALSE(isValidAbsolutePath(std::string("/a\0b", 4)));
    EXPECT_FALSE(isValidAbsolutePath("/" + std::string(4095, 'a')));

    EXPECT_TRUE(isValidFinderActionPayload("snapshot", "/home/a"));
    EXPECT_FALSE(isValidFinderActionPayload("Snapshot", "/home/a"));
    EXPECT_TRUE(isValidFinderActionPayload("snapshots", R"(["/a","/b"])"));
    EXPECT_FALSE(isValidFinderActionPayload("snapshots", R"(["/a","b"])"));
    EXPECT_FALSE(isValidFinderActionPayload("snapshots", "[]"));
    std::string many = "[";
    for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"/p\"";
    EXPECT_FALSE(isValidFinderActionPayload("snapshots", many + "]"));

    EXPECT_TRUE(isValidVolumeName("Data"));
    EXPECT_FALSE(isValidVolumeName("-rf"));
    EXPECT_FALSE(isValidVolumeName("a/b"));
    EXPECT_FALSE(isValidVolumeName(""));
}

TEST(ServiceValidators, SnapshotMountPaths) {
    // Run without TESSARUNE_ROOT: the user mount root is /media.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/media/Data-1@snap-42", true},
        {"/media/Data@snap-", false},
        {"/media/Data@snap-4a", false},
        {"/media/a/b@snap-1", false},
        {"/media/@snap-1", false},
        {"/media/x@y@snap-1", false},
        {"/media", false},
        {"/media/", false},
        {"/mnt/Data@snap-1", false},
    };
    for (const auto& [path, valid] : cases) EXPECT_EQ(snapshotMountPathIfValid(path).has_value(), valid) << path;
}

TEST(ServiceValidators, RoleAndSystemSnapshotGuards) {
    EXPECT_TRUE(allowsSnapshotRole(std::nullopt));
    EXPECT_TRUE(allowsSnapshotRole(""));
    EXPECT_TRUE(allowsSnapshotRole("DATA"));
    EXPECT_FALSE(allowsSnapshotRole("System"));

    apfs::VolumeInfo backup;
    backup.name = "Archive";
    backup.role = "Backup";
    auto refusal = refuseBackupRoleVolume(backup, "delete snapshots");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, 1011);
    EXPECT_EQ(refusal->description,
              "Volume \"Archive\" has the APFS Backup role (a backup target such as a Time Machine disk). Tessarune "
              "only displays its snapshots, so it will not delete snapshots.");
    backup.role = std::nullopt;
    EXPECT_FALSE(refuseBackupRoleVolume(backup, "x"));

    auto os = refuseSystemSnapshot("com.apple.os.update-1", "mount");
    ASSERT_TRUE(os);
    EXPECT_EQ(os->code, 1021);
    EXPECT_EQ(os->description, "Snapshot \"com.apple.os.update-1\" is a macOS system snapshot, so Tessarune will not mount it.");
    EXPECT_FALSE(refuseSystemSnapshot("com.brambleoak.Tessarune.manual.x", "mount"));
}

TEST(SnapshotMutationScope, CountsPerVolumeAcrossCase) {
    SnapshotMutationScope scope;
    EXPECT_TRUE(scope.end("A")) << "an end without a begin leaves the volume out of scope";
    scope.begin("ABC");
    scope.begin("abc");
    EXPECT_TRUE(scope.isActive("aBc"));
    EXPECT_FALSE(scope.isActive("other"));
    EXPECT_FALSE(scope.end("abc"));
    EXPECT_TRUE(scope.isActive("abc"));
    EXPECT_TRUE(scope.end("ABC"));
    EXPECT_FALSE(scope.isActive("abc"));
}

TEST(SnapshotsChangedPushes, CoalescesABurstPerVolume) {
    runtime::FakeClock clock;
    std::mutex lock;
    std::vector<std::string> sent;
    SnapshotsChangedPushes pushes(
        [&](const std::string& key) {
            std::lock_guard g(lock);
            sent.push_back(key);
        },
        clock);
    auto sentNow = [&] {
        pushes.drainForTesting();
        std::lock_guard g(lock);
        return sent;
    };

    pushes.schedule("0A1B2C3D-0000-0000-0000-000000000001");
    clock.advance(std::chrono::milliseconds(100));
    pushes.schedule("0a1b2c3d-0000-0000-0000-000000000001");
    pushes.schedule("0a1b2c3d-0000-0000-0000-000000000002");
    clock.advance(std::chrono::milliseconds(199));
    EXPECT_TRUE(sentNow().empty());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(sentNow(), std::vector<std::string>{"0a1b2c3d-0000-0000-0000-000000000001"});
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(sentNow().size(), 2u) << "the second volume's window started 100 ms later";
    // A change after the flush starts a new window.
    pushes.schedule("0A1B2C3D-0000-0000-0000-000000000001");
    clock.advance(std::chrono::milliseconds(300));
    EXPECT_EQ(sentNow().size(), 3u);
}

}  // namespace
}  // namespace tr::service
