// An installed gui-class client that compares two snapshots of the fixture
// volume in comparison windows opened through the window registry, against
// the installed helper, and prints what it saw; screenshots go to <artifacts>.
//   tessarune-comparison-probe <socket> <helper> <device> <volumeUUID> <root> <artifacts> <diskutil> <prefix> <top level>
// The snapshots are made by another tool, in the file system's top level, so
// nothing has indexed them before the first comparison.
#include <QTableView>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QTimer>
#include <QMainWindow>
#include <QProcess>
#include <QSplitter>
#include <QTreeView>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/core/controller/AppControllerVolumeHost.hpp"
#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/settings/Preferences.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/tests/ProbeViews.hpp"
#include "app/tests/ProbeWiring.hpp"
#include "app/ui/shell/AppScenes.hpp"
#include "app/ui/volumes/VolumeDetailPane.hpp"
#include "app/ui/volumes/VolumeSidebar.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "app/ui/shell/WindowRegistry.hpp"
#include "app/ui/comparison/DiffHeaderBar.hpp"
#include "app/ui/comparison/DiffModels.hpp"
#include "app/ui/comparison/DiffPathFilterField.hpp"
#include "app/ui/comparison/DiffViews.hpp"
#include "app/ui/comparison/SnapshotDiffView.hpp"
#include "app/core/comparison/ComparisonActions.hpp"
#include "app/platform/FreedesktopShell.hpp"
#include "app/ui/comparison/DiffInspector.hpp"
#include "app/ui/comparison/DiffSelectionActions.hpp"
#include "app/ui/versions/PreviewSheet.hpp"
#include "app/ui/versions/PreviewView.hpp"

using namespace tr;
using namespace tr::app;
using namespace tr::app::probe;
namespace fs = std::filesystem;

namespace {

// Set once in main, before the first screenshot. The user run leaves it empty and takes no
// screenshots.
std::string artifactsDir;

// Settling first lets pending layout and painting reach the picture. A picture that cannot be
// saved is only printed as failed, and the run goes on.
void shoot(QWidget* w, const char* name) {
    settle();
    const QString file = QString::fromStdString(artifactsDir + "/" + name);
    say("screenshot=%s %s\n", name, w->grab().save(file) ? "saved" : "failed");
}

// The parent folders are made first because an ofstream does not create them. An existing file is
// truncated, so a second write to docs/keep.txt replaces the text and changes its size.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Work on the comparison queue, held while `closed`: the overlay stays up.
class GatedQueue final : public Offloader {
public:
    // While closed, work is kept in order of arrival and nothing runs, so whoever waits for it
    // stays busy for as long as the probe needs. No lock covers closed and held, so run, open and
    // changes to closed belong on one thread.
    void run(std::function<void()> w) override {
        if (closed) held.push_back(std::move(w));
        else queue.run(std::move(w));
    }
    // The gate opens before the held work is passed on in its old order, which the serial queue
    // then keeps. The list is cleared because its functions have been moved from and must not run
    // a second time.
    void open() {
        closed = false;
        for (auto& w : held) queue.run(std::move(w));
        held.clear();
    }
    // Starts open, so the gate acts as a plain queue until a step sets this to hold work back.
    bool closed = false;
    std::vector<std::function<void()>> held;
    // Reached directly by the end wait in main, which needs the real queue. Work still in held is
    // not on it, so that wait does not cover a gate left closed.
    QueueOffloader queue{runtime::DispatchQueue::serial("probe.comparison", runtime::QoS::userInitiated)};
};


// The desktop's file manager as the reveal asks it, on this process's own
// session bus connection of another name.
class ProbeFileManager1 : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Collects the URIs of each call in order; main prints them joined with commas after the
    // reveal.
    QStringList shown;
public slots:
    // Exported as a slot, so its name and its argument types, a string list and a string, form the
    // D-Bus signature a caller must match. The second argument, a startup id, is not needed here.
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

// Takes the length from the array instead of stopping at a zero byte, as the WAV data holds zero
// bytes in its header fields.
void writeBytes(const fs::path& p, const QByteArray& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.constData(), bytes.size());
}

// A second of silence as 8 kHz mono PCM.
QByteArray silentWav() {
    // At 8000 samples a second this is one second. With one channel of one byte per sample it is
    // also the size of the data in bytes, which is why it serves in both size fields below.
    const int samples = 8000;
    QByteArray b;
    // WAV numbers are little-endian, so the low byte goes first: 8000 is 0x1F40 and is written as
    // 40 1F 00 00.
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xff)); };
    auto u16 = [&](uint16_t v) { b.append(char(v & 0xff)); b.append(char(v >> 8)); };
    b.append("RIFF");
    // The RIFF size counts what follows the size field: 4 bytes of WAVE, 24 of the format chunk
    // and 8 of the data chunk's header make 36, plus the samples, 8036 in all.
    u32(36 + samples);
    b.append("WAVEfmt ");
    // In order: format chunk length 16, format 1 for PCM, one channel, 8000 samples a second, 8000
    // bytes a second, 1 byte per frame, 8 bits per sample. The byte rate is the sample rate times
    // the frame size, so a change to one needs the other changed too.
    u32(16); u16(1); u16(1); u32(8000); u32(8000); u16(1); u16(8);
    b.append("data");
    u32(samples);
    // Eight-bit PCM is unsigned, so silence is the middle value 0x80; zeros would be the lowest
    // level instead.
    b.append(QByteArray(samples, char(0x80)));
    return b;
}

// Accepts the restore panel the window opened with `path`; a question
// about replacing is answered yes.
bool answerPanel(QWidget* window, const char* name, const QString& path) {
    // Earlier panels linger, hidden, until their deferred deletion.
    QFileDialog* panel = nullptr;
    runUntil([&] {
        // Only a visible panel counts, since a hidden one found by the same name belongs to an
        // earlier restore and accepting it would answer nothing.
        for (auto* p : window->findChildren<QFileDialog*>(name))
            if (p->isVisible()) panel = p;
        return panel != nullptr;
    }, 10000);
    // No panel came up in time. The callers in main go on regardless, and the lines they print
    // afterwards show that nothing was restored.
    if (!panel) return false;
    // Must be set before the accept below: a question about replacing runs its own event loop
    // inside that call, and only a timer already pending can click Yes there. If no message box is
    // up after 300 ms, the timer does nothing.
    QTimer::singleShot(300, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            if (auto* yes = box->button(QMessageBox::Yes)) yes->click();
    });
    const QFileInfo target(path);
    // The folder is set first so that the bare name is taken relative to it. For a path ending in
    // probe-home, the panel goes to the parent folder and the field gets probe-home.
    panel->setDirectory(target.absolutePath());
    // The name field itself: selectFile waits for the folder's listing.
    if (auto* field = panel->findChild<QLineEdit*>("fileNameEdit"))
        field->setText(target.fileName());
    else
        panel->selectFile(target.fileName());
    // Calls the slot by name through the meta-object, as QFileDialog declares it protected. The
    // direct connection makes it run before this function returns.
    QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
    return true;
}

// A restore's copy: waits for it to start, then to end.
void waitForCopy(ComparisonActions& a) {
    // The copy starts some time after the panel is answered. Without this first wait the second
    // would see no copy running and return at once. A restore that fails before copying uses up
    // the ten seconds here and then passes the second wait.
    runUntil([&] { return a.isCopying(); }, 10000);
    runUntil([&] { return !a.isCopying(); }, 60000);
}

// Restore temporaries (".trn-restore-*") left in a folder.
int restoreTemporaries(const fs::path& folder) {
    int n = 0;
    // Looks at the folder's direct entries only, and each match adds one. The folder must exist,
    // as the iterator throws otherwise.
    for (const auto& e : fs::directory_iterator(folder))
        n += e.path().filename().string().find(".trn-restore-") != std::string::npos;
    return n;
}

// The registry's window may be the view itself or a host around it. Null means either no window or
// a window without a comparison, and main relies on the second case for the key it cannot read.
SnapshotDiffView* viewIn(QWidget* window) {
    if (!window) return nullptr;
    if (auto* v = dynamic_cast<SnapshotDiffView*>(window)) return v;
    return window->findChild<SnapshotDiffView*>();
}

// As a user who is no administrator, offscreen: the window mounts and pins
// for them, a folder restored over one of theirs fails at a file they may
// not read and leaves theirs as it was, and several files sum up.
//   tessarune-comparison-probe user <socket> <helper> <request key> <home>
int asUser(QApplication& app, char** argv) {
    const std::string home = argv[5];
    client::HelperClient client({argv[2], client::HelperRequirement{0, argv[3]}, nullptr});
    Preferences preferences(home + "/preferences.json");
    DiffFilterSettings ignore(preferences);
    // One concurrent queue serves the diff, the reads and the copies here; main keeps them apart
    // so that it can hold some of them back.
    QueueOffloader queue(runtime::DispatchQueue::concurrent("probe.user.comparison"));
    ClientMountCalls mountCalls(&app, client);
    MountReleaser releaser(mountCalls, runtime::Clock::system());
    // Both callbacks answer false, so a reveal would find nobody to show the item; this run does
    // no reveals.
    ComparisonActionServices actionServices{mountCalls, releaser, queue, queue,
                                            [](const std::string&) { return false; },
                                            [](const std::string&) { return false; }, {}};
    ComparisonServices services{ignore, IndexProgressTracker::shared(), runtime::Clock::system(), queue,
                                clientDiffRunner(&app, client, HelperCalls::shared()), &actionServices, {}};
    // Declared after the objects that queued work borrows, so it is destroyed before them and the
    // wait for the queue comes while they are still alive.
    EndQueuedWork end{client, {&queue}};
    // Takes a key in the form main prints as request-key, which lets this run compare the
    // snapshots main made.
    auto request = DiffRequest::fromKey(argv[4]);
    if (!request.ok()) return 2;
    auto* view = new SnapshotDiffView(request.value(), services);
    view->resize(1000, 640);
    view->show();
    runUntil([&] { return view->coordinator().phase() == DiffCoordinator::Phase::ready; }, 60000);
    if (view->coordinator().phase() != DiffCoordinator::Phase::ready || !view->coordinator().result()) {
        say("failed=user comparison: %s\n", view->coordinator().failure().c_str());
        // _exit skips both the destructors, with their wait for queued work, and the flushing of
        // stdio, so the failure line has to be flushed by hand.
        std::fflush(stdout);
        _exit(1);
    }
    auto& a = view->selectionActions()->actions();
    runUntil([&] { return a.mounts().pinToken().has_value(); });
    say("user-pinned=%d\n", a.mounts().pinToken() ? 1 : 0);
    say("user-mounts=%zu\n", a.mounts().records().size());
    const auto& rows = view->coordinator().result()->result().rows;
    auto rowIndex = [&](const std::string& path) -> uint32_t {
        for (uint32_t i = 0; i < rows.size(); ++i)
            if (rows[i].path == path) return i;
        say("failed=no row %s\n", path.c_str());
        return 0;
    };
    ComparisonActions::Panels panels;
    // These stand in for the dialogs and answer at once, so a restore here needs nobody at the
    // screen. One item goes to work in the home folder, which holds the user's own file mine; the
    // folder panel answers with the home folder itself.
    panels.chooseDestination = [&](const QString&, const QString&, std::function<void(QString)> done) {
        done(QString::fromStdString(home + "/work"));
    };
    panels.chooseFolder = [&](const QString&, const QString&, const QString&, std::function<void(QString)> done) {
        done(QString::fromStdString(home));
    };
    a.setPanels(panels);
    // main puts a file with mode 0 into this folder, so for a user who is not root the copy fails
    // partway.
    a.restoreRow(rowIndex("/userdir"));
    waitForCopy(a);
    std::string mine;
    // Read after the failed restore: the line printed is the file's first one, and it comes out
    // empty if the user's folder was lost or replaced. Temporaries are counted in the home folder,
    // the parent of work.
    std::getline(std::ifstream(home + "/work/mine"), mine);
    say("user-over-alert=%s\n", a.actionError().toStdString().c_str());
    say("user-over-kept=%s temporaries=%d\n", mine.c_str(), restoreTemporaries(home));
    // Cleared so that the text read after the next restore belongs to that restore.
    a.dismissActionError();
    // These rows differ in what the user may read: ok.txt is open to them, while secret.txt has
    // mode 0600 and belongs to whoever made the fixture.
    a.restoreRows({rowIndex("/shared/ok.txt"), rowIndex("/shared/secret.txt"), rowIndex("/shared/taken.txt")});
    waitForCopy(a);
    QString summary = a.actionError();
    // The summary may span lines; bars keep it on one line of output for whoever reads it by line.
    summary.replace('\n', '|');
    say("user-several=%s\n", summary.toStdString().c_str());
    say("user-several-notice=%s\n", a.notice().toStdString().c_str());
    // The view has no parent and borrows the services above, so it is deleted by hand before they
    // go out of scope. The references a and rows end with it.
    delete view;
    settle();
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The user run has exactly four arguments after the word user, and the full run needs at least
    // nine, so the counts cannot be confused.
    if (argc == 6 && std::string(argv[1]) == "user") return asUser(app, argv);
    if (argc < 10) {
        std::fprintf(stderr,
                     "usage: %s <socket> <helper> <device> <volumeUUID> <root> <artifacts> <diskutil> <prefix> <top>\n",
                     argv[0]);
        return 64;
    }
    // Printed labels hold formatted numbers and dates; a fixed locale keeps them the same whatever
    // the machine is set to.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const std::string device = argv[3], uuid = argv[4], root = argv[5];
    artifactsDir = argv[6];
    QDir().mkpath(QString::fromStdString(artifactsDir));
    ProbeWiring w(&app, argv, root + "/probe-preferences");
    CutMountTable table(device, root + "/probe-mountinfo", argv[7]);
    AppController controller(w.services(table));
    AppControllerVolumeHost host(controller);
    w.followSchedules(host);
    controller.followSchedules(w.schedules);
    // The comparison windows' wiring; queued work borrows it and the objects
    // above, so the end wait below comes after them and before anything
    // else goes, on every way out.
    LinuxReclaimableSpace reclaimable;
    DiffFilterSettings ignore(w.preferences);
    // Gated apart from the copies below, so that a filter pass can be held without touching
    // restores, and a copy without touching filtering.
    GatedQueue queue;
    ComparisonServices services{ignore, IndexProgressTracker::shared(), runtime::Clock::system(), queue,
                                clientDiffRunner(&app, w.client, HelperCalls::shared())};
    ClientMountCalls mountCalls(&app, w.client);
    MountReleaser releaser(mountCalls, runtime::Clock::system());
    QueueOffloader reads(runtime::DispatchQueue::concurrent("probe.comparison.reads"));
    GatedQueue copies;
    FreedesktopFileManager fileManager;
    // Declared before the services because their callback keeps a reference to it and appends
    // whatever paths it is given.
    std::vector<std::string> remains;
    ComparisonActionServices actionServices{
        mountCalls, releaser, reads, copies,
        [&fileManager](const std::string& item) { return fileManager.showItemAndWait(item); },
        // No desktop handler in the test session: the fallback finds nobody.
        [](const std::string&) { return false; },
        [&remains](const std::vector<std::string>& paths) { remains.insert(remains.end(), paths.begin(), paths.end()); }};
    // The services keep a pointer to this local, so it has to be set before the first window is
    // opened and must outlive the windows.
    services.actions = &actionServices;
    services.preview = [](const QString& path, std::function<void(const QString&)> reveal, QWidget* parent) {
        return static_cast<SteppingPreviewSheet*>(new PreviewSheet(path, std::move(reveal), parent, true));
    };
    WindowRegistry windows;
    windows.addGroup(WindowRegistry::Scene{kDiffWindowID, "Snapshot Comparison Browser", {}, false},
                     [&services](const std::optional<std::string>& key) { return makeSnapshotDiffHost(key, services); });
    // Waits on the queues inside the gates, not on work the gates still hold. Each step that
    // closes a gate opens it again with no return in between, and that must stay so.
    EndQueuedWork end{w.client, {&queue.queue, &reads, &copies.queue}, std::chrono::seconds(40)};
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
    // The path and name are copied out here and the pointer is not used afterwards, so later
    // refreshes of the volume list cannot affect them.
    const fs::path top = *volume->mountPath;
    const std::string volumeName = volume->name;

    // Before: one of each kind of change to come, a trash folder and a name
    // that is not UTF-8.
    write(top / "docs/keep.txt", "one");
    write(top / "docs/gone.txt", "bye");
    write(top / "docs/from.txt", "moving contents that are long enough to be found again");
    write(top / "swap", "a file that becomes a folder");
    write(top / ".Trash-0/files/junk", "trash");
    // The byte 0xff cannot occur in valid UTF-8, while a Linux file name may hold it. The escape
    // ends at the dot, which is not a hex digit.
    write(top / "bad\xff.txt", "raw");
    write(top / "bin/tool", "#!/bin/sh\n");
    // Another user's: a restore by root keeps its owner and group.
    if (argc > 10) (void)::chown((top / "bin/tool").c_str(), static_cast<uid_t>(std::stoul(argv[10])), 4321);
    ::chmod((top / "bin/tool").c_str(), 04755);
    ::sync();
    const std::string topLevel = argv[9];
    // Runs the btrfs tool with an argument list and no shell, so spaces in a path are harmless.
    // True only for exit code 0; a tool that cannot be started gives a negative result and counts
    // as failed.
    auto snapshot = [&](const char* name) {
        return QProcess::execute("btrfs", {"subvolume", "snapshot", "-r", QString::fromStdString(top.string()),
                                           QString::fromStdString(topLevel + "/" + name)}) == 0;
    };
    if (!check(snapshot("ext-before"), "first snapshot")) return 1;
    ::sleep(1);  // two creation dates
    write(top / "docs/keep.txt", "one, then more");
    // From here the fixture gets a deletion, an addition, a move by rename, and a file whose place
    // is taken by a folder, besides the files whose contents change.
    fs::remove(top / "docs/gone.txt");
    write(top / "docs/new.txt", "new");
    fs::create_directories(top / "moved");
    fs::rename(top / "docs/from.txt", top / "moved/to.txt");
    // The file has to go first: the next write needs a folder of this name, and creating it over a
    // file would throw.
    fs::remove(top / "swap");
    write(top / "swap/inside", "x");
    write(top / ".Trash-0/files/more", "trash");
    write(top / "bad\xff.txt", "raw, changed");
    // Rewriting truncates the same file, so the owner and group given before the first snapshot
    // carry over to the second.
    write(top / "bin/tool", "#!/bin/sh\necho changed\n");
    // For a user who is no administrator: a folder of theirs holding a file
    // they may not read, and files beside one only root reads.
    if (argc > 10) {
        const uid_t user = static_cast<uid_t>(std::stoul(argv[10]));
        write(top / "userdir/keep", "theirs");
        write(top / "userdir/locked", "not even theirs to read");
        ::chmod((top / "userdir/locked").c_str(), 0);
        // Each path is named because chown does not descend into folders; a group of -1 leaves the
        // group as it is. With mode 0, even the owner cannot read locked.
        for (const char* p : {"userdir", "userdir/keep", "userdir/locked"}) (void)::chown((top / p).c_str(), user, -1);
        write(top / "shared/ok.txt", "for all");
        write(top / "shared/taken.txt", "for all too");
        write(top / "shared/secret.txt", "root's");
        ::chmod((top / "shared/secret.txt").c_str(), 0600);
    }
    // The target is relative and stored as text. The call throws if the link already exists, so
    // the probe needs a fresh fixture.
    fs::create_symlink("keep.txt", top / "docs/alias");
    {
        // The block ends before the sync and the second snapshot, and with it the painter and then
        // the PDF writer, which finishes the document. Without it the snapshot could catch an
        // incomplete PDF.
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(QColor(40, 120, 200));
        fs::create_directories(top / "previews");
        picture.save(QString::fromStdString((top / "previews/pic.png").string()), "PNG");
        QPdfWriter pdf(QString::fromStdString((top / "previews/doc.pdf").string()));
        QPainter painter(&pdf);
        painter.drawText(QPointF(200, 400), "A page from the snapshot");
    }
    QByteArray text;
    // Adds numbered lines until the text reaches 2 << 20, or 2097152 bytes, so it ends less than
    // one line beyond that. The preview step prints whether this text was truncated.
    for (int i = 0; text.size() < (2 << 20); ++i) text += QByteArray::number(i) + " a line of the long text\n";
    writeBytes(top / "previews/big.txt", text);
    writeBytes(top / "previews/tone.wav", silentWav());
    writeBytes(top / "previews/blob.xyz", QByteArray("\x01\x02\x03\xfe\xff binary", 14));
    // 300 files of 4096 bytes, 1228800 bytes in all. A complete restore of this folder is
    // therefore printed as restore-new=300.
    for (int i = 0; i < 300; ++i) write(top / "bulk" / ("f" + std::to_string(i)), std::string(4096, 'x'));
    ::sync();
    if (!check(snapshot("ext-after"), "second snapshot")) return 1;

    // The volume's detail pane keeps the snapshot table, which follows comparisons.
    VolumeViewsContext context = probeViewsContext(w, host, reclaimable);
    VolumeListView sidebar(context, nullptr);
    VolumeDetailView detail(context, nullptr);
    // Selecting in the sidebar is what moves the host's selection, as a user would; the snapshot
    // refresh below dereferences it and so has to come after the wait.
    sidebar.selectRow(uuid);
    runUntil([&] { return host.selected() && host.selected()->id == uuid; });
    detail.chooseTab(DetailTab::snapshots);
    // Matches part of the name, so a listed name with a path in front is found too. It returns a
    // copy that does not follow later refreshes, which is why the waits call it again each time.
    auto record = [&](const std::string& name) -> std::optional<protocol::SnapshotRecord> {
        for (const auto& r : host.snapshots())
            if (r.name.find(name) != std::string::npos) return r;
        return std::nullopt;
    };
    const std::string first = "ext-before", second = "ext-after";
    controller.refreshSnapshots(*host.selected(), false);
    runUntil([&] { return record(first) && record(second); });
    if (!check(record(first) && record(second), "snapshots listed")) return 1;
    // Prints 1 if either snapshot is indexed already, so 0 means that the comparison starts from
    // two unindexed ones.
    say("indexed-before=%d\n", record(first)->isIndexed || record(second)->isIndexed ? 1 : 0);

    DiffRequest request;
    request.volumeID = uuid;
    request.volumeName = volumeName;
    request.volumeMountPath = top.string();
    request.snapA = *record(second);  // either order
    request.snapB = *record(first);
    say("request-key=%s\n", request.key().c_str());
    QWidget* window = windows.open(kDiffWindowID, request.key());
    auto* view = viewIn(window);
    if (!check(view != nullptr, "comparison window")) return 1;
    window->resize(1000, 640);
    // The progress page is seen only if a check falls while it is up, so its absence is printed
    // and does not fail the run. The second flag keeps the screenshot to one.
    bool sawProgress = false, shotProgress = false;
    runUntil([&] {
        if (view->page() == SnapshotDiffView::progressPage) {
            sawProgress = true;
            if (!shotProgress) {
                shoot(window, "comparison-progress.png");
                shotProgress = true;
            }
        }
        // Ready alone is not enough: the steps below dereference the tree and the presentation, so
        // the tree must exist and the filter pass must have ended.
        return view->coordinator().phase() == DiffCoordinator::Phase::ready && view->state().tree() &&
               !view->state().isFiltering();
    }, 60000);
    say("saw-progress=%d\n", sawProgress ? 1 : 0);
    // The request named the later snapshot as A. This shows which one the coordinator settled on.
    say("snapA=%s\n", view->coordinator().snapA().name.c_str());
    if (!check(view->coordinator().phase() == DiffCoordinator::Phase::ready, "comparison ready")) {
        say("failure=%s\n", view->coordinator().failure().c_str());
        return 1;
    }

    // What the helper answered, and what the window shows of it.
    auto direct = w.client.diffSnapshots(uuid, view->coordinator().snapA().xid, view->coordinator().snapA().name,
                                         view->coordinator().snapB().xid, view->coordinator().snapB().name, false,
                                         false);
    if (direct.ok())
        for (const auto& r : direct.value().rows) say("helper-row=%s %s\n", rawValue(r.kind), r.path.c_str());
    // Used only up to the next change of filter; later steps ask the state for its presentation
    // again, since a pass may replace it.
    const auto& p = *view->state().presentation();
    say("counts=%lld %lld %lld %lld %lld visible=%lld hidden=%lld total=%lld\n", (long long)p.added,
                (long long)p.deleted, (long long)p.modified, (long long)p.replaced, (long long)p.moved,
                (long long)p.visibleTotal, (long long)p.hiddenByIgnore, (long long)p.totalChanges);
    for (uint32_t i : p.rows) say("shown=%s %s\n", rawValue(p.row(i).kind), p.row(i).path.c_str());
    {
        auto* outline = view->outline();
        auto* model = outline->model();
        const auto& t = *view->state().tree();
        // A folder the tree does not hold gives kNone and is skipped, as there is no index to
        // expand.
        for (const char* folder : {"/docs", "/moved", "/swap"})
            if (uint32_t n = t.find(folder); n != DiffTree::kNone) outline->view()->expand(model->indexOf(n));
        const QModelIndex rootIndex = model->index(0, 0);
        say("tree-root=%s|%s\n", rootIndex.data().toString().toStdString().c_str(),
                    model->index(0, 1).data().toString().toStdString().c_str());
        if (uint32_t n = t.find("/docs"); n != DiffTree::kNone)
            say("tree-docs=%s\n", model->indexOf(n).siblingAtColumn(1).data().toString().toStdString().c_str());
        shoot(window, "comparison-tree.png");
    }
    view->state().setMode(DiffWindowState::Mode::unified);
    say("list-rows=%d\n", view->list()->model()->rowCount());
    shoot(window, "comparison-list.png");

    // The header over the helper's rows, then the path filter typed: it
    // applies after its pause and filters on the comparison queue.
    auto* bar = view->headerBar();
    say("ignore-label=%s\n", bar->ignoreButton()->text().toStdString().c_str());
    say("hidden-notice=%s\n",
                bar->hiddenNotice()->isVisible() ? bar->hiddenNotice()->text().toStdString().c_str() : "none");
    say("count-text=%s\n", bar->countText()->text().toStdString().c_str());
    // Sent one key at a time, as typing would be. The key code is 0 because the line edit inserts
    // the event's text. The fixture's folder is docs in small letters, so its rows are listed only
    // if the filter ignores case.
    for (QChar ch : QString("DOCS")) {
        QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(bar->searchField()->edit(), &key);
    }
    // Both conditions are needed: during the pause after typing no pass is running yet, so the
    // idle state alone would be met before the text is applied.
    runUntil([&] { return view->state().appliedSearchText() == "DOCS" && !view->state().isFiltering(); });
    for (uint32_t i : view->state().presentation()->rows)
        say("search-shown=%s %s\n", rawValue(view->state().presentation()->row(i).kind),
                    view->state().presentation()->row(i).path.c_str());
    shoot(window, "comparison-search.png");
    bar->searchField()->clearButton()->click();
    runUntil([&] { return view->state().appliedSearchText().empty() && !view->state().isFiltering(); });

    // The overlay while a pass is held, then the pass let through.
    queue.closed = true;
    view->state().setKind(ChangeKind::deleted, false);
    say("overlay=%d\n", view->filteringOverlay()->isVisible() ? 1 : 0);
    shoot(window, "comparison-filtering.png");
    queue.open();
    runUntil([&] { return !view->state().isFiltering(); });
    say("after-chip=%zu\n", view->state().presentation()->rows.size());
    // Turned back on so that the steps below begin with deleted rows in view again.
    view->state().setKind(ChangeKind::deleted, true);
    runUntil([&] { return !view->state().isFiltering(); });



    // --- Selection actions: inspector, previews, reveal and restore ---------
    {
        auto* sa = view->selectionActions();
        auto& a = sa->actions();
        runUntil([&] { return a.mounts().pinToken().has_value(); });
        say("pinned=%d\n", a.mounts().pinToken() ? 1 : 0);
        view->state().setMode(DiffWindowState::Mode::unified);
        runUntil([&] { return !view->state().isFiltering(); });
        const auto& result = view->coordinator().result()->result();
        // Gives an index into the whole result, not into the filtered rows, so a row that the
        // filters hide is still found.
        auto rowIndex = [&](const std::string& path) -> std::optional<uint32_t> {
            for (uint32_t i = 0; i < result.rows.size(); ++i)
                if (result.rows[i].path == path) return i;
            say("failed=no row %s\n", path.c_str());
            return std::nullopt;
        };
        // False for a path without a row and for attributes still loading after ten seconds. True
        // does not promise attributes, so the caller checks for them before reading any.
        auto inspect = [&](const std::string& path) {
            auto r = rowIndex(path);
            if (!r) return false;
            view->state().selectRow(*r);
            runUntil([&] { return !a.isLoadingAttributes(); }, 10000);
            return !a.isLoadingAttributes();
        };
        const fs::path home = root + "/probe-home";
        fs::create_directories(home);

        // Inspector: one item, then several files.
        if (inspect("/bin/tool") && a.attributes()) {
            say("inspector-octal=%s\n", a.attributes()->octal.c_str());
            say("inspector-permissions=%s\n", a.attributes()->permissions.c_str());
        }
        shoot(window, "comparison-inspector.png");
        if (auto x = rowIndex("/docs/new.txt"), y = rowIndex("/moved/to.txt"); x && y) {
            view->state().setListSelection({*x, *y});
            settle();
            say("inspector-several=%s\n",
                        sa->inspector()->content().severalTitle.toStdString().c_str());
            shoot(window, "comparison-inspector-several.png");
        }

        // Previews: the widget each type gets, through the window's sheet.
        const std::pair<const char*, const char*> previews[] = {{"/previews/pic.png", "comparison-preview-image.png"},
                                                               {"/previews/big.txt", "comparison-preview-text.png"},
                                                               {"/previews/doc.pdf", "comparison-preview-pdf.png"},
                                                               {"/previews/tone.wav", nullptr},
                                                               {"/previews/blob.xyz", nullptr}};
        for (const auto& [path, shot] : previews) {
            if (!inspect(path)) continue;
            a.openPreview();
            runUntil([&] { return sa->previewSheet() != nullptr; }, 10000);
            auto* sheet = dynamic_cast<PreviewSheet*>(sa->previewSheet());
            if (!check(sheet != nullptr, path)) continue;
            runUntil([&] { return sheet->isVisible() && sheet->preview()->isReady(); }, 15000);
            // Indexed by the numeric value of the preview's kind, so the names must stay in the
            // order of that enum, and a new kind needs its name at the same place.
            static const char* kinds[] = {"icon", "image", "text", "pdf", "media", "link"};
            say("preview-%s=%s%s\n", fs::path(path).filename().c_str(), kinds[int(sheet->preview()->kind())],
                        sheet->preview()->content().truncated ? " truncated" : "");
            if (shot) {
                settle();
                say("screenshot=%s %s\n", shot,
                            sheet->grab().save(QString::fromStdString(artifactsDir + "/" + shot)) ? "saved" : "failed");
            }
            sheet->reject();
            // Waits until the window has let go of the sheet; otherwise the next round would find
            // this one and take it for its own.
            runUntil([&] { return sa->previewSheet() == nullptr; }, 5000);
        }

        // A name that was not UTF-8 is refused before anything is leased.
        for (uint32_t i = 0; i < result.rows.size(); ++i)
            if (result.rows[i].path.find("\xEF\xBF\xBD") != std::string::npos) {
                // EF BF BD is U+FFFD, the replacement character, which stands in the row's path
                // where the raw byte was. The true name cannot be got back from it. The alert is
                // read without a wait, so the refusal has to come within the call.
                a.restoreRow(i);
                say("bad-name-alert=%s\n", a.actionError().toStdString().c_str());
                a.dismissActionError();
                break;
            }

        // Reveal: through a file manager that answers, then with none.
        auto fake = std::make_unique<ProbeFileManager1>();
        // A connection of its own makes the fake a separate peer on the bus. The object is
        // registered before the name, so a caller that finds the name also finds the object.
        auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "probe-file-manager");
        const bool served = bus.registerObject("/org/freedesktop/FileManager1", fake.get(),
                                               QDBusConnection::ExportAllSlots) &&
                            bus.registerService("org.freedesktop.FileManager1");
        say("file-manager=%d\n", served ? 1 : 0);
        if (auto r = rowIndex("/docs/gone.txt")) {
            a.revealRow(*r);
            // Ends on either outcome, so a failed reveal does not use up the whole wait.
            runUntil([&] { return !a.notice().isEmpty() || !a.actionError().isEmpty(); }, 15000);
            say("reveal-notice=%s\n", a.notice().toStdString().c_str());
            say("reveal-shown=%s\n", fake->shown.join(",").toStdString().c_str());
            shoot(window, "comparison-notice.png");
        }
        // Giving up the name is what leaves the next reveal without a file manager. The connection
        // also goes before the fake object it was serving.
        bus.unregisterService("org.freedesktop.FileManager1");
        QDBusConnection::disconnectFromBus("probe-file-manager");
        if (auto r = rowIndex("/docs/new.txt")) {
            a.revealRow(*r);
            runUntil([&] { return !a.actionError().isEmpty(); }, 15000);
            say("reveal-none=%s\n", a.actionError().toStdString().c_str());
            settle();
            if (auto* alert = sa->alert())
                say("screenshot=comparison-alert.png %s\n",
                            alert->grab().save(QString::fromStdString(artifactsDir + "/comparison-alert.png"))
                                ? "saved"
                                : "failed");
            a.dismissActionError();
        }

        // A folder to a new path, and over a file.
        if (auto r = rowIndex("/bulk")) {
            a.restoreRow(*r);
            answerPanel(view, "restoreDestinationPanel", QString::fromStdString((home / "bulk-copy").string()));
            waitForCopy(a);
            say("restore-new=%zu notice=%s\n",
                        fs::exists(home / "bulk-copy")
                            ? (size_t)std::distance(fs::directory_iterator(home / "bulk-copy"), fs::directory_iterator{})
                            : 0,
                        a.notice().toStdString().c_str());
            // A plain file now stands where the folder is to go, which brings up the question that
            // answerPanel's timer answers with Yes. Success prints restore-over=1 with no
            // leftovers.
            write(home / "over", "the user's own file");
            a.restoreRow(*r);
            answerPanel(view, "restoreDestinationPanel", QString::fromStdString((home / "over").string()));
            waitForCopy(a);
            say("restore-over=%d leftovers=%d\n", fs::is_directory(home / "over") ? 1 : 0, restoreTemporaries(home));
        }
        // The setuid file without its bit, and the link as a link.
        if (auto r = rowIndex("/bin/tool")) {
            a.restoreRow(*r);
            answerPanel(view, "restoreFolderPanel", QString::fromStdString(home.string()));
            waitForCopy(a);
            // Zeroed so that a missing file prints as mode 0000. The mask 07777 keeps the setuid
            // bit in view: the fixture's file is 4755, and a restore that drops the bit prints
            // 0755.
            struct stat st {};
            ::lstat((home / "tool").c_str(), &st);
            say("tool-mode=%04o\n", st.st_mode & 07777);
            say("tool-owner=%u:%u\n", unsigned(st.st_uid), unsigned(st.st_gid));
        }
        if (auto r = rowIndex("/docs/alias")) {
            a.restoreRow(*r);
            answerPanel(view, "restoreDestinationPanel", QString::fromStdString((home / "alias").string()));
            waitForCopy(a);
            // is_symlink does not follow the link. That matters because its target, keep.txt, is
            // relative and was not restored beside it.
            say("alias-link=%s\n",
                        fs::is_symlink(home / "alias") ? fs::read_symlink(home / "alias").string().c_str() : "none");
        }
        // A folder copy cancelled while it runs leaves nothing.
        if (auto r = rowIndex("/bulk")) {
            a.restoreRow(*r);
            // Where the panel opens is looked for on the restore's queue:
            // only the copy is held there.
            runUntil([&] {
                for (auto* p : view->findChildren<QFileDialog*>("restoreDestinationPanel"))
                    if (p->isVisible()) return true;
                return false;
            }, 10000);
            // Set once the panel is up and before it is answered, so the copy is the first thing
            // held. The restore then counts as copying, and its notice can be read at leisure.
            copies.closed = true;
            answerPanel(view, "restoreDestinationPanel", QString::fromStdString((home / "cancelled").string()));
            runUntil([&] { return a.isCopying(); }, 10000);
            say("restoring=%s\n", sa->noticeText()->text().toStdString().c_str());
            shoot(window, "comparison-restoring.png");
            // Cancelled while the copy is still held and let through after that, so the result
            // does not depend on how fast the copy runs.
            sa->cancelButton()->click();
            copies.open();
            runUntil([&] { return !a.isCopying(); }, 60000);
            say("cancelled-left=%d leftovers=%d\n", fs::exists(home / "cancelled") ? 1 : 0, restoreTemporaries(home));
        }
        a.dismissActionError();
    }

    // A comparison the helper refuses, and a window without a request.
    DiffRequest bad = request;
    // Changes a copy of the good request to an xid and a name that belong to no snapshot made
    // here, so the key reads well and the refusal comes from the helper.
    bad.snapB.xid = 999999;
    bad.snapB.name = "no-such-snapshot";
    QWidget* failedWindow = windows.open(kDiffWindowID, bad.key());
    auto* failedView = viewIn(failedWindow);
    if (check(failedView != nullptr, "failed window")) {
        failedWindow->resize(1000, 640);
        runUntil([&] { return failedView->coordinator().phase() == DiffCoordinator::Phase::failed; }, 30000);
        say("failed-page=%d\n", failedView->page() == SnapshotDiffView::failedPage ? 1 : 0);
        say("failed-text=%s\n", failedView->coordinator().failure().c_str());
        shoot(failedWindow, "comparison-failed.png");
    }
    // JSON cut off after the first key cannot be read as a request. The window must still open,
    // but without a comparison view, which prints no-request=1.
    QWidget* none = windows.open(kDiffWindowID, std::string("{\"volumeID\":"));
    if (check(none != nullptr, "no-request window")) {
        none->resize(900, 600);
        say("no-request=%d\n", viewIn(none) == nullptr ? 1 : 0);
        shoot(none, "comparison-none.png");
    }
    // The helper adopts the comparison's scan as their index after it
    // answered; its "done" push makes the table read the seals again while
    // the window is still open.
    runUntil([&] { return record(first)->isIndexed && record(second)->isIndexed; }, 90000);
    // Asks for both snapshots, where indexed-before asked for either, so 0 and then 1 means that
    // both were adopted during the run.
    say("indexed-after=%d\n", record(first)->isIndexed && record(second)->isIndexed ? 1 : 0);
    // Closing the windows hands their mounts back; a revealed one stays.
    window->close();
    // Lets the events that closing set off run before the paths are counted.
    settle();
    say("remains=%zu\n", remains.size());
    std::fflush(stdout);
    // Carries the result of checks that did not end the run on the spot, such as a preview sheet
    // that failed to appear.
    return check.rc;
}

#include "ComparisonProbe.moc"
