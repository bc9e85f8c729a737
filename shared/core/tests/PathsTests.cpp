#include <gtest/gtest.h>

#include "shared/core/Paths.hpp"

using namespace tr;

TEST(Paths, EveryLocationLivesUnderTheRoot) {
    paths::setRootForTesting("/tmp/tr-root/");
    struct Case { std::string got; const char* want; };
    for (auto c : std::vector<Case>{
             {paths::stateDirectory(), "/tmp/tr-root/var/lib/com.brambleoak.Tessarune"},
             {paths::supportDirectory(), "/tmp/tr-root/var/lib/Tessarune"},
             {paths::diffCacheDirectory(), "/tmp/tr-root/var/lib/Tessarune/diff-cache"},
             {paths::helperLogFile(), "/tmp/tr-root/var/log/com.brambleoak.tessarune.helper.log"},
             {paths::helperMountsDirectory(), "/tmp/tr-root/run/com.brambleoak.tessarune/mounts"},
             {paths::userMountsDirectory(), "/tmp/tr-root/media"},
             {paths::commandLinkDirectory(), "/tmp/tr-root/usr/local/bin"},
             {paths::helperSocket(), "/tmp/tr-root/run/com.brambleoak.tessarune.helper.sock"},
             {paths::fstab(), "/tmp/tr-root/etc/fstab"},
             {paths::usersDirectory(), "/tmp/tr-root/home"}}) {
        EXPECT_EQ(c.got, c.want);
    }
    paths::setRootForTesting("");
    EXPECT_EQ(paths::stateDirectory(), "/var/lib/com.brambleoak.Tessarune");
}
