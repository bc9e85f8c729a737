// The inventory on a real loop-mounted btrfs file system, with an ext4
// file system on a second loop device beside it.
#include <gtest/gtest.h>

#include <plist/plist.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>

#include "shared/core/Uuid.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"
#include "shared/volumes/MountedVolumes.hpp"
#include "shared/volumes/VolumeService.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/Ext4Fixture.hpp"
#include "tests/support/UnansweredFuseMount.hpp"

using namespace tr;
using namespace tr::volumes;
using namespace tr::testing;

namespace {

std::string builtDiskutil() {
    const char* build = std::getenv("TESSARUNE_BUILD_DIR");
    return std::string(build ? build : ".") + "/platform/diskutil/diskutil";
}

const APFSVolume* find(const std::vector<APFSVolume>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const APFSVolume& v) { return v.id == id; });
    return it == list.end() ? nullptr : &*it;
}

// The lines of the kernel's mount table below the given folders: other tests
// mount and unmount their own volumes meanwhile.
void freezeMountTable(const std::string& file, const std::vector<std::string>& folders) {
    std::istringstream in(readFile("/proc/self/mountinfo"));
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field, mountPoint;
        for (int i = 0; i < 5 && fields >> field; ++i) mountPoint = field;
        for (auto& f : folders)
            if (mountPoint.rfind(f, 0) == 0) out += line + "\n";
    }
    writeFile(file, out);
}

// The table's line of the mount at `from` moved onto `to`.
void moveTableLine(const std::string& file, const std::string& from, const std::string& to) {
    std::istringstream in(readFile(file));
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f.size() > 4 && f[4] == from) line.replace(line.find(" " + f[4] + " "), f[4].size() + 2, " " + to + " ");
        out += line + "\n";
    }
    writeFile(file, out);
}

class InventoryTest : public ::testing::Test {
protected:
    BtrfsFixture fx;
    TempDir tables{"tessarune-mountinfo"};
    std::atomic<int> diskutilRuns{0};
    Date now{800000000};
    VolumeService service{builtDiskutil(),
                          [this](const std::string& path, const std::vector<std::string>& args, double deadline,
                                 size_t limit) {
                              ++diskutilRuns;
                              auto out = runtime::BoundedProcessRunner::run(path, args, std::string(), deadline, limit);
                              return VolumeService::ProcessOutput{out.status, out.stdoutData};
                          },
                          tables.file("mountinfo"), [this] { return now; }};
};

TEST_F(InventoryTest, QuickListingShowsTheLoopVolumeAndAPlainExt4Volume) {
    Ext4Fixture ext4;
    tr::testing::writeFile(fx.volume() + "/data", std::string(1 << 20, 'x'));
    ::sync();
    // The whole table: pseudo file systems and the system's own mounts too.
    VolumeService live{builtDiskutil(), nullptr};
    auto list = live.listVolumes(false, false);
    EXPECT_EQ(diskutilRuns, 0);  // the quick listing starts no process

    auto* vol = find(list, fx.subvolumeUUID());
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(vol->name, "vol");
    EXPECT_EQ(vol->bsdName, fx.loopName() + "s" + std::to_string(fx.subvolumeID()));
    EXPECT_EQ(containerKey(vol->bsdName), fx.loopName());
    EXPECT_EQ(vol->container, fx.loopName());
    EXPECT_EQ(vol->mountPath, fx.volume());
    EXPECT_EQ(vol->fileSystemKind, "btrfs");
    EXPECT_TRUE(vol->supportsSnapshots());
    EXPECT_TRUE(vol->isAPFSData);
    EXPECT_EQ(vol->volumeType, "btrfs Volume");
    EXPECT_EQ(vol->connectionBus, "Loop");
    EXPECT_GT(vol->totalBytes, 0);
    EXPECT_GT(vol->usedBytes, 0);
    // Used is df's figure; what is not available also holds btrfs's reserve.
    EXPECT_LE(vol->usedBytes, vol->totalBytes - vol->availableBytes);
    EXPECT_EQ(vol->containerVolumeCount, 1);
    EXPECT_FALSE(vol->ownUsedBytes);

    // The top level is a volume of its own, named by the label.
    auto* top = find(list, toUpper(fx.fsUUID()));
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->name, "trtest");
    EXPECT_EQ(top->bsdName, fx.loopName() + "s5");

    auto* plain = find(list, ext4.uuid());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->name, "plain");
    EXPECT_EQ(plain->bsdName, ext4.loopName());
    EXPECT_EQ(plain->fileSystemKind, "ext4");
    EXPECT_FALSE(plain->supportsSnapshots());
    EXPECT_FALSE(plain->isAPFSData);
    EXPECT_EQ(plain->volumeType, "ext4 Volume");
    EXPECT_GT(plain->totalBytes, 0);

    // Sorted by name, ignoring case.
    for (size_t i = 1; i < list.size(); ++i)
        EXPECT_LE(strcasecmp(list[i - 1].name.c_str(), list[i].name.c_str()), 0);
    // Pseudo file systems do not show.
    for (auto& v : list) EXPECT_TRUE(v.fileSystemKind != "proc" && v.fileSystemKind != "tmpfs") << v.fileSystemKind;
}

TEST_F(InventoryTest, ReadOnlyAndBindMountsAreNotVolumes) {
    TempDir extra{"tessarune-bind"};
    std::filesystem::create_directory(fx.volume() + "/folder");
    runChecked({"mount", "--bind", fx.volume() + "/folder", extra.path()});
    auto second = fx.mountSubvolume("second");
    runChecked({"mount", "-o", "remount,bind,ro", second});
    freezeMountTable(tables.file("mountinfo"), {fx.directory(), extra.path()});
    auto list = service.listVolumes(false, false);
    ASSERT_FALSE(list.empty());
    for (auto& v : list) {
        EXPECT_NE(v.mountPath, extra.path());
        EXPECT_NE(v.mountPath, second);
    }
    EXPECT_NE(find(list, fx.subvolumeUUID()), nullptr);
    ::umount2(extra.path().c_str(), MNT_DETACH);
}

TEST_F(InventoryTest, DetailedListingUsesDiskutilAndCachesItsFacts) {
    Ext4Fixture ext4;
    freezeMountTable(tables.file("mountinfo"), {fx.directory(), ext4.mountPoint()});
    auto list = service.listVolumes(true, false);
    ASSERT_EQ(list.size(), 3u);
    // One container listing plus one info run per volume.
    const int firstRuns = diskutilRuns;
    EXPECT_EQ(static_cast<size_t>(firstRuns), 1 + list.size());
    auto* vol = find(list, fx.subvolumeUUID());
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(vol->containerVolumeCount, 2);  // the top level and "vol"
    EXPECT_EQ(vol->connectionBus, "Loop");
    // Quotas are off: no per-volume figure, so none is claimed; USED then
    // falls back to the statvfs figure instead of reading 0.
    EXPECT_FALSE(vol->ownUsedBytes);
    EXPECT_FALSE(vol->otherVolumesUsedBytes);
    auto* plain = find(list, ext4.uuid());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->containerVolumeCount, 1);
    EXPECT_EQ(plain->container, plain->bsdName);  // the device itself, whatever its name ends in
    EXPECT_FALSE(plain->ownUsedBytes);

    now = now.adding(59);
    service.listVolumes(true, false);
    EXPECT_EQ(diskutilRuns, firstRuns);
    service.listVolumes(true, true);
    EXPECT_GT(diskutilRuns, firstRuns);
    const int afterForce = diskutilRuns;
    fx.mountSubvolume("third");  // a new volume changes the signature
    freezeMountTable(tables.file("mountinfo"), {fx.directory(), ext4.mountPoint()});
    EXPECT_EQ(service.listVolumes(true, false).size(), 4u);
    EXPECT_GT(diskutilRuns, afterForce);
}

TEST_F(InventoryTest, DiskutilInfoNamesTheVolumeBehindAPath) {
    std::filesystem::create_directory(fx.volume() + "/inside");
    for (auto target : {fx.volume(), fx.volume() + "/inside",
                        fx.loopName() + "s" + std::to_string(fx.subvolumeID())}) {
        auto out = runtime::BoundedProcessRunner::run(builtDiskutil(), {"info", "-plist", target}, std::string(), 15,
                                                      1 << 20);
        ASSERT_EQ(out.status, 0) << target << ": " << out.stderrData;
        plist_t root = nullptr;
        plist_from_memory(out.stdoutData.data(), static_cast<uint32_t>(out.stdoutData.size()), &root);
        ASSERT_NE(root, nullptr);
        char* uuid = nullptr;
        plist_get_string_val(plist_dict_get_item(root, "VolumeUUID"), &uuid);
        ASSERT_NE(uuid, nullptr);
        EXPECT_EQ(std::string(uuid), fx.subvolumeUUID()) << target;
        std::free(uuid);
        plist_free(root);
    }
    auto missing = runtime::BoundedProcessRunner::run(builtDiskutil(), {"info", "-plist", "nosuchdisk9"},
                                                      std::string(), 15, 1 << 20);
    EXPECT_NE(missing.status, 0);
}

TEST_F(InventoryTest, ContainerListingNamesTheWholeDisksUnderTheFileSystem) {
    auto out = runtime::BoundedProcessRunner::run(builtDiskutil(), {"apfs", "list", "-plist"}, std::string(), 15,
                                                  8 << 20);
    ASSERT_EQ(out.status, 0) << out.stderrData;
    plist_t root = nullptr;
    plist_from_memory(out.stdoutData.data(), static_cast<uint32_t>(out.stdoutData.size()), &root);
    ASSERT_NE(root, nullptr);
    std::vector<std::string> stores;
    plist_t containers = plist_dict_get_item(root, "Containers");
    for (uint32_t i = 0; i < plist_array_get_size(containers); ++i) {
        plist_t c = plist_array_get_item(containers, i);
        char* reference = nullptr;
        plist_get_string_val(plist_dict_get_item(c, "ContainerReference"), &reference);
        const bool ours = reference && std::string(reference) == fx.loopName();
        std::free(reference);
        if (!ours) continue;
        plist_t list = plist_dict_get_item(c, "PhysicalStores");
        for (uint32_t j = 0; j < plist_array_get_size(list); ++j) {
            char* disk = nullptr;
            plist_get_string_val(plist_dict_get_item(plist_array_get_item(list, j), "DeviceIdentifier"), &disk);
            if (disk) stores.push_back(disk);
            std::free(disk);
        }
    }
    plist_free(root);
    EXPECT_EQ(stores, std::vector<std::string>{fx.loopName()});
}

// With quotas on, one space reading gives each named volume of the file
// system the quota figure a listing gives it (`trune list`'s USED), read
// from sysfs with the statistics; a volume of another file system is left out.
TEST_F(InventoryTest, ASpaceReadingGivesTheListingsQuotaFigures) {
    fx.enableQuotas();
    tr::testing::writeFile(fx.volume() + "/data", std::string(4 << 20, 'x'));
    ::sync();
    freezeMountTable(tables.file("mountinfo"), {fx.directory()});
    const auto list = service.listVolumes(true, true);
    const auto* vol = find(list, fx.subvolumeUUID());
    const auto* top = find(list, toUpper(fx.fsUUID()));
    ASSERT_TRUE(vol && top);
    ASSERT_TRUE(vol->ownUsedBytes && top->ownUsedBytes);
    EXPECT_GE(*vol->ownUsedBytes, 4 << 20);

    const auto reading = VolumeService::spaceFigures(fx.volume(), {vol->bsdName, top->bsdName, "nvme9n9s5"});
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->quotaUsedBytes.size(), 2u);
    EXPECT_EQ(reading->quotaUsedBytes.at(vol->bsdName), *vol->ownUsedBytes);
    EXPECT_EQ(reading->quotaUsedBytes.at(top->bsdName), *top->ownUsedBytes);
    EXPECT_LE(*vol->ownUsedBytes + *top->ownUsedBytes, reading->usedBytes) << "within df's used bytes";
    EXPECT_TRUE(VolumeService::spaceFigures(fx.volume())->quotaUsedBytes.empty()) << "none asked, none read";
}

// A listed volume carries the f_fsid of its mount; once the mount is gone
// its folder measures the file system below it, whose f_fsid differs. The
// top level and the subvolume of one file system differ too.
TEST_F(InventoryTest, TheFileSystemIDTellsTheVolumesMountFromTheFolderBelowIt) {
    VolumeService live{builtDiskutil(), nullptr};
    const auto list = live.listVolumes(false, false);
    const auto* vol = find(list, fx.subvolumeUUID());
    const auto* top = find(list, toUpper(fx.fsUUID()));
    ASSERT_TRUE(vol && top);
    EXPECT_NE(vol->fileSystemID, 0u);
    EXPECT_NE(vol->fileSystemID, top->fileSystemID);
    auto mounted = VolumeService::spaceFigures(fx.volume());
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->fileSystemID, vol->fileSystemID);

    fx.forget(fx.volume());
    auto below = VolumeService::spaceFigures(fx.volume());
    ASSERT_TRUE(below) << "the folder stays";
    EXPECT_NE(below->fileSystemID, vol->fileSystemID);
}

// A volume whose mount never answers (the ext4 file system's table line names
// a FUSE mount whose server never replies) is listed late within the
// deadline, with no figures, while the btrfs volumes keep theirs; listings
// asked meanwhile do not start another reading of the hung mount.
TEST_F(InventoryTest, AMountThatNeverAnswersIsListedLateWithoutHoldingUpTheOthers) {
    Ext4Fixture ext4;
    const std::string hungAt = tables.file("hung");
    UnansweredFuseMount hung(hungAt);
    ASSERT_TRUE(hung.mounted);
    freezeMountTable(tables.file("mountinfo"), {fx.directory(), ext4.mountPoint()});
    moveTableLine(tables.file("mountinfo"), ext4.mountPoint(), hungAt);
    service.setSpaceReadingDeadline(0.5);

    // Bounded so the old behaviour (a listing that never returns) fails here;
    // the mount's end lets a held reading return.
    auto listing = std::async(std::launch::async, [this] {
        std::vector<std::vector<APFSVolume>> lists;
        for (int i = 0; i < 3; ++i) lists.push_back(service.listVolumes(false, false));
        return lists;
    });
    if (listing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Ending the connection fails the held reading, so the listing returns.
        ::close(std::exchange(hung.device, -1));
        listing.wait();
        FAIL() << "a listing waited for the mount that never answers";
    }
    for (const auto& list : listing.get()) {
        ASSERT_EQ(list.size(), 3u);
        auto* late = find(list, ext4.uuid());
        ASSERT_NE(late, nullptr);
        EXPECT_EQ(late->mountPath, hungAt);
        EXPECT_TRUE(late->figuresLate);
        EXPECT_EQ(late->totalBytes, 0);
        auto* vol = find(list, fx.subvolumeUUID());
        ASSERT_NE(vol, nullptr);
        EXPECT_FALSE(vol->figuresLate);
        EXPECT_GT(vol->totalBytes, 0);
    }
}

// A mount whose server has gone fails its statistics at once: the volume is
// listed unread, not as 0 bytes, whether or not the listing bounds its
// readings; the others keep their figures.
TEST_F(InventoryTest, AMountWhoseReadingFailsIsListedUnreadNotEmpty) {
    Ext4Fixture ext4;
    UnansweredFuseMount gone(tables.file("gone"));
    ASSERT_TRUE(gone.mounted);
    ::close(std::exchange(gone.device, -1));
    freezeMountTable(tables.file("mountinfo"), {fx.directory(), ext4.mountPoint()});
    moveTableLine(tables.file("mountinfo"), ext4.mountPoint(), gone.path);
    for (const auto deadline : {std::optional<double>(), std::optional<double>(2)}) {
        SCOPED_TRACE(deadline ? "bounded" : "unbounded");
        service.setSpaceReadingDeadline(deadline);
        auto list = service.listVolumes(false, false);
        auto* unread = find(list, ext4.uuid());
        ASSERT_NE(unread, nullptr);
        EXPECT_TRUE(unread->figuresUnread);
        EXPECT_FALSE(unread->figuresLate);
        auto* vol = find(list, fx.subvolumeUUID());
        ASSERT_NE(vol, nullptr);
        EXPECT_TRUE(vol->figuresKnown());
        EXPECT_GT(vol->totalBytes, 0);
    }
}

// A mount table that cannot be read is no table without mounts: the last
// listing's volumes stay, each unread, until the table reads again.
TEST_F(InventoryTest, AnUnreadableMountTableKeepsTheLastListUnread) {
    Ext4Fixture ext4;
    const std::string table = tables.file("mountinfo");
    freezeMountTable(table, {fx.directory(), ext4.mountPoint()});
    const auto listed = service.listVolumes(false, false);
    ASSERT_FALSE(listed.empty());
    std::filesystem::rename(table, table + ".away");
    const auto kept = service.listVolumes(false, false);
    ASSERT_EQ(kept.size(), listed.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].id, listed[i].id);
        EXPECT_EQ(kept[i].mountPath, listed[i].mountPath);
        EXPECT_TRUE(kept[i].figuresUnread) << kept[i].name;
    }
    std::filesystem::rename(table + ".away", table);
    for (const auto& v : service.listVolumes(false, false)) EXPECT_TRUE(v.figuresKnown()) << v.name;
}

}  // namespace
