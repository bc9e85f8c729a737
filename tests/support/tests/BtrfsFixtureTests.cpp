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
    auto r = run({"losetup", loop});
    EXPECT_NE(r.status, 0) << "loop device still attached: " << r.out;
}
