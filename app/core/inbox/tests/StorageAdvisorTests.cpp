/*
 * Tests the advice about snapshots that hold too much storage, from the pure decision in
 * `storageAdvisory` to the daily schedule. A pass takes a list of volumes, asks the endpoint for
 * each suitable one's snapshots and then for their total usage, and posts a notice if a limit is
 * reached. The endpoint here answers from tables and notes what it was asked, which shows where a
 * pass stopped. Time comes from a fake clock, and the last test runs the advisor against the real
 * inbox.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/core/inbox/StorageAdvisor.hpp"
#include "app/core/inbox/tests/InboxRig.hpp"

namespace tr::app {
namespace {

using protocol::SnapshotRecord;
using protocol::VolumeSnapshotUsage;
using testing::InboxRig;
using testing::pump;
using volumes::APFSVolume;

const Error kAdvisorNoAnswer{"com.brambleoak.Tessarune", 1, "The helper did not answer."};

// Answers each query at once from its tables; a volume without an entry
// answers with an error.
struct ScriptedAdvisorEndpoint final : StorageAdvisorEndpoint {
    std::map<std::string, Result<std::vector<SnapshotRecord>>> listings;
    std::map<std::string, Result<VolumeSnapshotUsage>> usages;
    std::vector<std::string> listed, usageAsked;

    void listSnapshots(const std::string& id,
                       std::function<void(Result<std::vector<SnapshotRecord>>)> done) override {
        listed.push_back(id);
        auto it = listings.find(id);
        done(it == listings.end() ? Result<std::vector<SnapshotRecord>>(kAdvisorNoAnswer) : it->second);
    }
    void snapshotUsageTotal(const std::string& id, std::function<void(Result<VolumeSnapshotUsage>)> done) override {
        usageAsked.push_back(id);
        auto it = usages.find(id);
        done(it == usages.end() ? Result<VolumeSnapshotUsage>(kAdvisorNoAnswer) : it->second);
    }
    // An empty `total` scripts a successful answer without a figure, which is a different case
    // from a volume with no entry, whose query fails.
    void script(const std::string& id, std::vector<SnapshotRecord> list, std::optional<int64_t> total) {
        listings.insert_or_assign(id, std::move(list));
        VolumeSnapshotUsage u;
        u.volumeUUID = id;
        u.totalBytes = total;
        usages.insert_or_assign(id, u);
    }
};

// The defaults describe a volume that qualifies: mounted, btrfs and without a role. Each case then
// spoils one property.
APFSVolume volume(std::string id, int64_t total = 100'000'000'000, std::optional<std::string> mount = "/media/Data",
                  std::string kind = "btrfs", std::optional<std::string> role = std::nullopt) {
    APFSVolume v;
    v.id = id;
    v.name = "Data " + id;
    v.mountPath = std::move(mount);
    v.fileSystemKind = std::move(kind);
    v.role = std::move(role);
    v.totalBytes = total;
    return v;
}

constexpr double kDay = 86400;
const Date kPassDate = Date{800'000'000};

SnapshotRecord snap(std::string name, double ageSeconds, std::optional<uint64_t> size, bool isProtected = false) {
    SnapshotRecord r;
    r.name = std::move(name);
    r.createdAt = kPassDate.adding(-ageSeconds);
    r.reclaimSizeBytes = size;
    r.isProtected = isProtected;
    return r;
}
// The prefix is what marks a snapshot as the application's own; age counts against those alone.
std::string own(const std::string& stamp) { return std::string(StorageAdvisor::kOwnPrefix) + "manual." + stamp; }

struct AdvisorRig {
    runtime::FakeClock clock;
    ScriptedAdvisorEndpoint endpoint;
    InMemoryNotificationInbox inbox;
    // Declared last because it refers to the three members above: they are built before it and
    // destroyed after it.
    StorageAdvisor advisor{endpoint, inbox, clock};
    AdvisorRig() { testing::ensureApplication(); }
    void pass(std::vector<APFSVolume> list) {
        bool done = false;
        advisor.runPass(std::move(list), [&] { done = true; });
        pump();
        // A pass has to report its end even when it skipped every volume.
        ASSERT_TRUE(done);
    }
    void advance(double seconds) {
        clock.advance(std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds)));
        pump();
    }
};

TEST(StorageAdvisor, VolumesThatCannotHaveAnAdvisoryAreNotAsked) {
    struct Case {
        const char* name;
        APFSVolume v;
    };
    const Case cases[] = {
        {"backup role, any case", volume("A", 100, "/media/A", "btrfs", "bAcKuP")},
        {"not mounted", volume("A", 100, std::nullopt)},
        {"empty mount path", volume("A", 100, "")},
        {"cannot hold snapshots", volume("A", 100, "/home", "ext4")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdvisorRig rig;
        // These figures would earn an advisory, with 90 of 100 bytes held and an old protected
        // snapshot, so only the volume's own properties can prevent the query.
        rig.endpoint.script("A", {snap(own("1"), 30 * kDay, 90, true)}, 90);
        rig.pass({c.v});
        EXPECT_TRUE(rig.endpoint.listed.empty());
        EXPECT_TRUE(rig.inbox.posted.empty());
    }
}

TEST(StorageAdvisor, SkipsAVolumeWhoseFiguresAreMissing) {
    struct Case {
        const char* name;
        std::function<void(ScriptedAdvisorEndpoint&)> script;
        int64_t volumeBytes;
        bool asksUsage;
    };
    // Large enough that the listing is not what stops the pass; each case below takes away one
    // other figure.
    const std::vector<SnapshotRecord> big = {snap("x", 0, 60'000'000'000)};
    const Case cases[] = {
        {"listing fails", [&](auto& e) { e.usages.insert_or_assign("A", VolumeSnapshotUsage{"A", 90, 0, 1}); }, 100,
         false},
        {"no snapshots", [&](auto& e) { e.script("A", {}, 90); }, 100, false},
        {"volume size 0", [&](auto& e) { e.script("A", big, 90); }, 0, false},
        {"usage fails", [&](auto& e) { e.listings.insert_or_assign("A", big); }, 100, true},
        {"no usage total", [&](auto& e) { e.script("A", big, std::nullopt); }, 100, true},
        {"usage total 0", [&](auto& e) { e.script("A", big, 0); }, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdvisorRig rig;
        c.script(rig.endpoint);
        rig.endpoint.script("B", {snap("y", 0, 0)}, 50);
        rig.pass({volume("A", c.volumeBytes), volume("B", 100)});
        // Volume B always asks once. A adds a second query only when its listing succeeded, was
        // not empty and the volume's size is above 0.
        EXPECT_EQ(rig.endpoint.usageAsked.size(), c.asksUsage ? 2u : 1u);
        // The next volume still gets its advisory.
        ASSERT_EQ(rig.inbox.posted.size(), 1u);
        EXPECT_EQ(rig.inbox.posted[0].volumeUUID, "B");
    }
}

TEST(StorageAdvisor, PostsAtTheShareOrFlaggedBytesLimits) {
    struct Case {
        const char* name;
        std::vector<SnapshotRecord> snapshots;
        int64_t usage;
        bool posts;
    };
    // A tenth of this is 10,000,000,000 bytes, the share limit. Cases about flagged bytes use less
    // than that, so the share cannot trigger the notice for them.
    const int64_t disk = 100'000'000'000;
    // Flagged means protected, whoever made it, or the application's own and more than 14 days
    // old; 5,000,000,000 such bytes are enough. A snapshot that is both counts once: 3,000,000,000
    // stays below the limit where double counting would give 6,000,000,000 and post. The two
    // snapshots named "a:b" likewise must not add up to 6,000,000,000.
    const Case cases[] = {
        {"share exactly 0.1", {snap("x", 0, 0)}, 10'000'000'000, true},
        {"share just below", {snap("x", 0, 0)}, 9'999'999'999, false},
        {"flagged 5,000,000,000", {snap(own("1"), 15 * kDay, 5'000'000'000)}, 9'999'999'999, true},
        {"flagged 4,999,999,999", {snap(own("1"), 15 * kDay, 4'999'999'999)}, 9'999'999'999, false},
        {"own, exactly 14 days old, is not older", {snap(own("1"), 14 * kDay, 6'000'000'000)}, 1, false},
        {"own, a second over 14 days", {snap(own("1"), 14 * kDay + 1, 6'000'000'000)}, 1, true},
        {"foreign and old is never older", {snap("other:1", 400 * kDay, 6'000'000'000)}, 1, false},
        {"foreign and protected counts", {snap("other:1", 0, 6'000'000'000, true)}, 1, true},
        {"in both lists, bytes once", {snap(own("1"), 20 * kDay, 3'000'000'000, true)}, 1, false},
        {"two flagged add up", {snap(own("1"), 20 * kDay, 3'000'000'000), snap("p", 0, 2'000'000'000, true)}, 1,
         true},
        {"a name shared with a protected snapshot adds nothing",
         {snap("a:b", 0, 3'000'000'000, true), snap("a:b", 0, 3'000'000'000)}, 1, false},
        {"absent size adds 0", {snap(own("1"), 20 * kDay, std::nullopt), snap("p", 0, 4'999'999'999, true)}, 1,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto notice = storageAdvisory(volume("A", disk), c.snapshots, c.usage, kPassDate);
        EXPECT_EQ(notice.has_value(), c.posts);
    }
}

TEST(StorageAdvisor, NoticeTexts) {
    struct Case {
        const char* name;
        std::vector<SnapshotRecord> snapshots;
        std::string suffix;
    };
    // A snapshot can appear in both counts: own("1") is old and protected, so with own("2") and
    // "p" the text says 2 and 2. Usage alone passes the share limit, so even the case with neither
    // gets a notice.
    const Case cases[] = {
        {"both lists",
         {snap(own("1"), 20 * kDay, 1, true), snap(own("2"), 30 * kDay, 1), snap("p", 0, 1, true)},
         " (2 older than 2 weeks, 2 protected)"},
        {"older only", {snap(own("1"), 20 * kDay, 1), snap("fresh", 0, 1)}, " (1 older than 2 weeks)"},
        {"protected only", {snap("p", 0, 1, true)}, " (1 protected)"},
        {"neither", {snap(own("1"), 1 * kDay, 1)}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = volume("4F2A", 200'000'000'000);
        // Quotes and tags must come through unchanged, since the message is built as plain text.
        v.name = "Ann's <b>disk</b>";
        auto notice = storageAdvisory(v, c.snapshots, 25'300'000'000, kPassDate);
        ASSERT_TRUE(notice);
        // 25.3 of 200 GB is 12.65%, which rounds to 13%.
        EXPECT_EQ(notice->message, "Snapshots on Ann's <b>disk</b> are holding 25.3 GB, about 13% of the disk" +
                                       c.suffix +
                                       ". Review them to reclaim space. Protected and older snapshots are never "
                                       "pruned automatically.");
        EXPECT_EQ(notice->title, "Snapshots holding storage");
        EXPECT_EQ(notice->category, NotificationCategory::storageAdvice);
        EXPECT_EQ(notice->importance, NotificationImportance::normal);
        EXPECT_EQ(notice->volumeUUID, "4F2A");
        EXPECT_EQ(notice->volumeName, v.name);
        EXPECT_EQ(notice->deepLink, "tessarune://volume?uuid=4F2A");
        EXPECT_EQ(notice->dedupeKey, "storageAdvice:4F2A");
        // Twenty hours: short enough that the next day's pass adds a row rather than refreshing
        // this one.
        EXPECT_EQ(notice->cooldown, 72000);
    }
}

TEST(StorageAdvisor, WaitsForAVolumeThenPassesDaily) {
    AdvisorRig rig;
    QObject owner;
    std::vector<APFSVolume> list;
    rig.endpoint.script("A", {snap("x", 0, 0)}, 50);
    // The list is captured by reference and fetched again at each check, so a volume added later
    // is seen.
    rig.advisor.start(&owner, [&] { return list; });
    rig.advisor.start(&owner, [] { return std::vector<APFSVolume>{volume("B", 100)}; });  // changes nothing
    pump();
    rig.advance(59);
    list = {volume("A", 100)};
    // The volume appeared at 59 s, but the source is asked again only at 60 s, so no query has
    // gone out yet.
    EXPECT_TRUE(rig.endpoint.listed.empty());
    rig.advance(1);
    EXPECT_EQ(rig.endpoint.listed, std::vector<std::string>{"A"});
    EXPECT_EQ(rig.inbox.posted.size(), 1u);
    // The wait for the next pass runs from the pass that found a volume, not from the start.
    rig.advance(StorageAdvisor::kPassInterval - 1);
    EXPECT_EQ(rig.endpoint.listed.size(), 1u);
    rig.advance(1);
    EXPECT_EQ(rig.endpoint.listed.size(), 2u);
}

TEST(StorageAdvisor, EndsOnceTheOwnerIsGone) {
    AdvisorRig rig;
    auto owner = std::make_unique<QObject>();
    rig.advisor.start(owner.get(), [] { return std::vector<APFSVolume>(); });
    pump();
    // The loop is not stopped at once; it finds the owner gone at its next check, 60 s on, and
    // ends.
    owner.reset();
    rig.advance(60);
    EXPECT_FALSE(rig.advisor.task()->isRunning());
    rig.advance(60);
    EXPECT_TRUE(rig.endpoint.listed.empty());
}

// Against the real inbox: a relaunch's pass refreshes the advisory, the next
// day's adds a row.
TEST(StorageAdvisor, CooldownRefreshesThenAddsARow) {
    InboxRig inboxRig;
    auto& inbox = inboxRig.open(true);
    ScriptedAdvisorEndpoint endpoint;
    endpoint.script("A", {snap("x", 0, 0)}, 50);
    auto pass = [&] {
        // A new advisor for each pass stands for a relaunch. It remembers nothing, so the refresh
        // has to come from the key and cooldown held in the inbox.
        StorageAdvisor advisor(endpoint, inbox, inboxRig.clock);
        advisor.runPass({volume("A", 100)}, {});
        // Pumped while the advisor still exists, so the pass can finish before it is destroyed.
        pump();
    };
    pass();
    inboxRig.advance(3600);
    pass();
    EXPECT_EQ(inbox.items().size(), 1u);
    // The row's age now includes the earlier 3,600 s, because the refresh did not restart its
    // cooldown. It is past 72,000 s, so the pass adds a second row.
    inboxRig.advance(StorageAdvisor::kPassInterval);
    pass();
    EXPECT_EQ(inbox.items().size(), 2u);
}

}  // namespace
}  // namespace tr::app
