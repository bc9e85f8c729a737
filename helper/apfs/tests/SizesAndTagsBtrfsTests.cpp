// Reclaimable sizes from quota groups and snapshot tags on a real btrfs
// volume.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "helper/apfs/SnapshotSizeCache.hpp"
#include "helper/apfs/SnapshotTagStore.hpp"
#include "platform/btrfs/SnapshotCalls.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"
#include "tests/support/BtrfsFixture.hpp"

using namespace tr;
using namespace tr::apfs;
using namespace tr::testing;

namespace {

VolumeInfo volumeOf(const BtrfsFixture& fx) {
    VolumeInfo v;
    v.uuid = fx.subvolumeUUID();
    v.name = "vol";
    v.mountPoint = fx.volume();
    return v;
}

// Takes a snapshot of the fixture's volume and returns its XID.
uint64_t snapshot(const BtrfsFixture& fx, const std::string& name) {
    UniqueFd fd(::open(fx.volume().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(platform::fs_snapshot_create(fd.get(), name.c_str(), 0), 0) << std::strerror(errno);
    btrfs::Snapshot s;
    EXPECT_EQ(btrfs::findSnapshot(fd.get(), name, s), 0);
    return s.xid;
}

void syncFileSystem(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::syncfs(fd.get());
}

}  // namespace

TEST(ReclaimableBytes, ExclusiveBytesOfQuotaGroupsWhenQuotasAreOn) {
    BtrfsFixture::Options options;
    options.enableQuotas = true;
    BtrfsFixture fx(options);
    const auto volume = volumeOf(fx);
    writeFile(fx.volume() + "/big", std::string(4 << 20, 'a'));
    const uint64_t first = snapshot(fx, "first");
    // Deleting the file from the volume leaves its blocks to the snapshot alone.
    std::filesystem::remove(fx.volume() + "/big");
    // Two snapshots that hold the same deleted file: its blocks are exclusive
    // to neither, yet deleting both frees them.
    writeFile(fx.volume() + "/shared", std::string(4 << 20, 'b'));
    const uint64_t second = snapshot(fx, "second");
    const uint64_t third = snapshot(fx, "third");
    std::filesystem::remove(fx.volume() + "/shared");
    syncFileSystem(fx.volume());

    auto bytes = reclaimableBytes(volume, first, first);
    ASSERT_TRUE(bytes);
    EXPECT_GE(*bytes, 4u << 20);
    for (uint64_t xid : {second, third}) {
        auto small = reclaimableBytes(volume, xid, xid);
        ASSERT_TRUE(small);
        EXPECT_LT(*small, 1u << 20);
    }
    // A range that holds one snapshot answers that snapshot's figure.
    EXPECT_EQ(reclaimableBytes(volume, 0, first), bytes);
    // A range of several snapshots has no figure: a sum would answer a few
    // KiB for the pair that frees 4 MiB.
    EXPECT_FALSE(reclaimableBytes(volume, second, third));
    EXPECT_FALSE(reclaimableBytes(volume, 0, third));
    EXPECT_EQ(reclaimableBytes(volume, third + 1, third + 9), 0u);  // an empty range frees nothing
    EXPECT_FALSE(reclaimableBytes(volume, third + 1, third + 1));  // no such snapshot

    // Through the cache, as a listing and the command-line wait would.
    TempDir state;
    auto cache = SnapshotSizeCache::make(state.path(), reclaimableBytes);
    std::vector<std::string> pushed;
    cache->setUpdatePusher([&](const std::string& uuid, const std::string&) { pushed.push_back(uuid); });
    cache->cachedSizes(volume, {first, second, third}, {first, second, third}, true, false);
    auto sizes = cache->waitForSizes(volume, 60);
    cache->worker().sync([] {});  // the job's last push follows the wake-up
    EXPECT_EQ(sizes.values.at(first), *bytes);
    EXPECT_FALSE(pushed.empty());
}

// A drain job's measurer maps XIDs to subvolumes once; snapshots made or
// deleted while the job runs still measure as a fresh measurement would.
TEST(ReclaimableBytes, OneMeasurerPerJobFollowsSnapshotsMadeAndDeleted) {
    BtrfsFixture::Options options;
    options.enableQuotas = true;
    BtrfsFixture fx(options);
    const auto volume = volumeOf(fx);
    writeFile(fx.volume() + "/big", std::string(1 << 20, 'a'));
    const uint64_t first = snapshot(fx, "first");
    const uint64_t second = snapshot(fx, "second");
    syncFileSystem(fx.volume());

    auto measure = reclaimableBytesMeasurer(volume);
    EXPECT_EQ(measure(volume, first, first), reclaimableBytes(volume, first, first));
    ASSERT_TRUE(measure(volume, second, second));

    const uint64_t third = snapshot(fx, "third");
    syncFileSystem(fx.volume());
    UniqueFd fd(::open(fx.volume().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(platform::fs_snapshot_delete(fd.get(), "second", 0), 0);
    EXPECT_TRUE(measure(volume, third, third));
    EXPECT_EQ(measure(volume, third, third), reclaimableBytes(volume, third, third));
    EXPECT_FALSE(measure(volume, second, second));  // gone, though its quota group may linger
    EXPECT_FALSE(reclaimableBytes(volume, second, second));
}

TEST(ReclaimableBytes, NoValueWithoutQuotas) {
    BtrfsFixture fx;
    const auto volume = volumeOf(fx);
    const uint64_t xid = snapshot(fx, "only");
    EXPECT_FALSE(reclaimableBytes(volume, xid, xid));
    EXPECT_FALSE(reclaimableBytes(volume, 0, xid));

    // A failure counts as an attempt; the cache gives up after three.
    TempDir state;
    auto cache = SnapshotSizeCache::make(state.path(), reclaimableBytes);
    for (int i = 0; i < 3; ++i) {
        cache->cachedSizes(volume, {xid}, {xid}, false, false);
        EXPECT_TRUE(cache->waitForSizes(volume, 60).values.empty());
    }
    cache->cachedSizes(volume, {xid}, {xid}, false, false);
    EXPECT_TRUE(cache->stateForTesting(volume.uuid).stale.empty());
}

// The space report's figure: the sum of each snapshot's exclusive bytes in
// the range, asked of the snapshot layer.
TEST(SnapshotSpaceBytes, SumsExclusiveBytesOfTheRangeOnlyWhileQuotasAreOn) {
    BtrfsFixture::Options options;
    options.enableQuotas = true;
    BtrfsFixture fx(options);
    const auto volume = volumeOf(fx);
    writeFile(fx.volume() + "/one", std::string(2 << 20, 'a'));
    const uint64_t first = snapshot(fx, "first");
    std::filesystem::remove(fx.volume() + "/one");
    writeFile(fx.volume() + "/two", std::string(3 << 20, 'b'));
    const uint64_t second = snapshot(fx, "second");
    std::filesystem::remove(fx.volume() + "/two");
    syncFileSystem(fx.volume());

    const APFSManager layer;
    const auto a = reclaimableBytes(volume, first, first), b = reclaimableBytes(volume, second, second);
    ASSERT_TRUE(a && b);
    EXPECT_GE(*b, 3u << 20);
    struct Case {
        const char* name;
        uint64_t from, to;
        std::optional<uint64_t> bytes;
    } cases[] = {
        {"one snapshot", first, first, a},
        {"both", first, second, *a + *b},
        {"from the start", 0, second, *a + *b},
        {"none in the range", second + 1, second + 100, 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layer.snapshotSpaceBytes(volume, c.from, c.to), c.bytes);
    }

    // Quotas off: no figure, and nothing turns them back on.
    runChecked({"btrfs", "quota", "disable", fx.topLevel()});
    EXPECT_FALSE(layer.snapshotSpaceBytes(volume, first, second));
    EXPECT_FALSE(std::filesystem::exists("/sys/fs/btrfs/" + fx.fsUUID() + "/qgroups"));
}

class TagStoreTest : public ::testing::Test {
protected:
    BtrfsFixture fx;
    TempDir state;
    std::string file = state.file("private/snapshot-tags.json");
    SnapshotTagStore store{file};

    Result<uint64_t> set(uint64_t xid, std::optional<std::string> tag, const std::string& uuid = "") {
        return store.setTag(uuid.empty() ? fx.subvolumeUUID() : uuid, fx.volume(), tag,
                            [xid]() -> Result<std::optional<uint64_t>> { return std::optional<uint64_t>(xid); });
    }
    std::map<uint64_t, std::string> tags() {
        auto t = store.tags(fx.subvolumeUUID(), fx.volume());
        EXPECT_TRUE(t) << (t ? "" : t.error().description);
        return t ? *t : std::map<uint64_t, std::string>{};
    }
    bool hasAttribute() {
        return ::getxattr(fx.volume().c_str(), SnapshotTagStore::kXattrName, nullptr, 0) >= 0;
    }
    nlohmann::json fallback() { return nlohmann::json::parse(readFile(file)); }
};

TEST_F(TagStoreTest, RoundTripThroughTheAttribute) {
    ASSERT_TRUE(set(11, std::string(8192, 't')));
    ASSERT_TRUE(set(12, std::string("weekly")));
    EXPECT_EQ(tags(), (std::map<uint64_t, std::string>{{11, std::string(8192, 't')}, {12, "weekly"}}));
    EXPECT_TRUE(fallback().empty());

    auto tooLarge = set(13, std::string(8193, 't'));
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().description, "Tag is too large (8193 bytes; limit 8192).");

    store.removeTag(fx.subvolumeUUID(), fx.volume(), 11);
    ASSERT_TRUE(set(12, std::nullopt));
    EXPECT_TRUE(tags().empty());
    EXPECT_FALSE(hasAttribute());  // the last tag removes the attribute
}

TEST_F(TagStoreTest, TooLargeForTheAttributeGoesToTheFallbackFile) {
    // btrfs keeps an attribute within one metadata item (about 16 KiB).
    ASSERT_TRUE(set(1, std::string(8000, 'a')));
    ASSERT_TRUE(set(2, std::string(8000, 'b')));
    ASSERT_TRUE(set(3, std::string(8000, 'c')));
    auto all = tags();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[3], std::string(8000, 'c'));
    auto local = fallback();
    const std::string key = toLower(fx.subvolumeUUID());
    ASSERT_TRUE(local.contains(key));
    EXPECT_TRUE(local[key].contains("3"));
    EXPECT_FALSE(local[key].contains("1"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A tag the attribute holds cannot be rewritten when it no longer fits.
    auto grown = set(1, std::string(8192, 'z'));
    if (!grown) {
        EXPECT_NE(grown.error().description.find("Could not update the snapshot-tag xattr on"), std::string::npos);
    }

    // Clearing the fallback-held tag empties the volume's entry; upper and
    // lower case name the same entry.
    ASSERT_TRUE(set(3, std::nullopt, toUpper(fx.subvolumeUUID())));
    ASSERT_TRUE(set(2, std::nullopt, toUpper(fx.subvolumeUUID())));
    EXPECT_FALSE(fallback().contains(key));
    EXPECT_EQ(tags().size(), 1u);
}

TEST_F(TagStoreTest, RefusedAttributeAndDamagedFallbackFile) {
    // A read-only root refuses the attribute: the tag lives in the file.
    runChecked({"mount", "-o", "remount,bind,ro", fx.volume()});
    ASSERT_TRUE(set(7, std::string("kept")));
    EXPECT_EQ(tags(), (std::map<uint64_t, std::string>{{7, "kept"}}));
    runChecked({"mount", "-o", "remount,bind,rw", fx.volume()});

    // Both stores hold a tag: the attribute wins. Keys that are no number are ignored.
    std::string attr = R"({"7":"from attribute","x":"junk"})";
    ASSERT_EQ(::setxattr(fx.volume().c_str(), SnapshotTagStore::kXattrName, attr.data(), attr.size(), 0), 0);
    EXPECT_EQ(tags(), (std::map<uint64_t, std::string>{{7, "from attribute"}}));

    // A damaged file fails listing and tagging until it is repaired.
    writeFile(file, "{damaged");
    SnapshotTagStore fresh{file};
    EXPECT_FALSE(fresh.tags(fx.subvolumeUUID(), fx.volume()));
    EXPECT_FALSE(fresh.setTag(fx.subvolumeUUID(), fx.volume(), std::string("t"),
                              []() -> Result<std::optional<uint64_t>> { return std::optional<uint64_t>(1); }));
    std::filesystem::remove(file);
    EXPECT_TRUE(fresh.tags(fx.subvolumeUUID(), fx.volume()));

    // A snapshot that disappeared.
    auto gone = fresh.setTag(fx.subvolumeUUID(), fx.volume(), std::string("t"),
                             []() -> Result<std::optional<uint64_t>> { return std::optional<uint64_t>(); });
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, 1020);
}
