// An installed gui-class client that runs the volume views against the
// installed helper, in a test host window (the main window comes with the
// shell), and prints what it saw; screenshots go to <artifacts>.
//   tessarune-volume-probe <socket> <helper> <device> <volumeUUID> <root> <artifacts> <diskutil> <prefix>
// The volume list is the mount table cut to the fixture's device, so the
// machine's own volumes never appear.
#include <QApplication>
#include <QTest>

#include <unistd.h>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "app/core/controller/AppController.hpp"
#include "app/core/controller/AppControllerVolumeHost.hpp"
#include "app/core/helper/HelperManager.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/shell/MenuBarPanelModel.hpp"
#include "app/core/settings/Preferences.hpp"
#include "app/platform/FileManager.hpp"
#include "app/platform/FullDiskAccessProbe.hpp"
#include "app/platform/SettingsBroadcaster.hpp"
#include "app/platform/SystemdServiceManager.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/VolumeChangeMonitor.hpp"
#include "app/core/volumes/VolumeEndpoint.hpp"
#include "app/core/volumes/VolumeHost.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/ui/shell/MenuBarPanel.hpp"
#include "app/ui/volumes/VolumeCards.hpp"
#include "app/ui/volumes/VolumeDetailPane.hpp"
#include "app/ui/volumes/VolumeSheets.hpp"
#include "app/ui/volumes/VolumeSidebar.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "app/core/comparison/DiffRequest.hpp"
#include "app/ui/snapshot-table/SnapshotSheets.hpp"
#include "app/ui/snapshot-table/SnapshotTableView.hpp"
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTableView>
#include <QToolButton>
#include "shared/client/HelperClient.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/tests/ProbeViews.hpp"
#include "app/tests/ProbeWiring.hpp"
#include "shared/volumes/VolumeService.hpp"

using namespace tr;
using namespace tr::app;
using namespace tr::app::probe;

namespace {

// Set once by main from argv[6], before the first screenshot; shoot() joins it with a bare file
// name, so the names passed there carry no folder.
std::string artifactsDir;

// Calls settle() before taking the picture. QWidget::grab() renders the widget itself rather than
// the screen, so a window lying over it does not show. The image format follows the suffix of the
// name. A failed save is only printed as "failed"; it does not go through the checks and so leaves
// the exit code alone.
void shoot(QWidget* w, const char* name) {
    settle();
    const QString file = QString::fromStdString(artifactsDir + "/" + name);
    std::printf("screenshot=%s %s\n", name, w->grab().save(file) ? "saved" : "failed");
}

// Asks the helper through the client instead of reading the cards, so the line shows what the
// helper holds after a click. On an error the same label is printed with the description, so the
// label appears in either case.
void printSchedule(client::HelperClient& client, const std::string& uuid, const char* label) {
    auto p = client.getSchedule(uuid);
    if (!p) {
        std::printf("%s=error %s\n", label, p.error().description.c_str());
        return;
    }
    // The tracked field is optional and prints three ways: "none" when it has no value, otherwise
    // "true" or "false". A schedule that is tracked and enabled, with daily among its cadences and
    // a 12000000000 byte limit, reads "tracked:true enabled:1 daily:1 lowSpace:12000000000".
    std::printf("%s=tracked:%s enabled:%d daily:%d lowSpace:%lld\n", label,
                p->tracked ? (*p->tracked ? "true" : "false") : "none", p->enabled ? 1 : 0,
                p->enabledCadences.count(SnapshotCadence::daily) ? 1 : 0, static_cast<long long>(p->lowSpaceBytes));
}

// Returns the first volume with this name, or null when there is none. The pointer is into the
// host's own list and must not be kept across a refresh, so the waits in main look the name up
// again on each poll.
const volumes::APFSVolume* byName(const VolumeHost& host, const std::string& name) {
    for (const auto& v : host.volumes())
        if (v.name == name) return &v;
    return nullptr;
}

}  // namespace

// Runs the steps in a fixed order on one set of objects: select the volume, panel, cards, schedule
// sheet, snapshot table, then adding and moving a volume. Later steps build on the state left by
// earlier ones. A failed check skips only the steps that need the missing object, and the result
// comes back as the exit code from check.rc.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Eight arguments plus the program name make nine. The ones not read here by index go on with
    // argv to ProbeWiring.
    if (argc < 9) {
        std::fprintf(stderr, "usage: %s <socket> <helper> <device> <volumeUUID> <root> <artifacts> <diskutil> <prefix>\n",
                     argv[0]);
        // 64 is the usual EX_USAGE code, which keeps a wrong call apart from a failed check.
        return 64;
    }
    const std::string device = argv[3], uuid = argv[4], root = argv[5];
    artifactsDir = argv[6];
    // Creates missing parent folders too, and an existing folder counts as success. If it cannot
    // be created, the screenshots report "failed".
    QDir().mkpath(QString::fromStdString(artifactsDir));
    // The application's own controller and helper manager.
    ProbeWiring w(&app, argv, root + "/probe-preferences");
    // Declared before the controller, whose services are built from it. Locals are destroyed in
    // reverse order, so the table outlives the controller, and the controller in turn outlives the
    // host and the views.
    CutMountTable table(device, root + "/probe-mountinfo", argv[7]);
    AppController controller(w.services(table));
    AppControllerVolumeHost host(controller);
    w.followSchedules(host);
    controller.followSchedules(w.schedules);
    w.helperManager.refreshInstallState();
    w.helperManager.refreshConnection(5);
    LinuxReclaimableSpace reclaimable;
    VolumeViewsContext context = probeViewsContext(w, host, reclaimable);
    std::vector<std::pair<std::string, std::string>> openedWindows;
    // Records each request to open a window instead of opening one; the compare step below reads
    // the last entry. The lambda holds a reference, so the vector has to stay declared before the
    // window whose views receive this context.
    context.openWindow = [&openedWindows](const std::string& id, const std::string& value) {
        openedWindows.emplace_back(id, value);
    };

    QMainWindow window;
    window.setWindowTitle("Tessarune");
    auto* split = new QSplitter(&window);
    auto* list = new VolumeListView(context, split);
    auto* detail = new VolumeDetailView(context, split);
    split->addWidget(list);
    split->addWidget(detail);
    // The main window's split at its default and minimum size.
    list->setMinimumWidth(290);
    list->setMaximumWidth(360);
    // 300 and 900 add up to the window's fixed width of 1200, and 300 lies within the list's
    // limits of 290 to 360.
    split->setSizes({300, 900});
    window.setCentralWidget(split);
    window.setFixedSize(1200, 640);
    window.show();
    // The callback refreshes the controller on this thread's event loop owner, so volume changes
    // made later in the run reach the list without a refresh call in those steps.
    VolumeChangeMonitor::shared().start(&app, [&controller] { controller.refreshVolumes(false); });

    controller.refreshVolumes(false);
    // The fixture volume has to be named "vol" for this wait to end early, although the selection
    // below goes by its UUID. Waiting for the loading flag alone could pass before the volume is
    // listed.
    runUntil([&] { return !controller.isLoadingVolumes() && byName(host, "vol") != nullptr; });
    Checks check;

    // The fixture volume, clicked in the sidebar.
    list->selectRow(uuid);
    check(runUntil([&] { return host.selected() && host.selected()->id == uuid; }), "select");
    std::printf("selected=%s\n", host.selected() ? host.selected()->id.c_str() : "none");
    auto* tracking = detail->trackingCard();
    auto* automatic = detail->automaticCard();
    // The result is ignored: this only gives the policy time to arrive before the screenshot, and
    // running out of time fails nothing.
    runUntil([&] { return w.schedules.policy(uuid).has_value(); });
    shoot(&window, "volume-window.png");

    // The tray panel over the same controller, as a widget (Xvfb has no tray).
    {
        MenuBarPanelModel panelModel(controller, FreeSpaceTracker::shared(), {});
        MenuBarPanel panel(panelModel);
        panel.move(40, 40);
        panel.show();
        runUntil([&] { return !panel.rows().empty() && controller.snapshotUsage(uuid).has_value(); }, 10000);
        std::printf("panel-rows=%zu\npanel-volumes=%zu\n", panel.rows().size(), controller.volumes().size());
        auto usage = controller.snapshotUsage(uuid);
        std::printf("panel-usage=%s\n", usage ? std::to_string(*usage).c_str() : "none");
        shoot(&panel, "menu-bar-panel.png");

        // The probe's controller has no licence accepted: the snapshot
        // button, its shortcut and the monitoring switch, pressed anyway,
        // take no snapshot and store nothing.
        auto safetySnapshots = [&] {
            // Counts over all listed volumes by asking the helper directly. A volume whose listing
            // fails adds nothing; two volumes with one and two matching names give 3.
            size_t n = 0;
            for (const auto& v : controller.volumes())
                if (auto listed = w.client.listSnapshots(v.id, false, false))
                    for (const auto& r : *listed) n += r.name.find(".safety.") != std::string::npos;
            return n;
        };
        // Gives "unread" when the settings cannot be fetched, so a failed call is not mistaken for
        // "off".
        auto monitoring = [&]() -> std::string {
            auto settings = w.client.getHelperSettings();
            return settings ? (settings->monitoringEnabled ? "on" : "off") : "unread";
        };
        const size_t before = safetySnapshots();
        const std::string monitoringBefore = monitoring();
        // Each control prints its own word when enabled and "-" when not, run together: all three
        // disabled read "---".
        std::printf("panel-before-licence-enabled=%s%s%s\n", panel.snapshotButton()->isEnabled() ? "button" : "-",
                    panel.snapshotAction()->isEnabled() ? "shortcut" : "-",
                    panel.monitoringSwitch()->isEnabled() ? "switch" : "-");
        // A Qt shortcut normally fires only in the active window, so without this the key press
        // below could do nothing for a reason unrelated to the licence.
        panel.activateWindow();
        QTest::mouseClick(panel.snapshotButton(), Qt::LeftButton);
        QTest::keyClick(&panel, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
        QTest::mouseClick(panel.monitoringSwitch(), Qt::LeftButton);
        panel.snapshotAction()->trigger();
        // Disabled widgets and actions ignore clicks and trigger(), so the attempts above may stop
        // at the controls. These two calls go past them to the model, which has to refuse by
        // itself.
        panel.model().snapshotAllVolumes();
        // Asks for the opposite of the current state, since storing the same value again would
        // look like "unchanged". From "on" it asks for false, from "off" or "unread" for true.
        panel.model().setMonitoring(monitoringBefore != "on");
        // Long enough for a snapshot of each volume and a settings save.
        runUntil([&] { return safetySnapshots() != before && monitoring() != monitoringBefore; }, 3000);
        // The wait above ends early only if both the count and the setting change. When neither
        // does, it runs its full time, so a late snapshot still has a chance to be counted here.
        std::printf("panel-before-licence-snapshots=%zu\n", safetySnapshots() - before);
        std::printf("panel-before-licence-monitoring=%s\n",
                    monitoring() == monitoringBefore ? "unchanged" : monitoring().c_str());
        shoot(&panel, "menu-bar-panel-before-licence.png");
        panel.hide();
    }

    // Each click is followed by a wait until the card has no call in flight, so that the next
    // click and the printed schedule do not overtake the change. Tracking is switched off and then
    // on again, which brings it back for the steps that follow.
    tracking->toggle()->click();
    check(runUntil([&] { return !tracking->inFlight(); }), "tracking off");
    printSchedule(w.client, uuid, "after-tracking-off");
    tracking->toggle()->click();
    check(runUntil([&] { return !tracking->inFlight(); }), "tracking on");
    printSchedule(w.client, uuid, "after-tracking-on");
    // Clicked once only, so the automatic switch stays flipped for the schedule sheet and for the
    // rest of the run.
    automatic->toggle()->click();
    check(runUntil([&] { return !automatic->inFlight(); }), "automatic switch");
    printSchedule(w.client, uuid, "after-automatic-switch");

    // The schedule sheet, opened by a click where the card's button is
    // drawn: nothing may lie over it at this size. Daily off, 12 GB, saved.
    {
        auto* button = automatic->configure();
        const QPoint centre = button->mapToGlobal(button->rect().center());
        // Returns whichever widget is on top at that screen point. If something covers the button,
        // the line below prints that widget's class name.
        QWidget* hit = QApplication::widgetAt(centre);
        std::printf("configure-hit=%s\n", hit == button ? "button" : hit ? hit->metaObject()->className() : "none");
        // isVisible() stays true for a widget scrolled or clipped out of sight; the visible region
        // is empty then, so both are asked.
        std::printf("configure-visible=%s\n", button->isVisible() && !button->visibleRegion().isEmpty() ? "yes" : "no");
        // The click goes to the widget found, with the point mapped into its own coordinates, and
        // not to the button by name. A covering widget would take the click, no sheet would open,
        // and the "schedule sheet" check would fail.
        if (hit) QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFromGlobal(centre));
        runUntil([&] { return automatic->settings() != nullptr; }, 3000);
    }
    auto* sheet = automatic->settings();
    if (check(sheet != nullptr, "schedule sheet")) {
        // Flips the loaded value instead of setting a fixed one, so the save carries a change
        // whichever way the box stood.
        sheet->row(SnapshotCadence::daily).on->setChecked(
            !sheet->row(SnapshotCadence::daily).on->isChecked());
        sheet->gigabytes()->setText("12");
        // setText() does not emit editingFinished as leaving the field would, so it is emitted by
        // hand before save().
        emit sheet->gigabytes()->editingFinished();
        shoot(sheet, "schedule-sheet.png");
        sheet->save();
        // The local sheet pointer is not used after save(); the card is asked instead whether it
        // still has a sheet.
        check(runUntil([&] { return automatic->settings() == nullptr; }), "sheet closes");
        printSchedule(w.client, uuid, "after-sheet");
    }

    // The snapshot table: create, tag, protect, mount, delete and compare.
    detail->chooseTab(DetailTab::snapshots);
    // qobject_cast gives null when the tab's widget is another type; the check then fails and the
    // whole snapshot part is skipped.
    if (auto* table = qobject_cast<SnapshotTableView*>(detail->snapshotTable()); check(table != nullptr, "table")) {
        auto& model = table->model();
        // Searches all rows of the model, not just those shown, so a search text does not hide a
        // match. The pointer is into the model's rows and is good only until they change.
        auto rowOf = [&](const QString& label) -> const snapshots::SnapshotRow* {
            for (const auto& r : model.allRows())
                if (r.labelText == label) return &r;
            return nullptr;
        };
        // Fills and submits the create sheet, then waits until a row with the label is listed. A
        // null shot means no screenshot. If the sheet does not open, nothing is created and the
        // check records it.
        auto create = [&](const QString& label, bool keep, const char* shot) {
            table->openCreate();
            if (!check(table->createSheet != nullptr, "create sheet")) return;
            table->createSheet->labelField()->setText(label);
            table->createSheet->keepOption()->setChecked(keep);
            if (shot) shoot(table->createSheet, shot);
            table->createSheet->create();
            check(runUntil([&] { return rowOf(label) != nullptr; }), "created listed");
        };
        create("probe-expiring", false, "create-sheet.png");
        create("probe-kept", true, nullptr);
        if (auto* r = rowOf("probe-expiring"))
            std::printf("expiring=%s|%d\n", r->kindText.toStdString().c_str(), r->snapshot.isProtected ? 1 : 0);
        if (auto* r = rowOf("probe-kept"))
            std::printf("kept=%s|%d\n", r->kindText.toStdString().c_str(), r->snapshot.isProtected ? 1 : 0);
        // Names are copied because the rows may be replaced by later steps, while the name keeps
        // identifying the snapshot. An empty string stands for a row that was not listed.
        const std::string expiring = rowOf("probe-expiring") ? rowOf("probe-expiring")->snapshot.name : "";
        const std::string kept = rowOf("probe-kept") ? rowOf("probe-kept")->snapshot.name : "";
        // Reads the host's records, where rowOf reads the table's rows, and returns a copy that
        // stays valid after a reload.
        auto recordOf = [&](const std::string& name) -> std::optional<protocol::SnapshotRecord> {
            for (const auto& r : host.snapshots())
                if (r.name == name) return r;
            return std::nullopt;
        };
        // A record that is gone reads as an empty one.
        auto recordOr = [&](const std::string& name) { return recordOf(name).value_or(protocol::SnapshotRecord{}); };
        // Builds a new menu for each call, so titles and enabled states fit the current record and
        // selection. Only an enabled item with exactly this title is triggered; a missing or
        // disabled one gives false. The menu is deleted on both paths, after the trigger, as the
        // action may belong to it.
        auto menuAction = [&](const QString& title) {
            auto* menu = table->buildContextMenu(table);
            for (auto* a : menu->actions())
                if (a->text() == title && a->isEnabled()) {
                    a->trigger();
                    delete menu;
                    return true;
                }
            delete menu;
            return false;
        };
        check(!expiring.empty() && !kept.empty(), "both listed");
        // A tag set, edited and cleared.
        detail->setSnapshotSelection({expiring});
        table->setSelection({expiring});
        // Picks the title by whether the record has a tag value, then waits twice: for the editor
        // to go away and for the record to hold the trimmed text. Typing "  release 1\n" waits for
        // "release 1". The second wait is not checked; the printed tag shows the outcome.
        auto tagTo = [&](const QString& typed, const char* shot) {
            if (!check(menuAction(recordOr(expiring).tag ? "Edit Tag\u2026" : "Add Tag\u2026"), "tag item")) return;
            if (!check(table->tagEditor != nullptr, "tag editor")) return;
            table->tagEditor->editor()->setPlainText(typed);
            if (shot) shoot(table->tagEditor, shot);
            emit table->tagEditor->saveRequested();
            runUntil([&] { return table->tagEditor == nullptr || !table->tagEditor->isVisible(); });
            runUntil([&] { return recordOr(expiring).tag.value_or("") == typed.trimmed().toStdString(); });
        };
        tagTo("  release 1\n", "tag-editor.png");
        std::printf("tag-set=%s\n", recordOr(expiring).tag.value_or("none").c_str());
        tagTo("release 2", nullptr);
        std::printf("tag-edited=%s\n", recordOr(expiring).tag.value_or("none").c_str());
        check(menuAction("Clear Tag"), "clear tag");
        // Both no tag and an empty tag count as cleared. The next line keeps them apart: "none"
        // for no tag, two quotes with nothing between for an empty one.
        runUntil([&] { return !recordOr(expiring).tag || recordOr(expiring).tag->empty(); });
        std::printf("tag-cleared=%s\n", recordOr(expiring).tag ? ("'" + *recordOr(expiring).tag + "'").c_str() : "none");
        // Protect and unprotect.
        check(menuAction("Protect Snapshot(s)"), "protect");
        runUntil([&] { return recordOr(expiring).isProtected; });
        std::printf("protected=%d\n", recordOr(expiring).isProtected ? 1 : 0);
        check(menuAction("Unprotect Snapshot(s)"), "unprotect");
        runUntil([&] { return !recordOr(expiring).isProtected; });
        // Inverted, so that 1 means success here as it does for "protected" above; "unmounted"
        // below works the same way.
        std::printf("unprotected=%d\n", recordOr(expiring).isProtected ? 0 : 1);
        // Mount from the menu: the dot; eject unmounts.
        check(menuAction("Mount Snapshot(s)"), "mount");
        runUntil([&] { return model.isMounted(expiring); }, 15000);
        std::printf("mounted=%d\n", model.isMounted(expiring) ? 1 : 0);
        {
            auto search = table->searchField();
            shoot(&window, "snapshot-table.png");
            auto* menu = table->buildContextMenu(table);
            // popup() returns at once, where exec() would block until the menu closes and the
            // screenshot could not be taken.
            menu->popup(table->table()->viewport()->mapToGlobal(QPoint(120, 40)));
            shoot(menu, "snapshot-menu.png");
            menu->close();
            delete menu;
            search->setText("no such snapshot");
            shoot(table, "snapshot-search-empty.png");
            // The loop below goes through the shown rows only, so the search has to be emptied
            // before the mounted row can be found.
            search->setText("");
        }
        // The eject button of the mounted row, pressed with the mouse while
        // another row is selected: it unmounts and the selection stays.
        table->setSelection({kept});
        for (size_t i = 0; i < model.shownCount(); ++i) {
            if (model.shownRow(i).snapshot.name != expiring) continue;
            auto* view = table->table();
            // visualRect() is in viewport coordinates, so the row is scrolled into view first;
            // otherwise the click could land outside the viewport.
            view->scrollTo(model.index(int(i), 0));
            const QRect cell = view->visualRect(model.index(int(i), 0));
            // Clicks 15 pixels in from the right edge of the first column, at mid height: a cell
            // whose right edge is 200 is clicked at x 185. A change to where the button is drawn
            // has to be followed here.
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(cell.right() - 15, cell.center().y()));
        }
        runUntil([&] { return !model.isMounted(expiring); }, 15000);
        std::printf("unmounted=%d\n", model.isMounted(expiring) ? 0 : 1);
        std::printf("selection-after-eject=%s\n",
                    model.selection() == std::set<std::string>{kept} ? "kept" : "changed");
        // Compare the two made here.
        table->setSelection({expiring, kept});
        // Opens no window here: the request lands in openedWindows, and its value is decoded back
        // into the two snapshot names. A key that does not decode prints "undecodable".
        table->compareSelected(false);
        if (!openedWindows.empty()) {
            auto request = DiffRequest::fromKey(openedWindows.back().second);
            std::printf("compare=%s %s|%s\n", openedWindows.back().first.c_str(),
                        request ? request->snapA.name.c_str() : "undecodable", request ? request->snapB.name.c_str() : "");
        }
        // Deleting the protected one asks twice.
        table->setSelection({kept});
        table->requestDeleteSelected();
        if (check(table->firstConfirm != nullptr, "first confirm")) {
            shoot(table->firstConfirm, "delete-confirm-first.png");
            // Buttons are found by their exact text, so a change of wording in the dialog has to
            // be made here too. Without a match nothing is clicked and the second dialog does not
            // come from this step.
            for (auto* b : table->firstConfirm->buttons())
                if (b->text() == "Delete anyway") b->click();
            runUntil([&] { return table->secondConfirm != nullptr && table->secondConfirm->isVisible(); }, 3000);
            // Read while the second dialog is waiting: 0 means the first answer alone has not
            // removed the snapshot.
            std::printf("deleted-after-first=%d\n", recordOf(kept) ? 0 : 1);
            if (check(table->secondConfirm != nullptr, "second confirm")) {
                shoot(table->secondConfirm, "delete-confirm-second.png");
                for (auto* b : table->secondConfirm->buttons())
                    if (b->text() == "Delete protected snapshot") b->click();
                runUntil([&] { return !recordOf(kept); }, 15000);
                std::printf("deleted-after-second=%d\n", recordOf(kept) ? 0 : 1);
            }
        }
        table->setSelection({});
        table->findChild<QToolButton*>("storageInfo")->click();
        runUntil([&] { return table->storagePopup != nullptr; }, 2000);
        if (table->storagePopup) {
            shoot(table->storagePopup, "storage-popover.png");
            table->storagePopup->close();
        }
    }

    // "+" on the file system: a new volume that the change monitor brings in.
    list->openAddVolume({device, QString::fromStdString(device)});
    auto* add = list->addVolumeSheet();
    if (check(add != nullptr, "add sheet")) {
        add->nameField()->setText("added");
        shoot(add, "add-volume-sheet.png");
        add->addButton()->click();
        check(runUntil([&] { return byName(host, "added") != nullptr; }), "added volume appears");
        if (!add && !list->addVolumeSheet()) std::printf("add-sheet=closed\n");
        if (list->addVolumeSheet()) std::printf("add-error=%s\n", list->addVolumeSheet()->errorText().toStdString().c_str());
    }
    if (const auto* added = byName(host, "added")) {
        std::printf("added=%s %s\n", added->bsdName.c_str(), added->mountPath.value_or("").c_str());
        // Copied because the pointer is into the host's list, which the mount changes below cause
        // to be refreshed.
        const auto volume = *added;
        // Moved to a folder under the root's /mnt, then back with "Default".
        list->openChangeMount(volume);
        auto* move = list->changeMountSheet();
        if (check(move != nullptr, "mount sheet")) {
            move->pathField()->setText(QString::fromStdString(root + "/mnt/moved"));
            shoot(move, "change-mount-sheet.png");
            move->changeButton()->click();
            // Looks the volume up on each poll, since it can be absent for a moment or sit at a
            // new address after a refresh. With a root of "/r" the expected path is
            // "/r/mnt/moved".
            check(runUntil([&] {
                      auto* v = byName(host, "added");
                      return v && v->mountPath == root + "/mnt/moved";
                  }),
                  "moved");
            if (auto* v = byName(host, "added")) std::printf("moved=%s\n", v->mountPath.value_or("").c_str());
        }
        // Lets the first sheet go before the next is opened, so that changeMountSheet() below does
        // not return the old one.
        runUntil([&] { return list->changeMountSheet() == nullptr; }, 5000);
        list->openChangeMount(*byName(host, "added"));
        if (auto* back = list->changeMountSheet()) {
            back->defaultButton()->click();
            // The default place is the volume's name under the root's media folder:
            // "/r/media/added" for a root of "/r".
            check(runUntil([&] {
                      auto* v = byName(host, "added");
                      return v && v->mountPath == root + "/media/added";
                  }),
                  "back to default");
            if (auto* v = byName(host, "added")) std::printf("default=%s\n", v->mountPath.value_or("").c_str());
        }
    }
    shoot(&window, "volume-window-after.png");
    // _exit() below does not flush stdio buffers, so the printed results are written out first.
    std::fflush(stdout);
    // Calls still on the helper-call queue borrow the objects above.
    w.client.invalidateAllConnections();
    // Returning from main destroys the locals, which is only done once the queue is empty. If it
    // is still busy after 30 seconds, _exit() ends the process without running destructors, so no
    // queued call sees a destroyed object, and the exit code stays the same.
    if (!waitForQueuedWork(std::chrono::seconds(30))) {
        std::fflush(stdout);
        _exit(check.rc);
    }
    return check.rc;
}
