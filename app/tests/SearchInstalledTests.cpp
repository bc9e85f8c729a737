// Temporal Search end to end: the installed helper on two btrfs volumes and
// an installed gui client (under Xvfb when there is a display, else offscreen).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TemporaryAccount.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::testing {
namespace {

// The mount table cut to the fixture's two volumes.
std::string twoVolumeMountTable(const std::vector<std::string>& mounts, const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::ofstream out(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string f, mountPoint;
        for (int i = 0; i < 5 && fields >> f; ++i) mountPoint = f;
        if (std::find(mounts.begin(), mounts.end(), mountPoint) != mounts.end()) out << line << "\n";
    }
    return path;
}

TEST(SearchInstalled, LiveAndDeletedHitsPreviewAndRestoredCopy) {
    const std::string probe = InstalledBuild::shared().addTestClient("gui", TESSARUNE_SEARCH_PROBE);
    BtrfsFixture volume;
    const std::string second = volume.mountSubvolume("second");
    InstalledHelper helper;
    TempDir data("search-probe");
    const std::string mountInfo = twoVolumeMountTable({volume.volume(), second}, data.file("mountinfo"));
    const std::string build = std::getenv("TESSARUNE_BUILD_DIR");
    const std::string artifacts = build + "/test-artifacts/app";
    std::filesystem::create_directories(artifacts);
    auto env = [](const char* name, const char* fallback) {
        const char* v = std::getenv(name);
        return std::string(name) + "=" + (v ? v : fallback);
    };
    auto r = helper.runClient({"/usr/bin/env", env("QT_QPA_PLATFORM", "offscreen"), env("DISPLAY", ""),
                               env("XAUTHORITY", ""), probe, helper.socketPath(),
                               InstalledBuild::shared().helperExecutable(), mountInfo,
                               build + "/platform/diskutil/diskutil", volume.volume(), second, artifacts});
    ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
    const std::string hits = outputField(r.out, "hits");
    const std::string v1 = outputField(r.out, "first-volume");
    // Live and deleted on the first volume, the second volume's too, each with its version.
    EXPECT_NE(hits.find(v1 + ":/docs/report-live.txt[1]"), std::string::npos) << r.out;
    EXPECT_NE(hits.find(v1 + ":/docs/report-gone.txt(deleted)[1]"), std::string::npos) << r.out;
    EXPECT_NE(hits.find(":/notes/report-second.txt[1]"), std::string::npos) << r.out;
    EXPECT_NE(outputField(r.out, "subtitles").find("/docs \u00b7 1 version \u00b7 "), std::string::npos) << r.out;
    EXPECT_EQ(outputField(r.out, "screenshot"), "saved") << r.out;

    // The preview reads the deleted file in a snapshot mounted below the root's /media, gone at close.
    EXPECT_EQ(outputField(r.out, "preview").rfind(helper.under("/media/"), 0), 0u) << r.out;
    EXPECT_EQ(outputField(r.out, "preview-content"), "the deleted report") << r.out;
    EXPECT_EQ(outputField(r.out, "preview-mounted"), "yes") << r.out;
    EXPECT_EQ(outputField(r.out, "after-close-mounted"), "no") << r.out;

    EXPECT_EQ(outputField(r.out, "status"), "Restored a copy of report-gone.txt") << r.out;
    EXPECT_EQ(outputField(r.out, "status-kind"), "success") << r.out;
    EXPECT_EQ(outputField(r.out, "restored-content"), "the deleted report") << r.out;

    // Root finds its 0700 folder's file; a user who is no administrator does not.
    EXPECT_EQ(outputField(r.out, "root-secret-hits"), "1") << r.out;
    TemporaryAccount account;
    ::chmod(helper.root().c_str(), 0755);  // the socket below it
    ::chmod(data.path().c_str(), 0755);
    ::chmod(mountInfo.c_str(), 0644);
    makeReachableByOthers(volume.volume(), volume.directory());
    makeReachableByOthers(second, volume.directory());
    auto u = helper.runClient({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", "HOME=" + data.path(), probe,
                               helper.socketPath(), InstalledBuild::shared().helperExecutable(), mountInfo,
                               build + "/platform/diskutil/diskutil", volume.volume(), second, artifacts, "hidden"},
                              account.uid());
    ASSERT_EQ(u.status, 0) << u.out << u.err << helper.log();
    EXPECT_EQ(outputField(u.out, "hidden-hits"), "0 ") << u.out;
    EXPECT_EQ(outputField(u.out, "hidden-status"), "none") << u.out;
}

}  // namespace
}  // namespace tr::testing
