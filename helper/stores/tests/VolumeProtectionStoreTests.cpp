/*
 * Checks VolumeProtectionStore against a real btrfs volume by looking at the two places a
 * protected XID can end up: the volume's extended attribute and the local protected.json. Tests
 * write through setProtected, remapXIDs or forgetSnapshotAfterDeletion, then read back both
 * through the store and directly from the attribute or file, so a store that merely agrees with
 * itself does not pass. A read-only bind, or a replaced set call, makes the attribute write fail
 * and forces the local path. The volume is shared by the suite, so SetUp has to clear its
 * attribute before a test runs.
 */
#include <sys/xattr.h>

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "helper/stores/StateFiles.hpp"
#include "helper/stores/VolumeProtectionStore.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"
#include "tests/support/BtrfsFixture.hpp"

using namespace tr;
using namespace tr::stores;
using namespace tr::stores::testing;
using tr::testing::BtrfsFixture;
using tr::testing::readFile;

namespace {

const std::string kVolume = "0A1B2C3D-1111-2222-3333-444455556666";
// The local record is keyed by the lower-case UUID, whichever spelling the caller passed.
const std::string kVolumeKey = "0a1b2c3d-1111-2222-3333-444455556666";

// Reads the attribute with a plain getxattr, bypassing the store. Nullopt stands for any failure,
// so a missing attribute and a value over 4096 bytes look the same here.
std::optional<std::string> attributeOf(const std::string& path) {
    char buf[4096];
    ssize_t n = ::getxattr(path.c_str(), kProtectionXattrName, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// Flags 0 create the attribute or replace it. A failed ASSERT returns from this helper only; the
// calling test goes on.
void setAttribute(const std::string& path, const std::string& value) {
    ASSERT_EQ(::setxattr(path.c_str(), kProtectionXattrName, value.data(), value.size(), 0), 0);
}

// Stands in for the lookup of a snapshot's XID. Nullopt is a successful lookup that found no
// snapshot, which is different from an error.
VolumeProtectionStore::Resolver resolvesTo(std::optional<uint64_t> xid) {
    return [xid]() -> Result<std::optional<uint64_t>> { return xid; };
}

// One real btrfs volume for the whole suite; each test starts without the
// attribute and with an empty state directory.
class ProtectionStoreTest : public StateRootTest {
protected:
    static void SetUpTestSuite() { fixture_ = std::make_unique<BtrfsFixture>(); }
    static void TearDownTestSuite() { fixture_.reset(); }
    // The result of removexattr is ignored, since it fails when the previous test left no
    // attribute.
    void SetUp() override {
        StateRootTest::SetUp();
        ::removexattr(volume().c_str(), kProtectionXattrName);
    }
    static const std::string& volume() { return fixture_->volume(); }
    bool localFileExists() const { return factsOf(statePath("protected.json")).exists; }
    static std::unique_ptr<BtrfsFixture> fixture_;
};
std::unique_ptr<BtrfsFixture> ProtectionStoreTest::fixture_;

TEST_F(ProtectionStoreTest, ProtectionLivesInTheVolumeAttribute) {
    VolumeProtectionStore store;
    struct Step { bool protect; uint64_t xid; bool changed; std::optional<std::string> attribute; };
    // The steps share one store and build on each other, so their order matters: 300 and then 100
    // give [100,300], because XIDs are written in ascending order and not in order of arrival.
    const Step steps[] = {
        {true, 300, true, R"({"v":1,"xids":[300]})"},
        {true, 100, true, R"({"v":1,"xids":[100,300]})"},
        {true, 100, false, R"({"v":1,"xids":[100,300]})"},  // already protected: nothing written
        {false, 300, true, R"({"v":1,"xids":[100]})"},
        {false, 300, false, R"({"v":1,"xids":[100]})"},     // already unprotected
        {false, 100, true, std::nullopt},                   // the last one removes the attribute
    };
    for (const auto& s : steps) {
        auto r = store.setProtected(s.protect, kVolume, volume(), resolvesTo(s.xid));
        ASSERT_TRUE(r.ok()) << r.error().description;
        EXPECT_EQ(*r, s.changed) << s.protect << " " << s.xid;
        EXPECT_EQ(attributeOf(volume()), s.attribute) << s.protect << " " << s.xid;
        auto all = store.protectedXIDs(kVolume, volume());
        ASSERT_TRUE(all.ok());
        // After a step the XID must be in the set exactly when the step asked for protection,
        // including the steps that changed nothing.
        EXPECT_EQ(all->count(s.xid) > 0, s.protect);
    }
    // A volume that accepts the attribute must leave no local file behind.
    EXPECT_FALSE(localFileExists());
}

TEST_F(ProtectionStoreTest, AVolumeThatRefusesTheAttributeFallsBackToTheLocalRecord) {
    tr::testing::TempDir refusing;
    // Declared after the folder, so it is destroyed before it.
    ReadOnlyBind readOnly(refusing.path());
    VolumeProtectionStore store;
    ASSERT_TRUE(store.setProtected(true, kVolume, refusing.path(), resolvesTo(42)).ok());
    // 42 goes in before 7, yet the file must read [7,42]. This also shows that the second write
    // merges with the first instead of replacing it.
    ASSERT_TRUE(store.setProtected(true, kVolume, refusing.path(), resolvesTo(7)).ok());
    EXPECT_EQ(readFile(statePath("protected.json")), "{\"" + kVolumeKey + "\":[7,42]}");
    auto facts = factsOf(statePath("protected.json"));
    EXPECT_EQ(facts.mode, 0600u);
    EXPECT_EQ(facts.uid, 0u);
    EXPECT_EQ(facts.gid, 0u);
    EXPECT_EQ(factsOf(stateDir()).mode, 0700u);

    // A fresh process sees it too, under either spelling of the UUID.
    VolumeProtectionStore reread;
    auto all = reread.protectedXIDs(kVolumeKey, refusing.path());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, (VolumeProtectionStore::XIDSet{7, 42}));

    // Removing the last XID drops the volume's key too: the file ends as {} and not as a key with
    // an empty list.
    ASSERT_TRUE(reread.setProtected(false, kVolume, refusing.path(), resolvesTo(7)).ok());
    ASSERT_TRUE(reread.setProtected(false, kVolume, refusing.path(), resolvesTo(42)).ok());
    EXPECT_EQ(readFile(statePath("protected.json")), "{}");
}

// Unprotecting has no local fallback. The attribute would go on protecting the snapshot, so the
// call must fail and say so rather than record a removal elsewhere.
TEST_F(ProtectionStoreTest, UnprotectReportsAnAttributeThatCannotBeRewritten) {
    VolumeProtectionStore store;
    ASSERT_TRUE(store.setProtected(true, kVolume, volume(), resolvesTo(5)).ok());
    {
        ReadOnlyBind readOnly(volume());
        auto r = store.setProtected(false, kVolume, volume(), resolvesTo(5));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, 1099);
        EXPECT_NE(r.error().description.find("still protected"), std::string::npos) << r.error().description;
        // Reading still works on a read-only mount, and the failed call must not have dropped 5
        // from what the store reports.
        auto all = store.protectedXIDs(kVolume, volume());
        ASSERT_TRUE(all.ok());
        EXPECT_TRUE(all->count(5));
    }
    EXPECT_EQ(attributeOf(volume()), R"({"v":1,"xids":[5]})");
    EXPECT_FALSE(localFileExists());
}

TEST_F(ProtectionStoreTest, AttributeContentDecidesBetweenReadAndCorrupt) {
    struct Case { std::string value; bool ok; VolumeProtectionStore::XIDSet xids; };
    const Case cases[] = {
        {R"({"v":1,"xids":[3,1]})", true, {1, 3}},
        {R"({"v":7,"xids":[9]})", true, {9}},       // the version is ignored, but must be there
        {R"({"xids":[9]})", false, {}},
        {R"({"v":1})", false, {}},
        {R"({"v":1,"xids":[-1]})", false, {}},
        {"{", false, {}},
    };
    for (const auto& c : cases) {
        setAttribute(volume(), c.value);
        // A new store for each case, so that nothing remembered from the previous value can answer
        // for this one.
        VolumeProtectionStore store;
        auto r = store.protectedXIDs(kVolume, volume());
        ASSERT_EQ(r.ok(), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(*r, c.xids) << c.value;
            continue;
        }
        EXPECT_EQ(r.error().code, 1099);
        // rfind with position 0 is a prefix test: the wording up to the colon is fixed, the detail
        // after it is left open.
        EXPECT_EQ(r.error().description.rfind("Protection xattr on " + volume() + " is corrupt: ", 0), 0u)
            << r.error().description;
        // Nothing is written over a corrupt attribute.
        EXPECT_FALSE(store.setProtected(true, kVolume, volume(), resolvesTo(1)).ok());
        EXPECT_EQ(attributeOf(volume()), c.value);
    }
}

// A local record that does not parse blocks the whole store, even for a volume that takes the
// attribute, because XIDs recorded there could no longer be seen.
TEST_F(ProtectionStoreTest, AnUnreadableLocalRecordRefusesEverything) {
    putStateFile("protected.json", "{");
    const std::string before = readFile(statePath("protected.json"));
    VolumeProtectionStore store;
    const std::string expected = "Protection store exists but is unreadable: ";
    auto check = [&](const Error& e) {
        EXPECT_EQ(e.domain, kTessaruneErrorDomain);
        EXPECT_EQ(e.code, 1099);
        EXPECT_EQ(e.description.rfind(expected, 0), 0u) << e.description;
    };
    // The second UUID was never used with this store: the refusal does not depend on which volume
    // is asked about.
    for (const char* volumeUUID : {kVolume.c_str(), "FFFFFFFF-0000-0000-0000-000000000000"}) {
        auto r = store.protectedXIDs(volumeUUID, volume());
        ASSERT_FALSE(r.ok());
        check(r.error());
    }
    auto set = store.setProtected(true, kVolume, volume(), resolvesTo(1));
    ASSERT_FALSE(set.ok());
    check(set.error());
    auto remapped = store.remapXIDs({{1, 2}}, kVolume, volume());
    ASSERT_FALSE(remapped.ok());
    check(remapped.error());
    {
        // loadLocalIfNeeded is called with the store's lock held by the caller. The inner scope
        // releases it again before the final checks.
        std::lock_guard guard(store.lock());
        auto loaded = store.loadLocalIfNeeded();
        ASSERT_FALSE(loaded.ok());
        check(loaded.error());
    }
    // Neither place may change: the damaged file keeps its bytes, and no attribute is written as a
    // way around it.
    EXPECT_EQ(readFile(statePath("protected.json")), before);
    EXPECT_FALSE(attributeOf(volume()));
}

TEST_F(ProtectionStoreTest, AFailedLocalWriteDegradesTheStore) {
    tr::testing::TempDir refusing;
    ReadOnlyBind readOnlyVolume(refusing.path());
    // The state directory has to exist before it can be bound read-only below.
    ASSERT_TRUE(ensurePrivateStateDirectory().ok());
    VolumeProtectionStore store;
    {
        // Only the write runs under this bind. By the time of the later read the directory is
        // writable again, so the error that read returns comes from the store remembering its
        // failed write.
        ReadOnlyBind readOnlyState(stateDir());
        auto r = store.setProtected(true, kVolume, refusing.path(), resolvesTo(1));
        ASSERT_FALSE(r.ok());
        // The failing call itself reports the plain errno; calls after it report 1099 with the
        // write failure as prefix.
        EXPECT_EQ(r.error().code, EROFS);
    }
    auto later = store.protectedXIDs(kVolume, refusing.path());
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().code, 1099);
    EXPECT_EQ(later.error().description.rfind("Protection store write failed: ", 0), 0u) << later.error().description;
    EXPECT_FALSE(localFileExists());
}

// The resolver succeeds but finds no XID, so there is nothing to record and the call fails before
// touching the attribute.
TEST_F(ProtectionStoreTest, AVanishedSnapshotChangesNothing) {
    VolumeProtectionStore store;
    auto r = store.setProtected(true, kVolume, volume(), resolvesTo(std::nullopt));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 1020);
    EXPECT_EQ(r.error().description, "Snapshot disappeared before its protection state could be changed");
    EXPECT_FALSE(attributeOf(volume()));
}

TEST_F(ProtectionStoreTest, RemappingReplacesOldIdentifiersInBothPlaces) {
    struct Case {
        VolumeProtectionStore::XIDSet before;
        std::map<uint64_t, uint64_t> mapping;
        VolumeProtectionStore::XIDSet after;
    };
    // Second case: the old values 10 and 20 map to 20 and 30, so the result is {20,30}. Applying
    // the pairs one after another to the same set would carry 10 through 20 to 30 and lose 20.
    const Case cases[] = {
        {{10, 30}, {{10, 20}}, {20, 30}},
        {{10, 20}, {{10, 20}, {20, 30}}, {20, 30}},  // 20 stays: it is also a new value
        {{10}, {}, {10}},
    };
    tr::testing::TempDir refusing;
    ReadOnlyBind readOnly(refusing.path());
    // SetUp runs once per test, not per case, so the loop clears both places itself and starts
    // with a new store.
    for (const auto& c : cases) {
        ::removexattr(volume().c_str(), kProtectionXattrName);
        ::unlink(statePath("protected.json").c_str());
        VolumeProtectionStore store;
        for (uint64_t x : c.before) {
            ASSERT_TRUE(store.setProtected(true, kVolume, volume(), resolvesTo(x)).ok());
            // The refusing path sends this second volume to the local record, so one store holds
            // the same XIDs in both places under different identifiers.
            ASSERT_TRUE(store.setProtected(true, "LOCAL-ONLY", refusing.path(), resolvesTo(x)).ok());
        }
        ASSERT_TRUE(store.remapXIDs(c.mapping, kVolume, volume()).ok());
        ASSERT_TRUE(store.remapXIDs(c.mapping, "LOCAL-ONLY", refusing.path()).ok());
        EXPECT_EQ(*store.protectedXIDs(kVolume, volume()), c.after);
        EXPECT_EQ(*store.protectedXIDs("local-only", refusing.path()), c.after);
    }
}

TEST_F(ProtectionStoreTest, ForgettingADeletedSnapshotCleansBothPlaces) {
    tr::testing::TempDir refusing;
    ReadOnlyBind readOnly(refusing.path());
    VolumeProtectionStore store;
    ASSERT_TRUE(store.setProtected(true, kVolume, volume(), resolvesTo(1)).ok());
    ASSERT_TRUE(store.setProtected(true, kVolume, volume(), resolvesTo(2)).ok());
    // Same UUID but a refusing path: 3 lands in the local record while 1 and 2 are in the
    // attribute.
    ASSERT_TRUE(store.setProtected(true, kVolume, refusing.path(), resolvesTo(3)).ok());
    {
        // The lock is held and the local record loaded before forgetting. The forget calls return
        // nothing to check, so the results are read from the attribute and the file afterwards.
        std::lock_guard guard(store.lock());
        ASSERT_TRUE(store.loadLocalIfNeeded().ok());
        store.forgetSnapshotAfterDeletion(2, kVolume, volume());
        store.forgetSnapshotAfterDeletion(3, kVolume, refusing.path());
    }
    EXPECT_EQ(attributeOf(volume()), R"({"v":1,"xids":[1]})");
    EXPECT_EQ(readFile(statePath("protected.json")), "{}");
}

TEST_F(ProtectionStoreTest, AnInjectedAttributeFailureFallsBackLikeARefusingVolume) {
    // Only the set call is replaced. The volume itself would accept the attribute, so the fallback
    // can come only from the injected ENOTSUP.
    auto calls = XattrCalls::system();
    calls.set = [](const std::string&, const void*, size_t) {
        errno = ENOTSUP;
        return -1;
    };
    VolumeProtectionStore store(calls);
    ASSERT_TRUE(store.setProtected(true, kVolume, volume(), resolvesTo(11)).ok());
    EXPECT_FALSE(attributeOf(volume()));
    EXPECT_EQ(readFile(statePath("protected.json")), "{\"" + kVolumeKey + "\":[11]}");
}

}  // namespace
