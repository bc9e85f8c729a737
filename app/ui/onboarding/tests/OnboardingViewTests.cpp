// The setup assistant as widgets, offscreen, over a host of plain fields and
// the model on a fake clock: what each page shows for each state, the
// navigation bar and its keys, and the two drawings.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QVBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <regex>

#include "app/core/onboarding/tests/OnboardingFakes.hpp"
#include "app/ui/onboarding/OnboardingBlocks.hpp"
#include "app/ui/onboarding/OnboardingView.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "tests/support/SourceTree.hpp"
#include "tests/support/TempDir.hpp"
#include "shared/core/Paths.hpp"

namespace tr::app {
namespace {

using testing::onboardingVolume;
using testing::pump;
using K = OnboardingPageKind;
using S = HelperStepStatus::Kind;

// Creates the process's one QApplication on first use and leaves it alone afterwards, so the tests
// here share it whatever order they run in. The platform is set before construction because Qt
// reads it there. argc and argv are static because QApplication keeps referring to them for as
// long as it lives, and the object is never deleted, so they must outlast this constructor.
struct WidgetApplication {
    WidgetApplication() {
        static int argc = 1;
        static char name[] = "tr_app_volume_widget_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            new QApplication(argc, argv);
        }
    }
};

// The order of the bases matters: they are constructed left to right, so WidgetApplication has the
// QApplication ready before the rig and before the constructor body builds widgets.
class OnboardingViewTest : public ::testing::Test, WidgetApplication, public testing::OnboardingRig {
protected:
    OnboardingViewTest() {
        // The status is set before the view is built, so the view's first reading of the host
        // already finds it.
        host.status = {S::checking, {}};
        // In a dialog, as the main window's sheet holds it: the default
        // button answers Return there.
        sheet = std::make_unique<QDialog>();
        // The dialog owns the view, so `window` is a plain pointer that is valid only while
        // `sheet` lives.
        window = new OnboardingView(*model, sheet.get());
        auto* layout = new QVBoxLayout(sheet.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(window);
    }
    // The view holds on to the rig's model, so the dialog must go while the model still exists.
    // The rig is a base class and is destroyed after this body.
    ~OnboardingViewTest() override { sheet.reset(); }
    // Waits up to a second for the window to become active, since key presses and default buttons
    // depend on it. The result is dropped on purpose: a platform that never activates the window
    // costs a second here, and the test's own expectations decide.
    void show() {
        sheet->show();
        sheet->activateWindow();
        (void)QTest::qWaitForWindowActive(sheet.get(), 1000);
        pump();
    }
    std::unique_ptr<QDialog> sheet;
    OnboardingView* window = nullptr;
};

// Both the helper and the access are granted beforehand, so no page holds Next back and the test
// can look at navigation alone. Five capsules stand for the five pages of the full walk.
TEST_F(OnboardingViewTest, FullWalkShowsFiveCapsulesAndMovesWithTheKeys) {
    host.online = host.access = true;
    show();
    EXPECT_EQ(window->size(), QSize(660, 660));
    EXPECT_EQ(window->capsules()->fills().size(), 5u);
    EXPECT_EQ(window->titleLabel()->text(), "Welcome to Tessarune");
    EXPECT_FALSE(window->backButton()->isVisible());
    EXPECT_TRUE(window->nextButton()->isDefault());

    // The key goes to the dialog and not to a button: QDialog answers Return by clicking its
    // default button, so this step passes only because Next was made the default.
    QTest::keyClick(sheet.get(), Qt::Key_Return);
    pump();
    EXPECT_EQ(model->currentPage(), K::helper);
    EXPECT_EQ(window->stack()->currentWidget(), window->pageWidget(K::helper));
    EXPECT_TRUE(window->backButton()->isVisible());
    // Through the window system, where shortcuts are matched.
    QTest::keyClick(sheet->windowHandle(), Qt::Key_Left, Qt::ControlModifier);
    pump();
    EXPECT_EQ(model->currentPage(), K::welcome);
}

// Walks the pages with nothing granted and lifts one obstacle at a time. The helper page holds
// Next until the helper is online and the access page until access is granted, while the extension
// page lets the user on without an answer. The button is read straight after host.set(), with no
// pump() between, so a change has to reach it without a further turn of the event loop made by the
// test.
TEST_F(OnboardingViewTest, NextFollowsThePageAndDoneWaitsForTheWrites) {
    show();
    model->next();
    pump();
    EXPECT_FALSE(window->nextButton()->isEnabled());  // helper offline
    host.set([](auto& h) { h.online = true; });
    EXPECT_TRUE(window->nextButton()->isEnabled());
    model->next();
    EXPECT_FALSE(window->nextButton()->isEnabled());  // no access yet
    host.set([](auto& h) { h.access = true; });
    model->next();
    EXPECT_TRUE(window->nextButton()->isEnabled());  // the extension is still registering
    model->next();
    pump();
    EXPECT_EQ(window->titleLabel()->text(), "You are all set");
    EXPECT_FALSE(window->nextButton()->isVisible());
    ASSERT_TRUE(window->doneButton()->isVisible());
    EXPECT_TRUE(window->doneButton()->isDefault());
    EXPECT_FALSE(window->applyingIndicator()->isVisible());

    // The volume arrives only now, on the last page, so that Done has something to write.
    host.list = {onboardingVolume("A", "/", true)};
    // Holding the helper's answers stretches the moment between the click and the finished writes,
    // so that the disabled button and the visible indicator can be checked. Without the hold both
    // could be over before pump() returns.
    helper.hold = true;
    window->doneButton()->click();
    pump();
    EXPECT_FALSE(window->doneButton()->isEnabled());
    EXPECT_TRUE(window->applyingIndicator()->isVisible());
    // One answer may lead the model to its next call, which is then held in turn, so a single
    // release need not be enough. The loop ends when nothing is held, and only then must Done be
    // enabled again and the host closed exactly once.
    while (helper.held()) {
        helper.release();
        pump();
    }
    EXPECT_TRUE(window->doneButton()->isEnabled());
    EXPECT_EQ(host.closes, 1);
}

// The repair walk starts at the helper page and ends at the extension page, so two steps forward
// reach Done. Unlike in the full walk, the extension's state counts here: Done stays disabled
// until a probe answers true. Pressing it closes the assistant without any write to the helper and
// without a restart.
TEST_F(OnboardingViewTest, RepairWalkShowsThreeCapsulesAndADoneThatOnlyCloses) {
    host.repair = true;
    host.online = host.access = true;
    host.completedBefore = true;
    extensions.answers = {false};
    show();
    EXPECT_EQ(window->capsules()->fills().size(), 3u);
    EXPECT_EQ(window->titleLabel()->text(), "Background helper");
    EXPECT_EQ(window->subtitleLabel()->text(),
              "Tessarune's system service needs to be reconnected before it can continue.");
    model->next();
    model->next();
    pump();
    EXPECT_EQ(window->titleLabel()->text(), "File manager integration");
    ASSERT_TRUE(window->doneButton()->isVisible());
    EXPECT_FALSE(window->doneButton()->isEnabled());  // not enabled
    extensions.answers = {true};
    // The new answer is only seen at the next probe. Moving the fake clock by one probe spacing
    // brings that probe about without real waiting.
    advance(OnboardingModel::kExtensionProbeSpacing);
    EXPECT_TRUE(window->doneButton()->isEnabled());
    window->doneButton()->click();
    EXPECT_EQ(host.closes, 1);
    EXPECT_TRUE(helper.writes.empty());
    EXPECT_EQ(host.restarts, 0);
}

// The cases form two pairs that each differ in one flag. Offline and completed before, grace alone
// turns "Quit Tessarune" into "Close". Online and never completed, a walk opened by hand
// (`manual`) does the same. Changing another flag in one of them would lose that comparison.
TEST_F(OnboardingViewTest, LeftButtonReadsCloseOrQuit) {
    struct Case {
        const char* name;
        bool online, grace, completedBefore, manual;
        const char* text;
    };
    const Case cases[] = {
        {"offline without grace, completed before", false, false, true, false, "Quit Tessarune"},
        {"menu, not ready, online", true, false, false, true, "Close"},
        {"first walk, not ready", true, false, false, false, "Quit Tessarune"},
        {"offline in grace", false, true, true, false, "Close"},
    };
    show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.set([&](auto& h) {
            h.online = c.online;
            h.grace = c.grace;
            h.completedBefore = c.completedBefore;
            h.manual = c.manual;
        });
        EXPECT_EQ(window->closeButton()->text(), c.text);
    }
    // The host still holds the state of the last case, so this click is made while the button
    // reads "Close". Keep such a case last when adding others.
    window->closeButton()->click();
    EXPECT_EQ(host.closes, 1);
}

// Drives the helper card through its states on one open page, so each case also checks that
// nothing of the previous one stays behind.
TEST_F(OnboardingViewTest, HelperCardShowsEachStatus) {
    // Far too long for the card: 17 characters and then 12 times 35, so 437 in all.
    const QString longFailure = QString("register failed: ") + QString("the service manager did not answer ").repeated(12);
    struct Case {
        const char* name;
        HelperStepStatus status;
        bool online;
        std::optional<std::string> activity, enableError;
        const char* text;  // empty: the activity row instead
        bool stepsShown, registerEnabled, openEnabled, errorShown;
        const char* registerTitle;
    };
    // The first case sets an activity and an error beside a running status and expects to see
    // neither: a running helper outranks what is left of a registration. The second keeps the
    // steps and both buttons although the host is online, because the status is still checking. In
    // the third the activity takes the place of the status text, and in the fourth the enable
    // error shows beside the failure's reason.
    const Case cases[] = {
        {"running", {S::running, {}}, true, "Starting the background helper…", "boom", "Helper running", false, false,
         false, false, "Re-register helper"},
        {"checking during a repair", {S::checking, {}}, true, {}, {}, "Checking…", true, true, true, false,
         "Try again"},
        {"not installed, registering", {S::notInstalled, {}}, false, "Registering the background helper…", {}, "",
         true, true, true, false, "Try again"},
        {"offline with a reason", {S::failed, "Helper not responding: connection refused"}, false, {}, "denied",
         "Helper not responding: connection refused", true, true, true, true, "Try again"},
    };
    show();
    model->next();
    pump();
    const auto& card = window->helperCard();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.set([&](auto& h) {
            h.status = c.status;
            h.online = c.online;
            h.activity = c.activity;
            h.enableError = c.enableError;
        });
        EXPECT_EQ(card.illustration->highlightOn(), c.status.kind == S::running);
        EXPECT_EQ(card.steps->isVisible(), c.stepsShown);
        EXPECT_EQ(card.registerButton->text(), c.registerTitle);
        EXPECT_EQ(card.registerButton->isEnabled(), c.registerEnabled);
        EXPECT_EQ(card.openLoginItems->isEnabled(), c.openEnabled);
        EXPECT_EQ(card.registerError->isVisible(), c.errorShown);
        // A case with an empty text must set `activity`, which is dereferenced below without a
        // check. The activity row and the status text exclude each other, so both are checked in
        // either branch.
        if (std::string(c.text).empty()) {
            EXPECT_TRUE(card.activity->isVisible());
            EXPECT_FALSE(card.status->isVisible());
            EXPECT_EQ(card.activityText->text().toStdString(), *c.activity);
        } else {
            EXPECT_FALSE(card.activity->isVisible());
            EXPECT_EQ(card.status->text(), QString::fromUtf8(c.text));
        }
    }
    host.set([&](auto& h) { h.status = {S::failed, longFailure.toStdString()}; });
    const QString shown = card.status->text();
    // One newline means two lines. The text is cut there with an ellipsis, and the tooltip must
    // still carry the whole sentence, so nothing of a long failure is lost to the user.
    EXPECT_EQ(shown.count('\n'), 1) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
    EXPECT_EQ(shownTooltip(card.status->toolTip()), longFailure);
    // The helper's sentence shows as sent, never as markup.
    host.set([&](auto& h) { h.status = {S::failed, "<b>denied</b> & more"}; });
    EXPECT_EQ(shownTooltip(card.status->toolTip()), "<b>denied</b> & more");
}

// Arriving on the helper page registers the login item once, as no choice of the user is stored,
// and starts one enable run. Leaving the page must cancel that run.
TEST_F(OnboardingViewTest, HelperCardTurnsTheLoginItemOnOnceAndFollowsTheSwitch) {
    show();
    model->next();
    pump();
    const auto& card = window->helperCard();
    EXPECT_EQ(loginService.registerCalls, 1);  // no choice recorded yet: turned on
    EXPECT_TRUE(card.loginSwitch->isChecked());
    EXPECT_EQ(host.enableRuns.size(), 1u);
    // Makes the service refuse the coming call, which is the switch being turned off. The click
    // still counts as the user's choice and is recorded, but the switch goes back to on because
    // that is what the system still holds, and the service's own message explains it.
    loginService.results = {Error{kTessaruneErrorDomain, 1, "The login item could not be removed."}};
    card.loginSwitch->click();
    pump();
    EXPECT_TRUE(preferences.boolValue(prefkeys::kLoginItemUserHasChosen));
    EXPECT_TRUE(card.loginSwitch->isChecked());  // snapped back
    EXPECT_TRUE(card.loginError->isVisible());
    EXPECT_EQ(card.loginError->text(), "The login item could not be removed.");
    model->back();
    pump();
    EXPECT_TRUE(host.enableRuns[0]->isCancelled());
}

// Nothing is clicked here: reaching the access page opens the settings once by itself, hence the
// count of 1. The card then waits, and the model's periodic retest, brought on by moving the fake
// clock, finds the access granted and replaces the waiting row and the steps.
TEST_F(OnboardingViewTest, AccessCardWaitsThenShowsGranted) {
    host.online = true;
    host.probeAnswer = false;
    show();
    model->next();
    model->next();
    pump();
    const auto& card = window->accessCard();
    EXPECT_EQ(accessOpened, 1);
    EXPECT_TRUE(card.open->isVisible());
    EXPECT_TRUE(card.waiting->isVisible());
    EXPECT_TRUE(card.steps->isVisible());
    EXPECT_FALSE(card.illustration->highlightOn());
    host.probeAnswer = true;
    advance(OnboardingModel::kAccessRetest);
    EXPECT_TRUE(card.granted->isVisible());
    EXPECT_FALSE(card.waiting->isVisible());
    EXPECT_FALSE(card.steps->isVisible());
    EXPECT_TRUE(card.illustration->highlightOn());
}

TEST_F(OnboardingViewTest, AccessCardOffersNoOpenButtonWhereThereIsNothingToOpen) {
    // A second model over the same fakes, with two of its services left empty. The initialiser
    // goes by position, so it must follow the order of the members of Services. The model is
    // declared before the dialog because locals are destroyed in reverse: the view inside the
    // dialog must go before the model it refers to.
    host.online = true;
    OnboardingModel bare(OnboardingModel::Services{host, loginItem, schedules, helper, extensions, clock, probes,
                                                   [] {}, {}, {}, [] {}});
    QDialog dialog;
    auto* view = new OnboardingView(bare, &dialog);
    dialog.show();
    bare.next();
    bare.next();
    pump();
    EXPECT_EQ(bare.currentPage(), K::fullDiskAccess);
    // With nothing to open, the recheck button is the way forward that remains. The host is online
    // so that the second step gets past the helper page.
    EXPECT_FALSE(view->accessCard().open->isVisible());
    EXPECT_TRUE(view->accessCard().recheck->isVisible());
}

// The state has three values: true, false and no answer yet. Only the last one gets a tooltip,
// since it is the one that needs explaining.
TEST_F(OnboardingViewTest, ExtensionCardShowsTheProbedState) {
    struct Case {
        std::optional<bool> state;
        const char* text;
        bool help;
    };
    const Case cases[] = {{true, "Enabled", false}, {false, "Not enabled", false}, {std::nullopt, "Registering…", true}};
    // The walk stays on its first page. That is enough because the label is read for its text and
    // tooltip, not for whether it is visible.
    show();
    std::vector<std::string> shown;
    for (const auto& c : cases) {
        extensions.answers = {c.state};
        advance(OnboardingModel::kExtensionProbeSpacing);
        EXPECT_EQ(window->extensionStateLabel()->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(window->extensionStateLabel()->toolTip().isEmpty(), !c.help);
        shown.push_back(window->extensionStateLabel()->text().toStdString());
    }
    // The README's account of this step quotes each state the card shows.
    const std::string readme = tr::testing::readmeProse();
    // The match keeps iterators into `readme`, and the loop below does the same with `quoted`, so
    // both strings need names that outlive them. The first pattern takes what stands between the
    // brackets after "the file-manager extension" up to the first closing bracket, so the README's
    // passage cannot contain a nested pair.
    std::smatch step;
    ASSERT_TRUE(std::regex_search(readme, step, std::regex(R"(the file-manager extension \(([^)]*)\))"))) << readme;
    const std::string quoted = step[1].str();
    std::vector<std::string> quotes;
    // The raw string needs its own delimiter `re`, because the pattern itself contains a closing
    // bracket followed by a quote, which would end a plain one.
    const std::regex quote(R"re("([^"]+)")re");
    for (std::sregex_iterator m(quoted.begin(), quoted.end(), quote), end; m != end; ++m) quotes.push_back((*m)[1]);
    // The lists are compared in order, so the README has to name the states in the order of
    // `cases`: Enabled, Not enabled, Registering…
    EXPECT_EQ(quotes, shown) << quoted;
}

// The assistant's texts say what happens on Linux: only btrfs volumes are
// covered; the set-up links the extension, Nautilus loads it after a
// restart and has no extensions page (so no button that opens nothing);
// the helper mails the notices the user set up; the uninstall item is
// named as the menu names it. Each old text, then its replacement.
TEST_F(OnboardingViewTest, TextsSayWhatHappensOnLinux) {
    // Labels of all pages are gathered, whether shown or not, so no walk is needed. They are
    // joined by a newline, so a sentence is found only when it stands whole within one label.
    QStringList shown;
    for (auto* label : window->findChildren<QLabel*>()) shown << label->text();
    const QString all = shown.join("\n");
    const char* const gone[] = {
        "Tessarune is Undo for your whole computer.",
        "The extension turns on the first time you run Tessarune from its installation.",
        "open Extensions Settings below",
        "It never sends your files or information anywhere.",
        "from Assistant, then Uninstall Tessarune.",
    };
    for (const char* text : gone) EXPECT_FALSE(all.contains(QString::fromUtf8(text))) << text;
    const char* const said[] = {
        "Tessarune is Undo for your btrfs volumes.",
        "Tessarune's set-up (scripts/setup.sh) links the extension into Nautilus (GNOME Files).",
        ("If it is not enabled, run the set-up again as root. Then restart Nautilus once (nautilus --quit) so it "
         "loads the extension."),
        "It sends nothing anywhere except the email notices you set up in Settings, Notifications.",
        "from Assistant, then Uninstall and Disable Tessarune\u2026",
    };
    for (const char* text : said) EXPECT_TRUE(all.contains(QString::fromUtf8(text))) << text;
    auto* open = window->findChild<QPushButton*>("openExtensionSettings");
    ASSERT_TRUE(open);
    // The window is never shown in this test, so isVisible() would be false for any button.
    // isHidden() tells whether this button itself was hidden.
    EXPECT_TRUE(open->isHidden()) << "nothing to open";
}

// Of the four volumes two must be left out: EXT4 for its file system and GONE for having no mount
// point. The badge goes to the volume that holds `host.home`, here HOME at "/home". The mount
// point of EXT contains markup, so its labels must be plain text for the path to show as it is.
TEST_F(OnboardingViewTest, FeaturesPageListsEligibleVolumesWithTheBadgeAndSwitches) {
    host.online = host.access = true;
    host.home = "/home";
    host.list = {onboardingVolume("HOME", "/home", true), onboardingVolume("EXT", "/media/<b>ext</b>"),
                 onboardingVolume("EXT4", "/mnt/e", false, "ext4"), onboardingVolume("GONE", std::nullopt)};
    show();
    // Four steps lead from the first page to the fifth. They go through only because the helper is
    // online and access is granted.
    for (int i = 0; i < 4; ++i) model->next();
    pump();
    auto* list = window->volumeList();
    ASSERT_TRUE(list->isVisible());
    auto* home = list->findChild<QWidget*>("volume:HOME");
    auto* ext = list->findChild<QWidget*>("volume:EXT");
    ASSERT_TRUE(home && ext);
    EXPECT_FALSE(list->findChild<QWidget*>("volume:EXT4"));
    EXPECT_FALSE(list->findChild<QWidget*>("volume:GONE"));
    EXPECT_TRUE(home->findChild<QLabel*>("thisMac"));
    EXPECT_FALSE(ext->findChild<QLabel*>("thisMac"));
    EXPECT_TRUE(home->findChild<QCheckBox*>("autoSnapshot")->isChecked());
    auto* extSwitch = ext->findChild<QCheckBox*>("autoSnapshot");
    EXPECT_FALSE(extSwitch->isChecked());
    for (auto* label : ext->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    extSwitch->click();
    pump();
    // The choice is stored under the volume's identifier. at() throws when the click has left no
    // entry, so a switch that is not connected fails the test too.
    EXPECT_TRUE(model->choices().at("EXT"));

    host.set([](auto& h) { h.list.clear(); });
    pump();
    EXPECT_FALSE(window->volumeList()->isVisible());
}

// Stored schedules that cannot be listed: the page says that the volumes
// not switched keep their schedules.
TEST_F(OnboardingViewTest, FeaturesPageSaysWhenTheStoredSchedulesCouldNotBeRead) {
    host.online = host.access = true;
    host.list = {onboardingVolume("DATA", "/media/data")};
    // The failure is in place before windowShown() and before the walk, so whichever of them asks
    // for the schedules meets it. Its message must turn up inside the note's brackets word for
    // word, full stop included.
    helper.listFailure = Error{kTessaruneErrorDomain, 1099, "Helper socket call timed out after 15s."};
    model->windowShown();
    show();
    for (int i = 0; i < 4; ++i) model->next();
    pump();
    auto* note = window->findChild<QLabel*>("schedulesUnreadable");
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text().toStdString(),
              "Tessarune could not read the schedules already set up (Helper socket call timed out after 15s.). Volumes "
              "you do not switch here keep their schedules as they are.");
    EXPECT_EQ(note->textFormat(), Qt::PlainText);
}

// ---- Drawings ----

TEST(OnboardingIllustration, AppRowIsEitherOnOrHighlightedAndMovesOnlyWhileShownAndWaiting) {
    // These tests have no fixture, so each makes sure of the application itself before it creates
    // a widget.
    WidgetApplication app;
    using Kind = SettingsIllustration::Kind;
    for (auto kind : {Kind::loginItems, Kind::fullDiskAccess}) {
        for (bool highlightOn : {false, true}) {
            SCOPED_TRACE(std::to_string(int(kind)) + (highlightOn ? " done" : " waiting"));
            SettingsIllustration drawing(kind);
            drawing.setHighlightOn(highlightOn);
            const auto rows = drawing.rows();
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows[0].name, "Tessarune");
            EXPECT_EQ(rows[0].on, highlightOn);
            EXPECT_EQ(rows[0].highlighted, !highlightOn);
            // The rows after the first are scenery: always dimmed, never highlighted, and switched
            // on except for "Backup Tool". They must not change with the state of the
            // application's row.
            for (size_t i = 1; i < rows.size(); ++i) {
                EXPECT_TRUE(rows[i].dimmed);
                EXPECT_FALSE(rows[i].highlighted);
                EXPECT_EQ(rows[i].on, rows[i].name != "Backup Tool");
            }
            EXPECT_FALSE(drawing.isAnimating());  // not shown
            drawing.resize(drawing.sizeHint());
            drawing.show();
            EXPECT_EQ(drawing.isAnimating(), !highlightOn);
            // The application's switch: green when on, grey when waiting;
            // sampled on the track beside the knob.
            QImage image = drawing.grab().toImage();
            const QRectF track = drawing.appSwitchRect();
            ASSERT_FALSE(track.isEmpty());
            // The knob sits at the right when the switch is on and at the left when it is off, so
            // the sample is taken 5 pixels in from the opposite end. The logical position is used
            // as a pixel position, which holds at a device pixel ratio of 1.
            const QPoint beside(int(highlightOn ? track.left() + 5 : track.right() - 5), int(track.center().y()));
            const QColor seen = image.pixelColor(beside);
            // In a grey the channels are nearly equal, so with 200 each the test reads 200 > 240
            // and is false. Only a clear green passes the margin of 40.
            EXPECT_EQ(seen.green() > seen.red() + 40, highlightOn) << seen.name().toStdString();
            drawing.hide();
            EXPECT_FALSE(drawing.isAnimating());
            // The state is flipped while the drawing is hidden. The animation must follow the
            // state found when it is shown again, not the one it had before, so the expectation is
            // the reverse of the earlier one.
            drawing.setHighlightOn(!highlightOn);
            drawing.show();
            EXPECT_EQ(drawing.isAnimating(), highlightOn);
        }
    }
}

TEST(OnboardingBlocks, NumberedStepsShareOneRightAlignedColumn) {
    WidgetApplication app;
    // Made without a parent, so the unique_ptr is the sole owner.
    std::unique_ptr<QWidget> steps(onboarding::numberedSteps({"One", "Two", "Three"}, nullptr));
    steps->show();
    auto numbers = steps->findChildren<QLabel*>("number");
    ASSERT_EQ(numbers.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(numbers[i]->text(), QString("%1.").arg(i + 1));
        EXPECT_EQ(numbers[i]->width(), 16);
        EXPECT_TRUE(numbers[i]->alignment() & Qt::AlignRight);
        // The same x and the same width of 16 give all numbers one right edge, which keeps the
        // full stops in line.
        EXPECT_EQ(numbers[i]->x(), numbers[0]->x());
    }
    // A card without paragraphs must not leave an empty label behind, which would still take up
    // space in the layout.
    CalloutCard empty("bolt.fill", Qt::blue, "Title only", {});
    EXPECT_TRUE(empty.findChildren<QLabel*>("paragraph").isEmpty());
}

// "Always within reach" shows the tray's own image from the installation,
// not a stand-in; without one, the theme's.
TEST(OnboardingBlocks, TheTrayRowShowsTheInstalledTrayImage) {
    WidgetApplication app;
    tr::testing::TempDir prefix("app-tray-image");
    QDir().mkpath(QString::fromStdString(prefix.path() + "/share/Tessarune/icons"));
    QImage drawn(18, 18, QImage::Format_ARGB32);
    drawn.fill(Qt::darkMagenta);
    ASSERT_TRUE(drawn.save(QString::fromStdString(prefix.path() + "/share/Tessarune/icons/MenuBarIcon.png")));
    // The install prefix is shared by the whole process. It is put back before the ASSERT below,
    // because a failing ASSERT returns at once and would leave later tests with this prefix.
    paths::setInstallPrefixForTesting(prefix.path());
    // Rendered to an image at once, while the prefix still points at the drawn icon.
    const QImage shown = symbolIcon("menubar.arrow.up.rectangle").pixmap(18, 18).toImage();
    paths::setInstallPrefixForTesting(prefix.path() + "/missing");
    EXPECT_FALSE(symbolIcon("menubar.arrow.up.rectangle").isNull()) << "the theme's stand-in";
    paths::setInstallPrefixForTesting({});
    ASSERT_FALSE(shown.isNull());
    // A pixmap may come back in another pixel format, so it is converted before the raw values are
    // compared. The colour is opaque and uniform, so the middle pixel speaks for the whole image.
    EXPECT_EQ(shown.convertToFormat(QImage::Format_ARGB32).pixel(9, 9), drawn.pixel(9, 9));
}

}  // namespace
}  // namespace tr::app
