// A comparison of `--rows` rows (250,000 by default) on its way into a
// comparison window, offscreen: the artifact read as the anchor, the
// preparation, filter passes, the stop of a superseded pass, the tree build
// and path lookups, the longest stall of the GUI thread while a scripted
// user types, toggles chips and selects rows, and the peak resident memory.
#include <QTableView>
#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QTimer>
#include <QTreeView>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/ui/comparison/DiffModels.hpp"
#include "app/ui/comparison/DiffViews.hpp"
#include "app/ui/comparison/SnapshotDiffView.hpp"
#include "bench/support/DiffRows.hpp"
#include "bench/support/ResidentMemory.hpp"
#include "shared/core/Paths.hpp"
#include "shared/runtime/Clock.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tr;
using namespace tr::app;

// The result is signed: it goes negative when `b` precedes `a`, which the superseded-pass figure
// has to clamp.
double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Runs the event loop until `done` holds, or 60 s pass.
void settle(const std::function<bool()>& done) {
    // The condition is tested before events are processed, so one that already holds returns
    // without a turn of the loop. Running out of time is not signalled to the caller, and the next
    // step then simply runs.
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!done() && Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A negative limit marks a figure printed for information, without a verdict. OVER is only text
// and leaves the exit status alone.
void report(const char* what, double value, const char* unit, double limit = -1) {
    if (limit < 0) std::printf("%-34s %10.1f %s\n", what, value, unit);
    else std::printf("%-34s %10.1f %s   target <= %.1f %s\n", what, value, unit, limit, value <= limit ? "ok" : "OVER");
}

}  // namespace

// Most limits are multiples of the anchor, the time to read the artifact in this same run, so they
// scale with the machine. The data steps run by themselves first, then the window goes through
// them again with `prepared` as its data.
int main(int argc, char** argv) {
    size_t rows = 250000;
    // Arguments are taken as name and value pairs, and a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--rows")) rows = size_t(std::atol(argv[i + 1]));
    // Qt chooses its platform plugin while QApplication is constructed, so this has to come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    char tmpl[] = "/tmp/tessarune-bench-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    paths::setRootForTesting(root);
    std::string artifact;
    {
        // The generated result is only an argument here. Just the artifact's path leaves the
        // block, which keeps the rows out of the memory baseline taken next.
        auto written = DiffResult::writeTemporaryArtifact(bench::makeDiffResult(rows), false, false, ::getuid());
        if (!written) {
            std::fprintf(stderr, "%s\n", written.error().description.c_str());
            return 1;
        }
        artifact = *written;
    }
    bench::resetPeak();
    // Later memory figures have this subtracted, so they show growth over the process before any
    // read.
    const double base = bench::residentMiB();

    // The anchor: the artifact read alone.
    auto t0 = Clock::now();
    auto anchorRead = DiffResult::readTemporaryArtifact(artifact);
    const double anchor = ms(t0, Clock::now());
    if (!anchorRead) return 1;
    // Assigning an error drops the rows just read. Otherwise the next read would sit beside them
    // and its peak would count two results.
    anchorRead = Error{};
    bench::resetPeak();

    // The result reaching the window: read, then prepared.
    t0 = Clock::now();
    auto read = DiffResult::readTemporaryArtifact(artifact);
    auto t1 = Clock::now();
    auto shared = std::make_shared<const DiffResult>(std::move(read).value());
    // Taken before the preparation, so it is the result alone. The final memory limit is twice
    // this figure.
    const double resultMiB = bench::residentMiB() - base;
    auto prepared = PreparedDiff::prepare(shared);
    const double preparation = ms(t1, Clock::now());
    report("artifact read (anchor)", anchor, "ms");
    report("read in the window", ms(t0, t1), "ms");
    report("preparation", preparation, "ms", anchor);
    report("peak after read and preparation", bench::peakMiB() - base, "MiB");

    DiffFilterKey key;
    key.resultCount = int64_t(rows);
    t0 = Clock::now();
    auto first = makePresentation(prepared, key);
    report("first presentation", ms(t0, Clock::now()), "ms", 0.2 * anchor);
    key.search = "module5";
    t0 = Clock::now();
    auto searched = makePresentation(prepared, key);
    report("search pass", ms(t0, Clock::now()), "ms", 0.2 * anchor);

    // A pass stopped from another thread as soon as it runs.
    {
        // Both flags are atomic because two threads use them. The two time points are plain: this
        // thread reads `ended` only after the join.
        std::atomic<bool> cancel{false}, started{false};
        Clock::time_point stopped, ended;
        std::thread pass([&] {
            started = true;
            // The pass changes its own copy of the key, as `key` belongs to the main thread.
            DiffFilterKey k = key;
            k.search = "no such text";
            (void)makePresentation(prepared, k, &cancel);
            ended = Clock::now();
        });
        while (!started) std::this_thread::yield();
        // `started` is set before the pass is entered, so this short wait gives it time to get
        // going before it is cancelled.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Read before the flag is raised, so the figure includes the time the pass takes to notice
        // it.
        stopped = Clock::now();
        cancel = true;
        pass.join();
        // A pass that finished by itself before the cancel gives a negative difference, reported
        // as 0.
        report("superseded pass stops", std::max(0.0, ms(stopped, ended)), "ms", 0.07 * anchor);
    }

    t0 = Clock::now();
    auto tree = DiffTree::build(*first, "Data");
    report("tree build", ms(t0, Clock::now()), "ms", 2 * anchor);
    report("tree nodes", double(tree->size()), "");
    report("peak after tree", bench::peakMiB() - base, "MiB");
    {
        std::vector<std::string> wanted;
        // The stride scatters the lookups: with 250,000 rows, i = 31 takes row 245,489 and i = 32
        // wraps to row 3,408. The paths are copied before the clock starts, so only `find` is
        // timed.
        for (size_t i = 0; i < 10000; ++i) wanted.push_back(prepared->row(uint32_t((i * 7919) % rows)).path);
        size_t found = 0;
        t0 = Clock::now();
        for (const auto& p : wanted) found += tree->find(p) != DiffTree::kNone;
        report("10,000 path lookups", ms(t0, Clock::now()), "ms");
        if (found != wanted.size()) std::fprintf(stderr, "lookups missed %zu\n", wanted.size() - found);
    }
    // These go before the window builds its own. `prepared` stays, since the window is served from
    // it.
    first.reset();
    searched.reset();
    tree.reset();
    ::malloc_trim(0);  // what the steps above left is not the window's

    // The window, with a scripted user, and a 5 ms timer watching the loop.
    Preferences preferences(root + "/prefs");
    DiffFilterSettings ignore(preferences);
    IndexProgressTracker progress;
    QueueOffloader queue(runtime::DispatchQueue::serial("bench.comparison", runtime::QoS::userInitiated));
    ComparisonServices services{ignore, progress, runtime::Clock::system(), queue,
                                [prepared](const DiffCall&, std::function<void(PreparedDiffResult)> done) {
                                    // The zero timer delivers the result in a later turn of the
                                    // event loop, as a real reply would come, and not from inside
                                    // the window's own call.
                                    QTimer::singleShot(0, [prepared, done] { done(prepared); });
                                }};
    DiffRequest request;
    request.volumeID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    request.volumeName = "Data";
    SnapshotDiffView view(request, services);
    view.resize(1200, 800);
    view.show();
    double longest = 0;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // Only the lateness counts: a tick 45 ms after the previous one is a stall of 40 ms. The
        // clock restarts at each tick, so work done between two `settle` calls shows up in the
        // next tick.
        longest = std::max(longest, double(sinceTick.nsecsElapsed()) / 1e6 - 5.0);
        sinceTick.restart();
    });
    watch.start();
    auto& state = view.state();
    // Idle means no filter pass is running and the tree was built from the presentation now shown.
    // Without the generation check, a tree left from the previous filter would pass. The null test
    // must stay ahead of the dereference.
    auto idle = [&] { return !state.isFiltering() && state.tree() && state.tree()->generation() == state.presentation()->generation; };
    settle([&] { return state.coordinator().result() && idle(); });
    report("peak with the first tree", bench::peakMiB() - base, "MiB");
    const std::string typed = "module12";
    // Types "m", "mo" and so on up to "module12", running the loop for 60 ms after each key, so a
    // new text can arrive while the pass for the last one is under way.
    for (size_t i = 1; i <= typed.size(); ++i) {
        state.setSearchText(QString::fromStdString(typed.substr(0, i)));
        settle([end = Clock::now() + std::chrono::milliseconds(60)] { return Clock::now() >= end; });
    }
    // Being idle is not enough, as it may still describe the filter before the last key. The
    // applied text has to match too.
    settle([&] { return state.appliedSearchText() == typed && idle(); });
    state.setSearchText("");
    settle([&] { return state.appliedSearchText().empty() && idle(); });
    report("peak after typing", bench::peakMiB() - base, "MiB");
    // Each chip is toggled twice, so the kinds end as they began and the selections below work on
    // the unfiltered rows.
    for (auto kind : {ChangeKind::added, ChangeKind::moved, ChangeKind::added, ChangeKind::moved}) {
        state.setKind(kind, !state.kinds().contains(kind));
        settle([end = Clock::now() + std::chrono::milliseconds(20)] { return Clock::now() >= end; });
    }
    settle(idle);
    report("peak after the chips", bench::peakMiB() - base, "MiB");
    // 10,000 rows selected in the list and 10,000 nodes in the outline.
    state.setMode(DiffWindowState::Mode::unified);
    settle([] { return true; });
    auto* list = view.list();
    // Clamped to the model: 4,000 rows would give a last index of 3,999.
    const int last = std::min(9999, list->model()->rowCount() - 1);
    list->view()->selectionModel()->select(QItemSelection(list->model()->index(0, 0), list->model()->index(last, 2)),
                                           QItemSelectionModel::ClearAndSelect);
    settle([] { return true; });
    const size_t listSelected = state.selectedRows().size();
    report("peak with the list", bench::peakMiB() - base, "MiB");
    state.setMode(DiffWindowState::Mode::tree);
    settle(idle);
    {
        auto* outline = view.outline();
        const auto& t = *state.tree();
        QItemSelection selection;
        size_t picked = 0;
        // Nodes that carry no row of the result are passed over and do not count towards the
        // 10,000.
        for (uint32_t i = 0; i < t.size() && picked < 10000; ++i)
            if (t.node(i).row != DiffTree::kNone) {
                const QModelIndex at = outline->model()->indexOf(i);
                selection.select(at, at.siblingAtColumn(1));
                ++picked;
            }
        // The clock starts once the selection is assembled, so it covers the select call and
        // whatever that call triggers directly.
        const auto selectStart = Clock::now();
        outline->view()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        // The select call itself runs on the GUI thread, between two ticks
        // of the stall watch.
        report("tree selection of picked nodes", ms(selectStart, Clock::now()), "ms", 0.35 * anchor);
        settle([] { return true; });
    }
    const size_t treeSelected = state.selectedRows().size();
    watch.stop();
    report("longest GUI stall", longest, "ms", 0.35 * anchor);
    report("rows selected (list)", double(listSelected), "");
    report("rows selected (tree)", double(treeSelected), "");
    // The peak was last reset before the second read, so this covers the reading, the separate
    // passes and the window together.
    const double peak = bench::peakMiB() - base;
    report("result resident", resultMiB, "MiB");
    report("peak growth", peak, "MiB", 2 * resultMiB);

    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing after the figures are printed.
    std::filesystem::remove_all(root, ec);
    return 0;
}
