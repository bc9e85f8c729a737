/*
 * Checks which open-file limit the helper asks for at startup, and how the reconciler puts the
 * trune and tessarune links into a bin folder. The link tests build a small tree in a temporary
 * folder, point the reconciler's options at it, run it, then read back both the links on disk and
 * the captured log. One table-driven test rebuilds that tree for every case, so a case has to undo
 * what the previous one changed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "helper/daemon/CLISymlinkReconciler.hpp"
#include "helper/daemon/HelperStartup.hpp"
#include "helper/daemon/tests/LogCapture.hpp"

namespace tr::daemon {
namespace {

namespace fs = std::filesystem;
using tr::testing::TempDir;

// The target is 10240, capped by the hard limit, and there is none once the soft limit is already
// that high. So 256 with a hard limit of 4096 gives 4096, while 20000 is left alone rather than
// lowered.
TEST(Startup, DescriptorLimitTarget) {
    struct Case {
        rlim_t soft, hard;
        std::optional<rlim_t> target;
    };
    const Case cases[] = {
        {256, RLIM_INFINITY, 10240}, {256, 4096, 4096}, {10240, RLIM_INFINITY, std::nullopt},
        {20000, 40000, std::nullopt}, {RLIM_INFINITY, RLIM_INFINITY, std::nullopt}, {1024, 10240, 10240},
    };
    for (const auto& c : cases) EXPECT_EQ(descriptorLimitTarget(c.soft, c.hard), c.target) << c.soft << " " << c.hard;
}

// A root with /usr and /usr/local and an installed tool.
class Links : public ::testing::Test {
public:
    TempDir dir;
    testing::LogCapture log;
    CLISymlinkReconciler::Options options;
    void SetUp() override {
        fs::create_directories(dir.file("usr/local"));
        fs::create_directories(dir.file("opt/Tessarune/bin"));
        // The target must be a regular file with its execute bits set, or the reconciler refuses
        // it and no test would see a link.
        tr::testing::writeFile(dir.file("opt/Tessarune/bin/trune"), "#!/bin/sh\n");
        ::chmod(dir.file("opt/Tessarune/bin/trune").c_str(), 0755);
        options.target = dir.file("opt/Tessarune/bin/trune");
        options.usrDirectory = dir.file("usr");
        options.usrLocalDirectory = dir.file("usr/local");
        options.binDirectory = dir.file("usr/local/bin");
    }
    std::string bin(const std::string& name) const { return options.binDirectory + "/" + name; }
    std::string destination(const std::string& name) const {
        std::error_code ec;
        // With an error code read_symlink does not throw: a missing name or a plain file gives an
        // empty string, which fails the comparison instead of ending the test.
        return fs::read_symlink(bin(name), ec).string();
    }
    // Each run uses a new reconciler, so a second run can learn of the first only from the disk.
    void reconcile() const { CLISymlinkReconciler(options).reconcile(); }
};

TEST_F(Links, CreatesTheFolderAndBothLinksThenStaysQuiet) {
    reconcile();
    struct stat st {};
    ASSERT_EQ(::lstat(options.binDirectory.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits, so a stray one fails too. Owner 0 on the
    // next line means the test has to run as root.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(destination("trune"), options.target);
    EXPECT_EQ(destination("tessarune"), options.target);
    const std::string first = log.text();
    // A missing text gives npos, the largest value, so an absent left-hand line fails the
    // comparison.
    EXPECT_LT(first.find("CLI symlink: created /usr/local/bin"), first.find("CLI symlink: linked trune -> "));
    EXPECT_LT(first.find("CLI symlink: linked trune -> "), first.find("CLI symlink: linked tessarune -> "));
    reconcile();
    EXPECT_EQ(log.text(), first);  // links already right: no line
}

TEST_F(Links, ReplacesOnlyItsOwnLinksAndLeavesEverythingElse) {
    fs::create_directories(options.binDirectory);
    // Neither destination has to exist, as only the text of the link decides. This one ends in
    // Tessarune/bin/trune and counts as our own, left from an install elsewhere; the next one does
    // not.
    fs::create_symlink("/home/ann/Downloads/Tessarune/bin/trune", bin("trune"));
    fs::create_symlink("/opt/other/bin/trune", bin("tessarune"));
    reconcile();
    EXPECT_EQ(destination("trune"), options.target);
    EXPECT_EQ(destination("tessarune"), "/opt/other/bin/trune");
    EXPECT_TRUE(log.contains("CLI symlink: /usr/local/bin/tessarune is an unrelated symlink; leaving it"));

    fs::remove(bin("tessarune"));
    tr::testing::writeFile(bin("tessarune"), "mine");
    reconcile();
    EXPECT_EQ(tr::testing::readFile(bin("tessarune")), "mine");
    EXPECT_TRUE(log.contains("CLI symlink: /usr/local/bin/tessarune exists and is not a symlink; leaving it"));
}

TEST_F(Links, RefusesUnsafeFoldersAndTargets) {
    struct Case {
        const char* name;
        std::function<void(Links&)> arrange;
        // Null where no log text is checked.
        const char* line;
        bool linked;
    };
    const Case cases[] = {
        {"bin writable by all", [](Links& t) { fs::create_directories(t.options.binDirectory); ::chmod(t.options.binDirectory.c_str(), 0777); },
         "CLI symlink: /usr/local/bin is group/world-writable without sticky bit; skipping", false},
        {"bin writable by all with sticky bit", [](Links& t) { fs::create_directories(t.options.binDirectory); ::chmod(t.options.binDirectory.c_str(), 01777); },
         nullptr, true},
        {"/usr/local writable by group", [](Links& t) { ::chmod(t.options.usrLocalDirectory.c_str(), 0775); },
         "is group/world-writable without sticky bit; skipping", false},
        {"/usr missing", [](Links& t) { t.options.usrDirectory = t.dir.file("nousr"); }, "missing; skipping", false},
        {"bin is a file", [](Links& t) { tr::testing::writeFile(t.options.binDirectory, ""); },
         "CLI symlink: /usr/local/bin exists but is not a directory; skipping", false},
        {"target is a link", [](Links& t) {
             fs::create_symlink(t.options.target, t.dir.file("link-to-trune"));
             t.options.target = t.dir.file("link-to-trune");
         }, "is not a regular executable; skipping", false},
        {"inside one of two homes", [](Links& t) {
             // The target lies under opt, so naming opt as ann's home puts the tool inside a home.
             // With a second account the link is refused; with ann alone it is made.
             t.options.homes = [&t] {
                 return std::vector<HomeDirectory>{{1000, "ann", t.dir.file("opt"), "/", "/"}, {1001, "bob", "/home/bob", "/", "/home/bob"}};
             };
         }, "is inside ann's home and this computer has 2 user accounts", false},
        {"inside the only home", [](Links& t) {
             t.options.homes = [&t] { return std::vector<HomeDirectory>{{1000, "ann", t.dir.file("opt"), "/", "/"}}; };
         }, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the whole tree also drops the modes, files and links of the case before. SetUp
        // then restores the paths a case redirected, but not homes, which is cleared separately.
        fs::remove_all(dir.file("usr"));
        fs::remove(dir.file("link-to-trune"));
        SetUp();
        options.homes = nullptr;
        // A new capture for each case keeps an earlier case's line from satisfying this one.
        testing::LogCapture caseLog;
        c.arrange(*this);
        reconcile();
        // is_symlink looks at the link itself, so the check does not depend on its destination.
        EXPECT_EQ(fs::is_symlink(bin("trune")), c.linked);
        if (c.line) {
            EXPECT_TRUE(caseLog.contains(c.line)) << caseLog.text();
        }
    }
}

TEST(LinkDestinations, AreThoseOfATessaruneInstallation) {
    EXPECT_TRUE(CLISymlinkReconciler::isOwnLinkDestination("/opt/Tessarune/bin/trune"));
    EXPECT_TRUE(CLISymlinkReconciler::isOwnLinkDestination("/home/a/Tessarune/bin/trune"));
    // Folder and tool names must match whole: neither a longer folder name containing Tessarune
    // nor trune2 passes.
    EXPECT_FALSE(CLISymlinkReconciler::isOwnLinkDestination("/opt/NotTessarune2/bin/trune"));
    EXPECT_FALSE(CLISymlinkReconciler::isOwnLinkDestination("/opt/Tessarune/bin/trune2"));
    EXPECT_FALSE(CLISymlinkReconciler::isOwnLinkDestination("/usr/bin/trune"));
}

}  // namespace
}  // namespace tr::daemon
