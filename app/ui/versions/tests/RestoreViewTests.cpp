// The restore card and the replace confirmation as widgets: offscreen, and
// (the Screenshots cases) under Xvfb for the pictures users see.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/core/versions/tests/FakeRestoreEndpoint.hpp"
#include "app/ui/tests/Screenshots.hpp"
#include "app/ui/versions/RestoreViews.hpp"

namespace tr::app {
namespace {

using Phase = RestoreJobStatus::Phase;

// Qt reads QT_QPA_PLATFORM when the application is created, so the default has to be in place
// first. A value already set wins, which lets the screenshot case run on xcb.
QApplication& application() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return guiApplication();
}

// The job id is the same for each status built here; the cancel test expects it back from the
// signal.
RestoreJobStatus status(Phase phase, int64_t files = 0, int64_t bytes = 0) {
    return testing::jobStatus("6F1D3C9E-2B7A-4E21-9C55-0D4B8A7E1F20", phase, files, bytes);
}

// Compares without the '&' that marks a keyboard shortcut in a button's text. Returns null when no
// button matches.
QPushButton* buttonNamed(QMessageBox& box, const QString& text) {
    for (auto* b : box.findChildren<QPushButton*>())
        if (b->text().remove('&') == text) return b;
    return nullptr;
}

// One row goes through all the cases, so each status also has to clear what the one before it
// left, such as the progress text and Cancel when the job ends.
TEST(RestoreJobRow, ShowsThePhaseAndOffersCancelWhileTheJobRuns) {
    application();
    struct Case {
        Phase phase;
        int64_t files;
        const char* label;
        const char* progress;  // empty: none once the job ended
    };
    const std::vector<Case> cases = {
        {Phase::preparing, 0, "Preparing restore\u2026", "0 items \u00b7 4 kB copied"},
        {Phase::copying, 1, "Restoring\u2026", "1 item \u00b7 4 kB copied"},
        {Phase::finishing, 2, "Finishing\u2026", "2 items \u00b7 4 kB copied"},
        {Phase::done, 2, "Restore complete", ""},
        {Phase::failed, 2, "Restore failed", ""},
        {Phase::cancelled, 2, "Restore cancelled", ""},
    };
    RestoreJobRow row;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The 4000 bytes come out as "4 kB", so units are decimal; the file count picks "1 item"
        // or "2 items".
        row.setStatus(status(c.phase, c.files, 4000));
        EXPECT_EQ(row.phaseText().toStdString(), c.label);
        EXPECT_EQ(row.progressText().toStdString(), c.progress);
        // Cancel and the progress text go together: both are there while the job runs and both are
        // gone once it has ended.
        EXPECT_EQ(row.cancelOffered(), *c.progress != '\0');
    }
}

TEST(RestoreJobRow, CancelNamesTheJobAndLeavesTheRow) {
    application();
    RestoreJobRow row;
    row.setStatus(status(Phase::copying, 3, 100));
    // The spy has to be connected before the click, as it records only what is emitted afterwards.
    QSignalSpy asked(&row, &RestoreJobRow::cancelRequested);
    auto* cancel = row.findChild<QPushButton*>();
    ASSERT_TRUE(cancel);
    cancel->click();
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(asked[0][0].toString(), "6F1D3C9E-2B7A-4E21-9C55-0D4B8A7E1F20");
    // The click only asks. The row keeps its phase until a new status is set.
    EXPECT_EQ(row.phaseText(), "Restoring\u2026");
}

// Each case opens the confirmation anew, checks its text and buttons, closes it in its own way and
// expects exactly one matching choice. Escape and reject() must count as a cancel.
TEST(ReplaceConfirmation, ButtonsRolesAndChoices) {
    application();
    struct Case {
        const char* name;
        std::function<void(QMessageBox&)> close;
        ReplaceChoice expected;
    };
    const std::vector<Case> cases = {
        {"safety snapshot",
         [](QMessageBox& b) { buttonNamed(b, "Take Safety Snapshot and Replace")->click(); },
         ReplaceChoice::takeSafetySnapshotAndReplace},
        {"without snapshot", [](QMessageBox& b) { buttonNamed(b, "Replace Without Snapshot")->click(); },
         ReplaceChoice::replaceWithoutSnapshot},
        {"cancel", [](QMessageBox& b) { buttonNamed(b, "Cancel")->click(); }, ReplaceChoice::cancel},
        {"escape", [](QMessageBox& b) { QTest::keyClick(&b, Qt::Key_Escape); }, ReplaceChoice::cancel},
        {"dismissed", [](QMessageBox& b) { b.reject(); }, ReplaceChoice::cancel},
    };
    QWidget window;
    window.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A list and not a single value, so that a callback that runs twice, or not at all, fails
        // the comparison.
        std::vector<ReplaceChoice> chosen;
        // The date carries tags on purpose: they must come out as typed. The QPointer shows later
        // whether the box was deleted.
        QPointer<QMessageBox> box =
            openReplaceConfirmation(&window, "<b>Today at 09:15</b> \u2013 Yesterday at 18:40",
                                    [&](ReplaceChoice choice) { chosen.push_back(choice); });
        ASSERT_TRUE(box);
        EXPECT_TRUE(box->isVisible()) << "opened, not run in a loop of its own";
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->text(), "Replace the original with this version?");
        EXPECT_EQ(box->informativeText(),
                  "The current item is replaced with the version from <b>Today at 09:15</b> \u2013 Yesterday at "
                  "18:40. With a safety snapshot the change can be undone; without one it cannot.");
        // This is the object name Qt itself gives the informative label; QMessageBox has no
        // accessor for it.
        auto* info = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->textFormat(), Qt::PlainText);
        auto* safe = buttonNamed(*box, "Take Safety Snapshot and Replace");
        auto* bare = buttonNamed(*box, "Replace Without Snapshot");
        ASSERT_TRUE(safe && bare);
        EXPECT_EQ(box->buttonRole(safe), QMessageBox::AcceptRole);
        EXPECT_EQ(box->buttonRole(bare), QMessageBox::DestructiveRole);
        // Enter therefore takes the choice that can be undone.
        EXPECT_EQ(box->defaultButton(), safe);
        EXPECT_EQ(box->buttonRole(box->escapeButton()), QMessageBox::RejectRole);
        EXPECT_TRUE(chosen.empty());
        c.close(*box);
        QApplication::processEvents();
        EXPECT_EQ(chosen, std::vector<ReplaceChoice>{c.expected});
        // processEvents() does not carry out deferred deletions, so they are sent explicitly;
        // otherwise the box would still exist at the next check.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(box) << "the box goes once closed";
    }
}

// ---- What users see, under Xvfb.

TEST(RestoreScreenshots, CardAndConfirmation) {
    application();
    // On another platform this case fails and is not skipped.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "screenshots are taken under Xvfb";
    struct Shot {
        RestoreJobStatus status;
        const char* file;
    };
    // A copy is changed because the helper has no parameter for an error text.
    auto failed = status(Phase::failed, 3, 12000);
    failed.error = "You do not have permission to restore a copy here.";
    for (const auto& shot : std::vector<Shot>{{status(Phase::copying, 1284, 734003200), "restore-card-running.png"},
                                              {status(Phase::done, 1, 2048), "restore-card-done.png"},
                                              {failed, "restore-card-failed.png"}}) {
        RestoreJobCard card;
        card.row().setStatus(shot.status);
        // The height is asked for after the status is set, so it fits the lines that status shows;
        // the width stays at 320.
        card.resize(320, card.sizeHint().height());
        shoot(card, shot.file);
    }
    QWidget window;
    window.resize(640, 420);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The choice does not matter for a picture, so the callback does nothing.
    auto* box = openReplaceConfirmation(&window, "5 March 2024 at 14:07 \u2013 Yesterday at 18:40", [](ReplaceChoice) {});
    EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
    QApplication::processEvents();
    EXPECT_TRUE(box->grab().save(QString::fromStdString(artifactPath("restore-confirmation.png"))));
    // Closed while the window it was opened on still exists.
    box->reject();
}

}  // namespace
}  // namespace tr::app
