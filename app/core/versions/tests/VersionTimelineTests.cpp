// The timeline: what it shows for each answer, which answer it keeps, and
// the texts of its rows.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>

#include <cstdio>
#include <fstream>

#include "app/core/inbox/RelativeTime.hpp"
#include "app/core/versions/VersionTexts.hpp"
#include "app/core/versions/VersionTimelineModel.hpp"
#include "app/core/versions/tests/FakeVersionEndpoint.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app::testing {
namespace {

using Content = VersionTimelineModel::Content;
using Status = FileVersionsPayload::Status;
using Type = DiffResult::EntryType;

// Builds a version from just the values a test compares. The first and last seen dates are left
// alone, which the date test relies on to get "Unknown date".
FileVersion version(std::string path, int64_t size, int64_t mtime = 1, int64_t meta = 0, Type type = Type::file) {
    FileVersion v;
    v.path = std::move(path);
    v.size = size;
    v.mtimeNS = mtime;
    v.metaBits = meta;
    v.type = type;
    v.snapshotCount = 1;
    return v;
}

// The versions are given newest first, the order in which the model numbers and compares them.
FileVersionsPayload payload(Status status, bool exists, std::vector<FileVersion> versions = {}) {
    return {status, exists, std::move(versions)};
}

// A model that is already shown, with a fake helper whose answers the test releases by hand. The
// helper is declared first because the model takes a reference to it: it is built before the model
// and destroyed after it.
struct Pane {
    FakeVersionEndpoint helper;
    VersionTimelineModel model{helper};
    // The mount path is put before a selected path to find the live file, so "/f" is looked up as
    // "/srv/data/f". Passing nullopt stands for a volume that is not mounted.
    Pane(std::optional<std::string> mount = "/srv/data") {
        ensureApplication();
        model.setRequest({"v", "Data", mount, {}});
        model.appear();
    }
};

TEST(VersionTimeline, ShowsWhatTheAnswerSays) {
    struct Case {
        const char* name;
        std::optional<Result<FileVersionsPayload>> answer;  // none: still loading
        Content want;
    };
    // An ok answer counts as a timeline if either the live item exists or a version is listed.
    // Only when both are missing does the pane say that nothing was recorded.
    const Case cases[] = {
        {"loading", std::nullopt, Content::loading},
        {"error", Result<FileVersionsPayload>(Error{"Test", 1, "gone"}), Content::error},
        {"not indexed", payload(Status::notIndexed, true), Content::notIndexed},
        {"no history", payload(Status::noHistory, true), Content::noHistory},
        {"nothing recorded", payload(Status::ok, false), Content::noRecordedVersions},
        {"only live", payload(Status::ok, true), Content::timeline},
        {"versions", payload(Status::ok, false, {version("/a", 1)}), Content::timeline},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pane for each case, so the check of the state before a selection holds every time.
        Pane p;
        EXPECT_EQ(p.model.content(), Content::selectFile);
        EXPECT_EQ(p.model.title(), "Version History");
        if (c.answer) p.helper.versions.insert_or_assign("/a", *c.answer);
        p.model.setSelection("/a", false);
        // The loading case leaves its request unanswered, which is what keeps the model in that
        // state.
        if (c.answer) p.helper.answerAll();
        EXPECT_EQ(p.model.content(), c.want);
    }
    // Appearing alone must not ask: the log stays empty until something is selected.
    Pane none;
    none.helper.answerAll();
    EXPECT_TRUE(none.helper.log.empty()) << "nothing selected, nothing asked";
}

TEST(VersionTimeline, TheSameSelectionAgainChangesNothingAndAReloadKeepsTheTimeline) {
    Pane p;
    p.helper.versions.insert_or_assign("/a", payload(Status::ok, true, {version("/a", 1)}));
    p.model.setSelection("/a", false);
    p.helper.answerAll();
    int changes = 0;
    // Connected after the first answer has landed, so the counter sees only what the later calls
    // emit.
    QObject::connect(&p.model, &VersionTimelineModel::changed, [&] { ++changes; });
    p.model.setSelection("/a", false);
    EXPECT_EQ(changes, 0);
    // The deleted flag is part of the selection: the same path with another flag is a change and
    // is signalled once.
    p.model.setSelection("/a", true);
    EXPECT_EQ(changes, 1);
    // While a reload of the same item runs, its versions stay shown.
    p.model.setReloadSignal({"again"});
    // The reload is left unanswered, so the model is loading while its content still comes from
    // the earlier answer.
    EXPECT_TRUE(p.model.isLoading());
    EXPECT_EQ(p.model.content(), Content::timeline);
    EXPECT_EQ(p.model.versions().size(), 1u);
}

TEST(VersionTimeline, AnAnswerForAnItemSelectedEarlierIsDropped) {
    Pane p;
    p.helper.versions.emplace("/old.txt", payload(Status::ok, true, {version("/old.txt", 5)}));
    p.helper.versions.emplace("/new.txt", payload(Status::ok, true, {version("/new.txt", 7), version("/new.txt", 6)}));
    p.model.setSelection("/old.txt", false);
    // Taking a request holds it back from answerAll, so the test decides in which order the
    // answers land.
    auto old = p.helper.take("versions");
    p.model.setSelection("/new.txt", false);
    auto fresh = p.helper.take("versions");
    fresh.answer();
    old.answer();  // lands last
    EXPECT_EQ(p.model.title(), "new.txt");
    // The old item has one version and the new item two, so the count alone tells whose answer was
    // kept.
    ASSERT_EQ(p.model.versions().size(), 2u);
    EXPECT_EQ(p.model.versions()[0].path, "/new.txt");
    // The answer that counted has ended the loading, and the dropped one must not bring it back.
    EXPECT_FALSE(p.model.isLoading());

    // A reload of an item selected earlier lands after the new item's answer.
    p.model.setSelection("/old.txt", false);
    p.helper.answerAll();
    // This asks again for the old item. The request is held until the selection has moved on and
    // been answered, so here a reload is the late one and not a first load.
    p.model.setReloadSignal({"s0"});
    auto reload = p.helper.take("versions");
    p.model.setSelection("/new.txt", false);
    p.helper.answerAll();
    reload.answer();
    EXPECT_EQ(p.model.title(), "new.txt");
    ASSERT_EQ(p.model.versions().size(), 2u);
    EXPECT_EQ(p.model.versions()[0].path, "/new.txt");

    // A reload that overlaps another: only the newest one writes.
    p.model.setReloadSignal({"s1"});
    auto first = p.helper.take("versions");
    // Retry asks a second time for the same item while the first reload is still out. Comparing
    // paths could not tell these two answers apart, so the model has to know which request is the
    // newest.
    p.model.retry();
    auto second = p.helper.take("versions");
    second.answer();
    // The helper's answer becomes an error so that a write by the older reload would show up as a
    // payload error or as lost versions.
    p.helper.versions.insert_or_assign("/new.txt", Result<FileVersionsPayload>(Error{"Test", 1, "late"}));
    first.answer();
    EXPECT_FALSE(p.model.payloadError());
    EXPECT_EQ(p.model.versions().size(), 2u);
}

TEST(VersionTimeline, NumbersVersionsAndPicksTheHeaderIcon) {
    Pane p;
    // Only the newest entry is a directory, so the icon check below also proves that the first
    // version decides the type.
    p.helper.versions.emplace("/d", payload(Status::ok, true,
                                            {version("/d", 3, 1, 0, Type::directory), version("/d", 2), version("/d", 1)}));
    p.model.setSelection("/d", false);
    p.helper.answerAll();
    // Numbers count up from the oldest: with three versions, index 0 is number 3 and index 2 is
    // number 1.
    EXPECT_EQ(p.model.versionNumber(0), 3);
    EXPECT_EQ(p.model.versionNumber(2), 1);
    // The previous version is the next older one, at the following index. The oldest has none, and
    // the caller gets a null pointer.
    EXPECT_EQ(p.model.previous(2), nullptr);
    EXPECT_EQ(p.model.previous(0)->size, 2);
    EXPECT_EQ(p.model.headerIconType(), Type::directory);

    struct Case {
        bool deleted;
        std::optional<LiveAttributes> live;
        std::optional<std::string> mount;
        Type want;
    };
    // Without versions the type comes from the live item, but only if the selection is not
    // deleted, the volume is mounted and the helper knows the file. If one of these fails, the
    // icon falls back to a file.
    const Case cases[] = {
        {true, LiveAttributes{true, false, 0, {}}, "/srv/data", Type::file},  // deleted, no versions: a file
        {false, LiveAttributes{true, false, 0, {}}, "/srv/data", Type::directory},
        {false, LiveAttributes{true, false, 0, {}}, std::nullopt, Type::file},
        {false, std::nullopt, "/srv/data", Type::file},
    };
    for (const auto& c : cases) {
        Pane q(c.mount);
        if (c.live) q.helper.live.emplace("/srv/data/x", *c.live);
        q.model.setSelection("/x", c.deleted);
        q.helper.answerAll();
        EXPECT_EQ(q.model.headerIconType(), c.want);
    }
}

TEST(VersionTimeline, LiveSummaryIsReadOncePerSelection) {
    Pane p;
    const Date modified = Date::fromUnix(1709647620);
    p.helper.live.emplace("/srv/data/f", LiveAttributes{false, true, 2048, modified});
    p.helper.live.emplace("/srv/data/d", LiveAttributes{true, false, 4096, modified});
    p.model.setSelection("/f", false);
    p.helper.answerAll();
    // One selection costs one read of the live attributes.
    EXPECT_EQ(p.helper.count("live"), 1u);
    // Built with the system locale and local time, as the summary is, so the test does not depend
    // on the machine's settings.
    const std::string when = QLocale::system().toString(QDateTime::fromSecsSinceEpoch(1709647620), QLocale::ShortFormat)
                                 .toStdString();
    // 2048 bytes are 2.048 kB in decimal units, shown as 2 kB.
    EXPECT_EQ(p.model.liveSummary(), "2 kB \u00b7 Modified " + when);
    p.model.setSelection("/d", false);
    p.helper.answerAll();
    // A directory shows only its date; the 4096 bytes set for it are left out.
    EXPECT_EQ(p.model.liveSummary(), "Modified " + when);
    Pane unmounted(std::nullopt);
    unmounted.model.setSelection("/f", false);
    unmounted.helper.answerAll();
    EXPECT_EQ(unmounted.model.liveSummary(), "");
    // Without a mount path there is no live file to name, so the helper is not even asked.
    EXPECT_EQ(unmounted.helper.count("live"), 0u);
}

// The header follows the live file as it is written, replaced (an editor's
// save through a new file), removed and made again, not only at a selection
// or a refresh of the tree; hidden, it reads nothing.
TEST(VersionTimeline, TheHeaderFollowsTheLiveFileAsItChanges) {
    tr::testing::TempDir dir("timeline-live");
    Pane p(dir.path());
    const std::string file = dir.path() + "/notes.txt";
    auto write = [&](const std::string& text, std::ios::openmode mode) {
        std::ofstream(file, std::ios::binary | mode) << text;
    };
    write(std::string(17, 'a'), std::ios::trunc);
    const Date modified = Date::fromUnix(1709647620);
    // The file on disk only sets off the watch. The size shown comes from these attributes, so the
    // test has to keep them in step with what it writes.
    p.helper.live[file] = LiveAttributes{false, true, 17, modified};
    p.model.setSelection("/notes.txt", false);
    p.helper.answerAll();
    // Compares only the start of the summary, because the rest is a date in the system's format.
    ASSERT_EQ(p.model.liveSummary().rfind("17 bytes", 0), 0u) << p.model.liveSummary();

    // Waits for the watch to ask again, then answers.
    auto followed = [&](size_t reads) {
        for (int i = 0; i < 200 && p.helper.count("live") < reads; ++i)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 25);
        p.helper.answerAll();
        return p.helper.count("live") >= reads;
    };
    // Set before the write, so a read set off by the write finds the new size: 17 + 300 = 317.
    p.helper.live[file] = LiveAttributes{false, true, 317, modified};
    write(std::string(300, 'b'), std::ios::app);
    // The selection made the first read, so the write has to bring the second.
    ASSERT_TRUE(followed(2)) << "the write was not seen";
    EXPECT_EQ(p.model.liveSummary().rfind("317 bytes", 0), 0u) << p.model.liveSummary();

    // Saved through a new file renamed over it: the new file is followed.
    const std::string fresh = dir.path() + "/.notes.txt.new";
    std::ofstream(fresh, std::ios::binary) << "x";
    p.helper.live[file] = LiveAttributes{false, true, 1, modified};
    // The rename puts a different file under the same name. A watch tied to the old file would go
    // silent after this, which the next append checks.
    ASSERT_EQ(std::rename(fresh.c_str(), file.c_str()), 0);
    // Counted before the event loop runs again, so the read set off by the rename is not in it
    // yet.
    const size_t before = p.helper.count("live");
    ASSERT_TRUE(followed(before + 1));
    EXPECT_EQ(p.model.liveSummary().rfind("1 byte", 0), 0u) << p.model.liveSummary();
    p.helper.live[file] = LiveAttributes{false, true, 4, modified};
    // Appended to the single "x" of the new file, which makes 4 bytes.
    write("abc", std::ios::app);
    ASSERT_TRUE(followed(p.helper.count("live") + 1)) << "the replaced file is not watched";
    EXPECT_EQ(p.model.liveSummary().rfind("4 bytes", 0), 0u) << p.model.liveSummary();

    // Removed, then made again under the same name.
    ASSERT_EQ(std::remove(file.c_str()), 0);
    p.helper.live.erase(file);
    // The removal itself has to lead to a read, whose empty answer clears the summary.
    ASSERT_TRUE(followed(p.helper.count("live") + 1));
    EXPECT_EQ(p.model.liveSummary(), "");
    p.helper.live[file] = LiveAttributes{false, true, 2, modified};
    // At this point there is no file to watch under the name, so its return must be noticed some
    // other way than through a watch on the file itself.
    write("ab", std::ios::trunc);
    ASSERT_TRUE(followed(p.helper.count("live") + 1)) << "the file made again is not followed";
    EXPECT_EQ(p.model.liveSummary().rfind("2 bytes", 0), 0u) << p.model.liveSummary();

    // Hidden: nothing is watched, nothing read.
    p.model.disappear();
    const size_t hidden = p.helper.count("live");
    write("more", std::ios::app);
    // Something that must not happen cannot be waited for, so the loop gets a few short rounds in
    // which a stray read could show up. The count rises when a read is asked for, so no answer is
    // needed.
    for (int i = 0; i < 8; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 25);
    EXPECT_EQ(p.helper.count("live"), hidden);
}

TEST(VersionTexts, BadgesNameTheChangeAgainstTheOlderVersion) {
    // Size 1000, modification time 5 and permission bits 1; the cases below each compare against
    // these values.
    const auto base = version("/r.txt", 1000, 5, 1);
    struct Case {
        FileVersion v;
        std::optional<FileVersion> previous;
        ChangeBadge want;
    };
    // The badge names one change. When size, time and permission bits all differ, as in the
    // 3048-byte case, the edit wins. The size is given as newer minus older: 3048 - 1000 = 2048
    // reads +2 kB, and the reverse has a true minus sign (U+2212). An edit that keeps the size
    // shows no number, and a version equal to the older one counts as recreated.
    const Case cases[] = {
        {base, std::nullopt, {"First captured", BadgeTone::secondary}},
        {base, version("/old name.txt", 1000, 5, 1), {"Renamed from old name.txt", BadgeTone::teal}},
        {base, base, {"Recreated", BadgeTone::blue}},
        {base, version("/r.txt", 1000, 5, 2), {"Permissions changed", BadgeTone::purple}},
        {version("/r.txt", 3048, 6), base, {"Content edited (+2 kB)", BadgeTone::orange}},
        {base, version("/r.txt", 3048, 6), {"Content edited (\u22122 kB)", BadgeTone::orange}},
        {version("/r.txt", 1000, 9, 1), base, {"Content edited", BadgeTone::orange}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want.text);
        // A null pointer stands for the oldest version, which has nothing to be compared with.
        EXPECT_EQ(changeBadge(c.v, c.previous ? &*c.previous : nullptr), c.want);
    }
    EXPECT_EQ(snapshotCountText(1), "1 snapshot");
    EXPECT_EQ(snapshotCountText(0), "0 snapshots");
    EXPECT_EQ(snapshotCountText(12), "12 snapshots");
}

TEST(VersionTexts, DatesSayTodayYesterdayOrTheDay) {
    const QLocale en(QLocale::English, QLocale::UnitedStates);
    // Taken in local time, because today and yesterday are calendar days of the user's zone and
    // not spans of 24 hours.
    const QDateTime noon(QDate(2024, 3, 5), QTime(12, 0));
    const Date now = Date::fromUnix(double(noon.toSecsSinceEpoch()));
    // Moves by calendar days and then sets the clock time, so a change to or from summer time
    // could not shift the result.
    auto at = [&](int days, int h, int m) {
        return Date::fromUnix(double(QDateTime(QDate(2024, 3, 5).addDays(days), QTime(h, m)).toSecsSinceEpoch()));
    };
    // Qt supplies the time text, since its exact form depends on Qt's locale data.
    const QString t = en.toString(QTime(14, 7), QLocale::ShortFormat);
    EXPECT_EQ(timelineDateText(at(0, 14, 7), now, en), "Today at " + t.toStdString());
    EXPECT_EQ(timelineDateText(at(-1, 14, 7), now, en), "Yesterday at " + t.toStdString());
    // Two days back is already written as a date, with the day first even in a United States
    // locale.
    EXPECT_EQ(timelineDateText(at(-2, 14, 7), now, en), "3 March 2024 at " + t.toStdString());

    FileVersion v = version("/a", 1);
    // Neither date is set yet: the range says so in words, while the relative text stays empty.
    EXPECT_EQ(versionDateRange(v, now, en), "Unknown date");
    EXPECT_EQ(relativeVersionDate(v, now), "");
    v.firstSeenAt = at(-2, 14, 7);
    v.lastSeenAt = at(0, 11, 0);
    // Each end of the range is worded on its own, so a full date and "Today" can stand side by
    // side.
    EXPECT_EQ(versionDateRange(v, now, en),
              "3 March 2024 at " + t.toStdString() + " \u2013 Today at " +
                  en.toString(QTime(11, 0), QLocale::ShortFormat).toStdString());
    // Counted from when the version was last seen: 11:00 to noon is one hour. The first seen date
    // would give two days.
    EXPECT_EQ(relativeVersionDate(v, now), "1 hr. ago");
    EXPECT_EQ(abbreviatedRelativeTimeText(now.adding(-3 * 86400), now), "3 days ago");
    EXPECT_EQ(abbreviatedRelativeTimeText(now.adding(-86400), now), "1 day ago");
    // A time ahead of now is worded as future and not as a negative age.
    EXPECT_EQ(abbreviatedRelativeTimeText(now.adding(120), now), "in 2 min.");
}

}  // namespace
}  // namespace tr::app::testing
