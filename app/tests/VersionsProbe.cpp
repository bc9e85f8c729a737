// An installed gui-class client that runs the version browser against the
// installed helper on the fixture volume and prints what it saw.
//   tessarune-versions-probe browse <socket> <helper> <mountinfo> <diskutil> <volumeUUID> <artifacts>
//     (root) builds a history: files, a snapshot, deletes, a rename, a rewrite,
//     a second snapshot, a new file; then opens a link, searches, reads the
//     timeline and switches the tab away and back.
//   tessarune-versions-probe hidden <socket> <helper> <mountinfo> <diskutil> <volumeUUID>
//     (another user) lists the root and searches for what root keeps private.
//   tessarune-versions-probe open <socket> <helper> <mountinfo> <diskutil> <volumeUUID>
//     (root) opens versions from the timeline's rows: Quick Look, Browse in
//     Snapshot, a folder against its previous version and against the live
//     one; then closes the window.
//   tessarune-versions-probe returned <socket> <helper> <mountinfo> <diskutil> <volumeUUID> <artifacts>
//     (root) a file deleted, then restored from its snapshot and snapshotted
//     again: what the palette and the window's search call it, and the
//     timeline with both of its lives.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QListView>
#include <QTreeView>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/shell/DeepLinks.hpp"
#include "app/core/comparison/ComparisonReveal.hpp"
#include "app/core/versions/SnapshotMountLeases.hpp"
#include "app/core/inbox/NotificationInbox.hpp"
#include "app/core/search/TemporalSearchModel.hpp"
#include "app/core/versions/RestoreEndpoint.hpp"
#include "app/core/versions/VersionControlEndpoint.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/ui/versions/CompareSheet.hpp"
#include "app/ui/versions/FolderChangeList.hpp"
#include "app/ui/versions/PreviewSheet.hpp"
#include "app/ui/versions/PreviewView.hpp"
#include "app/ui/versions/VersionControlView.hpp"
#include "app/ui/versions/VersionSheets.hpp"
#include "app/ui/versions/VersionTimelinePane.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/runtime/Clock.hpp"

using namespace tr;
using namespace tr::app;
using namespace tr::app::probe;
namespace fs = std::filesystem;

namespace {

// The temporary stream truncates the file on opening and closes at the end of the statement, so
// the text is written out before a later snapshot is requested. The parent folder has to exist
// already.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Lists what the model exposes as rows at this moment, in row order, so the children of a folder
// appear once it is expanded and loaded. An entry is the path, its marks and a space, such as
// "/fresh.txt(new) ".
std::string treeRows(VersionBrowserModel& m) {
    std::string out;
    for (int r = 0; r < m.rowCount(); ++r) {
        const auto& item = m.itemAt(r);
        out += item.path + (item.isDeleted ? "(deleted)" : "") + (item.isUntracked ? "(new)" : "") + " ";
    }
    return out;
}

// Searches the whole widget tree below w by object name. Each text ends in "|", so even one blank
// label gives a non-empty string; the waits below rely on this to tell "no label built yet" from
// "built".
std::string labels(QWidget* w, const char* name) {
    std::string out;
    for (auto* l : w->findChildren<QLabel*>(name)) out += l->text().toStdString() + "|";
    return out;
}

// The file manager of the probe: takes every item and names it.
class RecordingFileManager final : public FileManager {
public:
    std::vector<std::string> shown;
    bool showFolder(const std::string&) override { return false; }
    bool showItem(const std::string& path) override {
        // Returning true reports the item as taken; the recorded path is what the wait after
        // Browse in Snapshot looks for.
        shown.push_back(path);
        return true;
    }
};

// A failed listing and a name that isn't listed both give nullopt; with equal names the first one
// listed wins.
std::optional<uint64_t> snapshotXID(client::HelperClient& client, const std::string& uuid, const std::string& name) {
    if (auto list = client.listSnapshots(uuid, false, false))
        for (const auto& s : *list)
            if (s.name == name) return s.xid;
    return std::nullopt;
}

// Picks the highest xid, so the order of the list doesn't matter. The result is empty when the
// listing fails or holds no snapshot.
std::string newestSnapshot(client::HelperClient& client, const std::string& uuid) {
    std::string name;
    uint64_t newest = 0;
    if (auto list = client.listSnapshots(uuid, false, false))
        for (const auto& s : *list)
            if (s.xid > newest) newest = s.xid, name = s.name;
    return name;
}

// The row widgets of the timeline, newest version first.
std::vector<QWidget*> versionRows(VersionTimelinePane* pane) {
    // Empty while the pane has no content. The pointers belong to the pane's widget tree, so
    // callers collect them again after a selection or a closed sheet instead of keeping old ones.
    std::vector<QWidget*> rows;
    if (pane->timelineContent())
        for (auto* w : pane->timelineContent()->findChildren<QWidget*>("versionRow")) rows.push_back(w);
    return rows;
}

// Finds the entry by its exact text and triggers it without opening the menu, so no popup has to
// be handled. False means that the row has no button, the button has no menu, or no entry has that
// text.
bool triggerCompare(QWidget* row, const QString& item) {
    auto* menu = row->findChild<QToolButton*>("compareMenu");
    if (!menu || !menu->menu()) return false;
    for (auto* action : menu->menu()->actions())
        if (action->text() == item) {
            action->trigger();
            return true;
        }
    return false;
}

// Opens versions through the timeline's rows; see the file's head.
int openVersions(QApplication& app, client::HelperClient& client, const std::string& uuid,
                 const volumes::APFSVolume& volume) {
    // Dereferenced without a check because main has already rejected a volume that has no mount
    // path.
    const fs::path mount = *volume.mountPath;
    fs::create_directories(mount / "docs");
    write(mount / "docs/a.txt", "one");
    write(mount / "docs/keep.txt", "kept");
    if (!snapshotIndexed(client, uuid, "first")) return 1;
    // Has to run before the next snapshot is made: it asks for the newest one, and after "second"
    // exists that would be a different snapshot.
    const std::string first = newestSnapshot(client, uuid);
    // Each rewrite of a.txt changes its size as well as its bytes: 3, then 15, then 19. keep.txt
    // isn't touched until it is removed from the live folder, so it belongs to the second
    // comparison and not to the first.
    write(mount / "docs/a.txt", "two, and longer");
    write(mount / "docs/b.txt", "new in the second");
    if (!snapshotIndexed(client, uuid, "second")) return 1;
    const std::string second = newestSnapshot(client, uuid);
    write(mount / "docs/a.txt", "three, the live one");
    write(mount / "docs/c.txt", "only live");
    fs::remove(mount / "docs/keep.txt");
    // The first snapshot is mounted before, as `trune mount` does.
    const auto firstXID = snapshotXID(client, uuid, first), secondXID = snapshotXID(client, uuid, second);
    // The first xid is needed for the mount made here, the second for the key under which the
    // leases are looked up.
    if (!firstXID || !secondXID) return 1;
    // Made directly through the client, so the lease registry holds nothing for it. That is why it
    // has to survive when the last lease goes. A failure is printed and the run goes on.
    auto before = client.mountSnapshot(first, uuid, *firstXID);
    std::printf("mounted-before=%s\n", before ? before->c_str() : before.error().description.c_str());

    // Order of declaration matters from here on: the registry refers to the mount endpoint, and
    // the service callbacks capture the registry and the file manager by reference. The windows
    // come last, so they are destroyed first.
    ClientVersionControlEndpoint endpoint(&app, client);
    ClientMountLeaseEndpoint mounts(&app, client);
    // Lines from the registry are printed with "log=", and the test requires that the output has
    // none.
    SnapshotMountLeases leases(mounts, runtime::Clock::system(),
                               [](const std::string& line) { std::printf("log=%s\n", line.c_str()); });
    RecordingFileManager files;
    // The last callback passes a holder's name to the registry, which then drops the leases of
    // that holder. Both windows below share these services and so share one registry.
    VersionControlServices services{endpoint, runtime::Clock::system(),
                                    revealInFileManager(HelperCalls::shared(), &app,
                                                        {[&files](const std::string& p) { return files.showItem(p); },
                                                         {}}),
                                    [&leases](const std::string& holder) { leases.release(holder); }};
    // Assigned after construction because it takes the showInFileManager callback that the
    // initializer above has just built.
    services.open = versionOpenServices(leases, client, services.showInFileManager);
    VersionControlWindow window(services, VersionControlRequest{uuid, volume.name, volume.mountPath, "/docs/a.txt"});
    window.resize(1000, 620);
    window.show();
    auto* view = window.view();
    auto* pane = view->timelinePane();
    // The timeline loads asynchronously. Two versions are required because the steps below use the
    // newest row and the one after it.
    runUntil([&] {
        return view->timeline().path() == "/docs/a.txt" && view->timeline().payload() &&
               view->timeline().versions().size() >= 2;
    }, 60000);
    auto rows = versionRows(pane);
    std::printf("file-versions=%zu\n", rows.size());
    // Also the way out when the wait above timed out, before rows[0] and rows[1] are touched.
    if (rows.size() < 2) return 1;
    const SnapshotMountLeases::Key secondKey{uuid, *secondXID};

    // Quick Look of the newest version: its snapshot mounted and pinned.
    rows[0]->findChild<QPushButton*>("quickLookVersion")->click();
    PreviewSheet* sheet = nullptr;
    // The sheet can exist before its snapshot is mounted, so both are awaited. The assignment
    // inside the condition leaves sheet null if none appeared.
    runUntil([&] { return (sheet = window.findChild<PreviewSheet*>()) != nullptr && leases.isPinned(secondKey); });
    const std::string leased = leases.leasedPath(secondKey).value_or("");
    std::printf("leased-path=%s\n", leased.c_str());
    std::printf("preview=%s\n", sheet ? sheet->preview()->path().toStdString().c_str() : "none");
    // Asks the helper directly, past the registry, to unmount the path that the preview is using.
    // The test expects an answer containing "in use"; an entry without an error would print
    // "unmounted".
    if (auto refused = client.unmountSnapshots({leased}); refused && !refused->empty())
        std::printf("same-user-unmount=%s\n", refused->front().error.value_or("unmounted").c_str());
    if (sheet) {
        // Deleted at once, so that a later findChild can't return this sheet. The lease stays, as
        // it is held for the window and not for the sheet.
        sheet->close();
        delete sheet;
    }
    settle();

    // Browse in Snapshot of the older version: the mount made before.
    rows = versionRows(pane);
    // Row 1 is the version from the first snapshot, so the revealed path has to lie under the
    // mount made before the registry existed.
    rows[1]->findChild<QPushButton*>("browseInSnapshot")->click();
    runUntil([&] { return !files.shown.empty(); });
    std::printf("revealed=%s\n", files.shown.empty() ? "" : files.shown.back().c_str());

    // The folder against its previous version: the index compares.
    view->browser().select("/docs");
    // The path check is essential: the timeline of a.txt already had two versions and could
    // satisfy the other conditions before the folder's own timeline arrives.
    runUntil([&] {
        return view->timeline().path() == "/docs" && view->timeline().payload() &&
               view->timeline().versions().size() >= 2;
    }, 60000);
    rows = versionRows(pane);
    std::printf("folder-versions=%zu\n", rows.size());
    // Taken before the comparison so that the two counts can be set side by side. The test wants
    // them equal, as in "1 of 1", which shows that comparing with the previous version mounted
    // nothing more.
    const size_t leasesBefore = leases.leaseCount();
    CompareSheet* compare = nullptr;
    // Prints one comparison as name=counts|paths|message, for example "1 added · 0 removed · 1
    // modified|/a.txt /b.txt |" with an empty message, then removes the sheet.
    auto compared = [&](const char* name) {
        // The sheet is looked up again on each poll because it may be created late, and its list
        // may follow later still. A list that has left the loading state must also be settled
        // before its rows are read.
        runUntil([&] {
            compare = window.findChild<CompareSheet*>();
            return compare && compare->changeList() && compare->changeList()->state() != FolderChangeList::State::loading &&
                   compare->changeList()->isSettled();
        }, 60000);
        // Without a change list the sheet's title is printed in place of the counts, which shows
        // in the test's output how far the comparison got.
        if (!compare || !compare->changeList()) {
            std::printf("%s=%s\n", name, compare ? compare->title().toStdString().c_str() : "none");
            return;
        }
        auto* list = compare->changeList();
        std::string paths;
        for (const auto& row : list->visibleRows()) paths += row.path + " ";
        std::printf("%s=%s|%s|%s\n", name, list->countsText().toStdString().c_str(), paths.c_str(),
                    list->messageText().toStdString().c_str());
        // With the sheet gone, the next call's findChild finds the new comparison and not this
        // finished one.
        compare->close();
        delete compare;  // not left for a later event loop
        settle();
    };
    // If the entry can't be triggered, no "with-previous" line is printed, and the test fails on
    // the missing field.
    if (rows.size() >= 2 && triggerCompare(rows[0], "With Previous Version")) compared("with-previous");
    std::printf("with-previous-leases=%zu of %zu\n", leases.leaseCount(), leasesBefore);
    rows = versionRows(pane);
    if (triggerCompare(rows[0], "With Current")) compared("with-current");

    // A second window previews the same version: one mount, two holders.
    VersionControlWindow other(services, VersionControlRequest{uuid, volume.name, volume.mountPath, "/docs/a.txt"});
    other.show();
    auto* otherPane = other.view()->timelinePane();
    runUntil([&] {
        return other.view()->timeline().payload() && other.view()->timeline().versions().size() >= 2;
    }, 60000);
    versionRows(otherPane)[0]->findChild<QPushButton*>("quickLookVersion")->click();
    // The first window still counts as a holder although its preview was deleted long ago, so the
    // second window's preview brings the number to two.
    runUntil([&] { return leases.holders(secondKey).size() == 2; });
    std::printf("shared-holders=%zu\n", leases.holders(secondKey).size());
    if (auto* s = other.findChild<PreviewSheet*>()) {
        s->close();
        delete s;
    }

    // Closing a window gives back its leases: the other window's holds the
    // shared mount; with the last holder gone the registry's mount goes and
    // the one made before stays.
    auto mounted = [](const std::string& p) { return TessaruneXPC::isMountedSnapshotPath(p) ? "mounted" : "unmounted"; };
    window.close();
    runUntil([&] { return leases.holders(secondKey).size() == 1; });
    settle();
    std::printf("after-first-close=second %s\n", mounted(leased));
    other.close();
    // The lease count can reach zero before the unmount has finished, so the wait needs both.
    runUntil([&] { return leases.leaseCount() == 0 && !TessaruneXPC::isMountedSnapshotPath(leased); });
    std::printf("after-close=second %s, first %s\n", mounted(leased), before ? mounted(*before) : "none");
    return 0;
}

// A file with two lives: written, snapshotted, deleted, snapshotted, put
// back from the first snapshot by the helper's restore, snapshotted again.
int returnedFile(QApplication& app, client::HelperClient& client, const std::string& uuid,
                 const volumes::APFSVolume& volume, const std::string& artifacts) {
    const fs::path mount = *volume.mountPath;
    write(mount / "doc5.txt", "the first life of doc5");
    const auto first = snapshotIndexed(client, uuid, "first");
    if (!first) return 1;
    // The next snapshot records the file's absence. Without it the two snapshots that hold the
    // file would follow each other with no gap, and there would be no second life to show.
    fs::remove(mount / "doc5.txt");
    if (!snapshotIndexed(client, uuid, "deleted")) return 1;
    auto job = client.startFileRestore(uuid, "/doc5.txt", *first, true, false, std::nullopt, std::nullopt);
    if (!job) {
        std::printf("restore=%s\n", job.error().description.c_str());
        return 1;
    }
    // Keeps the last status that could be read: a failed poll leaves it as it is and the wait goes
    // on until a terminal phase. "none" is printed if no poll succeeded.
    std::optional<protocol::RestoreJobStatus> status;
    runUntil([&] {
        auto s = client.restoreJobStatus(*job);
        if (s) status = *s;
        return status && status->isTerminal();
    }, 60000);
    // Looks at the live volume as well, so that the job's own report isn't the sole evidence that
    // the file is back.
    std::printf("restore=%s present=%s\n", status ? std::string(rawValue(status->phase)).c_str() : "none",
                fs::exists(mount / "doc5.txt") ? "yes" : "no");
    if (!snapshotIndexed(client, uuid, "returned")) return 1;

    ClientVersionControlEndpoint endpoint(&app, client);
    // The palette's search, as the hot key opens it.
    ClientRestoreEndpoint restores(&app, client);
    ClientMountLeaseEndpoint mounts(&app, client);
    SnapshotMountLeases leases(mounts, runtime::Clock::system(), [](const std::string&) {});
    // Captured by reference in the palette's volume callback, so it has to outlive the palette.
    const std::vector<volumes::APFSVolume> listed{volume};
    TemporalSearchModel palette({endpoint, restores, leases, runtime::Clock::system(), [&] { return listed; }, {}, {}});
    palette.setQuery("doc5");
    // Hits arrive first and their versions afterwards. The subtitles are read once every hit has
    // its versions; an empty hit list keeps the wait going.
    runUntil([&] {
        if (palette.isSearching() || palette.hits().empty()) return false;
        for (const auto& h : palette.hits())
            if (!h.versions) return false;
        return true;
    });
    std::string hits;
    for (const auto& h : palette.hits())
        hits += h.item.path + (h.item.isDeleted ? "(deleted)" : "(present)") + "[" +
                temporalHitSubtitle(h).toStdString() + "] ";
    std::printf("palette=%s\n", hits.c_str());

    VersionControlServices services{endpoint, runtime::Clock::system()};
    VersionControlWindow window(services, VersionControlRequest{uuid, volume.name, volume.mountPath, "/doc5.txt"});
    window.resize(1000, 620);
    window.show();
    auto* view = window.view();
    auto* pane = view->timelinePane();
    // The payload can be there before the pane has drawn it, so the wait also asks for a version
    // title in the content.
    runUntil([&] {
        return view->timeline().path() == "/doc5.txt" && view->timeline().payload() &&
               pane->timelineContent() && !labels(pane->timelineContent(), "versionTitle").empty();
    }, 60000);
    settle();
    std::printf("timeline-versions=%zu\n", versionRows(pane).size());
    std::printf("timeline-titles=%s\n", labels(pane->timelineContent(), "versionTitle").c_str());
    std::printf("timeline-badges=%s\n", labels(pane->timelineContent(), "changeBadge").c_str());
    std::string current;
    if (auto* row = pane->timelineContent()->findChild<QWidget*>("currentItemRow"))
        for (auto* l : row->findChildren<QLabel*>()) current += l->text().toStdString() + "|";
    std::printf("timeline-current=%s\n", current.c_str());
    // Renders the widget itself, so it works on the offscreen platform too. Saving doesn't create
    // the folder; the test makes it before starting the probe.
    std::printf("screenshot=%s\n",
                window.grab().save(QString::fromStdString(artifacts + "/versions-returned-file.png")) ? "saved"
                                                                                                   : "failed");
    window.searchField()->setText("doc5");
    runUntil([&] { return view->browser().searchResults().has_value() || view->browser().browserError(); });
    std::string found;
    // Both states are marked because the test compares the whole string, "/doc5.txt(present) ",
    // trailing space included.
    if (const auto& results = view->browser().searchResults())
        for (const auto& item : *results) found += item.path + (item.isDeleted ? "(deleted) " : "(present) ");
    std::printf("window-search=%s\n", found.c_str());
    window.close();
    settle();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Seven counts the program name, the mode and the five arguments that every mode takes; the
    // artifacts folder would be the eighth.
    if (argc < 7) return 2;
    const std::string mode = argv[1];
    QApplication app(argc, argv);
    // Fixes the formatting of numbers and dates before any window exists, so the printed texts
    // don't depend on the environment's locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    client::HelperClient client({argv[2], client::HelperRequirement{0, argv[3]}, nullptr});
    // Helper calls borrow only the client; every mode's objects below go
    // before this waits for them.
    EndQueuedWork end{client};
    // The order differs from the command line: diskutil is argv[5] and comes first, the mount
    // table is argv[4] and comes last.
    volumes::VolumeService service(argv[5], nullptr, argv[4]);
    const auto volumes = service.listVolumes(false, false);
    const std::string uuid = argv[6];
    std::optional<volumes::APFSVolume> volume;
    for (const auto& v : volumes)
        if (v.id == uuid) volume = v;
    // Everything below dereferences the volume and its mount path without asking again.
    if (!volume || !volume->mountPath) {
        std::printf("volume=missing\n");
        return 1;
    }
    const fs::path mount = *volume->mountPath;
    ClientVersionControlEndpoint endpoint(&app, client);
    VersionControlServices services{endpoint, runtime::Clock::system()};

    // Leaves before any file is written: this mode reads the history that an earlier browse run
    // left on the same volume.
    if (mode == "hidden") {
        VersionBrowserModel browser(endpoint, runtime::Clock::system(), false);
        browser.setRequest({uuid, volume->name, volume->mountPath, std::nullopt});
        browser.appear();
        runUntil([&] { return browser.rowCount() > 0 || browser.browserError(); });
        std::printf("hidden-root=%s\n", treeRows(browser).c_str());
        // Expanding starts a load, which is over when no path is loading. The rows are printed
        // whether or not the folder could be read, and the test requires that key.txt isn't among
        // them.
        browser.toggleFolder("/private");
        runUntil([&] { return browser.loadingPaths().empty(); });
        std::printf("hidden-private=%s error=%s\n", treeRows(browser).c_str(),
                    browser.browserError().value_or("").c_str());
        // Matches the name of key.txt, which lies inside root's private folder, so this user's
        // search has to count zero.
        browser.setSearchText("key");
        runUntil([&] { return browser.searchResults().has_value() || browser.browserError(); });
        std::printf("hidden-search=%zu\n", browser.searchResults() ? browser.searchResults()->size() : 0);
        return 0;
    }

    if (mode == "open") return openVersions(app, client, uuid, *volume);
    if (mode == "returned") return returnedFile(app, client, uuid, *volume, argc > 7 ? argv[7] : ".");

    // The history.
    fs::create_directories(mount / "Projects");
    write(mount / "Projects/plan.md", "one");
    write(mount / "Projects/gone.txt", "soon gone");
    write(mount / "draft.txt", "a draft");
    // The modes are set before the first snapshot, so they are part of it. At 0755 the volume's
    // root can be entered by another user, while 0700 closes this folder to anyone but its owner
    // and root.
    fs::create_directories(mount / "private");
    write(mount / "private/key.txt", "secret");
    ::chmod((mount / "private").c_str(), 0700);
    ::chmod(mount.c_str(), 0755);
    if (!snapshotIndexed(client, uuid, "first")) return 1;
    // Each change feeds one expectation: the removal a deleted row, the rename a "Renamed from
    // draft.txt" badge and a deleted draft.txt, and the rewrite, from 3 to 15 bytes, an edit badge
    // with a plus sign.
    fs::remove(mount / "Projects/gone.txt");
    fs::rename(mount / "draft.txt", mount / "final.txt");
    write(mount / "Projects/plan.md", "two, and longer");
    if (!snapshotIndexed(client, uuid, "second")) return 1;
    // Written after the last snapshot, which is what makes its row carry "(new)".
    write(mount / "fresh.txt", "not in any snapshot");

    // A link opens the window with the file selected.
    std::vector<std::unique_ptr<VersionControlWindow>> windows;
    InMemoryNotificationInbox inbox;
    DeepLinkDispatcher::Targets targets;
    targets.openVersions = [&](const VersionControlRequest& r, bool) {
        windows.push_back(std::make_unique<VersionControlWindow>(services, r));
    };
    targets.volumes = [&] { return volumes; };
    targets.hasIndexedSnapshot = [&](const std::string& id, std::function<void(Result<bool>)> done) {
        endpoint.hasIndexedSnapshot(id, std::move(done));
    };
    targets.inbox = &inbox;
    targets.clock = &runtime::Clock::system();
    DeepLinkDispatcher links(targets);
    // Leaves the slashes literal and encodes other reserved characters. The link carries the
    // absolute path on the mount, while the test expects the selection as "/Projects/plan.md",
    // relative to the volume.
    const QByteArray path = QByteArray::fromStdString((mount / "Projects/plan.md").string()).toPercentEncoding("/");
    links.dispatch("tessarune://versions?path=" + path.toStdString());
    // Whether a snapshot is indexed is answered through a callback, so the window may open after
    // dispatch has returned.
    runUntil([&] { return !windows.empty(); });
    if (windows.empty()) {
        std::printf("window=none\n");
        return 1;
    }
    auto& window = *windows[0];
    window.resize(1000, 620);
    window.show();
    auto* view = window.view();
    auto* pane = view->timelinePane();
    runUntil([&] { return pane->timelineContent() && !labels(pane->timelineContent(), "versionTitle").empty(); });
    std::printf("selected=%s\n", view->browser().selection().value_or("").c_str());
    std::printf("title=%s\n", window.windowTitle().toStdString().c_str());
    std::printf("plan-versions=%s\n", labels(pane->timelineContent(), "changeBadge").c_str());
    std::printf("rows=%s\n", treeRows(view->browser()).c_str());
    settle();
    std::printf("screenshot=%s\n",
                window.grab().save(QString::fromStdString(std::string(argv[7]) + "/versions-installed.png")) ? "saved"
                                                                                                         : "failed");

    // The timeline of the renamed file.
    view->browser().select("/final.txt");
    // Needs the path as well as the payload, since the timeline of plan.md is already loaded in
    // the same pane.
    runUntil([&] { return view->timeline().path() == "/final.txt" && view->timeline().payload().has_value(); });
    settle();
    std::printf("final-versions=%s\n", labels(pane->timelineContent(), "changeBadge").c_str());

    // Search finds the deleted file.
    window.searchField()->setText("gone");
    runUntil([&] { return view->browser().searchResults().has_value() || view->browser().browserError(); });
    std::string hits;
    if (const auto& found = view->browser().searchResults())
        for (const auto& item : *found) hits += item.path + (item.isDeleted ? "(deleted) " : " ");
    std::printf("search=%s\n", hits.c_str());

    // The tab keeps its tree while another tab shows.
    QWidget host;
    // The host is the Qt parent of both layout and tab, so it deletes them when it goes out of
    // scope, which is before the services do.
    auto* layout = new QVBoxLayout(&host);
    auto* tab = new VersionControlTab(services, &host);
    layout->addWidget(tab);
    tab->present({uuid, volume->name, volume->mountPath, std::nullopt}, {});
    host.show();
    auto& tree = tab->view()->browser();
    runUntil([&] { return tree.rowCount() > 0; });
    tree.toggleFolder("/Projects");
    // An empty loading set alone could also mean that the load hasn't begun, so the child's row
    // must be present too; rowOf is negative for a path without a row.
    runUntil([&] { return tree.loadingPaths().empty() && tree.rowOf("/Projects/plan.md") >= 0; });
    tree.select("/Projects/gone.txt");
    tab->hide();
    settle();
    tab->show();
    // Nothing is toggled or selected again after the tab returns, so the row, the selection and
    // the expanded folder can come from the kept state alone.
    runUntil([&] { return tree.rowOf("/Projects/plan.md") >= 0; });
    settle();
    std::printf("tab-after-switch=%s %s\n", tree.selection().value_or("").c_str(),
                tree.expanded().contains("/Projects") ? "expanded" : "collapsed");
    return 0;
}
