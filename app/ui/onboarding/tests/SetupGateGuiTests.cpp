// Under Xvfb: the setup gate in each of its states over a window's content,
// saved as screenshots under <build>/test-artifacts/app/.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "app/ui/onboarding/SetupGateOverlay.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"

namespace tr::app {
namespace {

// isVisibleTo() asks whether a button would show if `w` did, so only buttons hidden within `w`
// drop out. The texts come in the order of the children, not as laid out, which is why the caller
// sorts both lists.
QStringList visibleButtons(QWidget& w) {
    QStringList out;
    for (auto* b : w.findChildren<QPushButton*>())
        if (b->isVisibleTo(&w)) out << b->text();
    return out;
}

// One gate goes through all the states in turn, so each case also shows that the buttons and
// labels of the previous state are gone. The window owns the table and the table owns the gate, so
// nothing is deleted here.
TEST(SetupGateGui, EachStateShowsItsTitleActionsAndIsSaved) {
    auto& app = guiApplication();
    QMainWindow window;
    auto* content = new QTableWidget(12, 3, &window);
    for (int r = 0; r < 12; ++r) content->setItem(r, 0, new QTableWidgetItem(QString("snapshot %1").arg(r)));
    window.setCentralWidget(content);
    window.resize(760, 520);
    auto* gate = new SetupGateOverlay(content);
    window.show();

    struct Case {
        const char* file;
        SetupReadiness readiness;
        QString title;
        QStringList buttons;
    };
    // The detail of the unavailable state contains markup on purpose: it must be shown as plain
    // text and reach the clipboard unchanged.
    const std::vector<Case> cases = {
        {"setup-gate-checking.png", SetupReadiness::checking(), "Starting Tessarune", {}},
        {"setup-gate-healing.png", SetupReadiness::healing("Starting the background service\u2026"),
         "Setting up Tessarune", {}},
        {"setup-gate-unavailable.png", SetupReadiness::helperUnavailable("<b>Connection refused</b>"),
         "Tessarune cannot reach its background service", {"Try Again", "Copy Details"}},
        {"setup-gate-approval.png", SetupReadiness::needsHelperApproval(), "Tessarune needs your approval",
         {"Open Autostart Folder\u2026"}},
        {"setup-gate-access.png", SetupReadiness::needsFullDiskAccess(), "Tessarune needs Full Disk Access",
         {"Open Full Disk Access\u2026", "Continue Without It"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        gate->setReadiness(c.readiness);
        gate->show();
        gate->raise();
        // A change of state can need several turns of the event loop for new buttons, layout and
        // painting, so a fixed number of turns is run before anything is read or grabbed.
        for (int i = 0; i < 20; ++i) app.processEvents();
        QStringList titles;
        bool markupShownAsText = false;
        for (auto* l : gate->findChildren<QLabel*>()) {
            // The gate may keep labels that the current state does not use. They are skipped so
            // that a title left from another state cannot satisfy the check.
            if (!l->isVisibleTo(gate)) continue;
            titles << l->text();
            if (l->text().contains("<b>Connection refused</b>")) markupShownAsText = l->textFormat() == Qt::PlainText;
        }
        EXPECT_TRUE(titles.contains(c.title));
        auto buttons = visibleButtons(*gate);
        buttons.sort();
        auto expected = c.buttons;
        expected.sort();
        EXPECT_EQ(buttons, expected);
        if (c.readiness.kind == SetupReadiness::Kind::helperUnavailable) {
            EXPECT_TRUE(markupShownAsText) << "helper text is never rendered as markup";
            for (auto* b : gate->findChildren<QPushButton*>())
                if (b->text() == "Copy Details") b->click();
            EXPECT_EQ(QApplication::clipboard()->text(), "<b>Connection refused</b>");
            EXPECT_TRUE(gate->copied());
        }
        // The gate is a child of the table, so its geometry is in the table's own coordinates and
        // can be compared with rect() directly.
        EXPECT_EQ(gate->geometry(), content->rect()) << "the gate covers the content";
        // The window is grabbed rather than the gate, so the picture shows the cover over the
        // content.
        auto shot = window.grab();
        ASSERT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(QString::fromStdString(artifactPath(c.file))));
    }
}

}  // namespace
}  // namespace tr::app
