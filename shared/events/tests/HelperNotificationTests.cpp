/*
 * Covers the JSON form of a HelperNotification, its defaults and rejections, and the log that
 * stores one notification per line. The full fixture sets each optional member, and kMinimal is an
 * open JSON object that tests complete by adding members and a closing brace. Decoding is lenient
 * about missing, null and unknown values but strict about types, ids and timestamps. The log test
 * uses process-wide state, so it redirects the root first and resets the log before and after its
 * work.
 */
#include "shared/events/HelperNotification.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "shared/core/Paths.hpp"
#include "shared/events/NotificationLog.hpp"
#include "tests/support/TempDir.hpp"

namespace tr {
namespace {

const std::string kId = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
// Left without its closing brace so that cases can add members, each starting with a comma. Adding
// just the brace gives the smallest record that decodes.
const std::string kMinimal = R"({"id":")" + kId + R"(","timestamp":"2026-03-01T08:15:02Z")";

// The message holds quotes and a line feed, so the encoding test also covers escaping. The
// timestamp has whole seconds, which lets a decoded copy compare equal to this one.
HelperNotification full() {
    HelperNotification n;
    n.id = kId;
    n.timestamp = *parseISO8601("2026-03-01T08:15:02Z");
    n.kind = HelperNotification::Kind::post;
    n.title = "Low space";
    n.message = "Only 2 GB \"left\"\non Data.";
    n.category = NotificationCategory::lowSpace;
    n.importance = NotificationImportance::critical;
    n.volumeUUID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    n.volumeName = "Data";
    n.deepLink = "tessarune://volume?uuid=6F9619FF-8B86-D011-B42D-00C04FC964FF";
    n.dedupeKey = "lowSpace:6F9619FF";
    n.cooldown = 21600;
    n.emailable = false;
    return n;
}

// Compares the whole text, which fixes the key order, the escaped slashes in deepLink and the
// cooldown written as 21600.0 although it was set from an integer. The decoded copy must equal the
// fixture, so none of these details loses data.
TEST(HelperNotification, EncodesTheSpecifiedKeys) {
    auto text = full().json();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              R"({"id":"0A1B2C3D-4E5F-6789-ABCD-EF0123456789","timestamp":"2026-03-01T08:15:02Z","kind":"post",)"
              R"("title":"Low space","message":"Only 2 GB \"left\"\non Data.","category":"lowSpace",)"
              R"("importance":"critical","volumeUUID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","volumeName":"Data",)"
              R"("deepLink":"tessarune:\/\/volume?uuid=6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
              R"("dedupeKey":"lowSpace:6F9619FF","cooldown":21600.0,"emailable":false})");
    auto back = HelperNotification::fromJSON(*text);
    ASSERT_TRUE(back.ok()) << back.error().description;
    EXPECT_EQ(*back, full());
    EXPECT_EQ(back->effectiveCooldown(), 21600);
}

// The full record has 13 keys; clearing four texts and the cooldown leaves the 8 listed below.
// Without a cooldown of its own, this notification falls back to 1800.
TEST(HelperNotification, AbsentOptionalsLeaveEightKeys) {
    HelperNotification n = full();
    n.volumeUUID = n.volumeName = n.deepLink = n.dedupeKey = std::nullopt;
    n.cooldown = std::nullopt;
    auto j = nlohmann::json::parse(*n.json());
    EXPECT_EQ(j.size(), 8u);
    for (const char* key : {"id", "timestamp", "kind", "title", "message", "category", "importance", "emailable"})
        EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(n.effectiveCooldown(), 1800);
}

// A kind, category or importance text that is not known exactly, including by case, falls back to
// post, info or normal instead of rejecting the record. Null counts as absent, and emailable is
// true unless the record says false.
TEST(HelperNotification, LenientDecoding) {
    struct Case {
        std::string name, members;
        HelperNotification::Kind kind;
        NotificationCategory category;
        NotificationImportance importance;
        bool emailable;
    };
    using K = HelperNotification::Kind;
    using C = NotificationCategory;
    using I = NotificationImportance;
    const std::vector<Case> cases = {
        {"only id and timestamp", "", K::post, C::info, I::normal, true},
        {"nulls are defaults", R"(,"kind":null,"title":null,"category":null,"emailable":null,"cooldown":null)", K::post,
         C::info, I::normal, true},
        {"resolve", R"(,"kind":"resolve")", K::resolve, C::info, I::normal, true},
        {"Resolve is not resolve", R"(,"kind":"Resolve")", K::post, C::info, I::normal, true},
        {"unknown category", R"(,"category":"weather")", K::post, C::info, I::normal, true},
        {"known category", R"(,"category":"leftMounted")", K::post, C::leftMounted, I::normal, true},
        {"CRITICAL is not critical", R"(,"importance":"CRITICAL")", K::post, C::info, I::normal, true},
        {"critical", R"(,"importance":"critical")", K::post, C::info, I::critical, true},
        {"emailable false", R"(,"emailable":false)", K::post, C::info, I::normal, false},
        {"unknown keys ignored", R"(,"future":[1,2],"emailable":true)", K::post, C::info, I::normal, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto n = HelperNotification::fromJSON(kMinimal + c.members + "}");
        // Leaves the test at the first record that fails to decode, since the checks below
        // dereference the result. The trace above names the case.
        ASSERT_TRUE(n.ok()) << n.error().description;
        EXPECT_EQ(n->id, kId);
        EXPECT_EQ(n->kind, c.kind);
        EXPECT_EQ(n->category, c.category);
        EXPECT_EQ(n->importance, c.importance);
        EXPECT_EQ(n->emailable, c.emailable);
        EXPECT_EQ(n->title, "");
        EXPECT_FALSE(n->cooldown);
    }
}

// A known member of the wrong type rejects the record, unlike an unknown text value, which takes a
// default. For example "kind":"Resolve" decodes as post, but "kind":1 does not decode at all.
TEST(HelperNotification, RecordsThatDoNotDecode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"title is a number", kMinimal + R"(,"title":5})"},
        {"cooldown is a string", kMinimal + R"(,"cooldown":"60"})"},
        {"emailable is a string", kMinimal + R"(,"emailable":"true"})"},
        {"kind is a number", kMinimal + R"(,"kind":1})"},
        {"fractional seconds", R"({"id":")" + kId + R"(","timestamp":"2025-03-01T08:15:02.5Z"})"},
        {"offset instead of Z", R"({"id":")" + kId + R"(","timestamp":"2025-03-01T08:15:02+00:00"})"},
        {"no id", R"({"timestamp":"2025-03-01T08:15:02Z"})"},
        {"id not a UUID", R"({"id":"nope","timestamp":"2025-03-01T08:15:02Z"})"},
        {"no timestamp", R"({"id":")" + kId + R"("})"},
        {"not an object", "[1]"},
        {"not JSON", "{"},
        // Forwarded by any user: a member that nests past the bound is not read at all.
        {"nests too deep", kMinimal + R"(,"extra":)" + std::string(1000, '[') + std::string(1000, ']') + "}"},
    };
    for (const auto& [name, text] : cases) EXPECT_FALSE(HelperNotification::fromJSON(text).ok()) << name;
}

TEST(HelperNotification, ResolutionAndRawValues) {
    // The arguments are the dedupe key, title, message and category. The record gets a fresh id,
    // whose 36 characters are the length of a UUID text, and leaves the volume, link and cooldown
    // unset.
    auto r = HelperNotification::resolution("massChange:X", "Calm again", "Changes stopped.", NotificationCategory::massChange);
    EXPECT_EQ(r.kind, HelperNotification::Kind::resolve);
    EXPECT_EQ(r.importance, NotificationImportance::normal);
    EXPECT_TRUE(r.emailable);
    EXPECT_FALSE(r.cooldown);
    EXPECT_FALSE(r.volumeUUID);
    EXPECT_FALSE(r.deepLink);
    EXPECT_EQ(r.dedupeKey, "massChange:X");
    EXPECT_EQ(r.id.size(), 36u);

    std::string all;
    // Joins the raw names into one text, each followed by a space, so a single comparison checks
    // names, count and order.
    for (auto c : kAllNotificationCategories) all += std::string(rawValue(c)) + " ";
    EXPECT_EQ(all, "massChange lowSpaceEarly lowSpace storageAdvice prune discovered leftMounted failure success info ");
    EXPECT_FALSE(notificationCategoryFromRaw("Info"));
}

TEST(NotificationLog, AppendsLinesThatReadBack) {
    tr::testing::TempDir root;
    // The root has to point at the temporary directory before the log path is asked for, or the
    // records would go to the real support directory.
    paths::setRootForTesting(root.path());
    NotificationLog::resetForTesting();
    EXPECT_EQ(NotificationLog::logPath(), root.path() + "/var/lib/Tessarune/notifications.log");

    auto& log = NotificationLog::shared();
    // append returns an optional error, so an empty result means the line was stored.
    EXPECT_FALSE(log.append(full()));
    std::string corrupt = kMinimal + R"(,"title":7})" + "\n";
    // Writes past the log object to plant a row that it would not produce itself: id and timestamp
    // are valid, but the title is a number. The first append has already created the file, and the
    // row lands between two good ones.
    std::FILE* f = std::fopen(NotificationLog::logPath().c_str(), "a");
    std::fputs(corrupt.c_str(), f);
    std::fclose(f);
    // The time is given in whole seconds, because the text carries no fraction and the record is
    // compared after reading it back.
    auto second = HelperNotification::resolution("k", "t", "m", NotificationCategory::info, *parseISO8601("2026-03-01T09:00:00Z"));
    EXPECT_FALSE(log.append(second));

    // The line on disk is the pushed JSON plus one line feed.
    std::string text = tr::testing::readFile(NotificationLog::logPath());
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), *full().json() + "\n");

    // No cursor means reading from the beginning. The bad row is counted and skipped, and the
    // record after it still arrives.
    auto batch = log.readSince(std::nullopt);
    ASSERT_EQ(batch.records.size(), 2u);
    EXPECT_EQ(batch.records[0], full());
    EXPECT_EQ(batch.records[1], second);
    EXPECT_EQ(batch.skippedCorruptLines, 1);

    // Drops the log object and the redirected root, so that later tests in the same process do not
    // keep using this temporary directory.
    NotificationLog::resetForTesting();
    paths::setRootForTesting("");
}

}  // namespace
}  // namespace tr
