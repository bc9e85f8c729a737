// The snapshot table's texts, orders, searches, estimates, confirmations and
// menu, as pure functions.
#include <QDateTime>
#include <QLocale>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/core/volumes/ScheduleTexts.hpp"
#include "app/core/comparison/DiffRequest.hpp"
#include "app/core/volumes/VolumeSidebarModel.hpp"
#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"

namespace tr::app::snapshots {
namespace {

// Own snapshot names in these tests are this prefix, a kind such as "manual." or "auto.hourly.", a
// stamp, and at times a suffix after one more dot. Names built without it, like "org.other.x",
// take the External paths.
const std::string P = "com.brambleoak.Tessarune.";
// 2026-01-01 12:00:00 UTC.
const Date kNow = Date::fromUnix(1767268800);

// The age counts back from kNow, so a larger number is an older snapshot: an age of 30 gives
// 11:59:30. Tag, display name, sizes and the indexed flag keep their defaults, and tests that need
// them set them on the result.
SnapshotRecord rec(std::string name, uint64_t xid, double ageSeconds, bool isProtected = false) {
    SnapshotRecord r;
    r.name = std::move(name);
    r.xid = xid;
    r.createdAt = kNow.adding(-ageSeconds);
    r.isProtected = isProtected;
    return r;
}

// Uses the formatter of SnapshotNameInfo rather than a literal, so names follow its format. Give
// this and rec() the same age when the time in the name has to agree with createdAt.
std::string stamp(double ageSeconds) {
    return SnapshotNameInfo::formatTimestamp(kNow.adding(-ageSeconds));
}

class SnapshotRowsTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so zone and locale are set again every time.
    // The expected texts depend on both: "Yesterday at 12:00:05" needs UTC and "Jan 5, 2024" needs
    // US English. tzset() makes the C library take up the changed TZ.
    SnapshotRowsTest() {
        setenv("TZ", "UTC", 1);
        tzset();
        testing::ensureApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
};

// The cases sit on the edges of the ranges. Up to 60 seconds, and for passed times, the text is
// "soon". From there units are cut off, not rounded: 59m 59s is "59m". Minutes are dropped from 12
// hours on, days start at 48 hours, and hours are dropped at 14 days, so 13d 1h keeps its hour
// while 14d 3h is "14d". A zero second unit is left out, as in "2d".
TEST_F(SnapshotRowsTest, ExpiryTextsAndSortKeys) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {30, "soon"},          {61, "1m"},   {59 * 60 + 59, "59m"}, {90 * 60, "1h 30m"},    {12 * 3600 + 30 * 60, "12h"},
        {47 * 3600 + 59 * 60, "47h"}, {48 * 3600, "2d"}, {53 * 3600, "2d 5h"}, {14 * 86400 + 3 * 3600, "14d"},
        {-3600, "soon"},       {60, "soon"}, {11 * 3600 + 59 * 60, "11h 59m"}, {13 * 86400 + 3600, "13d 1h"},
    };
    // The seconds are streamed so that a failure names its row in the table.
    for (const auto& c : cases) EXPECT_EQ(relativeExpiryText(c.seconds).toStdString(), c.text) << c.seconds;

    using E = PruneRules::Expiry;
    const Date past = kNow.adding(-3600);
    // A passed date still sorts by its date, before every undated kind.
    EXPECT_EQ(expiryText(E::at(past), kNow).label, "soon");
    // Dated rows sort by Unix time, here 1767265200. The undated keys below start at 1e15, far
    // above any real date, so ascending order is dates, low space, never, external, unknown.
    EXPECT_EQ(expiryText(E::at(past), kNow).sortKey, past.unixTime());
    EXPECT_EQ(expiryText(E::whenSpaceLow(), kNow).label, "Low space");
    EXPECT_EQ(expiryText(E::whenSpaceLow(), kNow).sortKey, 1e15);
    EXPECT_EQ(expiryText(E::never(), kNow).sortKey, 2e15);
    EXPECT_EQ(expiryText(E::external(), kNow).label, "\u2014");
    EXPECT_EQ(expiryText(E::external(), kNow).sortKey, 3e15);
    EXPECT_EQ(expiryText(E::unknown(), kNow).label, "\u2026");
    EXPECT_EQ(expiryText(E::unknown(), kNow).sortKey, 4e15);
    // The help is chosen by the label text itself. The ellipsis has to stay the label of the
    // unknown kind, or the wrong help would appear while the schedule loads.
    EXPECT_EQ(expiryHelp("\u2026"), "Expiry unknown. The schedule has not loaded yet.");
    EXPECT_EQ(expiryHelp("3h"), "Estimated time until automatic pruning removes this snapshot");
}

// The label is taken from the first source that has one: the suffix of an own name, then the
// display name, then the full name for external snapshots or a dash for own ones. That is why
// "before.upgrade" wins over "ignored". A suffix may contain dots. The two mirror suffixes also
// override the kind, even on an hourly name.
TEST_F(SnapshotRowsTest, KindsLabelsAndTags) {
    struct Case {
        std::string name;
        std::optional<std::string> displayName;
        const char* kind;
        std::string label;
    } cases[] = {
        {P + "auto.hourly." + stamp(60) + ".MirrorConsistency", {}, "Mirror Base (obsolete)", "MirrorConsistency"},
        {P + "manual." + stamp(60) + ".MirrorBase", {}, "Mirror Base (obsolete)", "MirrorBase"},
        {"org.other.backup.snap", {}, "External", "org.other.backup.snap"},
        {"org.other.backup.snap", "Nightly", "External", "Nightly"},
        {P + "manual." + stamp(60), {}, "Manual", "\u2014"},
        {P + "manual." + stamp(60), "From helper", "Manual", "From helper"},
        {P + "manual." + stamp(60) + ".before.upgrade", "ignored", "Manual", "before.upgrade"},
        {P + "safety." + stamp(60), {}, "Safety", "\u2014"},
        {P + "auto.hourly." + stamp(60), {}, "Automatic (Hourly)", "\u2014"},
        {P + "auto.freq." + stamp(60), {}, "Automatic (Frequent)", "\u2014"},
        {P + "auto.monthly." + stamp(60), {}, "Automatic (Monthly)", "\u2014"},
    };
    for (const auto& c : cases) {
        auto r = rec(c.name, 1, 60);
        r.displayName = c.displayName;
        EXPECT_EQ(kindText(r.name).toStdString(), c.kind) << c.name;
        EXPECT_EQ(labelText(r).toStdString(), c.label) << c.name;
    }
    EXPECT_EQ(tagText(std::nullopt), std::nullopt);
    // A tag of nothing but white space counts as no tag. Otherwise only the ends are trimmed, and
    // the line feed inside the JSON tag below survives.
    EXPECT_EQ(tagText("   \n"), std::nullopt);
    EXPECT_EQ(tagText("  {\"a\":\n1}\n"), QString("{\"a\":\n1}"));
    // A CR LF pair becomes one space, not two.
    EXPECT_EQ(oneLine("one\ntwo\r\nthree"), "one two three");
    // Qt tooltips interpret text that looks like HTML, so a name or tag with markup must be
    // escaped to show literally. The pre-wrap style then keeps its line feeds, which HTML would
    // fold into spaces.
    EXPECT_EQ(plainTooltip("<b>x</b>\n&"), "<p style='white-space:pre-wrap'>&lt;b&gt;x&lt;/b&gt;\n&amp;</p>");
}

TEST_F(SnapshotRowsTest, CreatedTextsNameTheDayOrTheMonth) {
    EXPECT_EQ(createdText(kNow.adding(-300), kNow), "Today, 5 minutes ago");
    EXPECT_EQ(createdText(kNow.adding(-3600), kNow), "Today, 1 hour ago");
    EXPECT_EQ(createdText(kNow.adding(-5), kNow), "Today, 5 seconds ago");
    // Five seconds short of 24 hours is still yesterday, because the calendar day decides and not
    // the elapsed time: the instant is December 31 at 12:00:05.
    EXPECT_TRUE(createdText(kNow.adding(-86400 + 5), kNow).startsWith("Yesterday at 12:00:05"));
    // Further back: the short month name, so a search for it matches.
    const QString older = createdText(Date::fromUnix(1704456000), kNow);  // 2024-01-05 12:00 UTC
    EXPECT_TRUE(older.startsWith("Jan 5, 2024 at 12:00:00")) << older.toStdString();
    // The argument is an age, so a negative one lies in the future.
    EXPECT_EQ(relativeDateText(-120), "in 2 minutes");
}

TEST_F(SnapshotRowsTest, LocalTimesAgreeWithEachInstantsOwnConversion) {
    // Zones with offset changes, across both changes of 2026 and a day
    // boundary; UTC is restored for the other tests.
    for (const char* zone : {"Europe/Berlin", "America/Sao_Paulo", "Australia/Lord_Howe", "Asia/Kolkata"}) {
        // The zone must be in force before LocalTimes is constructed, and each zone gets a new
        // one. That object then serves all three spans, and the last span lies earlier than the
        // second, so it also has to give right answers when time jumps backwards.
        setenv("TZ", zone, 1);
        tzset();
        LocalTimes local;
        for (double start : {1774746000.0 /* 2026-03-29 01:00 UTC */, 1792890000.0 /* 2026-10-25 01:00 UTC */,
                             1775347200.0 /* 2026-04-05 00:00 UTC */}) {
            // Each span covers two days on either side of its start in 384 steps. The extra
            // quarter second gives most instants a fraction, so milliseconds are compared too.
            // Lord Howe shifts by only 30 minutes, which exposes arithmetic in whole hours.
            for (double s = start - 2 * 86400; s < start + 2 * 86400; s += 900 + 0.25) {
                const Date d = Date::fromUnix(s);
                const QDateTime want = localDateTime(d);
                const auto got = local.at(d);
                ASSERT_EQ(got.date, want.date()) << zone << " " << s;
                ASSERT_EQ(got.time, want.time()) << zone << " " << s;
            }
        }
    }
    setenv("TZ", "UTC", 1);
    tzset();
}

// Gives every row the same expiry and keeps the order of the list, so a later change of order
// comes from the sort alone.
std::vector<SnapshotRow> rowsOf(const std::vector<SnapshotRecord>& list, const PruneRules::Expiry& e) {
    std::vector<SnapshotRow> rows;
    for (const auto& r : list) rows.push_back(makeRow(r, false, e, kNow));
    return rows;
}

std::vector<std::string> namesOf(const std::vector<SnapshotRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.snapshot.name);
    return out;
}

// Records b and a have the same age, and c is newer. The list puts b before a, against the
// alphabet, so a hidden tie-break by name would show.
TEST_F(SnapshotRowsTest, SortIsStableAndAHeaderClickLeads) {
    std::vector<SnapshotRecord> list = {rec("b", 1, 100), rec("a", 2, 100), rec("c", 3, 50)};
    list[0].reclaimSizeBytes = 0;
    list[2].reclaimSizeBytes = 10;
    auto rows = rowsOf(list, PruneRules::Expiry::unknown());
    sortRows(rows, defaultSortOrder());
    // Newest first; equal dates keep the list's order.
    EXPECT_EQ(namesOf(rows), (std::vector<std::string>{"c", "b", "a"}));

    // A new key goes to the front and the earlier order stays behind it as the tie-break.
    // Ascending by size, b (0) and a (none) tie, and tie again by date, so they keep the order
    // they had before this sort; c (10) comes last.
    auto order = sortedBy(defaultSortOrder(), {Column::privateSize, true});
    EXPECT_EQ(order, (std::vector<SortKey>{{Column::privateSize, true}, {Column::created, false}}));
    sortRows(rows, order);
    // No size and zero sort together, then by the next key.
    EXPECT_EQ(namesOf(rows), (std::vector<std::string>{"b", "a", "c"}));
    // Choosing a column that is already in the order moves it to the front with its new direction.
    // It is not added twice, so the order stays at two keys.
    order = sortedBy(order, {Column::created, true});
    EXPECT_EQ(order.front(), (SortKey{Column::created, true}));
    EXPECT_EQ(order.size(), 2u);
}

// Each row is reachable by a different text: kind, expiry label, tag, XID or created text.
// Searches ignore case and outer spaces, and a blank search shows every row. "jan" finds nothing
// although three rows are from January 1, since texts for today and yesterday do not name the
// month.
TEST_F(SnapshotRowsTest, SearchMatchesTextsNamesTagsAndXIDs) {
    auto hourly = rec(P + "auto.hourly." + stamp(7200), 501, 7200);
    auto daily = rec(P + "auto.daily." + stamp(7200), 777, 7200);
    auto manual = rec(P + "manual." + stamp(60), 3120, 60);
    manual.tag = "   ";
    auto tagged = rec("org.other.x", 900, 3600 * 30);
    tagged.tag = "Release Notes";
    std::vector<SnapshotRow> rows;
    rows.push_back(makeRow(hourly, false, PruneRules::Expiry::at(kNow.adding(600)), kNow));
    rows.push_back(makeRow(daily, false, PruneRules::Expiry::never(), kNow));
    rows.push_back(makeRow(manual, false, PruneRules::Expiry::whenSpaceLow(), kNow));
    rows.push_back(makeRow(tagged, false, PruneRules::Expiry::external(), kNow));

    struct Case {
        QString search;
        std::vector<uint64_t> xids;
    } cases[] = {
        {"  HOURLY  ", {501}},
        {"forever", {777}},
        {"low space", {3120}},
        {"release", {900}},
        {"   ", {501, 777, 3120, 900}},
        {"", {501, 777, 3120, 900}},
        {"12", {3120}},            // XID 3120; no created text here holds 12
        {"today", {501, 777, 3120}},
        {"yesterday", {900}},
        {"jan", {}},
        {"nothing like it", {}},
    };
    for (const auto& c : cases) {
        std::vector<uint64_t> got;
        for (const auto& r : filteredRows(rows, c.search)) got.push_back(r.snapshot.xid);
        // Comparing the vectors also checks that filtering keeps the order of the rows.
        EXPECT_EQ(got, c.xids) << c.search.toStdString();
    }
    // Created texts are searched too: 12 finds the row made at 12:00 yesterday.
    auto noon = rec("org.other.y", 4, 86400);
    std::vector<SnapshotRow> one = {makeRow(noon, false, PruneRules::Expiry::external(), kNow)};
    EXPECT_EQ(filteredRows(one, "12").size(), 1u);
    EXPECT_FALSE(isSearching(" \n\t"));
    EXPECT_EQ(searchCountText(3, 42), "Showing 3 of 42");
}

// The analyze functions take the number of selected names and the listed records separately,
// because a selected name may have left the list. One external record is enough to disable the
// action. With two selected, the help is the same volume-wide text as with none.
TEST_F(SnapshotRowsTest, HeaderTexts) {
    struct DeleteCase {
        size_t n, p;
        const char* text;
    } deletes[] = {
        {0, 0, "Select snapshots to delete"},
        {1, 0, "Delete 1 snapshot"},
        {3, 0, "Delete 3 snapshots"},
        {3, 1, "1 of 3 selected snapshots are protected. You will be asked to confirm."},
    };
    for (const auto& c : deletes) EXPECT_EQ(deleteHelpText(c.n, c.p).toStdString(), c.text);

    const auto own = rec(P + "manual." + stamp(1), 1, 1);
    const auto external = rec("org.other.x", 2, 1);
    struct AnalyzeCase {
        size_t n;
        std::vector<SnapshotRecord> sel;
        bool disabled;
        const char* help;
    } analyses[] = {
        {0, {}, false, "What all snapshots together keep alive on this volume"},
        {1, {own}, false, "What the selected snapshot keeps alive (its exclusive share)"},
        {1, {external}, true, "External snapshots (not created by Tessarune) can't be analyzed"},
        {2, {own, external}, true, "What all snapshots together keep alive on this volume"},
        // A selected name no longer listed.
        {1, {}, false, "External snapshots (not created by Tessarune) can't be analyzed"},
    };
    for (const auto& c : analyses) {
        EXPECT_EQ(analyzeSpaceDisabled(c.n, c.sel), c.disabled) << c.n;
        EXPECT_EQ(analyzeSpaceHelp(c.n, c.sel).toStdString(), c.help);
    }
    APFSVolume backup, plain;
    // Here the role is "Backup" and in the menu test "BACKUP"; both spellings count as a backup
    // volume.
    backup.role = "Backup";
    EXPECT_TRUE(isBackupVolume(backup));
    EXPECT_FALSE(isBackupVolume(plain));
}

// The first confirmation depends on how many of the n selected are protected: none, all or some.
// Only the mixed case offers a choice, and its button counts the rest: 5 selected less 2 protected
// is 3.
TEST_F(SnapshotRowsTest, DeleteConfirmations) {
    using B = FirstDeleteConfirm::Button;
    struct Case {
        size_t n, p;
        const char* title;
        std::vector<std::pair<B, QString>> buttons;
    } cases[] = {
        {1, 0, "Delete this snapshot?", {{B::deleteAll, "Delete"}}},
        {3, 0, "Delete 3 snapshots?", {{B::deleteAll, "Delete"}}},
        {1, 1, "This snapshot is protected", {{B::deleteAnyway, "Delete anyway"}}},
        {6, 6, "6 protected snapshots selected", {{B::deleteAnyway, "Delete anyway"}}},
        {5, 2, "2 of 5 selected snapshots are protected",
         {{B::deleteUnprotected, "Delete 3 unprotected"}, {B::deleteOverride, "Delete all (override protection)"}}},
    };
    for (const auto& c : cases) {
        auto got = firstDeleteConfirm(c.n, c.p);
        EXPECT_EQ(got.title.toStdString(), c.title);
        EXPECT_EQ(got.buttons, c.buttons) << c.title;
    }

    // The first p records are the protected ones, so the names expected in the message begin at
    // s0.
    auto list = [](size_t n, size_t p) {
        std::vector<SnapshotRecord> out;
        for (size_t i = 0; i < n; ++i) out.push_back(rec("s" + std::to_string(i), i + 1, 1, i < p));
        return out;
    };
    const QString head = "Protected snapshots are normally skipped by automatic pruning. Deleting them is permanent "
                         "and cannot be undone.\n\nProtected:\n";
    struct Second {
        size_t n, p;
        const char* title;
        const char* button;
        QString names;
    } seconds[] = {
        {1, 1, "Permanently delete this protected snapshot?", "Delete protected snapshot", "s0"},
        {5, 2, "Permanently delete 2 protected snapshots?", "Delete 5 snapshots (2 protected)", "s0\ns1"},
        {3, 3, "Permanently delete 3 protected snapshots?", "Delete 3 protected snapshots", "s0\ns1\ns2"},
        {4, 4, "Permanently delete 4 protected snapshots?", "Delete 4 protected snapshots", "s0\ns1\ns2\n\u2026and 1 more"},
        {6, 6, "Permanently delete 6 protected snapshots?", "Delete 6 protected snapshots", "s0\ns1\ns2\n\u2026and 3 more"},
    };
    // At most three protected names are listed. Exactly three need no further line, while six give
    // three names and "and 3 more". In a mixed selection the title counts the protected ones, but
    // the button counts everything that will go, 5 with 2 protected.
    for (const auto& c : seconds) {
        auto got = secondDeleteConfirm(list(c.n, c.p));
        EXPECT_EQ(got.title.toStdString(), c.title);
        EXPECT_EQ(got.buttonTitle.toStdString(), c.button);
        EXPECT_EQ(got.message, head + c.names);
    }
}

// Flattens a menu to strings, so one comparison covers order, separators, titles and the enabled
// state.
std::vector<std::string> menuText(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu)
        out.push_back(e.action == MenuEntry::Action::separator ? "--"
                                                               : e.title.toStdString() + (e.enabled ? "" : " (off)"));
    return out;
}

TEST_F(SnapshotRowsTest, ContextMenuFollowsTheSelection) {
    APFSVolume v, backup;
    backup.role = "BACKUP";
    // XIDs rise as ages fall, so d is the newest. With a and c indexed, the newest indexed
    // snapshot is c at 200. Indexing is then off for a (100) and b (150), and on for c itself and
    // d (250).
    auto a = rec("a", 100, 40, false), b = rec("b", 150, 30, true), c = rec("c", 200, 20), d = rec("d", 250, 10);
    a.isIndexed = c.isIndexed = true;
    // An empty tag still counts as present, unlike an absent one: b gets Edit and Clear where a
    // gets Add.
    b.tag = "";
    c.tag = "x";
    const std::vector<SnapshotRecord> list = {a, b, c, d};
    using V = std::vector<std::string>;
    // A mixed selection gets both halves of a pair, such as Mount and Unmount. Compare needs
    // exactly two snapshots; tag and index entries need exactly one. A backup volume offers only
    // Copy XIDs, and nothing without a selection. A name missing from the list acts like an empty
    // selection.
    struct Case {
        const char* what;
        const APFSVolume* volume;
        std::set<std::string> sel;
        std::set<std::string> mounted;
        V menu;
    } cases[] = {
        {"nothing", &v, {}, {}, {"--", "Delete\u2026 (off)"}},
        {"nothing, backup", &backup, {}, {}, {}},
        {"backup", &backup, {"a", "b"}, {}, {"Copy XIDs"}},
        {"gone name", &v, {"zz"}, {}, {"--", "Delete\u2026 (off)"}},
        {"mixed", &v, {"a", "b"}, {"a"},
         {"Mount Snapshot(s)", "Unmount Snapshot(s)", "--", "Protect Snapshot(s)", "Unprotect Snapshot(s)", "--",
          "Compare", "Compare Everything (Full Scan)\u2026", "--", "Copy XIDs", "--", "Delete\u2026"}},
        {"three", &v, {"a", "c", "d"}, {},
         {"Mount Snapshot(s)", "--", "Protect Snapshot(s)", "--", "Copy XIDs", "--", "Delete\u2026"}},
        {"tag present", &v, {"c"}, {},
         {"Mount Snapshot(s)", "--", "Protect Snapshot(s)", "--", "Edit Tag\u2026", "Clear Tag", "--",
          "Re-index Snapshot", "--", "Copy XIDs", "--", "Delete\u2026"}},
        {"tag empty", &v, {"b"}, {},
         {"Mount Snapshot(s)", "--", "Unprotect Snapshot(s)", "--", "Edit Tag\u2026", "Clear Tag", "--",
          "Index Snapshot (off)", "--", "Copy XIDs", "--", "Delete\u2026"}},
        {"tag absent, old indexed", &v, {"a"}, {},
         {"Mount Snapshot(s)", "--", "Protect Snapshot(s)", "--", "Add Tag\u2026", "--", "Re-index Snapshot (off)",
          "--", "Copy XIDs", "--", "Delete\u2026"}},
        {"newer than all indexed", &v, {"d"}, {},
         {"Mount Snapshot(s)", "--", "Protect Snapshot(s)", "--", "Add Tag\u2026", "--", "Index Snapshot", "--",
          "Copy XIDs", "--", "Delete\u2026"}},
    };
    for (const auto& k : cases) EXPECT_EQ(menuText(contextMenu(*k.volume, list, k.sel, k.mounted)), k.menu) << k.what;

    // Nothing indexed: every snapshot may be indexed; one indexed may be re-indexed.
    auto plain = list;
    for (auto& r : plain) r.isIndexed = false;
    for (const auto& e : contextMenu(v, plain, {"a"}, {}))
        if (e.action == MenuEntry::Action::index) {
            EXPECT_TRUE(e.enabled);
        }
    // The only indexed snapshot is also the newest indexed one, so it may be indexed again,
    // although three newer ones exist.
    plain[0].isIndexed = true;
    for (const auto& e : contextMenu(v, plain, {"a"}, {}))
        if (e.action == MenuEntry::Action::index) {
            EXPECT_EQ(e.title, "Re-index Snapshot");
            EXPECT_TRUE(e.enabled);
        }

    // List order, not selection order; no line feed at the end.
    EXPECT_EQ(copyXIDsText({rec("x", 7, 1), rec("y", 1234567, 1)}), "7\n1234567");
    EXPECT_EQ(copyXIDsText({}), "");
    // Three names but two records: "gone" is not in the list and is dropped.
    EXPECT_EQ(inSelection({rec("y", 1234567, 1), rec("x", 7, 1)}, {"x", "y", "gone"}).size(), 2u);
}

// Retention is given in days only when the hours divide evenly by 24, so 36 stays in hours. Days
// are the largest unit: 168 is "7 days", not a week.
TEST_F(SnapshotRowsTest, RetentionTooltipsAndIconCandidates) {
    EXPECT_EQ(retentionText(1), "1 hour");
    EXPECT_EQ(retentionText(6), "6 hours");
    EXPECT_EQ(retentionText(24), "1 day");
    EXPECT_EQ(retentionText(48), "2 days");
    EXPECT_EQ(retentionText(168), "7 days");
    EXPECT_EQ(retentionText(36), "36 hours");

    EXPECT_EQ(iconTooltip(true, true, false), "Mounted. Protected. Skipped by automatic pruning.");
    // The third flag adds no text by itself.
    EXPECT_EQ(iconTooltip(false, false, true), "");
    EXPECT_EQ(iconTooltip(true, false, false), "Mounted.");

    using V = std::vector<std::string>;
    EXPECT_EQ(iconCandidates("nodots"), V{});
    EXPECT_EQ(iconCandidates("..one.."), V{});
    // Candidates run from the most specific to the least and stop at two components. Empty
    // components from doubled or outer dots are dropped first, which is why "..one.." yields none:
    // a single component is not enough.
    EXPECT_EQ(iconCandidates("org.gnome..Backup.daily.x"), (V{"org.gnome.Backup.daily", "org.gnome.Backup", "org.gnome"}));
    EXPECT_EQ(iconCandidates("a.b"), V{"a.b"});
}

TEST_F(SnapshotRowsTest, DiffRequestKeysAreItsJSON) {
    DiffRequest r;
    r.volumeID = "0A0B";
    r.volumeName = "work";
    r.snapA = rec("a", 1, 10);
    r.snapB = rec("b", 2, 5);
    r.snapB.tag = "t";
    const std::string key = r.key();
    // The position must be 0, so the order of the fields is fixed as well as their content.
    // Requests compared by key depend on that.
    EXPECT_EQ(key.find("{\"volumeID\":\"0A0B\",\"volumeName\":\"work\",\"snapA\":"), 0u) << key;
    EXPECT_NE(key.find("\"fullScan\":false}"), std::string::npos);
    auto back = DiffRequest::fromKey(key);
    // An assertion, not an expectation, because the next line dereferences the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);

    auto other = r;
    // The key covers the whole snapshot records, so a changed tag alone makes a different key.
    other.snapB.tag = "u";
    EXPECT_NE(other.key(), key);
    other = r;
    other.volumeMountPath = "/mnt/work";
    EXPECT_EQ(*DiffRequest::fromKey(other.key()), other);

    // "fullScan" may be absent; the snapshots may not.
    const std::string noFull = key.substr(0, key.find(",\"fullScan\"")) + "}";
    ASSERT_TRUE(DiffRequest::fromKey(noFull));
    EXPECT_FALSE(DiffRequest::fromKey(noFull)->fullScan);
    const std::string noB = "{\"volumeID\":\"x\",\"volumeName\":\"y\",\"snapA\":" +
                            protocol::encodeJSON(r.snapA) + "}";
    EXPECT_FALSE(DiffRequest::fromKey(noB));
    // Valid JSON that is no object, and text that is no JSON, both give an empty result instead of
    // an exception.
    EXPECT_FALSE(DiffRequest::fromKey("[1]"));
    EXPECT_FALSE(DiffRequest::fromKey("not json"));
}

}  // namespace
}  // namespace tr::app::snapshots
