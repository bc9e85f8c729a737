/*
 * Checks how sumDiskstats() turns text in the /proc/diskstats layout into read and written bytes
 * for a set of disk names, and how ProcDiskIOCounters reads such text from a file. No usable line
 * gives nullopt, which is different from a sum of zero. Sums that do not fit in 64 bits stay at
 * the maximum.
 */
#include <gtest/gtest.h>

#include "app/platform/DiskIOCounters.hpp"

namespace tr::app {
namespace {

TEST(DiskIOCounters, SumsSectorsOfTheListedDisksOnly) {
    const std::string text =
        "   8       0 sda 120 3 9000 50 77 1 4000 60 0 100 110 0 0 0 0 0 0\n"
        "   8       1 sda1 100 3 8000 40 70 1 3000 50 0 90 90 0 0 0 0 0 0\n"
        " 259       0 nvme0n1 1 0 10 0 1 0 20 0 0 0 0\n"
        "   7       0 loop0 5 0 x 0 0 0 0 0 0 0 0\n"  // malformed: skipped
        "   7       1 loop1 5 0 18446744073709551616 0 0 0 0 0 0 0 0\n"  // above 2^64: skipped
        "   9       0 md0 1 2\n";                                      // too short
    // Sectors read are the third count after the name and sectors written the seventh, at 512
    // bytes each. For sda and nvme0n1 that is 9000 + 10 and 4000 + 20 sectors. Names match whole,
    // so "sd" finds nothing and sda does not add sda1; a name listed twice counts once.
    struct Case {
        std::vector<std::string> disks;
        std::optional<ByteCounters> sum;
    } cases[] = {
        {{"sda"}, ByteCounters{9000 * 512, 4000 * 512}},
        {{"sda", "nvme0n1"}, ByteCounters{9010 * 512, 4020 * 512}},
        {{"sda1"}, ByteCounters{8000 * 512, 3000 * 512}},
        {{"loop0"}, std::nullopt},
        {{"loop1"}, std::nullopt},
        {{"md0"}, std::nullopt},
        {{"sd"}, std::nullopt},
        {{"120"}, std::nullopt},  // a counter of sda's line, not a name
        {{"sda", "sda"}, ByteCounters{9000 * 512, 4000 * 512}},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sumDiskstats(text, c.disks), c.sum) << ::testing::PrintToString(c.disks);
    // The first and the last line, without indent or final newline.
    const std::string edges = "8 0 sdb 1 0 2 0 1 0 3 0 0 0 0\n8 16 sdc 1 0 5 0 1 0 7 0 0 0 0";
    EXPECT_EQ(sumDiskstats(edges, {"sdb", "sdc"}), (ByteCounters{7 * 512, 10 * 512}));
}

TEST(DiskIOCounters, ByteCountsStopAtTheLargestCountInsteadOfWrapping) {
    // 2^55 sectors are 2^64 bytes; two disks of 2^54 sectors each sum past it.
    const std::string text =
        "8 0 sda 1 0 36028797018963968 0 1 0 36028797018963967 0 0 0 0\n"
        "8 16 sdb 1 0 18014398509481984 0 1 0 1 0 0 0 0\n"
        "8 32 sdc 1 0 18014398509481984 0 1 0 1 0 0 0 0\n";
    // Each counter is capped by itself: the 2^55 sectors read reach the cap, while one sector
    // fewer written gives 2^64 - 512 bytes and stays exact.
    EXPECT_EQ(sumDiskstats(text, {"sda"}), (ByteCounters{UINT64_MAX, 36028797018963967ull * 512}));
    EXPECT_EQ(sumDiskstats(text, {"sdb", "sdc"}), (ByteCounters{UINT64_MAX, 1024}));
}

TEST(DiskIOCounters, ReadsTheFileItWasGiven) {
    ProcDiskIOCounters missing("/nonexistent/diskstats");
    EXPECT_EQ(missing.read({"sda"}), std::nullopt);
    ProcDiskIOCounters real;
    // No names means no answer, whatever the file holds.
    EXPECT_EQ(real.read({}), std::nullopt);
    EXPECT_TRUE(real.resolve("").empty());
}

}  // namespace
}  // namespace tr::app
