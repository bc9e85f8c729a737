// The application shell, offscreen: windows by identifier, the menus, the
// main window's sheets, the licence and settings windows and the delegate.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>

#include <fstream>

#include "app/core/controller/AppControllerVolumeHost.hpp"
#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/shell/ActivityStore.hpp"
#include "app/core/shell/DeepLinks.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/update/Updater.hpp"
#include "app/core/tests/ControllerHarness.hpp"
#include "app/core/volumes/tests/VolumeFakes.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/platform/TemporalHotKey.hpp"
#include "app/ui/shell/AboutWindow.hpp"
#include "app/ui/shell/ActivityWindow.hpp"
#include "app/ui/shell/AppDelegate.hpp"
#include "app/ui/shell/AppMenus.hpp"
#include "app/ui/shell/AppScenes.hpp"
#include "app/ui/shell/EULAView.hpp"
#include "app/ui/settings/HelperSettingsPanes.hpp"
#include "app/ui/shell/MainWindow.hpp"
#include "app/ui/settings/SettingsView.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "app/ui/shell/WindowRegistry.hpp"
#include "app/ui/widgets/tests/WholeText.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/logs/ActivityLog.hpp"

namespace tr::app::testing {
namespace {

// Windows are hidden, not closed or deleted. No close event is sent, so nothing that reacts to
// closing runs, and widgets on a test's stack or held by a registry stay valid. The pump then
// delivers the events that hiding has queued.
void closeAllWindows() {
    for (auto* w : QApplication::topLevelWidgets()) w->hide();
    pump();
}

// Makes a parentless widget, so the caller or the registry that receives it must own it. The
// dynamic property "made" keeps the text the factory was called with, so a test can read back
// which value produced the window.
QWidget* labelled(const QString& text) {
    auto* w = new QWidget;
    w->setProperty("made", text);
    return w;
}

// Each call makes a new id, so two records never count as the same one, and a larger argument
// gives a later timestamp. The name ends in the argument's whole seconds: snapshotRecord(3) is
// stamped three seconds after the base and its snapshot name ends in ".3".
HelperEvent snapshotRecord(double secondsAfterStart) {
    HelperEvent e;
    e.id = makeUUIDString();
    e.timestamp = Date{800000000.0 + secondsAfterStart};
    e.kind = HelperEvent::Kind::createSnapshot;
    e.volumeName = "Data";
    e.snapshotName = "com.brambleoak.Tessarune.manual." + std::to_string(int(secondsAfterStart));
    e.succeeded = true;
    return e;
}

// Turns the asynchronous pass into a blocking one: events are processed until the callback sets
// the flag. The callback writes to a local variable by reference, so the function must not return
// before it has run, and the store has to call it for the loop to end. The last pump delivers what
// the pass has queued for the views.
void ingestOnce(ActivityStore& store) {
    bool done = false;
    store.ingestNow(false, [&done] { done = true; });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    pump();
}

// The volume pane and the Activity window hold the newest records: a pass
// with nothing new touches no row; a new record adds its row on top and
// the oldest goes, the other rows kept as they are.
TEST(ActivityPanel, TouchesOnlyTheRowsThatChanged) {
    // QApplication keeps a reference to argc and to the argument array, so both must live as long
    // as the application does; static storage gives them that. An instance is made just when none
    // exists, because Qt allows one per process, and it is left alive for the tests that follow.
    static int argc = 1;
    static char name[] = "tessarune-shell-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, argv);
    tr::testing::TempDir root("activity-panel-root"), data("activity-panel-data");
    paths::setRootForTesting(root.path());
    ActivityLog::resetForTesting();
    // Exactly as many records as the panel has rows: the table is full, so one more record has to
    // push one out. append gives a value that tests false on success.
    for (int i = 0; i < ActivityPanel::kRows; ++i) ASSERT_FALSE(ActivityLog::append(snapshotRecord(i)));
    ActivityStore store(data.path());
    ActivityWindow window(store);
    window.show();
    ingestOnce(store);
    auto* table = window.panel()->table();
    ASSERT_EQ(table->rowCount(), ActivityPanel::kRows);
    // Collects the item pointers of a row, not their texts. A row that was rebuilt with the same
    // words would have equal texts but other items, so comparing pointers is what shows that a row
    // was left alone.
    auto itemsOf = [table](int row) {
        std::vector<QTableWidgetItem*> items;
        for (int col = 0; col < table->columnCount(); ++col) items.push_back(table->item(row, col));
        return items;
    };
    std::vector<std::vector<QTableWidgetItem*>> shown;
    for (int row = 0; row < table->rowCount(); ++row) shown.push_back(itemsOf(row));
    // The counters are connected after the first fill, so its insertions are not counted. Each
    // counts signals, not rows: one signal that covers several rows adds one.
    int touched = 0, inserted = 0, removed = 0;
    QObject::connect(table->model(), &QAbstractItemModel::dataChanged, [&touched] { ++touched; });
    QObject::connect(table->model(), &QAbstractItemModel::rowsInserted, [&inserted] { ++inserted; });
    QObject::connect(table->model(), &QAbstractItemModel::rowsRemoved, [&removed] { ++removed; });

    // Nothing was appended since the last pass, so neither another pass nor an explicit reload may
    // change the model. The counters are added up because all three must be zero.
    ingestOnce(store);
    window.panel()->reload();
    EXPECT_EQ(touched + inserted + removed, 0);
    for (int row = 0; row < table->rowCount(); ++row) EXPECT_EQ(itemsOf(row), shown[size_t(row)]) << row;

    // The first records run from second 0 to kRows - 1, so second kRows + 10 is later than all of
    // them and belongs in row 0.
    auto newest = snapshotRecord(ActivityPanel::kRows + 10);
    ASSERT_FALSE(ActivityLog::append(newest));
    ingestOnce(store);
    ASSERT_EQ(table->rowCount(), ActivityPanel::kRows);
    EXPECT_EQ(table->item(0, 3)->text(), QString::fromStdString(*newest.snapshotName));
    EXPECT_EQ(table->item(0, 1)->text(), "Snapshot created");
    // Each old row has moved down by one: row 1 must hold the items that were in row 0, and the
    // last row those of the row before it. The final entry of `shown` belongs to the row that was
    // removed, so its pointers may be dangling and the loop stops short of it.
    for (int row = 1; row < table->rowCount(); ++row) EXPECT_EQ(itemsOf(row), shown[size_t(row - 1)]) << row;
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(removed, 1);
    paths::setRootForTesting("");
    ActivityLog::resetForTesting();
}

// Without the set-up's theme link the icon comes from the installation's
// own share/icons; with neither, the window still opens.
TEST(AboutWindowIcon, ComesFromTheInstallationsIcons) {
    static int argc = 1;
    static char name[] = "tessarune-shell-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, argv);
    if (!QIcon::fromTheme("com.brambleoak.tessarune").isNull()) GTEST_SKIP() << "the set-up linked the theme icon";
    tr::testing::TempDir icons("app-about-icons");
    // The path follows the icon theme layout: theme, size, then "apps", with the icon's name as
    // the file name. QPixmap::save creates no directories, so they have to exist before the
    // picture is written.
    QDir().mkpath(QString::fromStdString(icons.path() + "/hicolor/48x48/apps"));
    QPixmap drawn(48, 48);
    drawn.fill(Qt::darkCyan);
    ASSERT_TRUE(drawn.save(QString::fromStdString(icons.path() + "/hicolor/48x48/apps/com.brambleoak.tessarune.png")));
    AboutWindow about(nullptr, icons.path());
    auto* icon = about.findChild<QLabel*>("aboutIcon");
    ASSERT_TRUE(icon);
    EXPECT_FALSE(icon->pixmap().isNull());
    // This directory was never created. The label is used without a null check because it must
    // exist even when there is no picture to put in it; its pixmap is then null.
    AboutWindow bare(nullptr, icons.path() + "/missing");
    EXPECT_TRUE(bare.findChild<QLabel*>("aboutIcon")->pixmap().isNull()) << "nothing to show, and no failure";
}

TEST(WindowRegistry, SingleWindowsOnceAndGroupsOnePerValue) {
    WindowRegistry windows;
    // The two records count factory runs, not calls of open: `made` goes up when the single window
    // is built, and `groupValues` gains an entry for each group window built, with an absent value
    // kept as nullopt.
    int made = 0;
    std::vector<std::optional<std::string>> groupValues;
    windows.addWindow({"single", "Single", {400, 300}}, [&] {
        ++made;
        return labelled("single");
    });
    windows.addGroup({"group", "Group", {}, false}, [&](const std::optional<std::string>& v) {
        groupValues.push_back(v);
        return labelled(QString::fromStdString(v.value_or("(none)")));
    });

    QWidget* first = windows.open("single");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->objectName(), "single");
    EXPECT_EQ(first->windowTitle(), "Single");
    EXPECT_EQ(first->size(), QSize(400, 300));
    // Closing a single window must leave the widget alive, since the next open has to return the
    // same pointer. The factory count staying at 1 shows that it was not deleted and built again
    // at the same address.
    first->close();
    EXPECT_EQ(windows.open("single"), first) << "a single window is raised again, not made again";
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(first->isVisible());

    QWidget* a = windows.open("group", std::string("a"));
    EXPECT_EQ(windows.open("group", std::string("a")), a);
    QWidget* b = windows.open("group", std::string("b"));
    EXPECT_NE(a, b);
    QWidget* none = windows.open("group", std::nullopt);
    EXPECT_EQ(windows.groupWindowCount("group"), 3);
    EXPECT_EQ(none->property("made").toString(), "(none)");
    // A closed group window goes; its value opens a new one.
    a->close();
    // A closed group window is deleted later, through a posted DeferredDelete event. Ordinary
    // event processing may leave such events waiting, depending on the loop level they were posted
    // from, so they are sent explicitly before the windows are counted.
    pump();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(windows.groupWindowCount("group"), 2);
    EXPECT_NE(windows.open("group", std::string("a")), nullptr);
    // The four factory runs are "a", "b", no value, and "a" again after its window was closed. The
    // second open of "a" while its window was up made nothing, so it is not among them.
    EXPECT_EQ(groupValues.size(), 4u);

    // Each form opens only its own kind; unknown identifiers open nothing.
    EXPECT_EQ(windows.open("group"), nullptr);
    EXPECT_EQ(windows.open("single", std::string("a")), nullptr);
    EXPECT_EQ(windows.open("nothing"), nullptr);
    closeAllWindows();
}

TEST(WindowRegistry, ScenesHaveTheirIdentifiersAndAbsentValuesGetEmptyContent) {
    WindowRegistry windows;
    QWidget main;
    // Starts from a full set of placeholder factories and replaces the two that are observed. The
    // replacements go in before registerScenes, so the registered scenes are built on them.
    SceneFactories f = placeholderScenes();
    int diskModels = 0;
    std::vector<std::optional<VersionControlRequest>> versionRequests;
    f.diskHealthWindow = [&](const std::string&) {
        ++diskModels;
        return placeholderWindow("Disk health");
    };
    f.versionControlWindow = [&](const std::optional<VersionControlRequest>& r) {
        versionRequests.push_back(r);
        return placeholderWindow("Versions");
    };
    registerScenes(windows, &main, f);

    struct Expect {
        std::string id;
        QString title;
        QSize size;
        bool inWindowMenu;
    };
    const std::vector<Expect> expected = {
        {"tessarune.main", "Tessarune", {1200, 640}, true},
        {"activity", "Tessarune Activity", {}, true},
        {"tessarune.disk-health", "Disk Health", {780, 720}, false},
        {"com.brambleoak.tessarune.diff", "Snapshot Comparison Browser", {}, false},
        {"tessarune.versioncontrol", "Version Control", {}, false},
        {"tessarune.search", "Temporal Search", {}, true},
        {"about-tessarune", "About Tessarune", {}, false},
        {"notifications", "Notifications", {820, 520}, true},
        {"tessarune.Settings", "Tessarune Settings", {}, false},
    };
    // The scenes are compared index by index, so the order of registration is checked along with
    // the contents. The size is asserted first because a shorter list would be indexed past its
    // end. An expected size written as {} is a default QSize, which is invalid (-1 by -1) and
    // differs from any size that was set.
    auto scenes = windows.scenes();
    ASSERT_EQ(scenes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(scenes[i].id, expected[i].id);
        EXPECT_EQ(scenes[i].title, expected[i].title) << expected[i].id;
        EXPECT_EQ(scenes[i].defaultSize, expected[i].size) << expected[i].id;
        EXPECT_EQ(scenes[i].inWindowMenu, expected[i].inWindowMenu) << expected[i].id;
    }

    // The main scene hands back the widget given to registerScenes and builds none of its own.
    EXPECT_EQ(windows.open("tessarune.main"), &main);
    // Reopened without a value: empty content, no model.
    QWidget* empty = windows.open("tessarune.disk-health", std::nullopt);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->children().isEmpty());
    EXPECT_EQ(diskModels, 0);
    windows.open("tessarune.disk-health", std::string("{\"disk\":\"sda\"}"));
    EXPECT_EQ(diskModels, 1);

    // The request travels as its string key and must come back equal in every compared field. An
    // absent value is treated differently here from the disk health scene: the version factory
    // still runs and receives nullopt, where the disk health factory is not called at all.
    VersionControlRequest r{"data", "Data", "/srv/data", "/x"};
    windows.open("tessarune.versioncontrol", r.key());
    windows.open("tessarune.versioncontrol", std::nullopt);
    ASSERT_EQ(versionRequests.size(), 2u);
    EXPECT_EQ(versionRequests[0], r);
    EXPECT_FALSE(versionRequests[1].has_value());
    closeAllWindows();
}

// An updater whose permission a test can switch. `started` counts the checks that get through the
// base class to startUserInitiatedCheck, so a refused check shows up as a count that does not
// move.
class ScriptedUpdater final : public Updater {
public:
    bool can = false;
    int started = 0;
    bool canCheckForUpdates() const override { return can; }

protected:
    void startUserInitiatedCheck() override { ++started; }
};

// Builds on the controller fixture the services that the shell's windows take. The helper's
// settings reply is set in the constructor, before a test opens any window that asks for it.
class ShellTest : public ControllerTest {
protected:
    // The settings window reads the helper's settings.
    ShellTest() { helper.answer(std::string(sel::getHelperSettings), dataReply(toJSON(HelperSettings::defaults()).dump())); }
    // This body runs before the members and the base class are destroyed, so the windows are
    // hidden while the controller and the services they use still exist.
    ~ShellTest() override { closeAllWindows(); }

    // The declaration order matters, since members are built from top to bottom: the schedules
    // take the volume helper, `volumes` takes nearly everything above it, and `content` takes
    // `volumes`. Moving a member above one it is built from would hand it an object that does not
    // exist yet.
    AppControllerVolumeHost host{*controller};
    FakeVolumeEndpoint volumeHelper;
    ScheduleStore schedules{volumeHelper};
    LinuxReclaimableSpace reclaimable;
    FreeSpaceTracker freeSpace;
    IndexProgressTracker indexProgress;
    VolumeViewsContext volumes{host, volumeHelper, schedules, clock, inlineOffloader, reclaimable, freeSpace,
                               indexProgress};
    ContentServices content{*controller, inbox, volumes, clock};

    // The settings window's services besides the controller.
    struct SettingsRig {
        // The fake service has to be declared before the manager that is built on it. Tests also
        // unpack this struct with a structured binding of five names, which goes by position:
        // adding a member breaks those lines, and a reordering gives the names to other members.
        explicit SettingsRig(Preferences& preferences) : loginItem(loginService, preferences), notifications(preferences) {}
        fakes::FakeLoginItemService loginService;
        LoginItemManager loginItem;
        NotificationSettings notifications;
        TemporalHotKey hotKey;
        UnavailableUpdater updater;
    };

    // The settings window, shown on its Snapshots tab.
    struct SnapshotsTab {
        // The tab is chosen before the view is shown, so the Snapshots pane is the first to
        // appear. The rig is declared ahead of the view because the view is given its parts.
        explicit SnapshotsTab(ShellTest& test)
            : rig(test.preferences),
              view({*test.controller, rig.updater, test.preferences, rig.loginItem, rig.notifications, rig.hotKey}) {
            test.controller->setSettingsTab("snapshots");
            view.show();
        }
        SettingsRig rig;
        SettingsView view;
        // Declared last so that the search runs on a finished view. findChild gives null when
        // there is no such pane, so the tests that use the pointer directly assert it first.
        SnapshotSettingsPane* pane = view.findChild<SnapshotSettingsPane*>();
    };
};

TEST_F(ShellTest, EveryMenuItemHasItsTitleShortcutAndAction) {
    QMenuBar bar;
    WindowRegistry windows;
    QWidget main;
    registerScenes(windows, &main, placeholderScenes());
    ScriptedUpdater updater;
    std::vector<std::string> events;
    std::vector<QUrl> urls;
    std::vector<QString> launched;
    // Captured by reference in the `exists` service, so changing it later changes the answer for
    // menus that are already installed.
    bool logExists = false;
    MenuServices s{*controller, updater, windows};
    s.activate = [&] { events.push_back("activate"); };
    s.openSettings = [&] { events.push_back("settings"); };
    s.quit = [&] { events.push_back("quit"); };
    s.openUrl = [&](const QUrl& u) { urls.push_back(u); };
    s.launch = [&](const QString& p) {
        launched.push_back(p);
        return true;
    };
    s.openLoginItems = [&] { events.push_back("login items"); };
    s.uninstall = [&] { events.push_back("uninstall"); };
    s.helperLogFile = "/var/log/helper.log";
    s.exists = [&](const std::string&) { return logExists; };
    // Openings go into the same list as the service calls, which makes their order visible:
    // "activate" must come before "open about-tessarune", so the application is brought forward
    // before the window opens.
    QObject::connect(&windows, &WindowRegistry::aboutToOpen, [&](const QString& id) {
        events.push_back("open " + id.toStdString());
    });
    auto m = installAppMenus(&bar, s);

    QStringList menus;
    for (auto* a : bar.actions()) menus << a->text();
    EXPECT_EQ(menus, (QStringList{"&Tessarune", "&Assistant", "&Utilities", "&Window", "&Help"}));

    struct Item {
        QAction* action;
        QString title;
        QString shortcut;
        std::vector<std::string> events;
    };
    // An empty event list means that the item did nothing the list records. Its effect is then
    // checked elsewhere: programs in `launched`, links in `urls`, and the update check through the
    // updater, which refuses at this point.
    const std::vector<Item> items = {
        {m.about, "About Tessarune", "", {"activate", "open about-tessarune"}},
        {m.checkForUpdates, "Check for Updates\u2026", "", {}},
        {m.settings, "Settings\u2026", "Ctrl+,", {"settings"}},
        {m.quit, "Quit Tessarune", "Ctrl+Q", {"quit"}},
        {m.loginItems, "Open Autostart Folder\u2026", "", {"login items"}},
        {m.fullDiskAccess, "Open Full Disk Access Settings\u2026", "", {}},
        {m.uninstall, "Uninstall and Disable Tessarune\u2026", "", {"uninstall"}},
        {m.helperLogs, "View Helper Log\u2026", "", {}},
        {m.temporalSearch, "Temporal Search\u2026", "Ctrl+Shift+F", {"activate", "open tessarune.search"}},
        {m.diskUtility, "Open Disks", "", {}},
        {m.terminal, "Open Terminal", "", {}},
        {m.help, "Tessarune Help", "Ctrl+?", {}},
    };
    for (const auto& item : items) {
        SCOPED_TRACE(item.title.toStdString());
        ASSERT_NE(item.action, nullptr);
        EXPECT_EQ(item.action->text(), item.title);
        EXPECT_EQ(item.action->shortcut().toString(), item.shortcut);
        if (!item.shortcut.isEmpty()) {
            EXPECT_EQ(item.action->shortcutContext(), Qt::ApplicationShortcut);
        }
        // Cleared before each trigger, so the comparison sees the effects of this one item and an
        // extra event fails it as much as a missing one.
        events.clear();
        item.action->trigger();
        EXPECT_EQ(events, item.events);
    }
    // The programs appear in the order in which the loop triggered their items. Hidden items are
    // triggered too, so this checks what they are wired to, and the next check that they are not
    // offered.
    EXPECT_EQ(launched, (std::vector<QString>{kDiskUtilityProgram, kTerminalProgram}));
    // Items that could only fail silently here are not shown: no such settings
    // page, and (in this test) neither tool installed.
    for (auto* hidden : {m.fullDiskAccess, m.diskUtility, m.terminal})
        EXPECT_FALSE(hidden->isVisible()) << hidden->text().toStdString();
    EXPECT_TRUE(m.loginItems->isVisible());
    ASSERT_EQ(urls.size(), 1u);  // Help only: the helper log does not exist
    EXPECT_EQ(urls[0], QUrl(kDocumentationURL));
    logExists = true;
    // The same action now opens the log, so its existence is looked up at each trigger and not
    // once when the menus are built. A log that appears while the application runs can be opened
    // without rebuilding the menus.
    m.helperLogs->trigger();
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[1], QUrl::fromLocalFile("/var/log/helper.log"));

    // No New item, nothing on Ctrl+N.
    for (auto* a : m.all) {
        EXPECT_NE(a->shortcut(), QKeySequence("Ctrl+N")) << a->text().toStdString();
        EXPECT_FALSE(a->text().startsWith("New")) << a->text().toStdString();
    }
    // The Window menu lists the single windows that have an entry; About has none.
    QStringList windowItems;
    // Index 3 is the Window menu, in the order checked above. Within it, index 1 is the Activity
    // window, whose shortcut is checked below.
    for (auto* a : bar.actions()[3]->menu()->actions()) windowItems << a->text();
    EXPECT_EQ(windowItems, (QStringList{"Tessarune", "Tessarune Activity", "Temporal Search", "Notifications"}));
    EXPECT_EQ(bar.actions()[3]->menu()->actions()[1]->shortcut(), QKeySequence("Ctrl+Shift+A"));

    // Updates: a refused check changes nothing; an allowed one marks and starts.
    m.checkForUpdates->trigger();
    EXPECT_FALSE(updater.isCheckingForUpdates());
    EXPECT_EQ(updater.started, 0);
    updater.can = true;
    m.checkForUpdates->trigger();
    EXPECT_TRUE(updater.isCheckingForUpdates());
    EXPECT_EQ(updater.started, 1);

    // The helper items reach the helper manager.
    const int registers = service.registerCalls;
    m.installHelper->trigger();
    settle();
    EXPECT_EQ(service.registerCalls, registers + 1);
    closeAllWindows();
}

TEST_F(ShellTest, SetupAssistantRefreshesTheSetupThenPresentsTheSheet) {
    struct Case {
        bool access, online, completes;
    };
    for (const auto& c : std::vector<Case>{{true, true, true}, {false, true, false}, {true, false, false}}) {
        SCOPED_TRACE(std::to_string(c.access) + std::to_string(c.online));
        // The key is removed before the new controller is made, so each case starts as a first
        // run. Otherwise the completion stored by the first case would carry over into the two
        // that must stay incomplete.
        preferences.remove(AppController::kOnboardingCompletedKey);
        controller = std::make_unique<AppController>(services());
        if (c.online)
            goOnline();
        else
            goOffline("down");
        access.granted = c.access;
        // Both counts are taken after the connection state was set up, so that setup's own probes
        // and pings are left out of the comparisons below.
        const int probes = access.probes;
        const int pings = endpoint.pingCalls;
        controller->openSetupAssistant();
        EXPECT_TRUE(controller->onboardingWasPresentedManually());
        EXPECT_FALSE(controller->onboardingIsRepair());
        EXPECT_GE(access.probes, probes + 1);  // the polling probes at once too
        EXPECT_EQ(controller->hasFDA(), c.access);
        // Completion takes both full disk access and a connection: with either one missing, the
        // flag and the stored preference stay false. It is decided before the call returns, from
        // the connection state already known, because no event has been processed yet and the new
        // ping has not gone out.
        EXPECT_EQ(controller->hasCompletedOnboarding(), c.completes);
        EXPECT_EQ(preferences.boolValue(AppController::kOnboardingCompletedKey), c.completes);
        EXPECT_TRUE(controller->showOnboarding()) << "presented also when the setup is complete";
        EXPECT_TRUE(controller->isPollingFullDiskAccess());
        EXPECT_EQ(endpoint.pingCalls, pings) << "the connection check is not awaited";
        settle();
        EXPECT_GT(endpoint.pingCalls, pings);
        // A second time while the sheet is up: shown still, refreshed again.
        controller->openSetupAssistant();
        EXPECT_TRUE(controller->showOnboarding());
        EXPECT_GE(access.probes, probes + 2);
    }
}

TEST_F(ShellTest, MainWindowShowsBothSheetsFromTheControllersFlags) {
    QFile eula(QString::fromStdString(eulaPath));
    ASSERT_TRUE(eula.open(QIODevice::WriteOnly));
    eula.write("Licence text.\n");
    eula.close();
    int onboardingViews = 0;
    RootServices root;
    // The factory counts how often the onboarding content is built and gives it a name to be found
    // by. Its parent is the widget passed in, so the sheet's side owns it.
    root.onboardingView = [&](AppController&, QWidget* parent) {
        ++onboardingViews;
        auto* w = new QLabel("onboarding", parent);
        w->setObjectName("onboardingContent");
        return static_cast<QWidget*>(w);
    };
    MainWindow window(content, root);

    // Set while the window is closed: shown when it opens.
    controller->setShowEULASheet(true);
    EXPECT_EQ(window.eulaSheet(), nullptr);
    window.show();
    settle();
    ASSERT_NE(window.eulaSheet(), nullptr);
    EXPECT_TRUE(window.eulaSheet()->isVisible());
    EXPECT_EQ(window.eulaSheet()->windowModality(), Qt::WindowModal);
    EXPECT_NE(window.eulaSheet()->findChild<EULAView*>(), nullptr);
    // Only its buttons close the licence sheet.
    window.eulaSheet()->reject();
    EXPECT_TRUE(controller->showEULASheet());
    ASSERT_NE(window.eulaSheet(), nullptr);

    // The onboarding waits for the licence.
    controller->setShowOnboarding(true);
    EXPECT_EQ(window.onboardingSheet(), nullptr);
    // Clearing one flag does two things in a row: the licence sheet goes, and the onboarding
    // sheet, whose flag was already set, takes its place. No events are processed in between, so
    // the switch happens inside the setter.
    controller->setShowEULASheet(false);
    EXPECT_EQ(window.eulaSheet(), nullptr);
    ASSERT_NE(window.onboardingSheet(), nullptr);
    EXPECT_NE(window.onboardingSheet()->findChild<QWidget*>("onboardingContent"), nullptr);
    EXPECT_EQ(onboardingViews, 1);

    // Closing the sheet clears the flag; nothing else runs.
    window.onboardingSheet()->reject();
    settle();
    EXPECT_FALSE(controller->showOnboarding());
    EXPECT_EQ(window.onboardingSheet(), nullptr);

    // Closing the window keeps the flag; reopening shows the sheet again.
    controller->setShowOnboarding(true);
    ASSERT_NE(window.onboardingSheet(), nullptr);
    // The sheet disappears here as it does after reject(), but the flag must tell the two apart:
    // dismissing the sheet clears it, while closing the window under it leaves it set for the next
    // time the window is shown.
    window.close();
    settle();
    EXPECT_TRUE(controller->showOnboarding());
    EXPECT_EQ(window.onboardingSheet(), nullptr);
    window.show();
    settle();
    EXPECT_NE(window.onboardingSheet(), nullptr);
    // The content is built anew for each presentation: once after the licence, once when the flag
    // was set again, and once when the window was reopened.
    EXPECT_EQ(onboardingViews, 3);
    window.close();
}

TEST_F(ShellTest, LicenceAcceptsTheTextShownAndQuitQuits) {
    struct Case {
        const char* name;
        QByteArray shown;
        QByteArray onDiskAtAccept;  // empty: unchanged
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{"unchanged", "Licence v1\n", "", true},
                                           {"changed after it was shown", "Licence v1\n", "Licence v2\n", false}}) {
        SCOPED_TRACE(c.name);
        controller = std::make_unique<AppController>(services());
        preferences.remove(AppController::kEULAHashKey);
        QFile f(QString::fromStdString(eulaPath));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.shown);
        f.close();
        // The view reads the file while it is being built, so what is written afterwards does not
        // change its text. The digest it keeps is the SHA-256 of the file's bytes in lower-case
        // hex.
        EULAView view(*controller);
        EXPECT_EQ(view.text()->toPlainText(), QString::fromUtf8(c.shown));
        EXPECT_EQ(view.shownDigest(),
                  QCryptographicHash::hash(c.shown, QCryptographicHash::Sha256).toHex().toStdString());
        if (!c.onDiskAtAccept.isEmpty()) {
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(c.onDiskAtAccept);
            f.close();
        }
        controller->setShowEULASheet(true);
        // Acceptance holds for the text that was on screen. With v1 shown and v2 on disk by the
        // time of the click, the licence must not count as accepted and the sheet's flag stays
        // set, so the user is not bound to words never displayed.
        view.acceptButton()->click();
        EXPECT_EQ(controller->isEULAAccepted(), c.accepted);
        EXPECT_EQ(controller->showEULASheet(), !c.accepted);
    }

    // No readable text: nothing to accept.
    QFile::remove(QString::fromStdString(eulaPath));
    EULAView missing(*controller);
    EXPECT_FALSE(missing.acceptButton()->isEnabled());

    // Quitting must stay possible when there is nothing to accept. The controller reports that it
    // is quitting right after the click; the termination itself is counted once the pending work
    // has settled.
    missing.quitButton()->click();
    EXPECT_TRUE(controller->isQuitting());
    settle();
    EXPECT_EQ(terminations, 1);
}

TEST_F(ShellTest, SettingsWindowSwitchesAndPanes) {
    SettingsRig rig(preferences);
    // The names bind to the members of SettingsRig by position, as references, so they are the
    // very objects the view is given.
    auto& [loginService, loginItem, notifications, hotKey, updater] = rig;
    SettingsView view({*controller, updater, preferences, loginItem, notifications, hotKey});
    view.show();

    EXPECT_TRUE(view.hotKeySwitch()->isChecked()) << "absent means on";
    // One click has to change two things together: the stored preference and the registration of
    // the key. The second click checks the way back, including that a key which was released can
    // be registered again.
    view.hotKeySwitch()->click();
    EXPECT_FALSE(preferences.boolValue(kTemporalHotkeyEnabledKey));
    EXPECT_FALSE(hotKey.isRegistered());
    view.hotKeySwitch()->click();
    EXPECT_TRUE(preferences.boolValue(kTemporalHotkeyEnabledKey));
    EXPECT_TRUE(hotKey.isRegistered());

    // Compared with the switch and not with a fixed value, so the check holds whichever state
    // alerts start in.
    view.alertsSwitch()->click();
    EXPECT_EQ(notifications.alertsEnabled(), view.alertsSwitch()->isChecked());

    // The update check says why it cannot run.
    view.updateButton()->click();
    EXPECT_FALSE(updater.isCheckingForUpdates());
    EXPECT_EQ(view.updateNote()->text().toStdString(), updater.unavailableReason());

    // The pane follows `settingsTab`; an unknown pane shows the general one.
    auto* extra = new QWidget;
    view.addPane("helper", "Helper", extra);
    controller->setSettingsTab("helper");
    EXPECT_EQ(view.currentPane(), "helper");
    controller->setSettingsTab("nothing");
    EXPECT_EQ(view.currentPane(), "general");
}

// At its smallest size every text of every pane is whole: switches and
// buttons at their width, wrapped notes with all their lines, every tab's
// title. The window could be made 149 by 120, which cut "Open Tessarune at
// login".
TEST_F(ShellTest, SettingsIsWholeAtItsMinimumSize) {
    SettingsRig rig(preferences);
    auto& [loginService, loginItem, notifications, hotKey, updater] = rig;
    SettingsView view({*controller, updater, preferences, loginItem, notifications, hotKey});
    view.show();
    // Qt limits a resize to the window's minimum size, so asking for 1 by 1 gives the smallest
    // size a user could reach. The pump lets the layouts finish before anything is measured.
    view.resize(1, 1);  // held at the minimum
    pump();
    SCOPED_TRACE(std::to_string(view.width()) + " x " + std::to_string(view.height()));
    auto* bar = view.findChild<QTabBar*>();
    ASSERT_TRUE(bar);
    EXPECT_GE(bar->width(), bar->sizeHint().width()) << "a tab's title is cut";
    for (const char* pane : {"general", "snapshots", "indexing"}) {
        SCOPED_TRACE(pane);
        controller->setSettingsTab(pane);
        pump();
        QScrollArea* scroll = nullptr;
        // Each pane's scroll area carries its id in the "paneID" property. Visibility is checked
        // as well, so the one found is on the tab that was just selected and has been laid out;
        // hidden widgets may still have old or default geometry.
        for (auto* s : view.findChildren<QScrollArea*>())
            if (s->isVisible() && s->property("paneID").toString() == pane) scroll = s;
        ASSERT_TRUE(scroll);
        const int right = scroll->viewport()->width();
        for (auto* button : scroll->widget()->findChildren<QAbstractButton*>()) {
            if (!button->isVisible()) continue;
            SCOPED_TRACE(button->text().toStdString());
            EXPECT_GE(button->width(), button->sizeHint().width());
            // Maps the button's right edge into the viewport's coordinates: a button at x 12 that
            // is 100 wide ends at 112, which must not go beyond the viewport's width. A wide
            // enough button can still be pushed out of view, which the width check alone would
            // miss.
            EXPECT_LE(button->mapTo(scroll->viewport(), QPoint(button->width(), 0)).x(), right);
        }
        for (auto* label : scroll->widget()->findChildren<QLabel*>()) {
            if (!label->isVisible() || label->text().isEmpty()) continue;
            SCOPED_TRACE(label->text().toStdString());
            // A wrapped label can be narrow and still complete if it has grown tall enough, so its
            // height is compared with what its present width needs. A label on a single line has
            // to have its full width instead.
            if (label->wordWrap()) {
                EXPECT_GE(label->height(), label->heightForWidth(label->width()));
            } else {
                EXPECT_GE(label->width(), label->sizeHint().width());
            }
            EXPECT_LE(label->mapTo(scroll->viewport(), QPoint(label->width(), 0)).x(), right);
        }
    }
}

// Each time it appears, the settings window shows the login item as the
// system has it, as the assistant does: never a state cached before a
// change made behind the manager.
TEST_F(ShellTest, SettingsShowsTheLoginItemAsTheSystemHasItWhenItAppears) {
    SettingsRig rig(preferences);
    auto& [loginService, loginItem, notifications, hotKey, updater] = rig;
    SettingsView view({*controller, updater, preferences, loginItem, notifications, hotKey});
    for (bool enabled : {true, false, true}) {
        SCOPED_TRACE(enabled ? "registered behind the manager" : "removed behind the manager");
        // Set on the fake service directly, so the manager gets no notice of the change. Going
        // from true to false and back makes a cached answer wrong at least once, and the hide at
        // the end of each round makes the next show count as a new appearance.
        loginService.enabled = enabled;
        view.show();
        EXPECT_EQ(view.loginItemSwitch()->isChecked(), enabled);
        EXPECT_EQ(loginItem.isEnabled(), enabled);
        view.hide();
    }
}

// Each control of the helper-setting panes saves through its setter, the
// other settings as the helper holds them; a refusal shows the helper's
// sentence and the control returns to the helper's value.
TEST_F(ShellTest, HelperSettingPanesSaveThroughTheirSettersAndShowARefusal) {
    // Plays a helper that accepts whatever it is sent: the reply is a pair of the settings just
    // received and a null error. A refusal, further down, is the reverse: null settings and an
    // error.
    helper.on(std::string(sel::setHelperSettings),
              [](const json& args) -> std::optional<json> { return json::array({args[0], nullptr}); });
    SettingsRig rig(preferences);
    auto& [loginService, loginItem, notifications, hotKey, updater] = rig;
    SettingsView view({*controller, updater, preferences, loginItem, notifications, hotKey});
    auto* snapshots = view.findChild<SnapshotSettingsPane*>();
    auto* indexing = view.findChild<IndexingSettingsPane*>();
    ASSERT_TRUE(snapshots && indexing);
    for (const char* pane : {"snapshots", "indexing"}) {
        controller->setSettingsTab(pane);
        EXPECT_EQ(view.currentPane(), pane);
    }
    // The panes show the helper's values once the settings have arrived, so the controls are not
    // read or clicked before that.
    ASSERT_TRUE(settleUntil([&] { return controller->helperSettingsLoaded(); }));
    EXPECT_TRUE(snapshots->badgesSwitch()->isEnabled());
    EXPECT_FALSE(snapshots->badgesSwitch()->isChecked());
    EXPECT_EQ(snapshots->retentionHoursBox()->value(), 24);
    // The editor holds one rule per line, and splitting at line breaks gives one more piece than
    // there are breaks, so the number of pieces equals the number of rules.
    EXPECT_EQ(size_t(indexing->pathRulesEdit()->toPlainText().split('\n').size()),
              HelperSettings::defaultExcludedPathRules().size());

    struct Case {
        const char* what;
        std::function<void()> act;
        const char* key;
        json stored;
    };
    // The cases build on one another: the settings are never reset between them, so each save
    // carries all earlier changes. That is why the badges case has to come first for the check on
    // finderBadgesEnabled in the loop.
    const Case cases[] = {
        {"badges", [&] { snapshots->badgesSwitch()->click(); }, "finderBadgesEnabled", true},
        {"sizes", [&] { snapshots->sizesSwitch()->click(); }, "measureSnapshotSizes", false},
        {"deletion", [&] { snapshots->automaticDeletionSwitch()->click(); }, "automaticDeletionEnabled", false},
        {"retention", [&] { snapshots->retentionHoursBox()->setValue(72); }, "safetySnapshotRetentionHours", 72},
        {"mode", [&] { indexing->modeBox()->setCurrentIndex(1); }, "indexingMode", "disabled"},
        {"battery", [&] { indexing->onBatterySwitch()->click(); }, "indexOnBattery", false},
        {"exclusions",
         [&] {
             // Three lines go in and two rules must come out: the spaces around "/srv/cache" are
             // trimmed and the empty line is dropped. Editing the fields saves nothing by itself;
             // the button sends both lists in a single call.
             indexing->pathRulesEdit()->setPlainText(" /srv/cache \n\n/var/tmp");
             indexing->directoryNamesEdit()->setPlainText("node_modules");
             indexing->saveExclusionsButton()->click();
         },
         "excludedPathRules", json::array({"/srv/cache", "/var/tmp"})},
    };
    for (const auto& c : cases) {
        const size_t before = callsOf(sel::setHelperSettings).size();
        c.act();
        ASSERT_TRUE(settleUntil([&] { return callsOf(sel::setHelperSettings).size() == before + 1; })) << c.what;
        auto sent = fromDataArg(callsOf(sel::setHelperSettings).back().args[0]);
        EXPECT_EQ(sent[c.key], c.stored) << c.what;
        EXPECT_EQ(sent["finderBadgesEnabled"], true) << c.what << ": the first save stays";
        // isVisibleTo asks whether the label would show if the pane did. The view is never shown
        // in this test and the Indexing tab was selected last, so plain isVisible would be false
        // whatever the label's state.
        EXPECT_FALSE(snapshots->errorLabel()->isVisibleTo(snapshots)) << c.what;
    }
    EXPECT_EQ(fromDataArg(callsOf(sel::setHelperSettings).back().args[0])["excludedDirectoryNames"],
              json::array({"node_modules"}));
    EXPECT_EQ(indexing->modeDetail()->text().toStdString(), std::string(detail(IndexingMode::disabled)));
    // One call for each case and none besides. Filling the controls with the helper's values, at
    // loading and after each reply, must not pass for a change by the user, or each reply would
    // lead to another save.
    EXPECT_EQ(callsOf(sel::setHelperSettings).size(), std::size(cases)) << "showing the values saved nothing";

    // A user who is no administrator: the helper's sentence, the helper's value.
    const std::string refusal =
        "This operation changes snapshots, volumes or settings, which only an administrator may do. Run it as root.";
    helper.answer(std::string(sel::setHelperSettings), json::array({nullptr, errorJSON(refusal, 1040)}));
    snapshots->badgesSwitch()->click();
    ASSERT_TRUE(settleUntil([&] { return snapshots->errorLabel()->isVisibleTo(snapshots); }));
    EXPECT_EQ(snapshots->errorLabel()->text().toStdString(), refusal);
    // The first case left badges on, so this click turned the switch off, and the refusal has to
    // bring it back to on. The battery switch below goes the other way: its case left it off, the
    // click turns it on, and it must end up off.
    EXPECT_TRUE(snapshots->badgesSwitch()->isChecked());
    EXPECT_TRUE(controller->finderBadgesEnabled());
    indexing->onBatterySwitch()->click();
    ASSERT_TRUE(settleUntil([&] { return indexing->errorLabel()->isVisibleTo(indexing); }));
    EXPECT_FALSE(indexing->onBatterySwitch()->isChecked());
}

// Sizes need btrfs quotas: the Snapshots pane names each volume that has
// them off, with the command that turns them on, and nothing once they are on.
TEST_F(ShellTest, SnapshotsPaneNamesTheVolumesWhoseSizesNeedQuotas) {
    SnapshotsTab tab(*this);
    auto* snapshots = tab.pane;
    ASSERT_TRUE(snapshots);
    // Of the three volumes just Data is marked as having quotas off. Media and the ext4 volume are
    // there to show that the sentence leaves out the others.
    auto data = volume("AAAA-1111", "Data", "/mnt/data");
    data.quotasOff = true;
    auto media = volume("BBBB-2222", "Media", "/mnt/media");
    controller->applyVolumes({data, media, volume("CCCC-3333", "Stick", "/media/stick", "ext4")}, false, false);
    settle();
    EXPECT_TRUE(snapshots->quotasNote()->isVisibleTo(snapshots));
    EXPECT_EQ(snapshots->quotasNote()->text().toStdString(),
              "Snapshot sizes of Data cannot be measured while btrfs quotas are off; turn them on with: btrfs quota "
              "enable /mnt/data.");
    data.quotasOff = false;
    controller->applyVolumes({data, media}, false, false);
    settle();
    EXPECT_FALSE(snapshots->quotasNote()->isVisibleTo(snapshots));

    // Quotas turned on by hand while the window is open (no listing): the
    // pane reads them again when it is shown and on the activity poll. The
    // command names a mount path with a space as one word.
    const std::string spaced = "/media/alice/My Disk";
    // The case of the pane being shown runs first, before the test starts the polling, so the
    // note's disappearance there cannot be the poll's doing.
    for (const bool byPoll : {false, true}) {
        SCOPED_TRACE(byPoll ? "on the poll" : "when the pane is shown");
        auto disk = volume("DDDD-4444", "My Disk", spaced);
        disk.quotasOff = true;
        quotasOffAt[spaced] = true;
        controller->applyVolumes({disk}, false, false);
        settle();
        EXPECT_EQ(snapshots->quotasNote()->text().toStdString(),
                  "Snapshot sizes of My Disk cannot be measured while btrfs quotas are off; turn them on with: btrfs "
                  "quota enable '/media/alice/My Disk'.");
        // Changes what a new reading of the quotas will find, while the volume that was applied
        // still says they are off. The note can therefore go away just by reading again, not by
        // redrawing from the list.
        quotasOffAt[spaced] = false;
        if (byPoll) {
            controller->startActivityPolling();
            advance(5100ms);
        } else {
            controller->setSettingsTab("indexing");
            settle();
            controller->setSettingsTab("snapshots");
            settle();
        }
        EXPECT_FALSE(snapshots->quotasNote()->isVisibleTo(snapshots));
    }
}

// Quotas belong to the file system: nine volumes of one file system with
// quotas off make one sentence, with one command, shown whole in the
// window at its size; another file system has a sentence of its own.
TEST_F(ShellTest, SnapshotsPaneSaysTheQuotaSentenceOncePerFileSystem) {
    SnapshotsTab tab(*this);
    auto* snapshots = tab.pane;
    ASSERT_TRUE(snapshots);
    std::vector<APFSVolume> listed;
    // The nine volumes have different ids, names and mount paths but the same container, which is
    // what makes them one file system. The Archive volume added below has a container of its own
    // and so gets a sentence of its own.
    for (int i = 0; i < 9; ++i) {
        auto v = volume("ID-" + std::to_string(i), "sub" + std::to_string(i), "/media/sub" + std::to_string(i));
        v.bsdName = "loop0s" + std::to_string(256 + i);
        v.container = "loop0";
        v.quotasOff = true;
        listed.push_back(v);
    }
    auto other = volume("ID-X", "Archive", "/media/archive");
    other.bsdName = "loop1s5";
    other.container = "loop1";
    other.quotasOff = true;
    listed.push_back(other);
    controller->applyVolumes(listed, false, false);
    settle();
    pump();
    // One line per file system. The lines are put in a set, so the test does not depend on which
    // file system comes first; their number is checked beforehand because a set would hide a
    // repeated sentence.
    const auto lines = snapshots->quotasNote()->text().split('\n');
    ASSERT_EQ(lines.size(), 2) << snapshots->quotasNote()->text().toStdString();
    std::set<std::string> sentences;
    for (const auto& line : lines) sentences.insert(line.toStdString());
    // The sentence names the first two volumes and counts the rest: nine less two leaves "7 other
    // volumes". The command uses the mount path of the first volume, since quotas switched on
    // there hold for the whole file system.
    EXPECT_EQ(sentences,
              (std::set<std::string>{"Snapshot sizes of sub0, sub1 and 7 other volumes cannot be measured while btrfs "
                                     "quotas are off; turn them on with: btrfs quota enable /media/sub0.",
                                     "Snapshot sizes of Archive cannot be measured while btrfs quotas are off; turn "
                                     "them on with: btrfs quota enable /media/archive."}));
    EXPECT_TRUE(showsWholeText(snapshots->quotasNote(), &tab.view));
}

// At the settings window's smallest size every note of every pane shows
// whole, once scrolled to: the quota sentences and the automatic deletion's
// note lost their last and first lines when squeezed.
TEST_F(ShellTest, SettingsNotesShowWholeAtTheSmallestWindowSize) {
    SnapshotsTab tab(*this);
    std::vector<APFSVolume> listed;
    for (int i = 0; i < 9; ++i) {
        auto v = volume("ID-" + std::to_string(i), "sub" + std::to_string(i), "/media/sub" + std::to_string(i));
        v.bsdName = "loop0s" + std::to_string(256 + i);
        v.container = "loop0";
        v.quotasOff = true;
        listed.push_back(v);
    }
    auto other = volume("ID-X", "Archive", "/media/archive");
    other.bsdName = "loop1s5";
    other.container = "loop1";
    other.quotasOff = true;
    listed.push_back(other);
    controller->applyVolumes(listed, false, false);
    settle();
    // Where the notes were cut (352 by 422), or as narrow as the window
    // goes where a switch's title needs more (SettingsIsWholeAtItsMinimumSize).
    tab.view.resize(QSize(352, 422).expandedTo(tab.view.minimumSizeHint()));
    pump();
    // expandedTo takes the larger value for width and height separately: a minimum of 380 by 300,
    // for example, would give 380 by 422. The width may therefore exceed 352, but a minimum height
    // above 422 fails the next check, because the window would no longer be as low as the test
    // needs.
    ASSERT_EQ(tab.view.width(), std::max(352, tab.view.minimumSizeHint().width()));
    ASSERT_LE(tab.view.height(), 422);
    ASSERT_TRUE(tab.pane->quotasNote()->isVisibleTo(&tab.view));
    for (const char* pane : {"general", "snapshots", "indexing"}) {
        controller->setSettingsTab(pane);
        pump();
        auto* shown = tab.view.findChild<QTabWidget*>()->currentWidget();
        // Counts the labels that were really checked. Without it a pane whose labels were all
        // hidden or empty would pass with nothing examined.
        int notes = 0;
        for (auto* label : shown->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(&tab.view) || label->text().isEmpty()) continue;
            // Brings the label into the viewport before it is measured, since a note that has to
            // be scrolled to is allowed and one that is cut is not. The zero margins scroll no
            // further than needed.
            if (auto* scroll = qobject_cast<QScrollArea*>(shown)) scroll->ensureWidgetVisible(label, 0, 0);
            pump();
            ++notes;
            EXPECT_TRUE(showsWholeText(label, &tab.view)) << pane;
        }
        EXPECT_GT(notes, 2) << pane;
        // With the variable set, a picture of each pane is saved for looking at, scrolled back to
        // the top first. The pictures take no part in the result: nothing checks that saving
        // worked.
        if (const char* build = std::getenv("TESSARUNE_BUILD_DIR")) {
            const QString artifacts = QString(build) + "/test-artifacts/app";
            QDir().mkpath(artifacts);
            if (auto* scroll = qobject_cast<QScrollArea*>(shown)) scroll->ensureVisible(0, 0);
            pump();
            tab.view.grab().save(artifacts + "/settings-smallest-" + pane + ".png");
        }
    }
}

// A key another client holds: the switch stays on, says why the key does
// nothing, and turning it off and on tries the grab again.
TEST_F(ShellTest, SettingsKeySwitchShowsAFailedGrabAndRetries) {
    // The first grab fails and the later ones succeed: ++attempts > 1 is false for 1 and true for
    // 2. The note is present just while the key is wanted but not held, so it goes away both when
    // the switch is turned off and when a grab succeeds.
    struct TakenOnce final : TemporalHotKey {
        int attempts = 0;
        std::string note() const override { return isWanted() && !isRegistered() ? "Ctrl+Alt+Y is taken." : ""; }
        bool install() override { return ++attempts > 1; }
    };
    fakes::FakeLoginItemService loginService;
    LoginItemManager loginItem(loginService, preferences);
    NotificationSettings notifications(preferences);
    TakenOnce hotKey;
    UnavailableUpdater updater;
    // Made before the view exists, so the window opens on a failure that has already happened and
    // must show its note from the start.
    hotKey.setRegistered(true);  // the launch's attempt
    SettingsView view({*controller, updater, preferences, loginItem, notifications, hotKey});
    view.show();
    EXPECT_TRUE(view.hotKeySwitch()->isChecked());
    EXPECT_FALSE(hotKey.isRegistered());
    EXPECT_TRUE(view.hotKeyNote()->isVisibleTo(&view));
    EXPECT_EQ(view.hotKeyNote()->text(), "Ctrl+Alt+Y is taken.");

    view.hotKeySwitch()->click();
    EXPECT_FALSE(view.hotKeyNote()->isVisibleTo(&view)) << "off: nothing to explain";
    view.hotKeySwitch()->click();
    // Two attempts in all: the one at launch and the one from turning the switch on again. Opening
    // the window and turning the switch off must not try to grab the key.
    EXPECT_EQ(hotKey.attempts, 2);
    EXPECT_TRUE(hotKey.isRegistered());
    EXPECT_FALSE(view.hotKeyNote()->isVisibleTo(&view));
}

TEST_F(ShellTest, SettingsWindowLookupAndFocus) {
    struct Case {
        QString id, title;
        Qt::WindowFlags flags;
        bool settings;
    };
    // Either the object name or the title can identify the window: the second row matches by name
    // under an unrelated title, the third by title without a name. The window's kind counts too,
    // so the right title on a frameless window or a popup is not enough.
    const std::vector<Case> cases = {
        {"tessarune.Settings", "", Qt::Window, true},
        {"com.Preferences.x", "Other", Qt::Window, true},
        {"", "Tessarune Settings", Qt::Window, true},
        {"", "Tessarune Preferences", Qt::Window, true},
        {"", "Settings of Tessarune", Qt::Window, false},
        {"", "Tessarune settings", Qt::Window, false},  // case matters
        {"", "Tessarune Settings", Qt::Window | Qt::FramelessWindowHint, false},
        {"", "Tessarune Settings", Qt::Popup, false},
        {"tessarune.main", "Tessarune", Qt::Window, false},
    };
    for (const auto& c : cases) {
        QWidget w(nullptr, c.flags);
        w.setObjectName(c.id);
        w.setWindowTitle(c.title);
        EXPECT_EQ(isSettingsWindow(&w), c.settings) << c.id.toStdString() << " / " << c.title.toStdString();
    }

    closeAllWindows();
    EXPECT_EQ(settingsWindow(), nullptr);
    QWidget other;
    other.setWindowTitle("Tessarune");
    other.show();
    // Attempts below 1 do nothing; none found: the attempts run out quietly.
    focusSettingsWindow(clock, 0);
    // Three attempts are started with no settings window to find, and the clock is moved on far
    // enough to use them up. None may be left pending, or it could restore the window made below
    // and hide a failure of the later call.
    focusSettingsWindow(clock, 3);
    advance(1s);
    QWidget settings;
    settings.setObjectName("tessarune.Settings");
    settings.setWindowTitle("Tessarune Settings");
    settings.show();
    // Minimised, with another window activated after it, so that bringing it back is something the
    // focus call has to do and not the state it started in.
    settings.showMinimized();
    other.activateWindow();
    pump();
    EXPECT_EQ(settingsWindow(), &settings);
    focusSettingsWindow(clock, 3);
    EXPECT_TRUE(settings.isMinimized()) << "not before 0.05 s";
    advance(100ms, 50ms);
    EXPECT_FALSE(settings.isMinimized());
    EXPECT_TRUE(settings.isVisible());
}

// Adds the delegate with counters in place of quitting and opening the main window. Each test
// decides when the delegate is made, by its first call of delegate().
class DelegateTest : public ShellTest {
protected:
    // The delegate's decisions depend on which windows are showing, so any left over from earlier
    // tests are hidden first.
    DelegateTest() {
        for (auto* w : QApplication::topLevelWidgets()) w->hide();
    }
    // Made on first use and kept until `delegate_` is reset, after which the next call makes a new
    // one. The tray answer is read through the fixture at the moment it is asked for, so a test
    // can change `hasTray` at any time.
    AppDelegate& delegate() {
        if (!delegate_) {
            delegate_ = std::make_unique<AppDelegate>(AppDelegate::Services{
                preferences, hotKey, notifier, links, [this] { return hasTray; }, [this] { ++quits; },
                [this] { ++mainOpens; }});
        }
        return *delegate_;
    }
    // Runs what the delegate has put off to a later turn of the event loop. Three passes leave
    // room for work that itself queues more work. The calls do not wait for new events, and the
    // fixture's clock is not moved.
    void turn() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }

    TemporalHotKey hotKey;
    fakes::FakeDesktopNotifier notifier;
    std::vector<std::string> opened;
    // The dispatcher's targets just record: a search adds "search", a version request adds its
    // focus path. The volume list has a single entry, v1 mounted at /srv/data, so links in these
    // tests have to refer to that volume to open anything.
    DeepLinkDispatcher links{{[this] { opened.push_back("search"); },
                              [this](const VersionControlRequest& r, bool) { opened.push_back(r.focusPath.value_or("")); },
                              [] {
                                  return std::vector<volumes::APFSVolume>{volume("v1", "Data", "/srv/data")};
                              },
                              [](const std::string&) {}}};
    bool hasTray = false;
    int quits = 0, mainOpens = 0;
    // Declared last and so destroyed first, while the key, notifier and links handed to it are
    // still there.
    std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(DelegateTest, HotKeyPreferenceDecidesTheRegistrationAfterLaunch) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> stored;
        bool registered;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, true},
        {"true", true, true},
        {"false", false, false},
        {"0", 0, false},
        {"1", 1, true},
        {"text", "no", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tr::testing::TempDir prefsDir("app-hotkey-prefs");
        if (c.stored) {
            // The stream is a temporary that closes at the end of this statement, so the file is
            // complete before Preferences reads it. In the absent case no file is written at all.
            // Numbers count as switches (0 off, 1 on), while a text such as "no" is not understood
            // and leaves the key on, as if nothing were stored.
            std::ofstream(prefsDir.file("preferences.json"))
                << nlohmann::json{{"temporalHotkeyEnabled", *c.stored}}.dump();
        }
        Preferences prefs(prefsDir.path(), [](const std::string&) {});
        TemporalHotKey key;
        AppDelegate d({prefs, key, notifier, links, [] { return true; }, [] {}, [] {}});
        d.applicationDidFinishLaunching();
        EXPECT_FALSE(key.isRegistered()) << "registered one turn later";
        turn();
        EXPECT_EQ(key.isRegistered(), c.registered);
        // Registering again installs no second handler.
        key.setRegistered(true);
        // Holds for all the cases: where the preference was on, this registration is the second
        // and must reuse the handler; where it was off, it is the first and installs it. The key
        // is new in each case, so the count starts from zero.
        EXPECT_EQ(key.handlerInstalls(), 1);
    }
}

TEST_F(DelegateTest, ClosingTheLastTitledWindowQuitsOnlyWithoutATray) {
    struct Case {
        bool tray;
        bool keepSettings;  // a second titled window stays open
        int quits;
        AppDelegate::ActivationPolicy policy;
    };
    using P = AppDelegate::ActivationPolicy;
    const std::vector<Case> cases = {
        {false, false, 1, P::accessory},
        {true, false, 0, P::accessory},
        {false, true, 0, P::regular},
        {true, true, 0, P::regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tray) + std::to_string(c.keepSettings));
        hasTray = c.tray;
        quits = 0;
        // Each case gets a fresh delegate, so no activation policy or pending decision carries
        // over from the one before.
        delegate_.reset();
        delegate().applicationDidFinishLaunching();
        QWidget main, settings;
        QWidget panel(nullptr, Qt::Popup);  // no title: keeps nothing regular
        main.show();
        panel.show();
        if (c.keepSettings) settings.show();
        main.close();
        // The decision waits a turn so that it is made on the windows still open after the close
        // has finished, not while it is going on.
        EXPECT_EQ(quits, 0) << "decided one turn later";
        turn();
        EXPECT_EQ(quits, c.quits);
        EXPECT_EQ(delegate().activationPolicy(), c.policy);
        // Closing the second titled window leaves just the popup, which does not count. The
        // delegate must now do what it does for a single window: become an accessory, and quit if
        // there is no tray, so the count goes from 0 to 1 in the case without one.
        if (c.keepSettings) {
            settings.close();
            turn();
            EXPECT_EQ(delegate().activationPolicy(), P::accessory);
            EXPECT_EQ(quits, c.tray ? 0 : 1);
        }
        panel.hide();
    }
}

TEST_F(DelegateTest, SearchItemsOpenTheirVersionLink) {
    struct Case {
        std::string type;
        std::optional<std::string> identifier;
        bool handled;
        std::vector<std::string> opened;
    };
    // The identifier is split at its first bar: "v1|/srv/data/a|b.txt" gives volume v1 and path
    // /srv/data/a|b.txt, so a bar in a file name survives. Taking off the mount path /srv/data
    // leaves "/a|b.txt" as the focus path. Without a bar there is no path, and the item is
    // refused.
    const std::vector<Case> cases = {
        {kSearchItemActivityType, "v1", false, {}},
        {kSearchItemActivityType, "v1|/srv/data/a.txt", true, {"/a.txt"}},
        {kSearchItemActivityType, "v1|/srv/data/a|b.txt", true, {"/a|b.txt"}},
        {kSearchItemActivityType, std::nullopt, false, {}},
        {"com.example.other", "v1|/srv/data/a.txt", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier.value_or("(none)"));
        opened.clear();
        // The return value has to say at once whether the activity is taken, while the opening
        // itself waits for the next turn. A refused activity must open nothing after that turn
        // either.
        EXPECT_EQ(delegate().continueUserActivity(c.type, c.identifier), c.handled);
        EXPECT_TRUE(opened.empty()) << "opened one turn later";
        turn();
        EXPECT_EQ(opened, c.opened);
    }
}

TEST_F(DelegateTest, ClickedNotificationsAndReopenGoWhereTheyShould) {
    delegate().applicationDidFinishLaunching();
    // The launch step installs this callback, so it is checked before it is called: calling an
    // empty std::function throws. The link is followed within the call, with no turn needed.
    ASSERT_TRUE(notifier.activated);
    notifier.activated("tessarune://search");
    EXPECT_EQ(opened, std::vector<std::string>{"search"});

    // No window showing: regular again and the main window opens.
    delegate().updateActivationPolicy();
    EXPECT_EQ(delegate().activationPolicy(), AppDelegate::ActivationPolicy::accessory);
    // The argument says that no window is visible. The answer comes at once and the opening
    // follows a turn later, together with the change back to the regular policy.
    EXPECT_TRUE(delegate().shouldHandleReopen(false));
    turn();
    EXPECT_EQ(mainOpens, 1);
    EXPECT_EQ(delegate().activationPolicy(), AppDelegate::ActivationPolicy::regular);
    // A window showing: nothing opens.
    QWidget shown;
    // With a titled window up, reopen must leave the count at 1, the value from the earlier
    // opening; a second opening would make it 2.
    shown.show();
    delegate().reopen();
    turn();
    EXPECT_EQ(mainOpens, 1);
}

}  // namespace
}  // namespace tr::app::testing
