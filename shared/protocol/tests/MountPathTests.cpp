/*
 * Checks, with tables of inputs and expected results, how a volume name, a UUID, a snapshot number
 * and a user id become a mount path, and how a path is parsed or recognised as a snapshot mount.
 * Sanitized pieces are joined into a component, which mountPath puts under the media folder and
 * ends with "@snap-" and the number; the parser rows go the other way. The root override in paths
 * is shared state that changes these results, so the fixture clears it before each test.
 */
#include <pwd.h>

#include <gtest/gtest.h>

#include <string>

#include "shared/core/Paths.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

using namespace tr;
namespace X = tr::TessaruneXPC;

namespace {
class MountPathTest : public ::testing::Test {
protected:
    void SetUp() override { paths::setRootForTesting(""); }
};

// A run of disallowed characters, or of invalid bytes, becomes a single underscore, so "///" gives
// "_". Spaces at the ends are trimmed, but a trailing newline is replaced instead. An input with
// nothing left falls back to "snapshot", and the result is cut at 80 characters.
TEST_F(MountPathTest, SanitizeMountComponent) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "snapshot"},
        {"    ", "snapshot"},
        {"///", "_"},
        {"Macintosh HD", "Macintosh HD"},
        {"a_/b", "a__b"},                      // a kept underscore, then one for the slash
        {"Films/Ete\xCC\x81", "Films_Ete_"},   // combining accent is disallowed
        {"Caf\xC3\xA9 \xE2\x98\x83\xE2\x98\x83 x", "Caf_ _ x"},
        {"  padded  ", "padded"},
        {"\x01\x02name\n", "_name_"},
        {"bad\xFF\xFEutf", "bad_utf"},
        {std::string(100, 'a'), std::string(80, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(X::sanitizeMountComponent(c.in), c.out) << c.in;
}

// A component has 1 to 80 characters. "@" is refused because it separates the component from the
// snapshot number in a mount path, and "/" because it would add a folder level.
TEST_F(MountPathTest, IsValidMountComponent) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {std::string(80, 'a'), true}, {std::string(81, 'a'), false}, {"", false},
        {"Caf\xC3\xA9", false},       {"a/b", false},                {"vol@snap", false},
        {"tab\there", false},         {"Data-1.2_x y", true},
    };
    for (const auto& c : cases) EXPECT_EQ(X::isValidMountComponent(c.text), c.valid) << c.text;
}

// The name is cut at 40 characters and the UUID at 36, so with the hyphen a component has at most
// 77 and stays within the limit of 80. In the fourth row "not-a-uuid_" takes 11 of the 36, which
// leaves room for 25 of the 40 x's.
TEST_F(MountPathTest, ComponentAndMountPath) {
    const std::string upper = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
    const std::string lower = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
    struct Case {
        std::string name, uuid, component;
    } cases[] = {
        {"Macintosh HD", upper, "Macintosh HD-" + lower},
        {"Films/Docs\xC3\xA9", lower, "Films_Docs_-" + lower},
        {std::string(39, 'n') + " tail", lower, std::string(39, 'n') + " -" + lower},  // cut at 40, not re-trimmed
        {"v", "not-a-uuid/" + std::string(40, 'x'), "v-not-a-uuid_" + std::string(25, 'x')},
        {"", "", "snapshot-snapshot"},
    };
    for (const auto& c : cases) {
        auto component = X::snapshotMountComponent(c.name, c.uuid);
        EXPECT_EQ(component, c.component) << c.name;
        EXPECT_TRUE(X::isValidMountComponent(component)) << component;
    }
    EXPECT_EQ(X::mountPath("Macintosh HD", upper, 1234), "/media/Macintosh HD-" + lower + "@snap-1234");
    EXPECT_EQ(X::mountPath("v", lower, UINT64_MAX), "/media/v-" + lower + "@snap-18446744073709551615");
    // The trailing slash must not be doubled when the media folder is appended.
    paths::setRootForTesting("/tmp/r/");
    EXPECT_EQ(X::mountPath("v", lower, 7), "/tmp/r/media/v-" + lower + "@snap-7");
    // The fixture has no TearDown, so the override is undone here, before another test in the
    // process can see it.
    paths::setRootForTesting("");
}

TEST_F(MountPathTest, EveryUserButRootMountsInItsOwnFolder) {
    const std::string lower = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
    EXPECT_EQ(X::mountPath("v", lower, 7, 0), "/media/v-" + lower + "@snap-7");
    // An uid without an account, and one whose name is taken, use the number.
    EXPECT_EQ(X::mountPath("v", lower, 7, 4242424), "/media/4242424/v-" + lower + "@snap-7");
    // The account may be absent on the machine running the tests; this check is then skipped.
    if (const passwd* nobody = ::getpwnam("nobody")) {
        EXPECT_EQ(X::mountFolder(nobody->pw_uid), "/media/nobody");
    }

    // An empty folderName stands for a mount directly under /media. One folder level is accepted,
    // two are not, and 18446744073709551616 is refused because it is one more than a uint64_t can
    // hold.
    struct Case {
        std::string path;
        std::optional<X::SnapshotMountPathParts> parts;
    } cases[] = {
        {"/media/v-x@snap-7", X::SnapshotMountPathParts{"", "v-x", 7}},
        {"/media/alice/v-x@snap-7", X::SnapshotMountPathParts{"alice", "v-x", 7}},
        {"/media/alice/v-x@snap-18446744073709551616", std::nullopt},
        {"/media/alice/b/v-x@snap-7", std::nullopt},
        {"/media/.hidden/v-x@snap-7", std::nullopt},
        {"/media/alice/", std::nullopt},
        {"/media/alice/v@x@snap-7", std::nullopt},
        {"/mnt/alice/v-x@snap-7", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parts = X::parseMountPath(c.path);
        // Stops the test on a mismatch, since the lines below dereference both optionals.
        ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.path;
        if (!parts) continue;
        EXPECT_EQ(parts->folderName, c.parts->folderName) << c.path;
        EXPECT_EQ(parts->component, c.parts->component) << c.path;
        EXPECT_EQ(parts->xid, c.parts->xid) << c.path;
    }
}

// A path of the right shape under /media counts even when the kind says "ext4", so the text
// decides first. For the folders that hold snapshot mounts, only what lies below them counts, not
// the folder itself.
TEST_F(MountPathTest, SnapshotMountByTextRules) {
    struct Case {
        std::optional<std::string> path, kind;
        bool expected;
    } cases[] = {
        {std::nullopt, "btrfs", false},
        {"/media/Data-x@snap-12", std::nullopt, true},
        {"/media/Data-x@snap-12", "ext4", true},
        {"/media/alice/Data-x@snap-12", std::nullopt, true},
        {"/media/Data", std::nullopt, false},
        {"/media/Data", "ext4", false},
        {"/run/com.brambleoak.tessarune/mounts/a/b", std::nullopt, true},
        {"/run/com.brambleoak.tessarune/mounts", std::nullopt, false},
        {"/media/.timemachine/x", std::nullopt, true},
        {"/media/.timemachine", std::nullopt, false},
        {"/media/com.apple.TimeMachine.localsnapshots/x", std::nullopt, true},
        {"/mnt/x@snap-1", std::nullopt, false},
        {"/no/such/path", "BTRFS", false},  // reaches the mount test, which finds no mount
    };
    for (const auto& c : cases)
        EXPECT_EQ(X::isSnapshotMount(c.path, c.kind), c.expected) << c.path.value_or("<none>");
}

}  // namespace
