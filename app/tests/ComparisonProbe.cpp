// An installed gui-class client that compares two snapshots of the fixture
// volume in comparison windows opened through the window registry, against
// the installed helper, and prints what it saw; screenshots go to <artifacts>.
//   tessarune-comparison-probe <socket> <helper> <device> <volumeUUID> <root> <artifacts> <diskutil> <prefix> <top level>
// The snapshots are made by another tool, in the file system's top level, so
// nothing has indexed them before the first comparison.
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QMainWindow>
#include <QProcess>
#include <QSplitter>
#include <QTreeView>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/core/AppControllerVolumeHost.hpp"
#include "app/core/ApplicationPreferences.hpp"
#include "app/core/HelperTrackers.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/tests/ProbeViews.hpp"
#include "app/tests/ProbeWiring.hpp"
#include "app/ui/AppScenes.hpp"
#include "app/ui/VolumeDetailPane.hpp"
#include "app/ui/VolumeSidebar.hpp"
#include "app/ui/VolumeViews.hpp"
#include "app/ui/WindowRegistry.hpp"
#include "app/ui/comparison/DiffHeaderBar.hpp"
#include "app/ui/comparison/DiffModels.hpp"
#include "app/ui/comparison/DiffPathFilterField.hpp"
#include "app/ui/comparison/DiffViews.hpp"
#include "app/ui/comparison/SnapshotDiffView.hpp"

using namespace tr;
using namespace tr::app;
using namespace tr::app::probe;
namespace fs = std::filesystem;

namespace {

std::string artifactsDir;

void shoot(QWidget* w, const char* name) {
    settle();
    const QString file = QString::fromStdString(artifactsDir + "/" + name);
    std::printf("screenshot=%s %s\n", name, w->grab().save(file) ? "saved" : "failed");
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Work on the comparison queue, held while `closed`: the overlay stays up.
class GatedQueue final : public Offloader {
public:
    void run(std::function<void()> w) override {
        if (closed) held.push_back(std::move(w));
        else queue.run(std::move(w));
    }
    void open() {
        closed = false;
        for (auto& w : held) queue.run(std::move(w));
        held.clear();
    }
    bool closed = false;
    std::vector<std::function<void()>> held;
    QueueOffloader queue{runtime::DispatchQueue::serial("probe.comparison", runtime::QoS::userInitiated)};
};

SnapshotDiffView* viewIn(QWidget* window) {
    if (!window) return nullptr;
    if (auto* v = dynamic_cast<SnapshotDiffView*>(window)) return v;
    return window->findChild<SnapshotDiffView*>();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 10) {
        std::fprintf(stderr,
                     "usage: %s <socket> <helper> <device> <volumeUUID> <root> <artifacts> <diskutil> <prefix> <top>\n",
                     argv[0]);
        return 64;
    }
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const std::string device = argv[3], uuid = argv[4], root = argv[5];
    artifactsDir = argv[6];
    QDir().mkpath(QString::fromStdString(artifactsDir));
    ProbeWiring w(&app, argv, root + "/probe-preferences");
    CutMountTable table(device, root + "/probe-mountinfo", argv[7]);
    AppController controller(w.services(table));
    AppControllerVolumeHost host(controller);
    w.helperManager.refreshInstallState();
    w.helperManager.refreshConnection(5);
    Checks check;

    controller.refreshVolumes(false);
    const volumes::APFSVolume* volume = nullptr;
    runUntil([&] {
        for (const auto& v : host.volumes())
            if (v.id == uuid) volume = &v;
        return !controller.isLoadingVolumes() && volume;
    });
    if (!check(volume && volume->mountPath, "volume")) return 1;
    const fs::path top = *volume->mountPath;
    const std::string volumeName = volume->name;

    // Before: one of each kind of change to come, a trash folder and a name
    // that is not UTF-8.
    write(top / "docs/keep.txt", "one");
    write(top / "docs/gone.txt", "bye");
    write(top / "docs/from.txt", "moving contents that are long enough to be found again");
    write(top / "swap", "a file that becomes a folder");
    write(top / ".Trash-0/files/junk", "trash");
    write(top / "bad\xff.txt", "raw");
    ::sync();
    const std::string topLevel = argv[9];
    auto snapshot = [&](const char* name) {
        return QProcess::execute("btrfs", {"subvolume", "snapshot", "-r", QString::fromStdString(top.string()),
                                           QString::fromStdString(topLevel + "/" + name)}) == 0;
    };
    if (!check(snapshot("ext-before"), "first snapshot")) return 1;
    ::sleep(1);  // two creation dates
    write(top / "docs/keep.txt", "one, then more");
    fs::remove(top / "docs/gone.txt");
    write(top / "docs/new.txt", "new");
    fs::create_directories(top / "moved");
    fs::rename(top / "docs/from.txt", top / "moved/to.txt");
    fs::remove(top / "swap");
    write(top / "swap/inside", "x");
    write(top / ".Trash-0/files/more", "trash");
    write(top / "bad\xff.txt", "raw, changed");
    ::sync();
    if (!check(snapshot("ext-after"), "second snapshot")) return 1;

    // The volume's detail pane keeps the snapshot table, which follows comparisons.
    LinuxReclaimableSpace reclaimable;
    VolumeViewsContext context = probeViewsContext(w, host, reclaimable);
    VolumeListView sidebar(context, nullptr);
    VolumeDetailView detail(context, nullptr);
    sidebar.selectRow(uuid);
    runUntil([&] { return host.selected() && host.selected()->id == uuid; });
    detail.chooseTab(DetailTab::snapshots);
    auto record = [&](const std::string& name) -> std::optional<protocol::SnapshotRecord> {
        for (const auto& r : host.snapshots())
            if (r.name.find(name) != std::string::npos) return r;
        return std::nullopt;
    };
    const std::string first = "ext-before", second = "ext-after";
    controller.refreshSnapshots(*host.selected(), false);
    runUntil([&] { return record(first) && record(second); });
    if (!check(record(first) && record(second), "snapshots listed")) return 1;
    std::printf("indexed-before=%d\n", record(first)->isIndexed || record(second)->isIndexed ? 1 : 0);

    DiffFilterSettings ignore(w.preferences);
    GatedQueue queue;
    ComparisonServices services{ignore, IndexProgressTracker::shared(), runtime::Clock::system(), queue,
                                clientDiffRunner(&app, w.client, HelperCalls::shared())};
    WindowRegistry windows;
    windows.addGroup(WindowRegistry::Scene{kDiffWindowID, "Snapshot Comparison Browser", {}, false},
                     [&services](const std::optional<std::string>& key) { return makeSnapshotDiffHost(key, services); });

    DiffRequest request;
    request.volumeID = uuid;
    request.volumeName = volumeName;
    request.volumeMountPath = top.string();
    request.snapA = *record(second);  // either order
    request.snapB = *record(first);
    QWidget* window = windows.open(kDiffWindowID, request.key());
    auto* view = viewIn(window);
    if (!check(view != nullptr, "comparison window")) return 1;
    window->resize(1000, 640);
    bool sawProgress = false, shotProgress = false;
    runUntil([&] {
        if (view->page() == SnapshotDiffView::progressPage) {
            sawProgress = true;
            if (!shotProgress) {
                shoot(window, "comparison-progress.png");
                shotProgress = true;
            }
        }
        return view->coordinator().phase() == DiffCoordinator::Phase::ready && view->state().tree() &&
               !view->state().isFiltering();
    }, 60000);
    std::printf("saw-progress=%d\n", sawProgress ? 1 : 0);
    std::printf("snapA=%s\n", view->coordinator().snapA().name.c_str());
    if (!check(view->coordinator().phase() == DiffCoordinator::Phase::ready, "comparison ready")) {
        std::printf("failure=%s\n", view->coordinator().failure().c_str());
        return 1;
    }

    // What the helper answered, and what the window shows of it.
    auto direct = w.client.diffSnapshots(uuid, view->coordinator().snapA().xid, view->coordinator().snapA().name,
                                         view->coordinator().snapB().xid, view->coordinator().snapB().name, false,
                                         false);
    if (direct.ok())
        for (const auto& r : direct.value().rows) std::printf("helper-row=%s %s\n", rawValue(r.kind), r.path.c_str());
    const auto& p = *view->state().presentation();
    std::printf("counts=%lld %lld %lld %lld %lld visible=%lld hidden=%lld total=%lld\n", (long long)p.added,
                (long long)p.deleted, (long long)p.modified, (long long)p.replaced, (long long)p.moved,
                (long long)p.visibleTotal, (long long)p.hiddenByIgnore, (long long)p.totalChanges);
    for (uint32_t i : p.rows) std::printf("shown=%s %s\n", rawValue(p.row(i).kind), p.row(i).path.c_str());
    {
        auto* outline = view->outline();
        auto* model = outline->model();
        const auto& t = *view->state().tree();
        for (const char* folder : {"/docs", "/moved", "/swap"})
            if (uint32_t n = t.find(folder); n != DiffTree::kNone) outline->view()->expand(model->indexOf(n));
        const QModelIndex rootIndex = model->index(0, 0);
        std::printf("tree-root=%s|%s\n", rootIndex.data().toString().toStdString().c_str(),
                    model->index(0, 1).data().toString().toStdString().c_str());
        if (uint32_t n = t.find("/docs"); n != DiffTree::kNone)
            std::printf("tree-docs=%s\n", model->indexOf(n).siblingAtColumn(1).data().toString().toStdString().c_str());
        shoot(window, "comparison-tree.png");
    }
    view->state().setMode(DiffWindowState::Mode::unified);
    std::printf("list-rows=%d\n", view->list()->model()->rowCount());
    shoot(window, "comparison-list.png");

    // The header over the helper's rows, then the path filter typed: it
    // applies after its pause and filters on the comparison queue.
    auto* bar = view->headerBar();
    std::printf("ignore-label=%s\n", bar->ignoreButton()->text().toStdString().c_str());
    std::printf("hidden-notice=%s\n",
                bar->hiddenNotice()->isVisible() ? bar->hiddenNotice()->text().toStdString().c_str() : "none");
    std::printf("count-text=%s\n", bar->countText()->text().toStdString().c_str());
    for (QChar ch : QString("DOCS")) {
        QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(bar->searchField()->edit(), &key);
    }
    runUntil([&] { return view->state().appliedSearchText() == "DOCS" && !view->state().isFiltering(); });
    for (uint32_t i : view->state().presentation()->rows)
        std::printf("search-shown=%s %s\n", rawValue(view->state().presentation()->row(i).kind),
                    view->state().presentation()->row(i).path.c_str());
    shoot(window, "comparison-search.png");
    bar->searchField()->clearButton()->click();
    runUntil([&] { return view->state().appliedSearchText().empty() && !view->state().isFiltering(); });

    // The overlay while a pass is held, then the pass let through.
    queue.closed = true;
    view->state().setKind(ChangeKind::deleted, false);
    std::printf("overlay=%d\n", view->filteringOverlay()->isVisible() ? 1 : 0);
    shoot(window, "comparison-filtering.png");
    queue.open();
    runUntil([&] { return !view->state().isFiltering(); });
    std::printf("after-chip=%zu\n", view->state().presentation()->rows.size());
    view->state().setKind(ChangeKind::deleted, true);
    runUntil([&] { return !view->state().isFiltering(); });

    // The table learns that both snapshots are indexed once the helper's
    // index run ends, which takes longer on a loaded machine.
    runUntil([&] { return record(first)->isIndexed && record(second)->isIndexed; }, 90000);
    std::printf("indexed-after=%d\n", record(first)->isIndexed && record(second)->isIndexed ? 1 : 0);

    // A comparison the helper refuses, and a window without a request.
    DiffRequest bad = request;
    bad.snapB.xid = 999999;
    bad.snapB.name = "no-such-snapshot";
    QWidget* failedWindow = windows.open(kDiffWindowID, bad.key());
    auto* failedView = viewIn(failedWindow);
    if (check(failedView != nullptr, "failed window")) {
        failedWindow->resize(1000, 640);
        runUntil([&] { return failedView->coordinator().phase() == DiffCoordinator::Phase::failed; }, 30000);
        std::printf("failed-page=%d\n", failedView->page() == SnapshotDiffView::failedPage ? 1 : 0);
        std::printf("failed-text=%s\n", failedView->coordinator().failure().c_str());
        shoot(failedWindow, "comparison-failed.png");
    }
    QWidget* none = windows.open(kDiffWindowID, std::string("{\"volumeID\":"));
    if (check(none != nullptr, "no-request window")) {
        none->resize(900, 600);
        std::printf("no-request=%d\n", viewIn(none) == nullptr ? 1 : 0);
        shoot(none, "comparison-none.png");
    }
    std::fflush(stdout);
    w.client.invalidateAllConnections();
    if (!HelperCalls::shared().waitUntilIdle(std::chrono::seconds(10)) ||
        !queue.queue.waitUntilIdle(std::chrono::seconds(10))) {
        std::fflush(stdout);
        _exit(check.rc);
    }
    return check.rc;
}
