#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>

#include "tests/support/BtrfsFixture.hpp"

using namespace tr::testing;

TEST(BtrfsFixture, MountsAWritableSubvolumeAndCleansUp) {
    std::string dir, loop;
    {
        BtrfsFixture fx;
        dir = fx.directory();
        loop = fx.loopDevice();
        EXPECT_EQ(fx.subvolumeUUID().size(), 36u);
        EXPECT_GE(fx.subvolumeID(), 256u);
        auto fstype = runChecked({"findmnt", "-n", "-o", "FSTYPE", fx.volume()});
        EXPECT_EQ(fstype, "btrfs\n");
        writeFile(fx.volume() + "/hello", "world");
        EXPECT_EQ(readFile(fx.volume() + "/hello"), "world");
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    // Another test may attach its own image to the freed device number at
    // once, so ask whether our image still backs it, not whether it is free.
    const std::string backing = "/sys/block/" + loop.substr(loop.rfind('/') + 1) + "/loop/backing_file";
    std::ifstream in(backing);
    std::string file;
    std::getline(in, file);
    EXPECT_NE(file.rfind(dir + "/", 0), 0u) << "loop device still attached to our image: " << file;
}
