/*
 * Checks how queue items are made, stored, ordered and worded as mail, and how the retry delay
 * grows. Small helpers build items and events from a few values, and the expected texts are
 * compared as whole strings, so a changed word, space or line break makes a test fail. The body
 * cases use a fixed date formatter, which keeps the machine's time zone out of the expected text.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/email/EmailDigest.hpp"
#include "shared/email/EmailDigestItem.hpp"
#include "shared/email/EmailRetryPolicy.hpp"

using namespace tr;
using nlohmann::json;

namespace {

// The defaults give a plain notification without volume or detail, so a case spells out only what
// it is about.
EmailDigestItem item(std::string title, double date, bool critical = false, bool activity = false,
                     std::optional<std::string> volume = std::nullopt, std::string detail = "") {
    EmailDigestItem i;
    // Copied before title is moved from on the next line; in the other order the id would come
    // from a moved-from string.
    i.id = title;
    i.title = std::move(title);
    i.date = Date{date};
    i.isCritical = critical;
    i.isActivity = activity;
    i.volumeName = std::move(volume);
    i.detail = std::move(detail);
    return i;
}

// Whole seconds since the reference date, so Date{100} reads "D100" in any time zone.
std::string fixedDate(Date d) { return "D" + std::to_string(static_cast<int>(d.sinceReferenceDate)); }

// A successful event with user, volume and snapshot name filled in; the tests change single fields
// to reach the other branches of fromActivity.
HelperEvent event(int64_t durationMs) {
    HelperEvent e;
    e.kind = HelperEvent::Kind::createSnapshot;
    e.client = HelperEvent::Client::cli;
    e.user = "ann";
    e.volumeName = "Data";
    e.snapshotName = "com.brambleoak.Tessarune.manual.2026-12-13-100000";
    e.succeeded = true;
    e.durationMs = durationMs;
    e.timestamp = Date{800000000};
    return e;
}

}  // namespace

TEST(EmailDigestItem, FromActivity) {
    auto i = EmailDigestItem::fromActivity(event(1234));
    EXPECT_EQ(i.title, "Snapshot Created on Data");
    // 1234 ms is 1.234 s, printed with one decimal. With no detail or error text, the "By" line
    // follows the snapshot name directly.
    EXPECT_EQ(i.detail, "com.brambleoak.Tessarune.manual.2026-12-13-100000\nBy CLI (ann), 1.2 s");
    EXPECT_TRUE(i.isActivity);
    EXPECT_FALSE(i.isCritical);
    EXPECT_EQ(i.volumeName, "Data");
    EXPECT_EQ(i.date, Date{800000000});
    // No notification stands behind an activity, so there is no source to point to.
    EXPECT_FALSE(i.sourceID.has_value());

    auto failed = event(5);
    failed.succeeded = false;
    failed.kind = HelperEvent::Kind::restoreFile;
    failed.client = HelperEvent::Client::finderSync;
    // An empty user counts as absent: the expected "By" line has no empty brackets.
    failed.user = "";
    // Without a snapshot name the detail comes first, which shows that no line break is put before
    // the first line.
    failed.snapshotName = std::nullopt;
    failed.detail = "/Users/ann/report.txt";
    failed.errorMessage = "Permission denied";
    auto f = EmailDigestItem::fromActivity(failed);
    EXPECT_EQ(f.title, "File Restored on Data (failed)");
    EXPECT_EQ(f.detail, "/Users/ann/report.txt\nError: Permission denied\nBy File manager, 5 ms");

    // A scheduled snapshot skipped for low space is no failure.
    auto skipped = event(7);
    // Both flags are needed, as the title looks at skipped only when succeeded is false.
    skipped.succeeded = false;
    skipped.skipped = true;
    skipped.client = HelperEvent::Client::helper;
    skipped.user = std::nullopt;
    skipped.snapshotName = std::nullopt;
    skipped.detail = "scheduled hourly skipped (low space)";
    skipped.errorMessage = "Skipped hourly snapshot on Data: free 52 MB is below minimum 100 MB";
    auto s = EmailDigestItem::fromActivity(skipped);
    EXPECT_EQ(s.title, "Snapshot Created on Data (skipped)");
    EXPECT_EQ(s.detail,
              "scheduled hourly skipped (low space)\nSkipped hourly snapshot on Data: free 52 MB is below minimum "
              "100 MB\nBy Helper, 7 ms");

    // A record that names no volume (an older helper's) says nothing of one,
    // rather than "on " and nothing.
    auto unnamed = failed;
    unnamed.volumeName.clear();
    EXPECT_EQ(EmailDigestItem::fromActivity(unnamed).title, "File Restored (failed)");

    // 999 and 1000 lie on either side of the change of unit; 65432 shows that times over a minute
    // stay in seconds.
    struct Case { int64_t ms; const char* text; };
    for (auto c : {Case{0, "0 ms"}, Case{999, "999 ms"}, Case{1000, "1.0 s"}, Case{65432, "65.4 s"}})
        EXPECT_EQ(formatActivityDuration(c.ms), c.text);
}

TEST(EmailDigestItem, FromNotification) {
    HelperNotification n;
    n.id = "5C1D0F9E-6B7A-4E59-9A0E-3C3C8E8C1F01";
    n.timestamp = Date{10};
    // Resolving and critical at once, to show that the two flags are set independently of each
    // other.
    n.kind = HelperNotification::Kind::resolve;
    n.title = "Space recovered";
    n.message = "";
    n.importance = NotificationImportance::critical;
    n.volumeName = "Data";
    n.dedupeKey = "low-space:Data";
    auto i = EmailDigestItem::fromNotification(n);
    EXPECT_EQ(i.sourceID, n.id);
    EXPECT_NE(i.id, n.id);
    EXPECT_TRUE(i.isCritical);
    EXPECT_TRUE(i.isResolution);
    EXPECT_FALSE(i.isActivity);
    EXPECT_EQ(i.detail, "");
    EXPECT_EQ(i.dedupeKey, "low-space:Data");
}

TEST(EmailDigestItem, LenientJSON) {
    auto i = item("t", 800000000, true, false, "Data", "d");
    json j = i;
    // An absent optional leaves no key at all, not a null.
    EXPECT_FALSE(j.contains("dedupeKey"));
    // Dates count from the start of 2001 in UTC: 978307200 + 800000000 is Unix time 1778307200,
    // the moment expected here.
    EXPECT_EQ(j["date"], "2026-05-09T06:13:20Z");
    EXPECT_EQ(j.get<EmailDigestItem>(), i);
    auto bare = json::parse(R"({"date":"2026-12-13T10:00:00Z"})").get<EmailDigestItem>();
    // 36 is the length of a UUID as text, 32 hex digits and 4 hyphens, so a new id was made for
    // the missing one.
    EXPECT_EQ(bare.id.size(), 36u);
    EXPECT_EQ(bare.title, "");
    EXPECT_FALSE(bare.isCritical);
    EXPECT_THROW(json::parse(R"({"id":"x","title":"t"})").get<EmailDigestItem>(), std::exception);
}

// The input is larger than one mail may hold, so ordering and cutting are tested together.
TEST(EmailDigest, SelectForDelivery) {
    std::vector<EmailDigestItem> items;
    for (int i = 0; i < 150; ++i) {
        bool activity = i % 15 == 0;               // 10 activities
        bool critical = !activity && i % 30 == 7;  // 5 critical
        // The dates fall as i grows, so the input runs newest first and a list left in its old
        // order would fail the date check below.
        items.push_back(item(std::to_string(i), 1000 - i, critical, activity));
    }
    auto selected = EmailDigest::selectForDelivery(items);
    ASSERT_EQ(selected.size(), 100u);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(selected[i].isCritical);
    // After 5 critical items 95 places remain for 135 plain notifications, so no activity gets in.
    for (size_t i = 5; i < selected.size(); ++i) {
        EXPECT_FALSE(selected[i].isActivity || selected[i].isCritical);
        // Index 5 has a critical item before it, and dates are ordered only within a class: the
        // last critical item has date 993 (i = 7), the first plain one 851 (i = 149).
        if (i > 5) {
            EXPECT_LE(selected[i - 1].date, selected[i].date);
        }
    }
    // "first" and "second" share a date, so only their input order can decide between them.
    auto tie = EmailDigest::selectForDelivery({item("first", 5), item("second", 5), item("early", 1)});
    EXPECT_EQ(tie[0].title, "early");
    EXPECT_EQ(tie[1].title, "first");
    EXPECT_EQ(tie[2].title, "second");
}

TEST(EmailDigest, Subjects) {
    struct Case { const char* name; std::vector<EmailDigestItem> items; int dropped; std::string want; };
    std::vector<Case> cases{
        {"one critical", {item("Snapshot failed", 1, true)}, 0, "[Tessarune] Critical: Snapshot failed"},
        {"one plain", {item("Pruned 3 snapshots", 1)}, 0, "[Tessarune] Pruned 3 snapshots"},
        {"one with dropped", {item("x", 1)}, 3, "[Tessarune] 1 notification on mac"},
        {"three and one", {item("a", 1), item("b", 1), item("c", 1), item("d", 1, false, true)}, 0,
         "[Tessarune] 3 notifications and 1 activity on mac"},
        {"two, one critical", {item("a", 1, true), item("b", 1)}, 0, "[Tessarune] Critical: 2 notifications on mac"},
        {"activities only", {item("a", 1, false, true), item("b", 1, false, true)}, 0,
         "[Tessarune] 2 activities on mac"},
        {"line breaks in a title", {item("Low space\r\nBcc: x@evil.example", 1)}, 0,
         "[Tessarune] Low space Bcc: x@evil.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(EmailDigest::subject(c.items, c.dropped, "mac"), c.want) << c.name;
    // The machine name can bring in a line break just as a title can; it is replaced because
    // headerSafe runs over the finished subject.
    EXPECT_EQ(EmailDigest::subject({item("a", 1), item("b", 1)}, 0, "evil\nTo: x"),
              "[Tessarune] 2 notifications on evil To: x");
}

TEST(EmailDigest, Bodies) {
    const std::string footer =
        "-- \nSent by Tessarune 1.2 on mac.\nTo change what is emailed, open Tessarune, then Settings, then "
        "Notifications.";
    // Checks the footer on its own first, as the expected bodies below end with this same string.
    EXPECT_EQ(EmailDigest::footer("mac", "1.2"), footer);
    struct Case { const char* name; std::vector<EmailDigestItem> items; int dropped; std::string want; };
    // An empty line closes each entry, hence the "\n\n" before the next title, the dropped notice
    // or the footer.
    std::vector<Case> cases{
        {"single critical", {item("Snapshot failed", 100, true, false, "Data", "Disk full\nTry again")}, 0,
         "Tessarune on mac\n\n[Critical] Snapshot failed\nD100\nVolume: Data\nDisk full\nTry again\n\n" + footer},
        {"empty detail", {item("Pruned", 5)}, 0, "Tessarune on mac\n\nPruned\nD5\n\n" + footer},
        {"activity hides its volume", {item("Snapshot Created on Data", 7, false, true, "Data", "By CLI, 3 ms")}, 0,
         "Tessarune on mac\n\nSnapshot Created on Data\nD7\nBy CLI, 3 ms\n\n" + footer},
        {"one with three dropped", {item("x", 1)}, 3,
         "Tessarune on mac\n4 items\n\nx\nD1\n\n3 older items were dropped because the queue was full. The full "
         "record is in Tessarune's Notifications and Activity windows.\n\n" + footer},
        {"two with one dropped", {item("a", 1), item("b", 2)}, 1,
         "Tessarune on mac\n3 items\n\na\nD1\n\nb\nD2\n\n1 older item was dropped because the queue was full. The "
         "full record is in Tessarune's Notifications and Activity windows.\n\n" + footer},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EmailDigest::body(c.items, c.dropped, "mac", "1.2", fixedDate), c.want) << c.name;
    // The exact text depends on the machine's time zone, so the test asks only that there is some.
    EXPECT_FALSE(EmailDigest::defaultDateFormatter(Date{800000000}).empty());
}

// 5 failures give 60 * 16 = 960 s; 6 would give 1920 s and are held at 1800 s. The count of 1000
// makes sure that large values return before the shift, and 7 and 8 lie on either side of giving
// up.
TEST(EmailRetryPolicy, BackOff) {
    struct Case { int failures; double delay; bool giveUp; };
    for (auto c : {Case{-3, 0, false}, Case{0, 0, false}, Case{1, 60, false}, Case{2, 120, false},
                   Case{3, 240, false}, Case{4, 480, false}, Case{5, 960, false}, Case{6, 1800, false},
                   Case{7, 1800, false}, Case{8, 1800, true}, Case{1000, 1800, true}}) {
        EXPECT_EQ(EmailRetryPolicy::delay(c.failures), c.delay) << c.failures;
        EXPECT_EQ(EmailRetryPolicy::shouldGiveUp(c.failures), c.giveUp) << c.failures;
    }
}
