// Physical stores and whole-disk checks over a scratch sysfs laid out like
// the kernel's: devices/ holding disks with their partitions nested inside,
// class/block and block linking into it, and /sys/fs/btrfs/<fsid>/devices.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shared/core/ReadFile.hpp"
#include "shared/volumes/BlockDevices.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::testing {
namespace {

namespace fs = std::filesystem;
namespace blocks = volumes::BlockDevices;

class FakeSysfs {
public:
    FakeSysfs() {
        fs::create_directories(sys() + "/class/block");
        fs::create_directories(sys() + "/block");
        blocks::setSysfsParentForTesting(dir_.path());
    }
    ~FakeSysfs() { blocks::setSysfsParentForTesting(""); }

    std::string sys() const { return dir_.path() + "/sys"; }

    void disk(const std::string& name, const std::string& dev, std::vector<std::string> slaves = {}) {
        const std::string real = sys() + "/devices/virtual/block/" + name;
        fs::create_directories(real + "/slaves");
        write(real + "/dev", dev + "\n");
        for (const auto& s : slaves) fs::create_directory_symlink(classPath(s), real + "/slaves/" + s);
        fs::create_directory_symlink(real, sys() + "/class/block/" + name);
        fs::create_directory_symlink(real, sys() + "/block/" + name);
    }
    void partition(const std::string& disk, const std::string& name) {
        const std::string real = sys() + "/devices/virtual/block/" + disk + "/" + name;
        fs::create_directories(real);
        write(real + "/partition", "1\n");
        fs::create_directory_symlink(real, sys() + "/class/block/" + name);
    }
    void fact(const std::string& name, const std::string& file, const std::string& text) {
        write(classPath(name) + "/" + file, text);
    }
    void btrfs(const std::string& fsid, const std::vector<std::string>& members) {
        const std::string folder = sys() + "/fs/btrfs/" + fsid + "/devices";
        fs::create_directories(folder);
        for (const auto& m : members) fs::create_directory_symlink(classPath(m), folder + "/" + m);
    }

private:
    std::string classPath(const std::string& name) const { return sys() + "/class/block/" + name; }
    static void write(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    TempDir dir_{"sysfs"};
};

TEST(BlockDeviceStores, FollowsMembersAndMappersToWholeDisks) {
    FakeSysfs sys;
    sys.disk("sda", "8:0");
    sys.partition("sda", "sda2");
    sys.disk("sdb", "8:16");
    sys.partition("sdb", "sdb1");
    sys.disk("sdc", "8:32");
    sys.partition("sdc", "sdc1");
    sys.disk("sds", "65:32");
    sys.partition("sds", "sds1");
    sys.disk("nvme0n1", "259:0");
    sys.partition("nvme0n1", "nvme0n1p1");
    sys.disk("md0", "9:0", {"sdb1", "sdc1"});
    sys.disk("dm-0", "253:0", {"sda2"});
    sys.disk("dm-1", "253:1", {"md0"});
    sys.disk("loop0", "7:0");
    // One btrfs file system over a dm-crypt device and an NVMe partition,
    // another over LVM on an md array.
    sys.btrfs("1111", {"dm-0", "nvme0n1p1"});
    sys.btrfs("2222", {"dm-1"});
    sys.btrfs("3333", {"loop0"});

    struct Case {
        std::string name;
        std::vector<std::string> stores;
    } cases[] = {
        {"dm-0", {"nvme0n1", "sda"}},
        {"nvme0n1p1", {"nvme0n1", "sda"}},
        {"dm-1", {"sdb", "sdc"}},
        {"loop0", {"loop0"}},
        {"sds1", {"sds"}},  // a name ending in s and digits is still a partition of sds
        {"sda2", {"sda"}},
        {"nope", {}},
        {"../sda", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(blocks::physicalStores(c.name), c.stores) << c.name;

    EXPECT_TRUE(blocks::isWholeDisk("sda"));
    EXPECT_TRUE(blocks::isWholeDisk("dm-0"));
    EXPECT_FALSE(blocks::isWholeDisk("sda2"));
    EXPECT_FALSE(blocks::isWholeDisk("nope"));
    EXPECT_FALSE(blocks::isWholeDisk(".."));
    EXPECT_EQ(blocks::deviceNumber("sds"), makedev(65, 32));
    EXPECT_EQ(blocks::deviceNumber("sds1"), std::nullopt);
}

// A listing reads each fact once: within a scope the first reading holds,
// on this thread only, and a new scope reads afresh.
TEST(BlockDeviceStores, AReadScopeHoldsItsFirstReadingsUntilItEnds) {
    FakeSysfs sys;
    sys.disk("loop0", "7:0");
    sys.disk("loop1", "7:1");
    sys.fact("loop0", "ro", "0\n");
    sys.btrfs("1111", {"loop0"});
    {
        KernelReadScope reads;
        EXPECT_FALSE(blocks::isReadOnly("loop0"));
        EXPECT_EQ(blocks::physicalStores("loop0"), std::vector<std::string>{"loop0"});
        sys.fact("loop0", "ro", "1\n");
        sys.btrfs("1111", {"loop1"});
        KernelReadScope nested;
        EXPECT_FALSE(blocks::isReadOnly("loop0"));
        EXPECT_EQ(blocks::physicalStores("loop0"), std::vector<std::string>{"loop0"});
        bool readOnlyElsewhere = false;
        std::thread([&] { readOnlyElsewhere = blocks::isReadOnly("loop0"); }).join();
        EXPECT_TRUE(readOnlyElsewhere);
    }
    EXPECT_TRUE(blocks::isReadOnly("loop0"));
    EXPECT_EQ(blocks::physicalStores("loop0"), (std::vector<std::string>{"loop0", "loop1"}));

    // Only the reads meant to be held are: a file of a pid or an fd names
    // another thing once the number is reused.
    TempDir dir("read-scope");
    const std::string table = dir.file("table");
    writeFile(table, "first");
    KernelReadScope reads;
    EXPECT_EQ(readKernelFileOnce(table), "first");
    writeFile(table, "second");
    EXPECT_EQ(readKernelFileOnce(table), "first");
    EXPECT_EQ(readKernelFile(table), "second");
}

}  // namespace
}  // namespace tr::testing
