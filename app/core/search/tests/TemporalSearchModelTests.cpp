// The Temporal Search palette's model on a fake clock, against a scripted
// helper: the searches it asks for, what it shows of their answers, and the
// hit actions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <QLocale>

#include "app/core/search/TemporalSearchModel.hpp"
#include "app/core/versions/SnapshotMountLeases.hpp"
#include "app/core/versions/tests/FakeRestoreEndpoint.hpp"
#include "app/core/versions/tests/FakeVersionEndpoint.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;
using testing::entry;
using testing::pump;
using Phase = RestoreJobStatus::Phase;

volumes::APFSVolume paletteVolume(const std::string& id, const std::string& name, std::optional<std::string> mount,
                           std::string kind = TessaruneXPC::snapshotFileSystemKind) {
    volumes::APFSVolume v;
    v.id = id;
    v.name = name;
    v.mountPath = std::move(mount);
    v.fileSystemKind = std::move(kind);
    return v;
}

// Mounts answer at once below /media, and are counted.
class CountingLeaseEndpoint final : public MountLeaseEndpoint {
public:
    std::vector<uint64_t> mounts;
    std::vector<std::string> unmounts;
    // done is called before mount returns, so callers must bear an answer that arrives while they
    // are still inside the call. The path depends on the xid alone: snapshot 42 gives
    // /media/Data-V1@snap-42, whichever volume or name was asked for.
    void mount(const std::string&, const std::string&, uint64_t xid, const std::string&,
               std::function<void(Result<LeaseMount>)> done) override {
        mounts.push_back(xid);
        done(LeaseMount{fmt::format("/media/Data-V1@snap-{}", xid), true});
    }
    void pin(const std::string&, const std::string&, const std::optional<std::string>& token,
             std::function<void(Result<std::string>)> done) override {
        done(token.value_or("t1"));
    }
    void unpin(const std::string&, std::function<void(Status)> done) override { done(Status{}); }
    void unmount(const std::string& path, std::function<void(Status)> done) override {
        unmounts.push_back(path);
        done(Status{});
    }
};

// Tests pass these in lists with the newest version first. A null xid rules out a restore, while a
// null name rules out only a preview.
FileVersion paletteVersion(std::optional<uint64_t> xid, std::optional<std::string> name = "snap",
                    std::optional<Date> first = {}, std::optional<Date> last = {}) {
    FileVersion v;
    v.servingSnapshotXID = xid;
    v.servingSnapshotName = std::move(name);
    v.firstSeenAt = first;
    v.lastSeenAt = last;
    return v;
}

SortedSearchResult paletteFound(std::vector<VersionControlItem> items, bool hasMore = false) {
    return {std::move(items), hasMore};
}

// Runs the model and the mount leases against scripted endpoints. The version fake holds its calls
// until a test answers them, time moves only through clock, and pump delivers what is queued, so a
// test decides the order of events. Member order matters: leases need mounts and clock, and the
// model comes last because it is handed the fakes and leases above it. The callbacks capture this,
// so a Palette must stay where it was built.
struct Palette {
    runtime::FakeClock clock;
    testing::FakeVersionEndpoint versions;
    testing::FakeRestoreEndpoint restores{clock};
    CountingLeaseEndpoint mounts;
    SnapshotMountLeases leases{mounts, clock, [](const std::string&) {}};
    // The model asks for this list through a callback, so a test changes the known volumes by
    // assigning here. V1 on / comes first, and pop_back leaves it alone.
    std::vector<volumes::APFSVolume> known{paletteVolume("V1", "Data", "/"), paletteVolume("V2", "Archive", "/media/Archive")};
    std::vector<VersionControlRequest> opened;
    std::vector<std::string> revealed;
    std::vector<QString> previews;
    // Each request for a holder gets a new name, palette-1, palette-2 and so on, so leases taken
    // before a close can be told from later ones.
    int holders = 0;
    int dismissed = 0;
    TemporalSearchModel model{{versions, restores, leases, clock, [this] { return known; },
                               [this](const VersionControlRequest& r) { opened.push_back(r); },
                               [this](const std::string& p) { revealed.push_back(p); },
                               [this] { return fmt::format("palette-{}", ++holders); }}};

    Palette() {
        testing::ensureApplication();
        QObject::connect(&model, &TemporalSearchModel::previewRequested, &model,
                         [this](const QString& p) { previews.push_back(p); });
        QObject::connect(&model, &TemporalSearchModel::dismissRequested, &model, [this] { ++dismissed; });
    }
    // Sets the query and lets its wait run out. If the text is long enough and a volume can be
    // searched, the searches are then in versions.pending, still unanswered.
    void type(const QString& q) {
        model.setQuery(q);
        clock.advance(250ms);
        pump();
    }
    size_t outstanding() const {
        size_t n = 0;
        for (const auto& c : versions.pending) n += c.kind == "names";
        return n;
    }
    std::vector<std::string> shownPaths() const {
        std::vector<std::string> out;
        for (const auto& h : model.hits()) out.push_back(h.volume.name + ":" + h.item.path);
        return out;
    }
    TemporalHit hit(const std::string& path, bool deleted, size_t volumeIndex = 0) const {
        TemporalHit h;
        h.volume = known[volumeIndex];
        h.item = entry(path, DiffResult::EntryType::file, deleted);
        return h;
    }
};

TEST(TemporalSearchModel, QueriesThatReachTheHelper) {
    struct Case {
        const char* name;
        std::vector<QString> typed;  // each within the debounce of the last
        std::vector<std::string> calls;
        TemporalSearchModel::Middle middle;
    };
    // No answers are given in this test, so results is also what a running search shows. QString
    // reads the bytes e, cc, 81 as two code points that form one character, which is one short of
    // the two a search needs.
    const std::vector<Case> cases = {
        {"one character: no call, the empty state", {"r"}, {}, TemporalSearchModel::Middle::empty},
        {"spaces only: neither results nor empty state", {"    "}, {}, TemporalSearchModel::Middle::nothing},
        {"five keys within the debounce: one search a volume",
         {"r", "re", "rep", "repo", "repor"},
         {"names V1|repor", "names V2|repor"},
         TemporalSearchModel::Middle::results},
        {"trimmed before it is sent", {"  re  "}, {"names V1|re", "names V2|re"}, TemporalSearchModel::Middle::results},
        {"one decomposed character is one character", {"e\xcc\x81"}, {}, TemporalSearchModel::Middle::empty},
        {"wildcards are sent as typed", {"%_\\"}, {"names V1|%_\\", "names V2|%_\\"},
         TemporalSearchModel::Middle::results},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Palette p;
        // The wait is longer than the 100 ms between keys, so each key starts it again: five keys
        // come at 0 to 400 ms and only the last one leads to a search. The loop ends at 500 ms,
        // and the 250 ms below complete the wait.
        for (const auto& q : c.typed) {
            p.model.setQuery(q);
            p.clock.advance(100ms);
            pump();
        }
        p.clock.advance(250ms);
        pump();
        EXPECT_EQ(p.versions.log, c.calls);
        EXPECT_EQ(p.model.middle(), c.middle);
    }
}

TEST(TemporalSearchModel, ShorteningARunningQueryCancelsItsCallsAtOnce) {
    Palette p;
    p.type("report");
    ASSERT_TRUE(p.model.isSearching());
    auto tokens = std::vector{p.versions.pending[0].token, p.versions.pending[1].token};
    // The clock is not moved after this: cancelling must not wait for the debounce, or the palette
    // would go on searching for text that is gone.
    p.model.setQuery("r");
    EXPECT_FALSE(p.model.isSearching());
    for (const auto& t : tokens) EXPECT_TRUE(t->isCancelled());
    p.versions.answerAll();
    pump();
    EXPECT_TRUE(p.model.hits().empty());
    EXPECT_EQ(p.model.middle(), TemporalSearchModel::Middle::empty);
}

TEST(TemporalSearchModel, AtMostFourVolumesAtOnce) {
    Palette p;
    p.known.clear();
    // The two default volumes are replaced by six, more than the limit of four.
    for (int i = 1; i <= 6; ++i) p.known.push_back(paletteVolume(fmt::format("V{}", i), fmt::format("Vol{}", i), "/m" + std::to_string(i)));
    p.type("report");
    EXPECT_EQ(p.outstanding(), 4u);
    size_t most = 0;
    // Each answer may free a place for a waiting volume. The count is taken after the pump, when
    // the next search has been sent, so it would catch a fifth one. The total of six shows that
    // the last two volumes are not left out.
    while (!p.versions.pending.empty()) {
        p.versions.answerNext();
        pump();
        most = std::max(most, p.outstanding());
    }
    EXPECT_LE(most, 4u);
    EXPECT_EQ(p.versions.count("names"), 6u);
}

TEST(TemporalSearchModel, MergedAnswersAndTheFooter) {
    auto items = [](const std::string& prefix, int n) {
        std::vector<VersionControlItem> out;
        for (int i = 0; i < n; ++i) out.push_back(entry(fmt::format("/{}/report{}", prefix, i)));
        return out;
    };
    const Error boom{kTessaruneErrorDomain, 1099, "The helper is not reachable.", {}, {}, {}};
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Result<SortedSearchResult>>> answers;  // by volume
        size_t shown;
        FooterLine footer;
        TemporalSearchModel::Middle middle;
    };
    const std::string legend = kFooterLegend;
    // The first case finds 300 and shows 50 but keeps the legend: the warning comes from a
    // volume's own hasMore flag and not from the cut made here. In the last case two texts arrive
    // and only V1's is shown.
    const std::vector<Case> cases = {
        {"300 items: 200 ranked, 50 shown",
         {{"V1", paletteFound(items("a", 300))}, {"V2", paletteFound({})}},
         50,
         {"", legend, FooterLine::Tone::legend},
         TemporalSearchModel::Middle::results},
        {"a volume held matches back",
         {{"V1", paletteFound(items("a", 3), true)}, {"V2", paletteFound({})}},
         3,
         {"exclamationmark.triangle", "Showing top matches; refine the search for complete results.",
          FooterLine::Tone::warning},
         TemporalSearchModel::Middle::results},
        {"one volume fails, the other answers",
         {{"V1", boom}, {"V2", paletteFound(items("b", 2))}},
         2,
         {"exclamationmark.triangle", "Some volumes could not be searched. Data: The helper is not reachable.",
          FooterLine::Tone::error},
         TemporalSearchModel::Middle::results},
        {"every volume fails",
         {{"V1", boom}, {"V2", Error{kTessaruneErrorDomain, 1, "Query too long", {}, {}, {}}}},
         0,
         {"exclamationmark.triangle", "Search failed. Data: The helper is not reachable.", FooterLine::Tone::error},
         TemporalSearchModel::Middle::empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Palette p;
        for (const auto& [id, answer] : c.answers) p.versions.volumeSearches.emplace(id + "|report", answer);
        p.type("report");
        p.versions.answerNext();  // V1 first, as the failure texts' order needs
        p.versions.answerNext();
        pump();
        EXPECT_FALSE(p.model.isSearching());
        EXPECT_EQ(p.model.hits().size(), c.shown);
        EXPECT_EQ(p.model.footer(), c.footer);
        EXPECT_EQ(p.model.middle(), c.middle);
        // The first hit is selected without a key press once results arrive. front() needs a hit,
        // hence the check.
        if (c.shown) {
            EXPECT_EQ(p.model.selectedID(), p.model.hits().front().id());
        }
    }
}

TEST(TemporalSearchModel, AnswersOfAnOlderQueryAreDropped) {
    Palette p;
    p.versions.searches.emplace("report", paletteFound({entry("/old/report")}));
    p.type("report");
    auto stale = p.versions.take("names");
    p.type("notes");
    stale.answer();
    pump();
    EXPECT_TRUE(p.model.hits().empty());
    // Still true because the searches for notes are unanswered; a stale answer must not count as
    // one of them.
    EXPECT_TRUE(p.model.isSearching());
}

TEST(TemporalSearchModel, VolumesThatCanBeSearched) {
    Palette p;
    // V1 and V2 are both btrfs and mounted. The others fail one condition each: Stick and Card by
    // their file system, Gone by its missing mount.
    p.known = {paletteVolume("V1", "Data", "/"), paletteVolume("E", "Stick", "/media/stick", "ext4"),
               paletteVolume("U", "Gone", std::nullopt), paletteVolume("V2", "Archive", "/media/Archive"),
               paletteVolume("F", "Card", "/media/card", "vfat")};
    p.type("report");
    EXPECT_EQ(p.versions.log, (std::vector<std::string>{"names V1|report", "names V2|report"}));
    EXPECT_TRUE(p.model.showsScopeRow());

    // One btrfs volume among other file systems: no scope row, no badges.
    p.known = {paletteVolume("V1", "Data", "/"), paletteVolume("E", "Stick", "/media/stick", "ext4")};
    EXPECT_FALSE(p.model.showsScopeRow());
    EXPECT_FALSE(p.model.showsVolumeName());
    // Two btrfs volumes, one not mounted: a row with only the mounted one's chip.
    p.known = {paletteVolume("V1", "Data", "/"), paletteVolume("U", "Gone", std::nullopt)};
    EXPECT_TRUE(p.model.showsScopeRow());
    EXPECT_EQ(p.model.searchableVolumes().size(), 1u);
}

TEST(TemporalSearchModel, ScopeChangesSearchAgain) {
    Palette p;
    p.type("report");
    p.versions.answerAll();
    pump();
    // Cleared so that the later counts start here: one search for V2 alone, then two for both
    // volumes, which makes the 3 expected below.
    p.versions.log.clear();
    // An empty selection means every volume, so the first toggle narrows the scope to V2 instead
    // of removing it.
    p.model.toggleVolume("V2");
    p.clock.advance(250ms);
    pump();
    EXPECT_EQ(p.versions.log, (std::vector<std::string>{"names V2|report"}));
    p.versions.answerAll();
    pump();
    p.model.toggleVolume("V2");  // back to every volume
    p.clock.advance(250ms);
    pump();
    EXPECT_TRUE(p.model.selectedVolumeIDs().empty());
    EXPECT_EQ(p.versions.count("names"), 3u);
    p.versions.answerAll();
    pump();
    p.model.selectAllVolumes();  // already all: nothing starts
    p.clock.advance(250ms);
    pump();
    EXPECT_EQ(p.versions.count("names"), 3u);
    // A scope naming only a volume that went away searches nothing.
    p.model.toggleVolume("V2");
    // V2 goes away while the wait is still running, so the volume list has to be read when the
    // search starts and not when the scope changes. Finding nothing to search is no failure: no
    // call, no running state and no status.
    p.known.pop_back();
    p.clock.advance(250ms);
    pump();
    EXPECT_EQ(p.versions.count("names"), 3u);
    EXPECT_FALSE(p.model.isSearching());
    EXPECT_FALSE(p.model.status());
}

TEST(TemporalSearchModel, SelectionAndReturn) {
    struct Case {
        const char* name;
        std::optional<int> selected;  // index, or none
        int step;
        int expected;
    };
    const std::vector<Case> cases = {
        {"down with nothing selected: the first", std::nullopt, +1, 0},
        {"up with nothing selected: the first", std::nullopt, -1, 0},
        {"down on the last stays", 2, +1, 2},
        {"up on the first stays", 0, -1, 0},
        {"down", 0, +1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Palette p;
        // With one volume left, the hits are the three paths below in the order given, as exact
        // matches that lose one point for each slash.
        p.known.pop_back();
        p.versions.searches.emplace("report", paletteFound({entry("/report"), entry("/a/report"), entry("/a/b/report")}));
        p.type("report");
        p.versions.answerAll();
        pump();
        p.model.setSelectedID(c.selected ? std::optional(p.model.hits()[size_t(*c.selected)].id()) : std::nullopt);
        p.model.moveSelection(c.step);
        EXPECT_EQ(p.model.selectedID(), p.model.hits()[size_t(c.expected)].id());
    }

    Palette p;
    // Without a hit the call reports false and must not close the palette.
    EXPECT_FALSE(p.model.openSelected());  // no hits: nothing
    EXPECT_EQ(p.dismissed, 0);
    p.versions.searches.emplace("report", paletteFound({entry("/docs/report")}));
    p.type("report");
    p.versions.answerAll();
    pump();
    // With the selection cleared, opening falls back to the first hit. Both volumes return the
    // same path with the same score, and Archive sorts before Data, so that hit is on V2.
    p.model.setSelectedID(std::nullopt);
    EXPECT_TRUE(p.model.openSelected());
    ASSERT_EQ(p.opened.size(), 1u);
    EXPECT_EQ(p.opened.back(), (VersionControlRequest{"V2", "Archive", "/media/Archive", "/docs/report"}));
    EXPECT_EQ(p.dismissed, 1);
}

TEST(TemporalSearchModel, VersionsOfTheFirstTwelveHitsOneAtATime) {
    Palette p;
    p.known.pop_back();
    std::vector<VersionControlItem> items;
    // The two-digit numbers keep ranking and index in step. The names tie on score and are ordered
    // by path, where /report10 would come before /report2 without the padding.
    for (int i = 0; i < 20; ++i) items.push_back(entry(fmt::format("/report{:02}", i)));
    p.versions.searches.emplace("report", paletteFound(items));
    // One path is scripted with a version and the next with a failure. The failure must not stop
    // the lookups after it, as the count of 12 shows.
    p.versions.versions.emplace("/report00", FileVersionsPayload{{}, true, {paletteVersion(7)}});
    p.versions.versions.emplace("/report01", Error{kTessaruneErrorDomain, 1, "no", {}, {}, {}});
    p.type("report");
    p.versions.answerNext();
    pump();
    EXPECT_EQ(p.versions.pending.size(), 1u);  // one lookup at a time
    p.versions.answerAll();
    pump();
    EXPECT_EQ(p.versions.count("versions"), 12u);
    EXPECT_TRUE(p.model.hits()[0].versions);
    EXPECT_FALSE(p.model.hits()[1].versions);  // a failed lookup leaves none
    EXPECT_FALSE(p.model.hits()[12].versions);

    // A new query ends the lookups of the old one.
    Palette q;
    q.known.pop_back();
    q.versions.searches.emplace("report", paletteFound(items));
    q.type("report");
    q.versions.answerNext();  // the search; the first lookup starts
    // The clock stays still, so the old lookups must end on the change of text and not when the
    // new search starts. The answer below is for the lookup already sent, and it must not start a
    // second.
    q.model.setQuery("report1");
    q.versions.answerNext();
    pump();
    EXPECT_EQ(q.versions.count("versions"), 1u);
}

TEST(TemporalSearchModel, ClosingStopsTheSearchAndReleasesTheMounts) {
    Palette p;
    const auto deleted = p.hit("/gone.txt", true);
    p.versions.versions.emplace("/gone.txt", FileVersionsPayload{{}, false, {paletteVersion(42, "snap-42")}});
    // A deleted file without loaded versions goes through a lookup and then a mount of snapshot
    // 42, which leaves one lease held by the palette.
    p.model.quickLook(deleted);
    p.versions.answerAll();
    pump();
    ASSERT_EQ(p.leases.leaseCount(), 1u);
    p.type("report");
    const auto token = p.versions.pending.front().token;
    // Noted before the close, after which the model must use a new holder, so that requests made
    // before it can be told from new ones.
    const std::string holder = p.model.mountHolder();

    p.model.disappeared();
    pump();
    EXPECT_TRUE(token->isCancelled());
    EXPECT_EQ(p.leases.leaseCount(), 0u);
    EXPECT_EQ(p.mounts.unmounts, (std::vector<std::string>{"/media/Data-V1@snap-42"}));
    EXPECT_NE(p.model.mountHolder(), holder);
    EXPECT_TRUE(p.model.query().isEmpty());
    EXPECT_FALSE(p.model.isSearching());
}

TEST(TemporalSearchModel, AQuickLookAnsweredAfterTheCloseMountsNothing) {
    struct Case {
        const char* name;
        bool reopened;  // shown again, under a new holder, before the answer
    };
    // The second case is the harder one: the palette is open again when the answer comes, so
    // asking only whether it is open would let the old preview through.
    for (const Case c : {Case{"closed", false}, Case{"closed and shown again", true}}) {
        SCOPED_TRACE(c.name);
        Palette p;
        p.versions.versions.emplace("/gone.txt", FileVersionsPayload{{}, false, {paletteVersion(42, "snap-42")}});
        p.model.quickLook(p.hit("/gone.txt", true));
        p.model.disappeared();
        if (c.reopened) p.type("gone");
        p.versions.answerAll();
        pump();
        EXPECT_EQ(p.leases.leaseCount(), 0u);
        EXPECT_TRUE(p.mounts.mounts.empty());
        EXPECT_TRUE(p.previews.empty());
    }
}

TEST(TemporalSearchModel, QuickLook) {
    // Attaches a loaded list to a copy of the hit, which spares the model its lookup. An empty
    // list still counts as loaded.
    const auto withVersions = [](TemporalHit h, std::vector<FileVersion> list) {
        h.versions = FileVersionsPayload{{}, true, std::move(list)};
        return h;
    };
    struct Case {
        const char* name;
        std::function<TemporalHit(const Palette&)> hit;
        std::vector<QString> previews;
        size_t versionCalls;
        std::vector<uint64_t> mounts;
    };
    // A live file joins mount and path, and / adds no second slash. A deleted one is read from the
    // first version in the list, so 42 and not 3 is mounted, and /docs/gone.txt is looked for
    // below that snapshot. When that version has no snapshot name, nothing is mounted and no
    // preview is asked for.
    const std::vector<Case> cases = {
        {"live file on /: the path once joined", [](const Palette& p) { return p.hit("/home/a.txt", false); },
         {"/home/a.txt"}, 0, {}},
        {"live file with versions: still the live one, no call",
         [&](const Palette& p) { return withVersions(p.hit("/a.txt", false, 1), {paletteVersion(9)}); },
         {"/media/Archive/a.txt"}, 0, {}},
        {"deleted, versions unknown: one lookup, then the snapshot's copy",
         [](const Palette& p) { return p.hit("/docs/gone.txt", true); },
         {"/media/Data-V1@snap-42/docs/gone.txt"}, 1, {42}},
        {"newest version without a snapshot name: nothing",
         [&](const Palette& p) { return withVersions(p.hit("/gone.txt", true), {paletteVersion(5, std::nullopt)}); },
         {}, 0, {}},
        {"no versions: nothing", [&](const Palette& p) { return withVersions(p.hit("/gone.txt", true), {}); }, {}, 0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Palette p;
        p.versions.versions.emplace("/docs/gone.txt", FileVersionsPayload{{}, false, {paletteVersion(42), paletteVersion(3)}});
        const auto h = c.hit(p);
        p.model.quickLook(h);
        p.versions.answerAll();
        pump();
        EXPECT_EQ(p.previews, c.previews);
        EXPECT_EQ(p.versions.count("versions"), c.versionCalls);
        EXPECT_EQ(p.mounts.mounts, c.mounts);
    }

    // A second preview of the same snapshot mounts nothing more.
    Palette p;
    const auto h = withVersions(p.hit("/gone.txt", true), {paletteVersion(42)});
    p.model.quickLook(h);
    p.model.quickLook(h);
    pump();
    EXPECT_EQ(p.mounts.mounts, (std::vector<uint64_t>{42}));
    EXPECT_EQ(p.previews.size(), 2u);
    // The two previews share one holder, so the set has a single name.
    EXPECT_EQ(p.leases.holders({"V1", 42}), (std::set<std::string>{p.model.mountHolder()}));
}

TEST(TemporalSearchModel, RestoreCopy) {
    // Wraps a status as a successful read. A failed restore is a successful read with a failed
    // phase, while a Result holding an Error means that the read itself failed.
    auto status = [](Phase phase, std::optional<std::string> restored = {}, std::optional<std::string> error = {}) {
        auto s = testing::jobStatus("J1", phase);
        s.restoredPath = std::move(restored);
        s.error = std::move(error);
        return Result<RestoreJobStatus>(s);
    };
    const Error refused{kTessaruneErrorDomain, 1003, "Snapshot no longer exists", {}, {}, {}};
    struct Case {
        const char* name;
        std::vector<FileVersion> versions;
        std::deque<Result<std::string>> starts;
        std::deque<Result<RestoreJobStatus>> statuses;
        std::optional<PaletteStatus> shown;
        std::vector<std::string> revealed;
    };
    // The success text takes its name from the hit, so report.txt is shown although the copy is
    // called report (restored).txt. A failed job without a text shows Restore failed, and a
    // cancelled one with a text shows that text.
    const std::vector<Case> cases = {
        {"done: named by the hit, the copy revealed",
         {paletteVersion(42)}, {std::string("J1")},
         {status(Phase::copying), status(Phase::done, "/docs/report (restored).txt")},
         PaletteStatus{PaletteStatus::Kind::success, "Restored a copy of report.txt"},
         {"/docs/report (restored).txt"}},
        {"done without a path: nothing revealed", {paletteVersion(42)}, {std::string("J1")}, {status(Phase::done)},
         PaletteStatus{PaletteStatus::Kind::success, "Restored a copy of report.txt"}, {}},
        {"failed without a text", {paletteVersion(42)}, {std::string("J1")}, {status(Phase::failed)},
         PaletteStatus::failed("Restore failed"), {}},
        {"cancelled with a text", {paletteVersion(42)}, {std::string("J1")},
         {status(Phase::cancelled, std::nullopt, "Cancelled by the administrator")},
         PaletteStatus::failed("Cancelled by the administrator"), {}},
        {"the helper refuses", {paletteVersion(42)}, {refused}, {}, PaletteStatus::failed("Snapshot no longer exists"), {}},
        {"the status read fails", {paletteVersion(42)}, {std::string("J1")}, {refused},
         PaletteStatus::failed("Snapshot no longer exists"), {}},
        {"no serving snapshot: nothing at all", {paletteVersion(std::nullopt)}, {}, {}, std::nullopt, {}},
        // Restorable without a snapshot name, which only a preview needs.
        {"no snapshot name", {paletteVersion(42, std::nullopt)}, {std::string("J1")}, {status(Phase::done)},
         PaletteStatus{PaletteStatus::Kind::success, "Restored a copy of report.txt"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Palette p;
        p.restores.starts = c.starts;
        p.restores.statuses = c.statuses;
        auto h = p.hit("/docs/report.txt", true);
        h.versions = FileVersionsPayload{{}, false, c.versions};
        p.model.restoreCopy(h);
        // Five rounds of 400 ms are more than a case needs: the longest reads copying, then done.
        for (int i = 0; i < 5; ++i) {
            pump();
            p.clock.advance(400ms);
        }
        EXPECT_EQ(p.model.status(), c.shown);
        EXPECT_EQ(p.revealed, c.revealed);
        // A version without a serving snapshot starts nothing, and started[0] on an empty list
        // would be undefined.
        if (!p.restores.started.empty()) {
            EXPECT_EQ(p.restores.started[0], (RestoreStart{"V1", "/docs/report.txt", 42, false, false, std::nullopt}));
        }
    }
}

TEST(TemporalSearchModel, ARunningRestoreIsPolledEveryFourTenths) {
    Palette p;
    p.restores.starts = {std::string("J1")};
    auto h = p.hit("/report.txt", false);
    h.versions = FileVersionsPayload{{}, true, {paletteVersion(42)}};
    p.model.restoreCopy(h);
    for (int i = 0; i < 4; ++i) {
        // One status is queued before each pump, so that these polls find copying and the job goes
        // on.
        p.restores.statuses.push_back(testing::jobStatus("J1", Phase::copying));
        pump();
        p.clock.advance(400ms);
    }
    pump();
    ASSERT_GE(p.restores.statusRequests.size(), 4u);
    // Each entry is the time of a status read, so neighbours must lie exactly 400 ms apart.
    for (size_t i = 1; i < p.restores.statusRequests.size(); ++i)
        EXPECT_EQ(p.restores.statusRequests[i] - p.restores.statusRequests[i - 1], runtime::Duration(400ms));
    EXPECT_FALSE(p.model.status());
}

TEST(TemporalHitSubtitle, FolderVersionsAndSize) {
    // Fixed so that dates and sizes do not depend on the machine's settings, as in 5 Mar 2024 and
    // 2 kB.
    const QLocale en(QLocale::English, QLocale::UnitedKingdom);
    const Date morning = Date::fromUnix(1709632800);  // 2024-03-05 10:00 UTC
    const Date evening = Date::fromUnix(1709632800 + 6 * 3600);
    const Date later = Date::fromUnix(1712311200);  // 2024-04-05
    // A null list leaves versions unset, meaning not loaded; an empty list means loaded with none.
    // The subtitle treats these differently: only the first may show a size.
    auto make = [](const std::string& path, DiffResult::EntryType type, int64_t size,
                   std::optional<std::vector<FileVersion>> versions) {
        TemporalHit h;
        h.item = entry(path, type, false, false, size);
        if (versions) h.versions = FileVersionsPayload{{}, true, *versions};
        return h;
    };
    using T = DiffResult::EntryType;
    struct Case {
        const char* name;
        TemporalHit hit;
        QString text;
    };
    // The span runs from the oldest version's first date to the newest version's last date, the
    // list being newest first. With one instant a single date is shown; two instants on the same
    // day still print the day twice, since the instants are compared and not the text. A missing
    // first date on the oldest drops both dates. A size appears only for a file that is not empty
    // and whose versions are not loaded.
    const std::vector<Case> cases = {
        {"versions loaded, none", make("/docs/a.txt", T::file, 10, std::vector<FileVersion>{}), "/docs"},
        {"one version, one instant", make("/docs/a.txt", T::file, 10, std::vector{paletteVersion(1, "s", morning, morning)}),
         "/docs \u00b7 1 version \u00b7 5 Mar 2024"},
        {"three versions, a span",
         make("/a.txt", T::file, 10,
              std::vector{paletteVersion(3, "s", later, later), paletteVersion(2), paletteVersion(1, "s", morning, morning)}),
         "/ \u00b7 3 versions \u00b7 5 Mar 2024 \u2013 5 Apr 2024"},
        {"two instants of one day: the day twice",
         make("/a.txt", T::file, 10, std::vector{paletteVersion(2, "s", evening, evening), paletteVersion(1, "s", morning, evening)}),
         "/ \u00b7 2 versions \u00b7 5 Mar 2024 \u2013 5 Mar 2024"},
        {"oldest without a first date: no dates",
         make("/a.txt", T::file, 10, std::vector{paletteVersion(2, "s", later, later), paletteVersion(1)}), "/ \u00b7 2 versions"},
        {"not loaded, a file", make("/docs/a.txt", T::file, 2048, std::nullopt), "/docs \u00b7 2 kB"},
        {"not loaded, empty file", make("/docs/a.txt", T::file, 0, std::nullopt), "/docs"},
        {"not loaded, a folder", make("/docs/b", T::directory, 4096, std::nullopt), "/docs"},
        {"a folder name that is not UTF-8", make("/caf\xe9/a", T::directory, 0, std::nullopt), "/caf\ufffd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(temporalHitSubtitle(c.hit, en).toStdString(), c.text.toStdString());
    }
}

}  // namespace
}  // namespace tr::app
