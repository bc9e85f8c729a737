/*
 * Checks how volume names are split and how run() reports failure. The commands used here end in
 * an error before any snapshot is read, so no btrfs file system has to be set up.
 */
#include <gtest/gtest.h>

#include "platform/diskutil/Commands.hpp"

using namespace tr::diskutil;

TEST(DiskutilCommands, VolumeNamesSplitAtTheTrailingSubvolumeID) {
    // The refused names cover a missing 's', a missing device, missing digits and a number of 20
    // digits, one more than is accepted.
    struct Case {
        std::string name;
        bool ok;
        std::string device;
        unsigned long long id;
    } cases[] = {
        {"loop0s256", true, "loop0", 256},   {"nvme0n1p2s5", true, "nvme0n1p2", 5}, {"sdas1", true, "sda", 1},
        {"loop0", false, "", 0},             {"s5", false, "", 0},                  {"loop0s", false, "", 0},
        {"loop0s99999999999999999999", false, "", 0},
    };
    for (auto& c : cases) {
        std::string device;
        unsigned long long id = 0;
        EXPECT_EQ(splitVolumeBSDName(c.name, device, id), c.ok) << c.name;
        // The outputs are compared only on success, since a refused name leaves them unset.
        if (c.ok) {
            EXPECT_EQ(device, c.device);
            EXPECT_EQ(id, c.id);
        }
    }
}

TEST(DiskutilCommands, UnknownVolumesAndCommandsFailOnStandardError) {
    auto unknown = run({"apfs", "listSnapshots", "-plist", "nosuchdevice0s256"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(unknown.out.empty());
    EXPECT_EQ(unknown.err, "Could not find disk: nosuchdevice0s256\n");
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"apfs", "listSnapshots"}, {"apfs", "listSnapshots", "-plist"}, {"list"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind("Usage: diskutil", 0), 0u);
    }
}
