// The compare sheet under Xvfb: two files, a folder with counts and the
// truncation notice, and a folder without changes; screenshots are kept
// under <build>/test-artifacts/app/. Escape closes the sheet.
#include <gtest/gtest.h>

#include <QFile>
#include <QLocale>
#include <QMainWindow>
#include <QPointer>
#include <QTest>

#include "app/ui/tests/GuiTestSupport.hpp"
#include "app/ui/versions/CompareSheet.hpp"
#include "app/ui/versions/FolderChangeList.hpp"
#include "app/ui/versions/PreviewView.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using Change = DiffResult::ChangeKind;

// Kinds repeat every five rows and directories every four; as 4 and 5 share no factor, each kind
// turns up both as a file and as a directory. Row 3, for example, is a moved file with old size
// 2003, new size 2009 and an old path. Added rows carry no old size and deleted rows no new size.
DiffResult folderChanges() {
    DiffResult result;
    const Change kinds[] = {Change::modified, Change::added, Change::deleted, Change::moved, Change::replaced};
    for (int i = 0; i < 400; ++i) {
        DiffResult::Row row;
        row.kind = kinds[i % 5];
        row.path = "/Projects/site/page " + std::to_string(i) + (i % 4 ? ".html" : "");
        row.type = i % 4 ? DiffResult::EntryType::file : DiffResult::EntryType::directory;
        if (row.kind != Change::added) row.oldSize = 2000 + i;
        if (row.kind != Change::deleted) row.newSize = 2000 + i * 3;
        if (row.kind == Change::moved) row.oldPath = "/Projects/old/page " + std::to_string(i) + ".html";
        result.rows.push_back(std::move(row));
    }
    result.truncated = true;
    // More than the 400 rows carried, so the list has something to report as left out.
    result.totalRowCount = 12345;
    return result;
}

TEST(CompareSheetGui, FilesAFolderAndNoChanges) {
    guiApplication();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    testing::TempDir dir("compare-screens");
    // The file closes as the lambda returns, so its bytes are written out before a sheet is given
    // the path.
    auto text = [&](const char* name, const char* body) {
        QFile file(QString::fromStdString(dir.file(name)));
        file.open(QIODevice::WriteOnly);
        file.write(body);
        return QString::fromStdString(dir.file(name));
    };
    QMainWindow window;
    window.resize(1000, 700);
    window.show();
    // Answers from its own copy of the result before the call returns, so the sheet needs no
    // helper to get its rows.
    auto run = [](DiffResult result) {
        return RunComparison([result](std::function<void(Result<DiffResult>)> done) { done(result); });
    };
    struct Case {
        const char* screenshot;
        CompareContext context;
    };
    std::vector<Case> cases;
    cases.push_back({"compare-files.png",
                     {"notes.txt", "Version 2 · Mar 3, 2026", "Current",
                      CompareContext::Files{text("notes-v2.txt", "Meeting notes\n\n- move the release\n"),
                                            text("notes.txt", "Meeting notes\n\n- move the release to Thursday\n"
                                                              "- ask about the backup volume\n")}}});
    cases.push_back({"compare-folder.png", {"Projects", "Version 4", "Version 5", run(folderChanges())}});
    cases.push_back({"compare-no-changes.png", {"Projects", "Version 5", "Current", run(DiffResult{})}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.screenshot);
        auto* sheet = new CompareSheet(c.context, &window);
        // Turns null once the sheet is destroyed, so the last wait fails if Escape merely hides
        // it. The window is the sheet's parent, so an assertion that leaves the test early still
        // frees it.
        QPointer<CompareSheet> alive(sheet);
        sheet->open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        // A sheet given a comparison has a change list; one given two files has none, and is ready
        // when both previews are.
        if (auto* list = sheet->changeList())
            ASSERT_TRUE(QTest::qWaitFor([&] { return list->isSettled() && list->state() != FolderChangeList::State::loading; }, 10000));
        else
            ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->basePreview()->isReady() && sheet->changedPreview()->isReady(); }, 10000));
        // Keeps the event loop running a little longer, so that repaints still pending after the
        // content is ready get into the screenshot.
        QTest::qWait(200);
        ASSERT_TRUE(sheet->grab().save(QString::fromStdString(artifactPath(c.screenshot))));
        QTest::keyClick(sheet, Qt::Key_Escape);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 5000));
    }
}

}  // namespace
}  // namespace tr::app
