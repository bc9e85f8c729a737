// The main window's content, offscreen, over a controller on the scripted
// helper: the action alert, the setup gate's actions, the storage notice and
// the health banner.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <set>

#include "app/core/controller/AppControllerVolumeHost.hpp"
#include "app/core/helper/HealthBannerState.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/tests/ControllerHarness.hpp"
#include "app/core/volumes/tests/VolumeFakes.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/ui/shell/ContentView.hpp"
#include "app/ui/helper/HelperHealthBanner.hpp"
#include "app/ui/shell/MainWindow.hpp"
#include "app/ui/onboarding/SetupGateOverlay.hpp"
#include "app/ui/volumes/VolumeDetailPane.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "app/ui/widgets/tests/WholeText.hpp"

namespace tr::app::testing {
namespace {

// Widgets need a QApplication before the controller harness makes a core one.
class Widgets : public ::testing::Environment {
public:
    // Runs before the first test. The arguments are static because QApplication keeps references
    // to them for its whole life.
    void SetUp() override {
        static int argc = 1;
        static char name[] = "tr_app_content_tests";
        static char* argv[] = {name, nullptr};
        // The platform plugin is chosen while QApplication is constructed, so the variable has to
        // be set before that.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        if (!QCoreApplication::instance()) new QApplication(argc, argv);
    }
};
// The initializer does the registering, before main runs; googletest takes ownership of the
// environment.
const auto* const kWidgets = ::testing::AddGlobalTestEnvironment(new Widgets);

// An inbox that drops what it is given and reports whatever persistence message a test puts in it.
class StorageInbox final : public NotificationInbox {
public:
    void post(const InboxPost&) override {}
    void ingest(const HelperNotification&, bool) override {}
    void syncWithHelper() override {}
    std::optional<std::string> persistenceMessage() const override { return message; }
    std::optional<std::string> message;
};

// Wires a ContentView to the harness's controller, with callbacks that record what the view asks
// for instead of starting programs or opening windows. Members are initialized in declaration
// order, so the objects that volumes and services refer to come before them.
class ContentTest : public ControllerTest {
protected:
    ContentTest() = default;
    ~ContentTest() override {
        // The view goes first, while the controller and services it refers to still exist; the
        // pump then lets events left by its destruction run before the members go.
        content.reset();
        pump();
    }
    // Made on first use, so a test can script the helper or change the installed tools beforehand.
    // Later calls return the same view until content is reset.
    ContentView& view() {
        if (!content) {
            content = std::make_unique<ContentView>(services);
            content->resize(1200, 640);
            content->show();
        }
        return *content;
    }

    AppControllerVolumeHost host{*controller};
    FakeVolumeEndpoint volumeHelper;
    ScheduleStore schedules{volumeHelper};
    LinuxReclaimableSpace reclaimable;
    FreeSpaceTracker freeSpace;
    IndexProgressTracker indexProgress;
    VolumeViewsContext volumes{host, volumeHelper, schedules, clock, inlineOffloader, reclaimable, freeSpace,
                               indexProgress};
    StorageInbox storage;
    std::vector<std::string> opened;
    std::vector<QString> launched;
    // Both tools count as installed unless a test says otherwise; the last callback in services
    // looks them up here.
    std::set<QString> installed = {kTerminalProgram, kDiskUtilityProgram};
    int loginItemOpens = 0;
    ContentServices services{*controller,
                             storage,
                             volumes,
                             clock,
                             [this] { ++loginItemOpens; },
                             [] {},
                             [this](const std::string& id) { opened.push_back(id); },
                             [this](const QString& p) {
                                 launched.push_back(p);
                                 return true;
                             },
                             [this](const QString& p) { return installed.count(p) > 0; }};
    std::unique_ptr<ContentView> content;
};

TEST_F(ContentTest, ActionAlertFollowsTheControllersError) {
    auto& v = view();
    EXPECT_EQ(v.actionAlert(), nullptr);

    // The message holds markup on purpose: it must appear literally, tags included, not as bold
    // text.
    controller->setActionError(AppController::ActionError::make("Delete failed", "<b>busy</b>"));
    auto* alert = v.actionAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Delete failed");
    EXPECT_EQ(alert->informativeText(), "<b>busy</b>");
    // The label is found by the object name Qt gives it inside QMessageBox, since the box has no
    // accessor for the informative text's label.
    auto* info = alert->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->textFormat(), Qt::PlainText) << "helper text read as markup";

    // Dismissing the alert must clear the error in the controller too, not just hide the box.
    alert->button(QMessageBox::Ok)->click();
    pump();
    EXPECT_FALSE(controller->actionError().has_value());
    EXPECT_EQ(v.actionAlert(), nullptr);

    // A second error after a dismissal needs an alert with its own texts, with nothing left over
    // from the first.
    controller->setActionError(AppController::ActionError::make("Mount failed", "not mounted"));
    ASSERT_NE(v.actionAlert(), nullptr);
    EXPECT_EQ(v.actionAlert()->text(), "Mount failed");
    EXPECT_EQ(v.actionAlert()->informativeText(), "not mounted");

    // Cleared elsewhere: the alert goes too.
    controller->setActionError(std::nullopt);
    // Checked without a pump: the alert has to be gone as soon as the controller's error is
    // cleared.
    EXPECT_EQ(v.actionAlert(), nullptr);
}

TEST_F(ContentTest, GateShowsTheControllersReadinessAndItsActionsReachTheController) {
    auto& v = view();
    // The helper is not online yet, so readiness is short of ready and the gate covers the
    // content.
    controller->refreshReadiness();
    ASSERT_FALSE(controller->readiness().is(SetupReadiness::Kind::ready));
    EXPECT_TRUE(v.gate()->isVisible());

    // Dismissing the advisory means nothing outside the access state.
    emit v.gate()->dismissAdvisory();
    EXPECT_FALSE(controller->advisoryGateDismissed());

    // With the helper online and access refused, readiness settles on needsFullDiskAccess, the
    // state in which the same dismissal is accepted and hides the gate.
    goOnline();
    access.granted = false;
    controller->recheckFullDiskAccess();
    settle();
    ASSERT_EQ(controller->readiness(), SetupReadiness::needsFullDiskAccess());
    EXPECT_TRUE(v.gate()->isVisible());
    emit v.gate()->dismissAdvisory();
    EXPECT_TRUE(controller->advisoryGateDismissed());
    EXPECT_FALSE(v.gate()->isVisible());

    emit v.gate()->openLoginItems();
    EXPECT_EQ(loginItemOpens, 1);
}

TEST_F(ContentTest, StorageNoticeShowsForAnyText) {
    struct Case {
        std::optional<std::string> message;
        bool shown;
    };
    // An empty message still counts as a message: no value hides the notice, while "" and "disk
    // full" both show it. The three cases share one view, so each refresh also has to replace the
    // state left by the case before.
    for (const auto& c : std::vector<Case>{{std::nullopt, false}, {"", true}, {"disk full", true}}) {
        storage.message = c.message;
        auto& v = view();
        v.refreshStorageNotice();
        EXPECT_EQ(v.storageNotice()->isVisible(), c.shown) << c.message.value_or("(none)");
        if (c.message) {
            auto labels = v.storageNotice()->findChildren<QLabel*>();
            ASSERT_FALSE(labels.empty());
            // The message is in the last label found, and for the empty case that label's text is
            // empty.
            EXPECT_EQ(labels.back()->text(), QString::fromStdString(*c.message));
        }
    }
    // Keeping notifications in memory is how this version works, not a fault to show.
    EXPECT_EQ(InMemoryNotificationInbox().persistenceMessage(), std::nullopt);
}

TEST_F(ContentTest, ToolbarRunsItsToolsAndOpensSearch) {
    auto& v = view();
    const auto& actions = v.toolbarActions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->toolTip(), "Open Terminal");
    EXPECT_EQ(actions[1]->toolTip(), "Open Disks");
    EXPECT_EQ(actions[2]->toolTip(), "Search every file you ever had, live or deleted (Ctrl+Alt+Y)");
    // Triggering all three splits by kind: the two tools go to the launcher in toolbar order, and
    // search goes to the window opener by its identifier.
    for (auto* a : actions) a->trigger();
    EXPECT_EQ(launched, (std::vector<QString>{kTerminalProgram, kDiskUtilityProgram}));
    EXPECT_EQ(opened, std::vector<std::string>{"tessarune.search"});
    EXPECT_TRUE(actions[0]->isVisible() && actions[1]->isVisible());

    // A tool that is not installed is not offered: starting it would fail without a word.
    installed = {kTerminalProgram};
    // Without the reset, view() would return the one built while both tools were installed.
    content.reset();
    auto& fresh = view();
    EXPECT_TRUE(fresh.toolbarActions()[0]->isVisible());
    EXPECT_FALSE(fresh.toolbarActions()[1]->isVisible());
}

TEST_F(ContentTest, HealthBannerShowsTheHelpersProblemAndCopiesIt) {
    protocol::HelperHealthStatus degraded;
    degraded.correlationID = "7f3a9c21-0000";
    degraded.schedules = {protocol::HelperSubsystemState::unavailable, "cannot open store"};
    // The degraded status replaces the scripted healths before the view is made and the helper
    // comes online, so it is what the connection reports.
    endpoint.healths.clear();
    endpoint.healths.push_back(degraded);
    auto& v = view();
    EXPECT_FALSE(v.healthBanner()->isVisible());
    goOnline();
    ASSERT_TRUE(manager.health().has_value());
    auto* banner = v.healthBanner();
    ASSERT_TRUE(banner->isVisible());
    // The subsystem's name and detail come first, then the consequence, then the correlation
    // identifier shortened from 7f3a9c21-0000 to 7f3a9c21.
    const QString text =
        "schedules: cannot open store Automatic snapshot deletion is paused. Reference: 7f3a9c21.";
    EXPECT_EQ(banner->reportLabel()->text(), text);

    banner->copyButton()->click();
    // The clipboard gets the same text the banner shows, with the short reference.
    EXPECT_EQ(QApplication::clipboard()->text(), text);
    EXPECT_EQ(banner->copyButton()->text(), "Copied");
    // The button's label goes back by the test's clock, so two seconds pass without a real wait.
    clock.advance(2s);
    pump();
    EXPECT_EQ(banner->copyButton()->text(), "Copy");

    banner->dismissButton()->click();
    EXPECT_FALSE(banner->isVisible());
}

// At the smallest window the low-space line and the helper's status show
// their whole sentences, wrapped, never cut at the window's edge.
TEST_F(ContentTest, LongSentencesWrapAtTheSmallestWindowSize) {
    auto data = volume("V1", "Data", "/");
    // The figures agree with each other: 198 GB used and 2 GB free make 200 GB. The free space is
    // 1% of the volume and under the 10 GB threshold set below, so the low-space line appears.
    data.totalBytes = 200'000'000'000;
    data.availableBytes = 2'000'000'000;
    data.usedBytes = 198'000'000'000;
    SchedulePolicy stored = SchedulePolicy::defaults().normalized();
    stored.pruneOnLowSpace = false;
    volumeHelper.stored["V1"] = stored;
    auto& v = view();
    select(data);
    goOffline("The connection to the helper was invalidated: connect to "
              "\"/run/com.brambleoak.tessarune.helper.sock\" failed: No such file or directory");
    VolumeFreeSpaceState low;
    // The free-space state names the volume in lower case, v1, while the selected volume is V1;
    // the line asserted below appears only if the two are matched.
    low.volumeUUID = "v1";
    low.totalBytes = 200'000'000'000;
    low.freeBytes = 2'000'000'000;
    low.lowSpaceBytesThreshold = 10'000'000'000;
    freeSpace.update({low});
    settle();
    // Sized again now that both long texts are in place, so the layout is tested with them.
    v.resize(1200, 640);  // the main window's minimum
    pump();
    // A window cannot be made smaller than its layout's minimum, so keeping exactly this size
    // shows that the long texts wrap instead of widening it.
    ASSERT_EQ(v.size(), QSize(1200, 640)) << "the texts need more than the smallest window";
    auto* detail = v.detail();
    ASSERT_TRUE(detail->lowSpaceDetail()->text().endsWith("Configure\u2026 settings."))
        << detail->lowSpaceDetail()->text().toStdString();
    // The text's ending was checked first, so this measures the complete sentence and not a
    // shorter one that would fit anyway.
    EXPECT_TRUE(showsWholeText(detail->lowSpaceDetail(), &v));
    ASSERT_TRUE(detail->helperStatusLabel()->text().endsWith("No such file or directory)"))
        << detail->helperStatusLabel()->text().toStdString();
    EXPECT_TRUE(showsWholeText(detail->helperStatusLabel(), &v));
}

// Every appearance of the window asks for the start-up; it runs once.
TEST_F(ContentTest, ReopeningTheMainWindowRunsTheStartUpOnce) {
    // Uses the whole MainWindow, since its appearances are what request the start-up. Constructing
    // it scans nothing; the count rises from 0 to 1 at the first show and stays at 1 after closing
    // and showing again.
    MainWindow window(services);
    EXPECT_EQ(scans, 0);
    window.show();
    settle();
    EXPECT_EQ(scans, 1);  // the start-up's first volume scan
    window.close();
    window.show();
    settle();
    EXPECT_EQ(scans, 1);
    // The minimum is at least the 1200 by 640 at which the other tests lay out the content.
    EXPECT_GE(window.minimumWidth(), 1200);
    EXPECT_GE(window.minimumHeight(), 640);
}

}  // namespace
}  // namespace tr::app::testing
