// The folder change list and the compare sheet, offscreen: which view shows
// for each answer, the counts and the truncation notice, and the filter.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QTest>

#include "app/ui/tests/GuiTestSupport.hpp"
#include "app/ui/versions/CompareSheet.hpp"
#include "app/ui/versions/FolderChangeList.hpp"
#include "app/ui/versions/PreviewView.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using Change = DiffResult::ChangeKind;

// Sets only what these tests look at; sizes, type and old path keep their defaults.
DiffResult::Row row(std::string path, Change kind) {
    DiffResult::Row r;
    r.path = std::move(path);
    r.kind = kind;
    return r;
}

// Sorting and filtering run off the GUI thread, so their answer arrives through the event loop,
// which this wait keeps running. It returns false after 10 seconds, so callers assert on it before
// they read any rows.
bool settle(FolderChangeList& list) {
    return QTest::qWaitFor([&] { return list.isSettled() && list.state() != FolderChangeList::State::loading; },
                           10000);
}

// Paths in the order the list displays them, after sorting and filtering, not in the order the
// result delivered them.
std::vector<std::string> shown(const FolderChangeList& list) {
    std::vector<std::string> out;
    for (const auto& r : list.visibleRows()) out.push_back(r.path);
    return out;
}

// Each answer goes to a fresh list, which must first report that it is loading. The expected texts
// then pin title, message, counts and truncation notice together, so a part that should be absent
// is checked as an empty string.
TEST(FolderChangeList, WhatEachAnswerShows) {
    offscreenApplication();
    // The truncation notice groups its digits by locale; the expected "5,000 of 12,345" needs the
    // English comma whatever the machine is set to.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    DiffResult replacedOnly;
    // Replaced rows have no pill of their own: both are listed, yet the three standard counts stay
    // at zero.
    replacedOnly.rows = {row("/b", Change::replaced), row("/a", Change::replaced)};
    DiffResult truncated;
    for (int i = 0; i < 5000; ++i) truncated.rows.push_back(row("/f" + std::to_string(i), Change::added));
    truncated.truncated = true;
    // The counts cover the rows carried, 5000, while the notice sets those against this total.
    truncated.totalRowCount = 12345;
    DiffResult mixed;
    // One moved row is enough to add the fourth pill, which the other cases show is left out when
    // nothing moved.
    mixed.rows = {row("/m", Change::moved), row("/d", Change::deleted), row("/x", Change::modified)};
    const Error refused{kTessaruneErrorDomain, 1099, "The helper is not reachable.", {}, {}, {}};
    struct Case {
        const char* name;
        Result<DiffResult> answer;
        FolderChangeList::State state;
        QString title, text, counts, truncation;
        size_t rows;
    };
    const std::vector<Case> cases = {
        {"no changes", DiffResult{}, FolderChangeList::State::noChanges, "No changes",
         "Nothing inside this folder changed between the two versions.", "", "", 0},
        {"a failure", refused, FolderChangeList::State::failed, "Could not compare", "The helper is not reachable.",
         "", "", 0},
        {"replaced only: zero pills, no moved pill", replacedOnly, FolderChangeList::State::rows, "", "",
         "0 added · 0 removed · 0 modified", "", 2},
        {"truncated: grouped notice, plain pills", truncated, FolderChangeList::State::rows, "", "",
         "5000 added · 0 removed · 0 modified", "\u26A0 first 5,000 of 12,345", 5000},
        {"a moved row adds its pill", mixed, FolderChangeList::State::rows, "", "",
         "0 added · 1 removed · 1 modified · 1 moved", "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderChangeList list;
        EXPECT_EQ(list.state(), FolderChangeList::State::loading);
        EXPECT_EQ(list.messageTitle(), "Comparing folders…");
        list.showResult(c.answer);
        ASSERT_TRUE(settle(list));
        EXPECT_EQ(list.state(), c.state);
        EXPECT_EQ(list.messageTitle(), c.title);
        EXPECT_EQ(list.messageText(), c.text);
        EXPECT_EQ(list.countsText(), c.counts);
        EXPECT_EQ(list.truncationText(), c.truncation);
        EXPECT_EQ(list.visibleRows().size(), c.rows);
    }
}

// One list takes all the filter texts in turn, so each case also checks that the one before leaves
// nothing behind: after "zzz" has emptied the list, the empty text must bring all five rows back.
TEST(FolderChangeList, FilterKeepsTheNewestTextsRows) {
    offscreenApplication();
    DiffResult result;
    result.rows = {row("/report.txt", Change::modified), row("/old", Change::deleted), row("/swap", Change::replaced),
                   row("/file10", Change::added), row("/file9", Change::added)};
    FolderChangeList list;
    list.showResult(result);
    ASSERT_TRUE(settle(list));
    // With uniform sizes the view measures one item and applies that to the rest, which keeps a
    // list of thousands of rows quick to lay out.
    EXPECT_TRUE(list.listView()->uniformItemSizes());
    // Numbers in names sort by value: /file9 comes before /file10, although the result delivers
    // them the other way round and a character by character comparison would put "1" before "9".
    EXPECT_EQ(shown(list), (std::vector<std::string>{"/file9", "/file10", "/old", "/report.txt", "/swap"}));
    struct Case {
        QString text;
        std::vector<std::string> rows;
        QString title;
    };
    // The filter looks at the kind of change as well as the path: "re" finds /report.txt by its
    // path, but /old and /swap only through being deleted and replaced. A text of blanks alone
    // filters nothing.
    const std::vector<Case> cases = {
        {"re", {"/old", "/report.txt", "/swap"}, ""},
        {"   ", {"/file9", "/file10", "/old", "/report.txt", "/swap"}, ""},
        {"zzz", {}, "No Results for “zzz”"},
        {"", {"/file9", "/file10", "/old", "/report.txt", "/swap"}, ""},
    };
    for (const auto& c : cases) {
        list.setFilterText(c.text);
        ASSERT_TRUE(settle(list));
        EXPECT_EQ(shown(list), c.rows) << c.text.toStdString();
        EXPECT_EQ(list.messageTitle(), c.title) << c.text.toStdString();
    }
    // Keystrokes faster than the answers: the last text's rows show.
    for (const char* text : {"f", "fi", "fil", "file1"}) list.setFilterText(text);
    // No events run between the four calls. The text "fil" also matches /file9, so an earlier
    // answer that won over the last one would show up here as a second row.
    ASSERT_TRUE(settle(list));
    EXPECT_EQ(shown(list), std::vector<std::string>{"/file10"});
    // The field's clear button says what it does.
    auto* clear = list.findChild<QLineEdit*>()->findChild<QAction*>("_q_qlineeditclearaction");
    // The lookup goes by the object name Qt itself gives the action, and finds it only while the
    // field has its clear button enabled.
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->toolTip(), "Clear filter");
}

TEST(CompareSheet, FilesInTwoPanesAndAFolderInTheList) {
    offscreenApplication();
    testing::TempDir dir("compare-sheet");
    // Neither path is ever written, so both panes have to fall back to the icon.
    CompareContext files{"notes.txt", "Version 1", "Current", CompareContext::Files{
        QString::fromStdString(dir.file("gone-a")), QString::fromStdString(dir.file("gone-b"))}};
    CompareSheet fileSheet(files);
    EXPECT_EQ(fileSheet.title(), "Compare Versions");
    ASSERT_TRUE(fileSheet.basePreview() && fileSheet.changedPreview());
    EXPECT_FALSE(fileSheet.changeList());
    // Neither file can be previewed: both panes still show.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fileSheet.basePreview()->isReady() && fileSheet.changedPreview()->isReady(); }));
    EXPECT_EQ(fileSheet.basePreview()->kind(), PreviewContent::Kind::icon);
    EXPECT_FALSE(fileSheet.noDifferencesLabel()) << "unreadable files claim nothing";

    // Two versions of the same bytes say so; one byte apart, nothing is said.
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(QString::fromStdString(dir.file(name)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return QString::fromStdString(dir.file(name));
    };
    // 14 bytes repeated 10000 times make 140,000, enough that a difference near the end lies far
    // from the start.
    const QByteArray notes = QByteArray("Meeting notes\n").repeated(10000);
    CompareSheet same({"notes.txt", "Version 1", "Current",
                       CompareContext::Files{write("same-a", notes), write("same-b", notes)}});
    // Read with no wait in between: the label must already exist when the constructor returns.
    ASSERT_TRUE(same.noDifferencesLabel());
    EXPECT_EQ(same.noDifferencesLabel()->text(), "No differences");
    QByteArray changed = notes;
    // Replaces the "s" of the last "notes", just before the final line break. The size stays the
    // same, so comparing sizes or only the beginnings of the files would miss it.
    changed[changed.size() - 2] = 'X';
    CompareSheet differ({"notes.txt", "Version 1", "Current",
                         CompareContext::Files{write("differ-a", notes), write("differ-b", changed)}});
    EXPECT_FALSE(differ.noDifferencesLabel());

    // Counts how often the sheet asks for the comparison: showing one folder must cost a single
    // run. The answer comes before the call returns, so the sheet has to cope with a result that
    // arrives while it is still asking.
    int runs = 0;
    CompareContext folder{"Projects", "Version 2", "Version 3",
                          RunComparison([&](std::function<void(Result<DiffResult>)> done) {
                              ++runs;
                              DiffResult result;
                              result.rows = {row("/a", Change::added)};
                              done(result);
                          })};
    CompareSheet folderSheet(folder);
    EXPECT_EQ(folderSheet.title(), "Compare Folder");
    ASSERT_TRUE(folderSheet.changeList());
    ASSERT_TRUE(settle(*folderSheet.changeList()));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(shown(*folderSheet.changeList()), std::vector<std::string>{"/a"});
}

}  // namespace
}  // namespace tr::app
