/*
 * Drives the e-mail settings pane through its widgets and checks what reaches a scripted endpoint
 * standing in for the helper. Edits pass from the pane to the model, whose waits run on a fake
 * clock, and on to the endpoint, which records them. Showing the pane is what loads the settings,
 * so each test shows it before typing or clicking. Time moves only when a test advances it, so a
 * save that waits can be checked without sleeping.
 */
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include "app/core/inbox/tests/ScriptedEmailEndpoint.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "app/ui/inbox/EmailSettingsPane.hpp"
#include "app/ui/inbox/tests/NotificationViewRig.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using testing::pump;

// The order of the members matters: the model is built from the helper and the clock, the pane
// from the model, and destruction runs the other way round, pane first.
struct PaneRig {
    runtime::FakeClock clock;
    testing::ScriptedEmailEndpoint helper;
    EmailSettingsModel model{helper, clock};
    std::unique_ptr<EmailSettingsPane> pane;
    PaneRig() {
        // Qt needs its application before any widget is constructed, which is why the pane is a
        // pointer filled in here.
        testing::inboxViewApplication();
        helper.stored = testing::mailSettings();
        pane = std::make_unique<EmailSettingsPane>(model);
    }
    void show() {
        pane->show();
        pump();
    }
    void advance(std::chrono::milliseconds d) {
        clock.advance(d);
        pump();
    }
};

TEST(EmailSettingsPane, ShowingLoadsAndRefreshesHidingStops) {
    PaneRig rig;
    rig.show();
    EXPECT_EQ(rig.pane->hostEdit()->text(), "smtp.example.test");
    EXPECT_EQ(rig.pane->recipientsEdit()->toPlainText(), "ops@example.test");
    EXPECT_TRUE(rig.pane->enabledBox()->isChecked());
    EXPECT_EQ(rig.pane->portBox()->value(), 587);
    EXPECT_EQ(rig.pane->passwordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(rig.pane->passwordEdit()->placeholderText(), EmailSettingsPane::kStoredPasswordPrompt);
    EXPECT_TRUE(rig.pane->loadErrorLabel()->isHidden());
    ASSERT_TRUE(rig.model.statusTask());
    rig.pane->hide();
    EXPECT_FALSE(rig.model.statusTask());
    // Counted after hiding, so twenty more seconds of fake time must add no request.
    const int gets = rig.helper.gets;
    rig.advance(std::chrono::seconds(20));
    EXPECT_EQ(rig.helper.gets, gets);
}

TEST(EmailSettingsPane, TypingSavesAndAStoredPasswordIsNeverShown) {
    PaneRig rig;
    rig.show();
    rig.pane->hostEdit()->setText("mail.example.test");
    rig.pane->passwordEdit()->setText("s3cret");
    // Both fields were edited within one wait, so a single update carries the host and the
    // password together.
    rig.advance(std::chrono::milliseconds(700));
    ASSERT_EQ(rig.helper.updates.size(), 1u);
    EXPECT_EQ(rig.helper.updates[0].configuration.host, "mail.example.test");
    EXPECT_EQ(rig.helper.updates[0].password, "s3cret");
    // Clearing needs no clock advance: the update with an empty password goes out at once, and the
    // stored-password prompt disappears with it.
    rig.pane->clearButton()->click();
    pump();
    ASSERT_EQ(rig.helper.updates.size(), 2u);
    EXPECT_EQ(rig.helper.updates[1].password, "");
    EXPECT_TRUE(rig.pane->passwordEdit()->text().isEmpty());
    EXPECT_TRUE(rig.pane->passwordEdit()->placeholderText().isEmpty());
    // The port field takes only real ports.
    rig.pane->portBox()->setValue(70000);
    EXPECT_EQ(rig.pane->portBox()->value(), 65535);
}

TEST(EmailSettingsPane, ThePortIsSavedOnceTypedNotDigitByDigit) {
    PaneRig rig;
    rig.show();
    auto* port = rig.pane->portBox();
    port->setFocus();
    // With the old 587 selected, the first digit replaces it instead of being added to it.
    port->selectAll();
    // Slower than the save's wait between each digit.
    for (const char* digit : {"2", "5", "2", "5"}) {
        QTest::keyClicks(port, digit);
        rig.advance(std::chrono::seconds(1));
    }
    EXPECT_TRUE(rig.helper.updates.empty());
    // Return commits the field. Until then 2, 25 and 252 would each pass as a port, so none of
    // them may be sent.
    QTest::keyClick(port, Qt::Key_Return);
    rig.advance(std::chrono::seconds(1));
    ASSERT_EQ(rig.helper.updates.size(), 1u);
    EXPECT_EQ(rig.helper.updates[0].configuration.port, 2525);
}

TEST(EmailSettingsPane, AfterAFailedLoadClearAndTestSendNothing) {
    PaneRig rig;
    // The queued failures are used up by the time Retry is clicked, so that load succeeds.
    rig.helper.getFailures = {testing::kMailUnreachable, testing::kMailUnreachable, testing::kMailUnreachable};
    rig.show();
    EXPECT_FALSE(rig.pane->loadErrorLabel()->isHidden());
    EXPECT_FALSE(rig.pane->retryButton()->isHidden());
    rig.pane->clearButton()->click();
    pump();
    rig.pane->testButton()->click();
    pump();
    // With nothing loaded, neither button reaches the helper, and the load error stays on show.
    EXPECT_TRUE(rig.helper.updates.empty());
    EXPECT_EQ(rig.helper.tests, 0);
    EXPECT_EQ(rig.pane->loadErrorLabel()->text().toStdString(), testing::kMailUnreachable.description);
    rig.pane->retryButton()->click();
    pump();
    EXPECT_TRUE(rig.pane->loadErrorLabel()->isHidden());
    EXPECT_EQ(rig.pane->hostEdit()->text(), "smtp.example.test");
}

TEST(EmailSettingsPane, RefusalsShowAndTheEditsStay) {
    PaneRig rig;
    rig.show();
    rig.helper.setFailures = {testing::kMailRefused};
    rig.pane->hostEdit()->setText("mine.example.test");
    rig.advance(std::chrono::milliseconds(700));
    EXPECT_EQ(rig.pane->saveErrorLabel()->text().toStdString(), testing::kMailRefused.description);
    EXPECT_FALSE(rig.pane->saveErrorLabel()->isHidden());
    EXPECT_EQ(rig.pane->hostEdit()->text(), "mine.example.test");
    // The refused host is still unsaved, so the test button has to save first. This second refusal
    // stops it there, and the result names the save.
    rig.helper.setFailures = {testing::kMailRefused};
    rig.pane->testButton()->click();
    pump();
    EXPECT_EQ(rig.pane->testResultLabel()->text().toStdString(),
              "The settings could not be saved: " + testing::kMailRefused.description);
}

}  // namespace
}  // namespace tr::app
