// Under Xvfb: the uninstall's questions as real message boxes, answered by
// clicking, saved as screenshots under <build>/test-artifacts/app/.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/core/helper/HelperUninstall.hpp"
#include "app/core/tests/CoreFakes.hpp"
#include "app/platform/fakes/FakePlatform.hpp"
#include "app/ui/widgets/MessageBoxPrompter.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

// What one box showed. The flag becomes true only if the box itself is set to plain text and so is
// its informative label, where one is found.
struct Seen {
    QString message, informative;
    bool plainText = false;
};

// Answers the modal boxes in turn: saves each, records it and clicks the
// step's button. A box already answered is never answered twice.
void answerBoxes(std::vector<std::pair<std::string, QString>> steps, std::vector<Seen>& seen, int tries = 200) {
    // Ends the chain, since each answered box calls this again with the remaining steps.
    if (steps.empty()) return;
    // The timer fires inside the event loop that the modal box runs while its caller waits. The
    // steps are captured by value because this call has returned by then; seen is captured by
    // reference and must outlive the chain.
    QTimer::singleShot(50, [steps, &seen, tries]() mutable {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A text equal to the last one recorded means that the answered box is still up, so this
        // waits again. With 200 tries 50 ms apart, each step gets about 10 seconds.
        if (!box || (!seen.empty() && box->text() == seen.back().message)) {
            if (tries > 0) return answerBoxes(steps, seen, tries - 1);
            // Never hang the suite on a box nobody expected.
            if (auto* w = QApplication::activeModalWidget()) w->close();
            return;
        }
        // Gives the box several rounds of events to lay out and paint itself before it is grabbed.
        for (int i = 0; i < 20; ++i) QApplication::processEvents();
        Seen s{box->text(), box->informativeText(), box->textFormat() == Qt::PlainText};
        if (auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel"))
            s.plainText = s.plainText && label->textFormat() == Qt::PlainText;
        seen.push_back(s);
        EXPECT_TRUE(box->grab().save(QString::fromStdString(artifactPath(steps.front().first))));
        // Copied out first, because the erase below destroys the step that holds it.
        const QString button = steps.front().second;
        steps.erase(steps.begin());
        // Set up before the click, so that a timer is already waiting when the click leads to the
        // next question.
        answerBoxes(steps, seen);
        for (auto* b : box->buttons())
            if (b->text() == button) b->click();
    });
}

// Agrees to the first question and cancels at the second, then checks that the first answer alone
// has had no effect on the manager, the service or the running application.
TEST(UninstallGui, QuestionsShowAsPlainTextAndCancellingChangesNothing) {
    guiApplication();
    tr::testing::TempDir dir("app-uninstall-gui");
    fakes::FakeServiceManager service;
    fakes::FakeLoginItemService loginItem;
    testing::FakeHelperEndpoint helper;
    testing::InlineOffloader offloader;
    InMemoryNotificationInbox inbox;
    runtime::FakeClock clock;
    Preferences preferences{dir.path(), [](const std::string&) {}};
    HelperManager manager{{service, helper, preferences, inbox, clock, offloader, nullptr, "", "1",
                           [](bool, const std::string&) {}}};
    MessageBoxPrompter prompter;
    int terminations = 0;
    HelperUninstall::Dependencies d{manager, service, loginItem, prompter, preferences, offloader};
    d.listVolumes = [] { return std::vector<volumes::APFSVolume>{}; };
    d.ownedMountPaths = [] { return std::vector<std::string>{}; };
    d.userDataPaths = {dir.path() + "/data"};
    // Counts the calls instead of ending the test process.
    d.terminate = [&] { ++terminations; };
    HelperUninstall uninstall(d);

    std::vector<Seen> seen;
    // Has to come before confirmUninstall(), which does not return until its boxes have been
    // answered.
    answerBoxes({{"uninstall-question.png", "Disable and Remove Data"}, {"uninstall-snapshot-question.png", "Cancel"}},
                seen);
    bool ended = false;
    uninstall.confirmUninstall([&] { ended = true; });
    EXPECT_TRUE(ended);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, "Disable and uninstall Tessarune services?");
    EXPECT_TRUE(seen[0].informative.startsWith("This will:\n\u2022 Disable the privileged background helper"));
    EXPECT_EQ(seen[1].message, "Also delete all Tessarune snapshots?");
    for (const auto& s : seen) EXPECT_TRUE(s.plainText) << s.message.toStdString();
    // Cancelling must leave no uninstall under way, no service cleanup and no request to quit.
    EXPECT_FALSE(manager.isUninstalling());
    EXPECT_TRUE(service.cleanups.empty());
    EXPECT_EQ(terminations, 0);
}

}  // namespace
}  // namespace tr::app
