// The question put for a snapshot request without a valid ticket, under
// Xvfb; its screenshot is kept under <build>/test-artifacts/app/.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPixmap>
#include <QElapsedTimer>

#include "app/ui/extension/FinderSnapshotQuestion.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"

namespace tr::app {
namespace {

// Runs the event loop until the condition holds or ten seconds have passed. The condition is
// tested once more at the end, so a success in the last round still counts.
template <class F>
bool waitFor(F condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return condition();
}

// Matches the whole text exactly and gives nullptr when no button fits, which the caller must
// check before clicking.
QAbstractButton* buttonTitled(QMessageBox* box, const QString& title) {
    for (auto* b : box->buttons())
        if (b->text() == title) return b;
    return nullptr;
}

TEST(FinderSnapshotQuestionGui, AllowOnceAndCancelAnswerTheRequest) {
    guiApplication();
    struct Case {
        const char* button;
        bool answer;
    } cases[] = {{"Allow Once", true}, {"Cancel", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        std::optional<bool> answered;
        // The box deletes itself once closed, so each case asks anew and leaves `box` alone after
        // the click.
        QMessageBox* box = askToAllowSnapshot(nullptr, [&](bool allowed) { answered = allowed; });
        ASSERT_TRUE(waitFor([&] { return box->isVisible(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(box->text(), "Allow Tessarune to create a snapshot?");
        if (c.answer) {
            ASSERT_TRUE(box->grab().save(QString::fromStdString(artifactPath("finder-snapshot-question.png"))));
        }
        auto* button = buttonTitled(box, c.button);
        ASSERT_TRUE(button);
        button->click();
        // `answered` stays empty until the callback runs, so a missing answer fails here instead
        // of passing for Cancel's false.
        ASSERT_TRUE(waitFor([&] { return answered.has_value(); }));
        EXPECT_EQ(*answered, c.answer);
    }
}

}  // namespace
}  // namespace tr::app
