// The tray panel, offscreen, over a controller on the scripted helper: the
// volume order and row figures, the low-space lines, "Scanning volumes…",
// the all-volume snapshot held while it runs, the monitoring switch's save
// and where each button leads.
#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/core/shell/MenuBarPanelModel.hpp"
#include "app/core/tests/ControllerHarness.hpp"
#include "app/ui/shell/MenuBarPanel.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"

namespace tr::app::testing {
namespace {

// Builds a test volume mounted at /media/<name>. `bsdName` is the slice and `container` the device
// it sits on, as in "loop0s256" on "loop0"; a file system that fills its device passes the same
// string for both, as Media does with "sds1".
APFSVolume onDevice(std::string name, std::string bsdName, std::string container, std::string kind = "btrfs") {
    auto v = volume("ID-" + name, name, "/media/" + name, std::move(kind));
    v.bsdName = std::move(bsdName);
    v.container = std::move(container);
    return v;
}

std::vector<std::string> names(const std::vector<APFSVolume>& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.name);
    return out;
}

// Containers compare with their digits read as numbers, so loop2 comes before loop10. The Backup
// role outweighs the container: by loop1 alone, Backups would stand between the loop0 volumes and
// "two".
TEST(MenuBarPanelOrder, BackupsLastThenContainerThenName) {
    auto backup = onDevice("Backups", "loop1s256", "loop1");
    backup.role = "Backup";
    const std::vector<APFSVolume> list = {
        backup,
        onDevice("Media", "sds1", "sds1", "ext4"),  // its own device, no slice of "sd"
        onDevice("root", "nvme0n1p2s5", "nvme0n1p2"),
        onDevice("work", "loop0s256", "loop0"),
        onDevice("ten", "loop10s256", "loop10"),
        onDevice("data", "loop0s258", "loop0"),
        onDevice("two", "loop2s256", "loop2"),
        onDevice("Archive", "loop0s257", "loop0"),
        onDevice("Data", "loop0s259", "loop0"),
    };
    // data and Data are equal without case and keep their input order.
    EXPECT_EQ(names(panelVolumeOrder(list)),
              (std::vector<std::string>{"Archive", "data", "Data", "work", "two", "ten", "root", "Media", "Backups"}));
    EXPECT_EQ(names(list).front(), "Backups") << "the controller's list is not sorted in place";
}

// Without an own figure, the snapshots are the usage cut to 0..used and the live part is the rest:
// used 600 with usage 900 gives 600 and 0. With an own figure, that is the live part and the
// snapshots get at most what remains of used: own 200 with usage 900 gives 200 and 600 - 200 =
// 400.
TEST(MenuBarPanelFigures, ClampsAndScale) {
    struct Case {
        const char* what;
        int64_t used, total, available;
        std::optional<int64_t> own, usage;
        int64_t snapshots, live, scale;
        bool legend;
    } cases[] = {
        {"usage within used", 600, 1000, 400, {}, 100, 100, 500, 1000, true},
        {"no usage figure", 600, 1000, 400, {}, {}, 0, 600, 1000, false},
        {"usage above used", 600, 1000, 400, {}, 900, 600, 0, 1000, true},
        {"negative usage", 600, 1000, 400, {}, -5, 0, 600, 1000, false},
        {"negative used", -50, 1000, 400, {}, 30, 0, 0, 1000, false},
        {"the quota figure is the volume's use", 600, 1000, 400, 200, 50, 50, 200, 1000, true},
        {"snapshots hold what the volume deleted", 600, 1000, 400, 20, 300, 300, 20, 1000, true},
        {"snapshots cut to used beside the volume", 600, 1000, 400, 200, 900, 400, 200, 1000, true},
        {"total 0", 10, 0, 0, {}, 4, 4, 6, 1, true},
        {"total 1", 10, 1, 0, {}, 0, 0, 10, 1, false},
    };
    // The cases differ only in the figures; the device and the kind stay the same, as the row
    // arithmetic is what is tested. The case name goes into each message, since the loop reports
    // the same source line for all of them.
    for (const auto& c : cases) {
        APFSVolume v = onDevice("v", "loop0s256", "loop0");
        v.usedBytes = c.used;
        v.totalBytes = c.total;
        v.availableBytes = c.available;
        v.ownUsedBytes = c.own;
        auto f = panelRowFigures(v, c.usage);
        EXPECT_EQ(f.snapshotBytes, c.snapshots) << c.what;
        EXPECT_EQ(f.liveBytes, c.live) << c.what;
        // The scale is the divisor of the two shares, so a total of 0 has to become 1 and not
        // divide by zero.
        EXPECT_EQ(f.scale, c.scale) << c.what;
        // The free figure is passed through as reported and not worked out from total minus used:
        // with used -50 of 1000 it is still 400, not 1050.
        EXPECT_EQ(f.freeBytes, c.available) << c.what;
        EXPECT_EQ(f.showsSnapshotLegend(), c.legend) << c.what;
        // Never past the bar, whatever the figures.
        EXPECT_GE(f.liveShare(), 0.0) << c.what;
        // The total 0 case needs this most: live 6 and snapshots 4 over a scale of 1 would be ten
        // bars long if the shares were not limited.
        EXPECT_LE(f.liveShare() + f.snapshotShare(), 1.0) << c.what;
    }
    // A plain case with real sizes: 600 MB used less 100 MB in snapshots leaves 500 MB live. Over
    // 2000 MB that is 0.25, and the snapshots are 100 / 2000 = 0.05. The texts count in decimal
    // units, so 1'400'000'000 bytes read "1.4 GB".
    APFSVolume v = onDevice("v", "loop0s256", "loop0");
    v.usedBytes = 600'000'000;
    v.totalBytes = 2'000'000'000;
    v.availableBytes = 1'400'000'000;
    auto f = panelRowFigures(v, 100'000'000);
    EXPECT_DOUBLE_EQ(f.liveShare(), 0.25);
    EXPECT_DOUBLE_EQ(f.snapshotShare(), 0.05);
    EXPECT_EQ(f.freeText(), "1.4 GB free");
    EXPECT_EQ(f.liveText(), "500 MB used");
    EXPECT_EQ(f.snapshotText(), "100 MB in snapshots");
}

// The text is at most the first eight characters of the UUID, the ellipsis even when nothing was
// cut, and the free percentage with one decimal: 75 of 1000 gives 7.5%.
TEST(MenuBarPanelLowSpace, SummaryTexts) {
    struct Case {
        std::string uuid;
        int64_t total, free;
        const char* text;
    } cases[] = {
        {"1A2B3C4D-0000-4000-8000-000000000001", 1000, 75, "1A2B3C4D\u2026: 7.5% free"},
        {"ABCDEFGH", 1000, 10, "ABCDEFGH\u2026: 1.0% free"},  // eight characters still end in "…"
        {"abc", 1000, 0, "abc\u2026: 0.0% free"},
        {"0F0F0F0F-1", 0, 0, "0F0F0F0F\u2026: 100.0% free"},  // no total: all free
    };
    FreeSpaceTracker tracker;
    std::vector<protocol::VolumeFreeSpaceState> states;
    for (const auto& c : cases) {
        protocol::VolumeFreeSpaceState s;
        s.volumeUUID = c.uuid;
        s.totalBytes = c.total;
        s.freeBytes = c.free;
        // With a threshold of 100 bytes, the free figures 75, 10, 0 and 0 all count as low. That
        // includes the volume without a total, whose text says 100.0% free: the tracker compares
        // bytes, the text shows a percentage.
        s.lowSpaceBytesThreshold = 100;
        EXPECT_EQ(lowSpaceSummaryText(s), QString::fromUtf8(c.text)) << c.uuid;
        states.push_back(s);
    }
    protocol::VolumeFreeSpaceState plenty;
    plenty.volumeUUID = "PLENTY";
    plenty.totalBytes = 1000;
    plenty.freeBytes = 900;
    plenty.lowSpaceBytesThreshold = 100;
    // 900 bytes free is above the threshold of 100, so this fifth state must not add a line to the
    // four.
    states.push_back(plenty);
    tracker.update(states);
    auto lines = lowSpaceSummary(tracker);
    EXPECT_EQ(lines.size(), 4u) << "only volumes below their threshold";
    for (const auto& l : lines) EXPECT_FALSE(l.startsWith("PLENTY"));
}

// Widgets need a QApplication before the controller harness makes a core one.
class PanelWidgets : public ::testing::Environment {
public:
    // QApplication keeps a reference to argc and uses argv for as long as it lives, hence the
    // statics. The platform has to be in the environment before the application is constructed. An
    // application that already exists is kept, since Qt allows one at a time.
    void SetUp() override {
        static int argc = 1;
        static char name[] = "tr_app_content_tests";
        static char* argv[] = {name, nullptr};
        qputenv("QT_QPA_PLATFORM", "offscreen");
        if (!QCoreApplication::instance()) new QApplication(argc, argv);
    }
};
// The pointer is never read; initialising it registers the environment before the tests run.
// GoogleTest then calls SetUp() ahead of the first fixture's constructor and deletes the
// environment itself.
const auto* const kPanelWidgets = ::testing::AddGlobalTestEnvironment(new PanelWidgets);

// A panel over the base fixture's controller. What the panel asks of the shell is written to
// `steps` in the order it arrives, so a test can compare both the calls and their sequence. The
// licence counts as accepted unless a test removes it again.
class PanelTest : public ControllerTest {
protected:
    PanelTest() {
        shell.makeRegular = [this] { steps.push_back("regular"); };
        shell.activate = [this] { steps.push_back("activate"); };
        shell.openWindow = [this](const std::string& id) { steps.push_back("open " + id); };
        shell.openSettings = [this] { steps.push_back("settings"); };
        shell.quit = [this] { steps.push_back("quit"); };
        acceptLicence();
    }
    // The panel's actions wait for the licence; most cases are about what
    // they do afterwards.
    void acceptLicence() {
        // The terms file and the stored hash have to come from the same bytes, as an acceptance
        // holds for one text in one version. The ASSERT leaves only this function, so on failure
        // the constructor goes on without an acceptance.
        QFile eula(QString::fromStdString(eulaPath));
        ASSERT_TRUE(eula.open(QIODevice::WriteOnly));
        eula.write(kTerms);
        eula.close();
        preferences.setString(AppController::kEULAVersionKey, AppController::kEULAVersion);
        preferences.setString(AppController::kEULAHashKey, termsDigest());
    }
    // Computed from kTerms each time, so the terms can be reworded without a digest to update. The
    // form is lower-case hex.
    static std::string termsDigest() {
        return QCryptographicHash::hash(kTerms, QCryptographicHash::Sha256).toHex().toStdString();
    }
    static constexpr const char* kTerms = "Terms of use\n";
    // The panel goes before the model it refers to, and both go before the base class takes down
    // the controller. pump() comes last, while the controller still exists, to deal with events
    // the two left behind.
    ~PanelTest() override {
        panel.reset();
        model.reset();
        pump();
    }
    // Builds the model and the panel on the first call and returns the same panel afterwards.
    // Helper answers, volumes or preferences that the construction should already see must be set
    // before that call. The panel is not shown here.
    MenuBarPanel& view() {
        if (!panel) {
            model = std::make_unique<MenuBarPanelModel>(*controller, freeSpace, shell);
            panel = std::make_unique<MenuBarPanel>(*model);
        }
        return *panel;
    }
    // A row without such a label gives an empty string, so the comparison in the test fails with a
    // message where a null pointer would have crashed it.
    static QString labelText(QWidget* row, const char* name) {
        auto* l = row->findChild<QLabel*>(name);
        return l ? l->text() : QString();
    }

    FreeSpaceTracker freeSpace;
    MenuBarPanelModel::Shell shell;
    // Shell calls in order of arrival; a test clears it before the action it is about.
    std::vector<std::string> steps;
    std::unique_ptr<MenuBarPanelModel> model;
    std::unique_ptr<MenuBarPanel> panel;
};

TEST_F(PanelTest, RowsFollowTheControllersVolumesAndUsage) {
    auto& p = view();
    EXPECT_TRUE(p.rows().empty());
    // isHidden() and not isVisible(): the panel has not been shown yet, so isVisible() would be
    // false for every child, whatever its own state.
    EXPECT_FALSE(p.scanningLabel()->isHidden());
    EXPECT_EQ(p.scanningLabel()->text(), "Scanning volumes\u2026");
    EXPECT_TRUE(p.lowSpaceSection()->isHidden()) << "no low volume: no space taken";

    auto data = onDevice("data", "loop0s256", "loop0");
    data.usedBytes = 600'000'000;
    data.totalBytes = 2'000'000'000;
    data.availableBytes = 1'400'000'000;
    // A label is the stick's own: shown as typed, never as markup.
    auto ext4 = onDevice("Media & <i>more</i>", "sds1", "sds1", "ext4");
    // The next appearance scans them and asks for their usage.
    scanned = {ext4, data};
    p.show();
    settle();
    auto rows = p.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(p.scanningLabel()->isHidden());
    // The scan returned the ext4 volume first; the rows follow the panel's order, where container
    // loop0 comes before sds1.
    EXPECT_EQ(labelText(rows[0], "name"), "data");
    EXPECT_EQ(shownTooltip(rows[0]->toolTip()), "Open data in Tessarune");
    EXPECT_EQ(labelText(rows[0], "free"), "1.4 GB free");
    // The harness's helper answers 100 bytes of snapshots; an ext4 volume is not asked.
    EXPECT_EQ(labelText(rows[1], "name"), "Media & <i>more</i>");
    EXPECT_EQ(shownTooltip(rows[1]->toolTip()), "Open Media & <i>more</i> in Tessarune");
    // Both forms are accepted: a row that never made the legend and one that keeps it hidden.
    auto* none = rows[1]->findChild<QWidget*>("snapshots");
    EXPECT_TRUE(!none || none->isHidden()) << "no figure: no snapshot legend";
    ASSERT_NE(rows[0]->findChild<QWidget*>("snapshots"), nullptr);
    // The legend can hold more than one label; its text is in the last.
    EXPECT_EQ(rows[0]->findChild<QWidget*>("snapshots")->findChildren<QLabel*>().back()->text(),
              "100 bytes in snapshots");

    // Low on space: one line per volume.
    protocol::VolumeFreeSpaceState low;
    low.volumeUUID = "1A2B3C4D-0000";
    low.totalBytes = 1000;
    low.freeBytes = 75;
    low.lowSpaceBytesThreshold = 100;
    freeSpace.update({low});
    // There is no settle() in between: the section has to follow the tracker within update()
    // itself.
    EXPECT_FALSE(p.lowSpaceSection()->isHidden());
    auto* line = p.lowSpaceSection()->findChild<QLabel*>("lowSpaceText");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), QString::fromUtf8("1A2B3C4D\u2026: 7.5% free"));
}

// New figures of the same volumes (the space poll's, every 5 s) go into the
// rows there are: the row under the pointer stays, and its click with it.
TEST_F(PanelTest, NewFiguresKeepTheRows) {
    auto& p = view();
    auto data = onDevice("data", "loop0s256", "loop0");
    data.totalBytes = 2'000'000'000;
    data.usedBytes = 600'000'000;
    data.availableBytes = 1'400'000'000;
    scanned = {data};
    p.show();
    settle();
    ASSERT_EQ(p.rows().size(), 1u);
    // The QPointer turns null when the row is deleted. A plain pointer would dangle, and a new row
    // at the same address could pass for the old one.
    QPointer<QWidget> row = p.rows()[0];

    data.usedBytes = 1'100'000'000;
    data.availableBytes = 900'000'000;
    scanned = {data};
    // The panel stays open, so these figures arrive through the controller and not through a new
    // appearance.
    controller->refreshVolumes(false);
    settle();
    ASSERT_TRUE(row);
    ASSERT_EQ(p.rows().size(), 1u);
    EXPECT_EQ(p.rows()[0], row.data());
    EXPECT_EQ(labelText(row, "free"), "900 MB free");

    // Mounted elsewhere meanwhile: the kept row opens the volume as listed now.
    data.mountPath = "/media/moved";
    scanned = {data};
    controller->refreshVolumes(false);
    settle();
    ASSERT_TRUE(row);
    EXPECT_EQ(p.rows()[0], row.data());
    // A row that had kept the volume it was built with would select the old path, /media/data.
    QTest::mouseClick(row, Qt::LeftButton);
    settle();
    ASSERT_TRUE(controller->selected());
    EXPECT_EQ(controller->selected()->mountPath, std::optional<std::string>("/media/moved"));

    // A different set of volumes cannot be filled into the old rows, so only the count is checked
    // here and not the identity of the first row.
    auto other = onDevice("other", "loop0s257", "loop0");
    scanned = {data, other};
    controller->refreshVolumes(false);
    settle();
    EXPECT_EQ(p.rows().size(), 2u) << "another volume: rows anew";
}

TEST_F(PanelTest, EachAppearanceScansAndRefreshesUsage) {
    auto data = onDevice("data", "loop0s256", "loop0");
    scanned = {data};
    auto& p = view();
    const size_t usage = callsOf(sel::snapshotUsageTotal).size();
    // Both counts are taken after view(), so whatever building the panel asks for is not mistaken
    // for the work of an appearance.
    const int before = scans;
    p.show();
    settle();
    EXPECT_EQ(scans, before + 1);
    ASSERT_EQ(p.rows().size(), 1u);
    p.hide();
    // Hiding and showing again counts as a new appearance, hence one more scan, although the list
    // has not changed.
    p.show();
    settle();
    EXPECT_EQ(scans, before + 2);
    // Only a lower bound: the number of scans is fixed at one per appearance, the number of usage
    // calls is not.
    EXPECT_GE(callsOf(sel::snapshotUsageTotal).size(), usage + 1);
}

TEST_F(PanelTest, SnapshotButtonIsDisabledWhileItsRunLasts) {
    controller->applyVolumes({onDevice("data", "loop0s256", "loop0")}, false, false);
    settle();
    // Returning nullopt leaves the call unanswered, so the run lasts until helper.reply() below.
    // `held` is 1 for that time and goes back to 0 just before the reply.
    helper.on(std::string(sel::createSafetySnapshot), [](const json&) -> std::optional<json> { return std::nullopt; });
    held = 1;
    auto& p = view();
    EXPECT_TRUE(p.spinner()->isHidden());
    EXPECT_EQ(p.snapshotAction()->shortcut(), QKeySequence("Ctrl+Shift+S"));
    // The shortcut works from whichever of the application's windows has the focus, not just from
    // the panel.
    EXPECT_EQ(p.snapshotAction()->shortcutContext(), Qt::ApplicationShortcut);

    p.snapshotButton()->click();
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::createSafetySnapshot).size() == 1; }));
    EXPECT_TRUE(model->isSnapshotting());
    EXPECT_FALSE(p.snapshotButton()->isEnabled());
    EXPECT_FALSE(p.snapshotAction()->isEnabled());
    EXPECT_FALSE(p.spinner()->isHidden());
    // Neither the shortcut nor a click starts a second run meanwhile.
    p.snapshotAction()->trigger();
    // Qt drops the click and the trigger because both are disabled. The direct call after them
    // gets past the widgets and checks the model's own guard.
    p.snapshotButton()->click();
    model->snapshotAllVolumes();
    settle();
    EXPECT_EQ(callsOf(sel::createSafetySnapshot).size(), 1u);

    held = 0;
    auto call = callsOf(sel::createSafetySnapshot)[0];
    // An answer is a pair of result and error; a null error means success.
    helper.reply(call, json::array({"safety", nullptr}));
    ASSERT_TRUE(settleUntil([&] { return !model->isSnapshotting(); }));
    EXPECT_TRUE(p.snapshotButton()->isEnabled());
    EXPECT_TRUE(p.snapshotAction()->isEnabled());
    EXPECT_TRUE(p.spinner()->isHidden());

    // From here the helper answers at once. The second call shows that the end of a run really
    // lets the next one start.
    helper.answer(std::string(sel::createSafetySnapshot), json::array({"safety", nullptr}));
    p.snapshotAction()->trigger();
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::createSafetySnapshot).size() == 2; }));
}

// Nothing in the panel acts before the licence is accepted: the snapshot
// button, its Ctrl+Shift+S and the monitoring switch are off and say why,
// and the model's actions called anyway ask nothing of the helper. They
// had taken a safety snapshot of every volume and stored monitoring off
// behind the licence sheet. Accept turns them on, with no second showing.
TEST_F(PanelTest, NothingActsBeforeTheLicenceIsAccepted) {
    // The fixture's constructor has accepted the licence already. Both keys have to go before
    // view() builds the model.
    preferences.remove(AppController::kEULAVersionKey);
    preferences.remove(AppController::kEULAHashKey);
    scanned = {onDevice("data", "loop0s256", "loop0")};
    controller->applyVolumes(scanned, false, false);
    // The helper would answer a snapshot, so an action that slipped through would be carried out
    // and counted, not left hanging.
    helper.answer(std::string(sel::createSafetySnapshot), json::array({"safety", nullptr}));
    auto& p = view();
    p.show();
    settle();
    const QString why = "Available once you accept the licence agreement.";
    EXPECT_FALSE(p.snapshotButton()->isEnabled());
    EXPECT_FALSE(p.snapshotAction()->isEnabled());
    EXPECT_FALSE(p.monitoringSwitch()->isEnabled());
    EXPECT_EQ(p.snapshotButton()->toolTip(), why);
    EXPECT_EQ(p.monitoringSwitch()->toolTip(), why);
    EXPECT_TRUE(p.monitoringSwitch()->isChecked()) << "the switch still shows the helper's value";

    // A baseline and not zero, as only writes caused by the actions below matter.
    const size_t settingsWrites = callsOf(sel::setHelperSettings).size();
    p.snapshotButton()->click();
    p.snapshotAction()->trigger();
    QTest::keyClick(&p, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    p.monitoringSwitch()->click();
    // Disabled widgets prove nothing about the model, so its two actions are called directly as
    // well.
    model->snapshotAllVolumes();
    model->setMonitoring(false);
    settle();
    EXPECT_TRUE(callsOf(sel::createSafetySnapshot).empty());
    EXPECT_EQ(callsOf(sel::setHelperSettings).size(), settingsWrites);
    EXPECT_FALSE(model->isSnapshotting());
    EXPECT_TRUE(p.spinner()->isHidden());

    // Accepted while the panel shows: both work from then on.
    acceptLicence();
    // No show() follows, so the panel has to learn of the acceptance from the controller while it
    // is open.
    controller->acceptEULA(termsDigest());
    settle();
    EXPECT_TRUE(p.snapshotButton()->isEnabled());
    EXPECT_TRUE(p.snapshotAction()->isEnabled());
    EXPECT_TRUE(p.monitoringSwitch()->isEnabled());
    EXPECT_TRUE(p.snapshotButton()->toolTip().isEmpty());
    p.snapshotAction()->trigger();
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::createSafetySnapshot).size() == 1; }));
    // Exactly one write more than the baseline: the attempts made before the acceptance were
    // dropped, not kept for later.
    p.monitoringSwitch()->click();
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::setHelperSettings).size() == settingsWrites + 1; }));
}

// The switch saves before the settings were ever loaded: the monitored
// folders and the other monitoring fields are the helper's, not the
// defaults the controller starts with.
TEST_F(PanelTest, MonitoringSwitchKeepsTheFoldersWhenSettingsAreNotLoadedYet) {
    // These fields stand for what the helper has stored. A save that started from the controller's
    // own defaults would overwrite them, and the comparisons below would show it.
    HelperSettings stored = HelperSettings::defaults();
    stored.monitoredPaths = {"/srv/projects", "/home/ana/Documents"};
    stored.monitoringSensitivity = "high";
    stored.monitoringAutoSnapshot = false;
    stored.monitoringProtectsSnapshots = true;
    stored.safetySnapshotRetentionHours = 72;
    helper.answer(std::string(sel::getHelperSettings), dataReply(toJSON(stored).dump()));
    helper.on(std::string(sel::setHelperSettings), [](const json&) -> std::optional<json> { return std::nullopt; });
    held = 1;
    auto& p = view();
    // The precondition of the whole case. The panel is not shown here, and the switch is on only
    // because the defaults say so.
    ASSERT_FALSE(controller->helperSettingsLoaded());
    ASSERT_TRUE(p.monitoringSwitch()->isChecked());

    p.monitoringSwitch()->click();
    EXPECT_TRUE(p.monitoringSwitch()->isChecked()) << "the switch stores nothing itself";
    // Between the click and this call the stored settings have to be fetched, since the save sends
    // the whole set and not just the changed field.
    ASSERT_TRUE(settleUntil([&] { return callsOf(sel::setHelperSettings).size() == 1; }));
    auto call = callsOf(sel::setHelperSettings)[0];
    // The settings travel encoded in the first argument and are decoded here to compare them field
    // by field.
    auto sent = fromDataArg(call.args[0]);
    EXPECT_EQ(sent["monitoringEnabled"], false);
    EXPECT_EQ(sent["monitoredPaths"], json::array({"/srv/projects", "/home/ana/Documents"}));
    EXPECT_EQ(sent["monitoringSensitivity"], "high");
    EXPECT_EQ(sent["monitoringAutoSnapshot"], false);
    EXPECT_EQ(sent["monitoringProtectsSnapshots"], true);
    EXPECT_EQ(sent["safetySnapshotRetentionHours"], 72);
    EXPECT_TRUE(p.monitoringSwitch()->isChecked()) << "moves only with the helper's answer";

    held = 0;
    // The helper confirms by returning the settings it was sent, with a null error. This answer is
    // what moves the switch to off.
    helper.reply(call, json::array({call.args[0], nullptr}));
    ASSERT_TRUE(settleUntil([&] { return !controller->monitoringEnabled(); }));
    EXPECT_FALSE(p.monitoringSwitch()->isChecked());

    // Refused: the switch stays where the helper has it.
    helper.answer(std::string(sel::setHelperSettings), json::array({nullptr, errorJSON("store degraded")}));
    // The switch is off now, so this click asks for on. The answer has no result but an error, and
    // the switch has to stay off.
    p.monitoringSwitch()->click();
    settle();
    // Two calls in all: the request did go out, so the unchanged switch comes from the refusal and
    // not from a click that was ignored.
    EXPECT_EQ(callsOf(sel::setHelperSettings).size(), 2u);
    EXPECT_FALSE(p.monitoringSwitch()->isChecked());
}

TEST_F(PanelTest, ButtonsLeadWhereTheySay) {
    auto data = onDevice("data", "loop0s256", "loop0");
    auto other = onDevice("other", "loop1s256", "loop1");
    scanned = {data, other};
    controller->applyVolumes(scanned, false, false);
    // The selection starts on "data", so the row click at the end has to change it and cannot pass
    // by accident.
    controller->setSelected(data);
    settle();
    auto& p = view();
    p.show();
    settle();
    // Search and About do without "regular", the main window and the settings ask for it first.
    // Quit calls nothing else. The row is looked up at the moment of the press, and rows()[1] is
    // "other" because loop0 sorts before loop1.
    struct Case {
        const char* what;
        std::function<void()> press;
        std::vector<std::string> steps;
    } cases[] = {
        {"search", [&] { p.searchButton()->click(); }, {"activate", "open tessarune.search"}},
        {"Open", [&] { p.openButton()->click(); }, {"regular", "activate", "open tessarune.main"}},
        {"Settings", [&] { p.settingsButton()->click(); }, {"regular", "activate", "settings"}},
        {"About", [&] { p.aboutButton()->click(); }, {"activate", "open about-tessarune"}},
        {"Quit", [&] { p.quitButton()->click(); }, {"quit"}},
        {"volume row", [&] { QTest::mouseClick(p.rows()[1], Qt::LeftButton); },
         {"regular", "activate", "open tessarune.main"}},
    };
    for (const auto& c : cases) {
        // Without this, each case would also see the steps of the ones before it.
        steps.clear();
        c.press();
        EXPECT_EQ(steps, c.steps) << c.what;
    }
    // The row also selects its volume and lists its snapshots.
    ASSERT_TRUE(controller->selected().has_value());
    // The volume row is the last case, so the selection it left is still in place here.
    EXPECT_EQ(controller->selected()->id, other.id);
    // Selecting "data" may have listed snapshots too, so the calls are searched for this volume's
    // id and not just counted.
    ASSERT_TRUE(settleUntil([&] {
        for (const auto& call : callsOf(sel::listSnapshots))
            if (call.args[0] == other.id) return true;
        return false;
    }));
}

}  // namespace
}  // namespace tr::app::testing
