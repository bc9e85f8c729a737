/*
 * Exercises the cache of diff artifacts on disk: writing, reading back, reuse by age, pruning and
 * removal by volume or xid. The fixture points the path settings at a temporary root, plants files
 * with modification times relative to a fixed now, and passes that same now to the reuse and prune
 * calls whose outcome depends on age. Results are checked from the file system itself, through
 * lstat, names() and exists(). Files are expected to belong to the user and folders to uid 0, so
 * the writing tests need to run as root.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/core/Paths.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/safefs/SafeFS.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
namespace fs = std::filesystem;
using tr::testing::TempDir;

namespace {

// Calls are given the upper-case spelling while volumeFolder() expects the lower-case one, so a
// path that matches also proves the folder name was lower-cased.
constexpr const char* kVolume = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
constexpr const char* kVolumeLower = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr const char* kOtherVolume = "0f0e0d0c-0b0a-0908-0706-050403020100";
constexpr uint32_t kUser = 501;

// Every test runs under its own root, so artifactDirectory() lives in it.
class DiffArtifacts : public ::testing::Test {
protected:
    void SetUp() override { paths::setRootForTesting(root.path()); }
    void TearDown() override { paths::setRootForTesting(""); }

    // Spells out the layout by hand, uid-501 and then the lower-case volume under the artifact
    // directory, so a change of layout in DiffResult fails the tests.
    std::string volumeFolder(uint32_t uid = kUser, const std::string& volume = kVolumeLower) const {
        return DiffResult::artifactDirectory() + "/uid-" + std::to_string(uid) + "/" + volume;
    }

    static DiffResult result(uint64_t a, uint64_t b, const std::string& volume = kVolume) {
        DiffResult::Row row{"/changed", DiffResult::ChangeKind::modified, DiffResult::EntryType::file, 1, 2, 3, 4,
                            std::nullopt};
        return DiffResult(volume, a, b, {row}, {}, false, std::nullopt);
    }

    // A plain artifact file with a chosen modification time.
    void plant(const std::string& folder, const std::string& name, double unixMTime) const {
        fs::create_directories(folder);
        tr::testing::writeFile(folder + "/" + name, "x");
        setMTime(folder + "/" + name, unixMTime);
    }
    static void setMTime(const std::string& path, double unixMTime) {
        struct timespec times[2] = {{static_cast<time_t>(unixMTime), 0}, {static_cast<time_t>(unixMTime), 0}};
        // AT_SYMLINK_NOFOLLOW stamps a link itself and not its target, which the link test relies
        // on. ASSERT leaves only this helper on failure; the calling test runs on.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    static std::set<std::string> names(const std::string& folder) {
        std::set<std::string> out;
        std::error_code ec;
        // The error_code form does not throw when the folder cannot be opened, so a missing folder
        // reads as an empty set, the same as a folder with nothing in it.
        for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename());
        return out;
    }

    TempDir root;
    const double now = 1.8e9;  // a fixed Unix time
    Date nowDate() const { return Date::fromUnix(now); }
};

TEST_F(DiffArtifacts, WriteAndReadBack) {
    auto path = DiffResult::writeTemporaryArtifact(result(120, 185), true, true, kUser);
    ASSERT_TRUE(path.ok()) << path.error().description;
    EXPECT_EQ(*path, volumeFolder() + "/120-185-tree-full.trdiff");
    struct stat st{};
    ASSERT_EQ(::lstat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, 0u);
    for (const std::string& folder : {DiffResult::artifactDirectory(), DiffResult::artifactDirectory() + "/uid-501",
                                      volumeFolder()}) {
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        // Mode 0711 lets others pass through a folder to a known path without listing it, and only
        // root can add or remove names.
        EXPECT_EQ(st.st_mode & 07777, 0711u) << folder;
        EXPECT_EQ(st.st_uid, 0u);
    }
    ::lstat(paths::supportDirectory().c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    auto back = DiffResult::readTemporaryArtifact(*path);
    ASSERT_TRUE(back.ok()) << back.error().description;
    EXPECT_EQ(back->rows, result(120, 185).rows);
    EXPECT_EQ(back->volumeUUID, kVolume);  // as the caller gave it

    for (auto [tree, full, name] : {std::tuple{false, false, "120-185-rows.trdiff"},
                                    std::tuple{true, false, "120-185-tree.trdiff"},
                                    std::tuple{false, true, "120-185-rows-full.trdiff"}})
        EXPECT_EQ(DiffResult::artifactFileName(120, 185, tree, full), name);

    auto missing = DiffResult::readTemporaryArtifact(volumeFolder() + "/1-2-rows.trdiff");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
}

// Uses the loop index as the first xid, so each case has its own file, 0-999-rows.trdiff to
// 3-999-rows.trdiff. The limit is inclusive: 21600 seconds is still reused and 21601 is not, and
// pruning draws the same line.
TEST_F(DiffArtifacts, ReuseWindow) {
    struct Case { const char* name; double age; bool reused; bool survivesPrune; };
    std::vector<Case> cases{{"exactly six hours", 21600, true, true},
                            {"one second more", 21601, false, false},
                            {"fresh", 10, true, true},
                            {"in the future", -86400, true, true}};
    for (size_t i = 0; i < cases.size(); ++i) {
        plant(volumeFolder(), DiffResult::artifactFileName(i, 999, false, false), now - cases[i].age);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        auto found = DiffResult::existingTemporaryArtifact(kVolume, i, 999, false, false, kUser, nowDate());
        EXPECT_EQ(found.has_value(), cases[i].reused) << cases[i].name;
        if (found) {
            EXPECT_EQ(*found, volumeFolder() + "/" + DiffResult::artifactFileName(i, 999, false, false));
        }
        // The same xids with a tree make another name, so the planted rows file must not be
        // offered in its place.
        EXPECT_FALSE(DiffResult::existingTemporaryArtifact(kVolume, i, 999, true, false, kUser, nowDate()));
    }
    ASSERT_TRUE(DiffResult::pruneTemporaryArtifacts(kUser, nowDate()).ok());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(fs::exists(volumeFolder() + "/" + DiffResult::artifactFileName(i, 999, false, false)),
                  cases[i].survivesPrune)
            << cases[i].name;
}

TEST_F(DiffArtifacts, LinksAndFoldersAreNeitherReusedNorPrunedNorCounted) {
    fs::create_directories(volumeFolder());
    tr::testing::writeFile(root.file("target"), "outside");
    fs::create_symlink(root.file("target"), volumeFolder() + "/1-2-rows.trdiff");
    fs::create_directory(volumeFolder() + "/3-4-rows.trdiff");
    // Both are far past the 21600 second limit, so they would be pruned if age alone decided.
    setMTime(volumeFolder() + "/1-2-rows.trdiff", now - 100000);
    setMTime(volumeFolder() + "/3-4-rows.trdiff", now - 100000);
    // Ages run from 10 to 25 seconds. Sixteen files just fill the number kept per user, so
    // counting the link or the folder as well would push something out.
    for (int i = 0; i < 16; ++i) plant(volumeFolder(), fmt::format("{}-0-rows.trdiff", 100 + i), now - 10 - i);

    EXPECT_FALSE(DiffResult::existingTemporaryArtifact(kVolume, 1, 2, false, false, kUser, nowDate()));
    EXPECT_FALSE(DiffResult::existingTemporaryArtifact(kVolume, 3, 4, false, false, kUser, nowDate()));
    ASSERT_TRUE(DiffResult::pruneTemporaryArtifacts(kUser, nowDate()).ok());
    EXPECT_EQ(names(volumeFolder()).size(), 18u);  // 16 files, the link and the folder

    // Writing replaces the link (its target stays) and fails on the folder.
    ASSERT_TRUE(DiffResult::writeTemporaryArtifact(result(1, 2), false, false, kUser, nowDate()).ok());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(volumeFolder() + "/1-2-rows.trdiff")));
    // Unchanged content shows that the write did not go through the link.
    EXPECT_EQ(tr::testing::readFile(root.file("target")), "outside");
    auto onFolder = DiffResult::writeTemporaryArtifact(result(3, 4), false, false, kUser, nowDate());
    ASSERT_FALSE(onFolder.ok());
    EXPECT_EQ(onFolder.error().description.rfind("commit \"3-4-rows.trdiff\" failed: ", 0), 0u)
        << onFolder.error().description;
}

// The sixteen are kept in addition to the file being written, so 17 remain in both cases: of 20
// planted the four oldest go, of 16 none.
TEST_F(DiffArtifacts, WriteKeepsTheSixteenNewestOfTheUser) {
    struct Case { int existing; size_t remaining; };
    for (auto c : {Case{20, 17}, Case{16, 17}}) {
        fs::remove_all(DiffResult::artifactDirectory());
        std::vector<std::string> planted;
        for (int i = 0; i < c.existing; ++i) {
            // Files alternate between two volumes, because the limit applies to the user's files
            // together; with a limit per volume, ten in each would stay untouched.
            std::string folder = volumeFolder(kUser, i % 2 ? kOtherVolume : kVolumeLower);
            std::string name = fmt::format("{}-1-rows.trdiff", 100 + i);
            plant(folder, name, now - 1000 + i);  // 100 is the oldest
            planted.push_back(folder + "/" + name);
        }
        // It is older than every file planted for kUser and would be the first to go if users
        // shared one limit.
        plant(volumeFolder(777), "1-2-rows.trdiff", now - 5000);  // another user's, never counted
        ASSERT_TRUE(DiffResult::writeTemporaryArtifact(result(7, 8), false, false, kUser, nowDate()).ok());
        size_t total = names(volumeFolder()).size() + names(volumeFolder(kUser, kOtherVolume)).size();
        EXPECT_EQ(total, c.remaining) << c.existing;
        int removed = c.existing - 16 > 0 ? c.existing - 16 : 0;
        for (int i = 0; i < c.existing; ++i) EXPECT_EQ(fs::exists(planted[i]), i >= removed) << planted[i];
        EXPECT_TRUE(fs::exists(volumeFolder(777) + "/1-2-rows.trdiff"));
    }
}

// Each case puts a wrong object at one of the three folder levels. The write must still succeed
// and leave real directories, owned by root with mode 0711, at all three.
TEST_F(DiffArtifacts, FoldersAreReplacedOrResetToRootAndMode0711) {
    std::string cache = DiffResult::artifactDirectory();
    // The first two cases create cache itself without its parents, so the support directory must
    // exist already.
    fs::create_directories(paths::supportDirectory());
    // The planted links lead to the root, where this file lies; it would be gone at the end if a
    // link were followed while being cleared away.
    tr::testing::writeFile(root.file("elsewhere"), "keep");

    struct Case { const char* level; std::function<void()> plantAt; };
    std::vector<Case> cases{
        {"cache is a file", [&] { tr::testing::writeFile(cache, "x"); }},
        {"cache is a link", [&] { fs::create_directory_symlink(root.path(), cache); }},
        {"user is a link", [&] {
             fs::create_directories(cache);
             fs::create_directory_symlink(root.path(), cache + "/uid-501");
         }},
        {"volume is a file", [&] {
             fs::create_directories(cache + "/uid-501");
             tr::testing::writeFile(volumeFolder(), "x");
         }},
        {"volume has other owner and mode", [&] {
             fs::create_directories(volumeFolder());
             ::chown(volumeFolder().c_str(), 42, 42);
             ::chmod(volumeFolder().c_str(), 0777);
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(cache);
        c.plantAt();
        auto path = DiffResult::writeTemporaryArtifact(result(1, 2), false, false, kUser, nowDate());
        ASSERT_TRUE(path.ok()) << c.level << ": " << path.error().description;
        for (const std::string& folder : {cache, cache + "/uid-501", volumeFolder()}) {
            struct stat st{};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.level << " " << folder;
            EXPECT_EQ(st.st_mode & 07777, 0711u) << c.level << " " << folder;
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, 0u);
        }
    }
    EXPECT_EQ(tr::testing::readFile(root.file("elsewhere")), "keep");
}

TEST_F(DiffArtifacts, VolumeStringMustBeOneComponent) {
    auto r = DiffResult::writeTemporaryArtifact(result(1, 2, "../../etc"), false, false, kUser, nowDate());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(SafeFS::isInvalidComponent(r.error()));
    // names() gives an empty set whether the user folder was created or not, so this only says
    // that nothing was left inside it.
    EXPECT_EQ(names(DiffResult::artifactDirectory() + "/uid-501"), std::set<std::string>{});
}

// An artifact goes when either number in its name equals the xid as a whole: 120-185 and 185-190
// match 185, while 1185-190 does not. Names without two plain numbers in front stay, whatever
// digits they contain.
TEST_F(DiffArtifacts, RemovalByXID) {
    std::vector<std::string> files{"120-185-rows.trdiff",  "185-190-tree-full.trdiff", "1185-190-rows.trdiff",
                                   "notes.txt",           "120-rows.trdiff",          "-185-rows.trdiff",
                                   "185--rows.trdiff",    "x185-1-rows.trdiff"};
    for (const auto& f : files) {
        plant(volumeFolder(), f, now);
        plant(volumeFolder(600), f, now);
    }
    DiffResult::removeTemporaryArtifacts(kVolume, 185);
    std::set<std::string> kept{"1185-190-rows.trdiff", "notes.txt", "120-rows.trdiff", "-185-rows.trdiff",
                               "185--rows.trdiff", "x185-1-rows.trdiff"};
    EXPECT_EQ(names(volumeFolder()), kept);
    EXPECT_EQ(names(volumeFolder(600)), kept);

    // A folder is removed only when nothing at all is left in it.
    plant(volumeFolder(kUser, kOtherVolume), "5-6-rows.trdiff", now);
    // Xid 6 is the second number of one file and the first of the other, so both go and the folder
    // with them; the user folder above stays.
    plant(volumeFolder(kUser, kOtherVolume), "6-7-tree.trdiff", now);
    DiffResult::removeTemporaryArtifacts(kOtherVolume, std::vector<uint64_t>{6});
    EXPECT_FALSE(fs::exists(volumeFolder(kUser, kOtherVolume)));
    EXPECT_TRUE(fs::exists(DiffResult::artifactDirectory() + "/uid-501"));
    // An empty list removes nothing; it does not mean the whole volume, as the call without xids
    // does.
    DiffResult::removeTemporaryArtifacts(kVolume, std::vector<uint64_t>{});
    EXPECT_EQ(names(volumeFolder()), kept);
}

TEST_F(DiffArtifacts, RemovalOfAVolumeUnderEveryUser) {
    for (uint32_t uid : {501u, 502u}) {
        plant(volumeFolder(uid), "1-2-rows.trdiff", now);
        plant(volumeFolder(uid, kOtherVolume), "1-2-rows.trdiff", now);
    }
    DiffResult::removeTemporaryArtifacts(kVolume);  // upper case finds the lower-case folders
    for (uint32_t uid : {501u, 502u}) {
        EXPECT_FALSE(fs::exists(volumeFolder(uid)));
        EXPECT_TRUE(fs::exists(volumeFolder(uid, kOtherVolume)));
    }
    // Joined to a user folder, two dots would name the artifact directory itself, so they must not
    // be taken as a volume.
    DiffResult::removeTemporaryArtifacts("..");
    EXPECT_TRUE(fs::exists(DiffResult::artifactDirectory()));
}

TEST_F(DiffArtifacts, PruningAUserWithoutAFolderDoesNothing) {
    EXPECT_TRUE(DiffResult::pruneTemporaryArtifacts(4242, nowDate()).ok());
    fs::create_directories(DiffResult::artifactDirectory());
    EXPECT_TRUE(DiffResult::pruneTemporaryArtifacts(4242, nowDate()).ok());
    EXPECT_FALSE(fs::exists(DiffResult::artifactDirectory() + "/uid-4242"));
}

}  // namespace
