/*
 * Tests which folders may be observed for a list of volume roots, and the pieces around that: the
 * JSON form of the list, the gate that keeps refreshes from overlapping, the fallback interval and
 * the reading of file metadata. Policy calls return a variant of a value or an error, which
 * errorOf reduces to an optional error, so that table rows can state the expected error or none.
 * Two small builders make the roots: a plain volume, observed at its mount path, and the system
 * data root at "/", observed through its listed folders.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "shared/volumes/FinderRoots.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr::volumes;
using Kind = FinderRootPolicyError::Kind;

namespace {

// Roots may share the default UUID: the valid row of the first table has two with "U". Uniqueness
// is asked of mount paths, not of UUIDs.
FinderSyncRoot plain(std::string mount, std::string uuid = "U") { return {std::move(mount), std::move(uuid), "V", false, {}}; }
FinderSyncRoot systemData(std::vector<std::string> dirs) { return {"/", "S", "System", true, std::move(dirs)}; }

template <class T>
std::optional<FinderRootPolicyError> errorOf(const PolicyResult<T>& r) {
    if (auto* e = std::get_if<FinderRootPolicyError>(&r)) return *e;
    return std::nullopt;
}

}  // namespace

TEST(FinderRootPolicy, ValidatesMountPathsInListOrder) {
    struct Case {
        const char* what;
        std::vector<FinderSyncRoot> roots;
        std::optional<FinderRootPolicyError> expected;
    };
    // The first offending root decides the error. In the fifth row the empty UUID at index 0 is
    // reported, not the duplicate at index 2. In the first row the path is checked for its form
    // before it is compared, so "/media/A/" never counts as a second "/media/A".
    const Case cases[] = {
        {"trailing slash is malformed, not a duplicate", {plain("/media/A"), plain("/media/A/")},
         FinderRootPolicyError{Kind::malformedMountPath, std::string("/media/A/")}},
        {"relative path", {plain("media/A")}, FinderRootPolicyError{Kind::malformedMountPath, std::string("media/A")}},
        {"dot-dot", {plain("/media/x/../A")},
         FinderRootPolicyError{Kind::malformedMountPath, std::string("/media/x/../A")}},
        {"duplicate", {plain("/media/A"), plain("/media/A")},
         FinderRootPolicyError{Kind::duplicateMountPath, std::string("/media/A")}},
        {"empty UUID earlier wins", {plain("/media/B", ""), plain("/media/A"), plain("/media/A")},
         FinderRootPolicyError{Kind::missingVolumeUUID, std::string("/media/B")}},
        {"valid", {plain("/media/A"), plain("/data")}, std::nullopt},
    };
    for (auto& c : cases) {
        auto r = FinderRootPolicy::rootsByMount(c.roots);
        EXPECT_EQ(errorOf(r), c.expected) << c.what;
        // Both entry points validate the roots alike, so one table serves for the two.
        EXPECT_EQ(errorOf(FinderRootPolicy::observedPaths(c.roots)), c.expected) << c.what;
    }
}

TEST(FinderRootPolicy, ObservedPathsOfSystemDataAndPlainRoots) {
    using Set = std::set<std::string>;
    struct Case {
        const char* what;
        std::vector<FinderSyncRoot> roots;
        std::variant<Set, FinderRootPolicyError> expected;
    };
    auto disallowed = [](const char* dir) { return FinderRootPolicyError{Kind::disallowedObservedPath, std::string(dir)}; };
    // A listed folder of the system data root that is not allowed turns the whole result into an
    // error, while a plain root in a disallowed place is just left out and gives an empty set.
    // "/home" is accepted although it has one component; "/Projects" is not.
    const std::vector<Case> cases = {
        {"the homes folder", {systemData({"/home"})}, Set{"/home"}},
        {"one home", {systemData({"/home/alice"})}, Set{"/home/alice"}},
        {"home elsewhere", {systemData({"/data/bob"})}, Set{"/data/bob"}},
        {"under a system tree", {systemData({"/usr/local"})}, disallowed("/usr/local")},
        {"under /opt", {systemData({"/opt/x"})}, disallowed("/opt/x")},
        {"denied itself", {systemData({"/media"})}, disallowed("/media")},
        {"one component", {systemData({"/Projects"})}, disallowed("/Projects")},
        {"not standardized", {systemData({"/home/./a"})}, disallowed("/home/./a")},
        {"no directories", {systemData({})}, Set{}},
        {"duplicates collapse", {systemData({"/home", "/home"}), plain("/home")}, Set{"/home"}},
        {"removable media observed whole", {plain("/media/usb"), plain("/run/media/alice/stick")},
         Set{"/media/usb", "/run/media/alice/stick"}},
        // A volume mounted at "/" or in a system tree is never observed whole.
        {"plain root at /", {plain("/"), plain("/var"), plain("/boot"), plain("/srv/data")}, Set{}},
    };
    for (auto& c : cases) {
        auto r = FinderRootPolicy::observedPaths(c.roots);
        if (auto* want = std::get_if<Set>(&c.expected)) {
            // Stops the test here on an error result, since std::get on the wrong alternative
            // would throw.
            ASSERT_TRUE(std::holds_alternative<Set>(r)) << c.what;
            EXPECT_EQ(std::get<Set>(r), *want) << c.what;
        } else {
            EXPECT_EQ(errorOf(r), std::get<FinderRootPolicyError>(c.expected)) << c.what;
        }
    }
}

TEST(FinderRootPolicy, AtMostSixtyFourObservedPaths) {
    std::vector<FinderSyncRoot> roots;
    for (int i = 0; i < 64; ++i) roots.push_back(plain("/media/v" + std::to_string(i), "U" + std::to_string(i)));
    EXPECT_FALSE(errorOf(FinderRootPolicy::observedPaths(roots)));
    // The 65th distinct path is the first over the limit. Its shared default UUID does not matter.
    roots.push_back(plain("/media/v64"));
    // This error carries the number of paths, 65, where the other kinds carry a mount path or
    // folder.
    EXPECT_EQ(errorOf(FinderRootPolicy::observedPaths(roots)),
              (FinderRootPolicyError{Kind::tooManyObservedPaths, 65}));
}

TEST(FinderRootPolicy, ObservableHomePaths) {
    // Stricter than the folder list above in one way, as "/home" itself is no home, and looser in
    // another: the doubled slashes of "//data//alice" are tolerated, while "/home/./a" was refused
    // there.
    const std::pair<const char*, bool> cases[] = {
        {"/home/alice", true}, {"/data/alice", true}, {"/home", false}, {"/var/lib/x", false},
        {"/root", false},      {"home/alice", false}, {"//data//alice", true}, {"/", false},
    };
    for (auto& [path, want] : cases) EXPECT_EQ(FinderRootPolicy::isObservableHomePath(path), want) << path;
}

TEST(FinderSyncRootJson, RoundTripAndEveryKeyRequired) {
    // One root of each sort, so that a filled and an empty directory list both survive the round
    // trip.
    std::vector<FinderSyncRoot> roots = {systemData({"/home"}), plain("/media/A")};
    auto decoded = decodeFinderSyncRoots(encodeFinderSyncRoots(roots));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, roots);
    // An unknown key is ignored, but a missing one fails the decoding, even where an empty list
    // would have done.
    EXPECT_TRUE(decodeFinderSyncRoots(
        R"([{"mountPath":"/a","volumeUUID":"U","volumeName":"A","isSystemData":false,"topLevelDirs":[],"x":1}])"));
    EXPECT_FALSE(decodeFinderSyncRoots(R"([{"mountPath":"/a","volumeUUID":"U","volumeName":"A","isSystemData":false}])"));
}

// A request gets a refresh number when none is running and nullopt otherwise, when the gate only
// remembers that another is wanted. The two requests made during refresh 1 therefore share one
// follow-up: finish(1) returns 2, which is active at once without a new request. Nothing was asked
// during refresh 2, so finish(2) returns nullopt and the gate is idle. Numbers go on rising, so
// the next is 3.
TEST(FinderRefreshGate, CollapsesRequestsIntoOneFollowUp) {
    FinderRefreshGate gate;
    EXPECT_EQ(gate.request(), 1u);
    EXPECT_EQ(gate.request(), std::nullopt);
    EXPECT_EQ(gate.request(), std::nullopt);
    EXPECT_EQ(gate.finish(2), std::nullopt);  // foreign completion ignored
    EXPECT_TRUE(gate.hasActiveRefresh());
    EXPECT_EQ(gate.finish(1), 2u);
    EXPECT_TRUE(gate.hasActiveRefresh());
    EXPECT_EQ(gate.finish(2), std::nullopt);
    EXPECT_FALSE(gate.hasActiveRefresh());
    EXPECT_EQ(gate.request(), 3u);
}

TEST(FinderRootRefreshSchedule, FallbackInterval) {
    // The result is 600 + 300 * u seconds with u held to 0..1: 0.5 gives 750, 7 counts as 1 and
    // gives 900. NaN counts as 0; it needs its own row because std::clamp would pass it through.
    const std::pair<double, double> cases[] = {{0, 600}, {0.5, 750}, {1, 900}, {7, 900}, {-1, 600}, {NAN, 600}};
    for (auto& [u, want] : cases) EXPECT_DOUBLE_EQ(FinderRootRefreshSchedule::fallbackInterval(u), want) << u;
}

TEST(FinderLiveMetadata, FollowsLinksToTheTarget) {
    tr::testing::TempDir dir;
    tr::testing::writeFile(dir.file("f"), "hello");
    std::filesystem::create_symlink(dir.file("f"), dir.file("link"));
    auto viaLink = FinderLiveMetadata::readFollowingSymlink(dir.file("link"));
    auto direct = FinderLiveMetadata::readFollowingSymlink(dir.file("f"));
    ASSERT_TRUE(viaLink && direct);
    EXPECT_EQ(viaLink->kind, FinderLiveMetadata::Kind::file);
    EXPECT_EQ(viaLink->size, 5);
    // Compares every field the type's equality covers, so a value taken from the link itself would
    // show up here.
    EXPECT_EQ(*viaLink, *direct);
    // What the link resolves to, read without resolving it again.
    auto resolved = FinderLiveMetadata::readResolved(std::filesystem::canonical(dir.file("link")).string());
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, *viaLink);
    auto folder = FinderLiveMetadata::readFollowingSymlink(dir.path());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->kind, FinderLiveMetadata::Kind::directory);
    EXPECT_EQ(folder->generation, 0);
    EXPECT_FALSE(FinderLiveMetadata::readFollowingSymlink(dir.file("missing")));
}
