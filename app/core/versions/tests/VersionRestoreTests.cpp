/*
 * Checks the plain functions behind restoring a file version: the name a restored copy gets,
 * whether a timeline row may start a restore, which flags a replace choice carries, and the texts
 * shown to the user. The functions are called directly with literal values, so no helper, volume
 * or window is involved. The larger tests run tables of cases that differ from a working one in
 * one respect, so a failure points at a single rule.
 */
#include "app/core/versions/VersionRestore.hpp"

#include <QDateTime>

#include <gtest/gtest.h>

namespace tr::app {
namespace {

// The text has to be a valid ISO 8601 date, because the result is dereferenced without a check.
Date at(const char* iso) { return *parseISO8601(iso); }

TEST(RestoredCopyName, StampBeforeTheLastExtension) {
    const QTimeZone berlin("Europe/Berlin");
    const QTimeZone utc = QTimeZone::utc();
    // The zone comes from the system's time zone data. Without it the expected names below would
    // mean nothing, so the test stops here.
    ASSERT_TRUE(berlin.isValid());
    // The 59 seconds show that the stamp cuts to the minute: rounding would give 14.08 instead of
    // 14.07.
    const auto march5 = at("2024-03-05T13:07:59Z");  // 14:07 in Berlin
    struct Case {
        const char* path;
        std::optional<Date> date;
        QTimeZone zone;
        std::string expected;
    };
    // Only the last path component is used, and the stamp goes before its last dot. A dot that is
    // the first character (.profile) or the last one (notes.) starts no extension, so there the
    // stamp goes at the end. The time is written 14.07, without a colon, and a missing date leaves
    // the name as it was.
    const std::vector<Case> cases = {
        {"/Documents/Report.pdf", march5, berlin, "Report (from 2024-03-05 14.07).pdf"},
        {"/src/Makefile", march5, berlin, "Makefile (from 2024-03-05 14.07)"},
        {"/archive.tar.gz", march5, berlin, "archive.tar (from 2024-03-05 14.07).gz"},
        {"/Documents/Report.pdf", std::nullopt, berlin, "Report.pdf"},
        {"/Documents/Report.pdf", march5, utc, "Report (from 2024-03-05 13.07).pdf"},
        // Summer time: the zone's own offset on that day.
        {"/a/Photo.JPG", at("2024-07-01T22:30:00Z"), berlin, "Photo (from 2024-07-02 00.30).JPG"},
        {"/Projects/app", march5, berlin, "app (from 2024-03-05 14.07)"},
        {"/home/ann/.profile", march5, berlin, ".profile (from 2024-03-05 14.07)"},
        {"/notes.", march5, berlin, "notes. (from 2024-03-05 14.07)"},
        // Names are bytes: one that is not UTF-8 keeps them.
        {"/caf\xe9.txt", march5, berlin, "caf\xe9 (from 2024-03-05 14.07).txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(restoredCopyName(c.path, c.date, c.zone), c.expected);
    }
}

TEST(RestoredCopyName, TheUsersZoneByDefault) {
    const auto date = at("2024-03-05T13:07:00Z");
    // Qt formats the expected stamp in the machine's own zone, so the test holds wherever it runs.
    const auto local = QDateTime::fromSecsSinceEpoch(qint64(date.unixTime())).toString("yyyy-MM-dd HH.mm");
    EXPECT_EQ(restoredCopyName("/Report.pdf", date), "Report (from " + local.toStdString() + ").pdf");
}

TEST(VersionRestoreStart, WhatARowMayStart) {
    FileVersion version;
    // Differs from the selected path on purpose, so the comparison below shows which path ends up
    // in which field of the start.
    version.path = "/Documents/Old name.pdf";  // traced across a rename
    version.servingSnapshotXID = 0x5000012;
    version.firstSeenAt = at("2024-03-01T10:00:00Z");
    FileVersion gone = version;
    gone.servingSnapshotXID.reset();
    FileVersion other = version;
    other.size = 1;  // a version of another item, or of a list since replaced
    FileVersionsPayload payload;
    // The version without a snapshot is listed too, so its refusal can only come from the missing
    // snapshot and not from the list.
    payload.versions = {version, gone};
    const std::string volume = "4C3B2A19-0000-4000-8000-00000000ABCD";
    struct Case {
        const char* name;
        std::optional<std::string> path;
        std::optional<FileVersionsPayload> payload;
        FileVersion version;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"a listed version", "/Documents/Report.pdf", payload, version, true},
        {"no item selected", std::nullopt, payload, version, false},
        {"no snapshot serves it", "/Documents/Report.pdf", payload, gone, false},
        {"a stale row", "/Documents/Report.pdf", payload, other, false},
        {"no list loaded", "/Documents/Report.pdf", std::nullopt, version, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags are carried into the start unchanged and have no say in whether there is one.
        for (bool replace : {false, true}) {
            auto start = restoreStartFor(volume, c.path, c.payload, c.version, replace, replace);
            ASSERT_EQ(start.has_value(), c.starts);
            // A refused row has no start to compare, and the assertion above has already confirmed
            // that none was expected.
            if (!start) continue;
            EXPECT_EQ(*start, (RestoreStart{volume, "/Documents/Report.pdf", 0x5000012, replace, replace,
                                            "/Documents/Old name.pdf"}));
        }
    }
}

TEST(VersionRestoreStart, ReplaceChoices) {
    // Cancelling gives no flags at all, which a caller can tell apart from flags that are both
    // false.
    EXPECT_EQ(replaceFlags(ReplaceChoice::cancel).has_value(), false);
    auto safe = replaceFlags(ReplaceChoice::takeSafetySnapshotAndReplace);
    auto bare = replaceFlags(ReplaceChoice::replaceWithoutSnapshot);
    ASSERT_TRUE(safe && bare);
    EXPECT_TRUE(safe->replaceOriginal && safe->takeSafetySnapshot);
    EXPECT_TRUE(bare->replaceOriginal && !bare->takeSafetySnapshot);
    // The date text goes into the sentence as given, including the "Unknown date" that
    // versionDateRange returns for a version without dates.
    EXPECT_EQ(replaceMessage("Unknown date"),
              "The current item is replaced with the version from Unknown date. With a safety snapshot the change "
              "can be undone; without one it cannot.");
}

TEST(VersionRestoreTexts, ProgressLine) {
    // Only a count of exactly 1 takes the singular, so zero reads "0 items". Sizes use decimal
    // units: 1500000 bytes are 1.5 MB.
    EXPECT_EQ(restoreProgressText(0, 0).toStdString(), "0 items \u00b7 0 bytes copied");
    EXPECT_EQ(restoreProgressText(1, 512).toStdString(), "1 item \u00b7 512 bytes copied");
    EXPECT_EQ(restoreProgressText(2, 1500000).toStdString(), "2 items \u00b7 1.5 MB copied");
}

}  // namespace
}  // namespace tr::app
