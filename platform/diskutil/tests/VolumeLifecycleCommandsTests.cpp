/*
 * Exercises size parsing and the commands that add, mount and unmount volumes, against a btrfs
 * fixture. The lifecycle test is one chain: the name printed by addVolume is what the later
 * unmount and mount calls take, so its steps depend on their order. Results are checked outside
 * the commands too, through the mount table, statvfs and the quota files in sysfs. The refusal
 * test looks for a telling piece of each error message.
 */
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "platform/diskutil/VolumeLifecycleCommands.hpp"
#include "shared/core/Paths.hpp"
#include "shared/mounts/MountTable.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::diskutil {
namespace {

TEST(DiskutilSizes, AcceptOnlyDigitsWithABinaryUnit) {
    struct Case {
        std::string text;
        std::optional<unsigned long long> bytes;
    } cases[] = {
        {"1048576", 1048576ull}, {"100G", 100ull << 30}, {"100GB", 100ull << 30}, {"100gb", 100ull << 30},
        {"2t", 2ull << 40},      {"1.5G", std::nullopt}, {"100 GB", std::nullopt}, {"100P", std::nullopt},
        {"G", std::nullopt},     {"", std::nullopt},     {"99999999999T", std::nullopt},
    };
    // The text is streamed into the failure message because the loop would otherwise not show
    // which case broke. 99999999999T is refused for its size: times 2^40 it is about 1.1e23,
    // beyond 64 bits.
    for (const auto& c : cases) EXPECT_EQ(parseSize(c.text), c.bytes) << c.text;
}

// The subvolume's id from the "Created new btrfs volume <device>s<id>" line.
std::string createdName(const Outcome& o) {
    const std::string lead = "Created new btrfs volume ";
    auto at = o.out.find(lead);
    if (at == std::string::npos) return "";
    auto start = at + lead.size();
    // Without a newline, npos minus start is still longer than what remains, so substr takes the
    // rest of the text.
    return o.out.substr(start, o.out.find('\n', start) - start);
}

TEST(DiskutilVolumes, AddMountAndUnmountAVolume) {
    testing::BtrfsFixture fs(testing::BtrfsFixture::Options{.enableQuotas = true});
    testing::TempDir root;
    paths::setRootForTesting(root.path());
    const std::string device = fs.loopName();
    const std::string at = root.path() + "/mnt-new";

    auto created = addVolume({device, "APFSX", "extra", "-quota", "64M", "-mountpoint", at});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string bsd = createdName(created);
    // rfind with position 0 tests for a prefix only, so the name must start with the device and an
    // "s".
    ASSERT_EQ(bsd.rfind(device + "s", 0), 0u) << created.out;
    auto entry = MountTable::entryAt(at);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->root, "/extra");
    struct statvfs st {};
    ASSERT_EQ(::statvfs(at.c_str(), &st), 0);
    EXPECT_TRUE(st.f_flag & ST_NOSUID);
    EXPECT_TRUE(st.f_flag & ST_NODEV);
    // The id is what follows the device and the "s": for loop0s257 it is 257, which gives the
    // folder 0_257.
    const std::string limit = testing::readFile("/sys/fs/btrfs/" + fs.fsUUID() + "/qgroups/0_" +
                                                bsd.substr(device.size() + 1) + "/max_referenced");
    EXPECT_EQ(std::stoull(limit), 64ull << 20);

    EXPECT_NE(addVolume({device, "APFSX", "extra"}).status, 0);  // the name is taken

    ASSERT_EQ(unmountVolume({bsd}).status, 0);
    EXPECT_FALSE(MountTable::entryAt(at).has_value());
    auto again = unmountVolume({bsd});
    EXPECT_NE(again.err.find("is not mounted"), std::string::npos);

    ASSERT_EQ(mountVolume({bsd}).status, 0);
    const std::string byDefault = root.path() + "/media/extra";
    EXPECT_TRUE(MountTable::entryAt(byDefault).has_value());
    ASSERT_EQ(unmountVolume({bsd}).status, 0);
    paths::setRootForTesting("");
}

TEST(DiskutilVolumes, OptionsBtrfsCannotHonourAreRefused) {
    // Default options matter here: the -quota case expects a filesystem without quotas, which the
    // lifecycle test turns on.
    testing::BtrfsFixture fs;
    const std::string device = fs.loopName();
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{device, "APFS", "x"}, "case-insensitive"},
        {{device, "APFSX", "x", "-stdinpassphrase"}, "encryption"},
        {{device, "APFSX", "x", "-reserve", "1G"}, "reserve"},
        {{device, "APFSX", "x", "-quota", "1G"}, "Quotas are not enabled"},
        {{device, "APFSX", ".."}, "Invalid volume name"},
        {{"nosuchdev9", "APFSX", "x"}, "No mounted btrfs"},
    };
    for (const auto& c : cases) {
        auto o = addVolume(c.args);
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find(c.text), std::string::npos) << o.err;
    }
}

}  // namespace
}  // namespace tr::diskutil
