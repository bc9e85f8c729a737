// The folder change list's GUI-thread stalls for a comparison shaped like a
// capped subtree comparison (250,000 rows: 3/5 modified, 1/5 added, 1/10
// deleted, the rest moved or replaced), offscreen: the result arrives, then
// the keystrokes "r", "re", a clear and "moved", a path piece and a clear.
// A zero-interval timer beats on every event-loop pass; the longest gap
// between beats is the longest stall.
// Anchor in the same run: setting a QStringListModel of the same paths on a
// plain QListView and painting it. Target: the longest stall from the
// result's arrival to the last keystroke's rows at most 3x the anchor.
// Also reported: arrival to sorted rows, keystroke to filtered rows, and
// previews of a 1 MiB text and a 24-megapixel JPEG.
//
//   tr_app_folder_change_list_bench [--rows N] [--no-previews]   (default 250000; CI 5000)
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QListView>
#include <QStringListModel>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "app/ui/versions/FolderChangeList.hpp"
#include "app/ui/versions/PreviewView.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace tr;
using namespace tr::app;
using Kind = DiffResult::ChangeKind;

DiffResult capped(int n) {
    DiffResult result;
    result.rows.reserve(n);
    for (int i = 0; i < n; ++i) {
        DiffResult::Row row;
        const int folder = i / 40;
        row.path = "/Users/ann/Projects/site-" + std::to_string(folder % 97) + "/dir" + std::to_string(folder) +
                   "/file " + std::to_string(i) + (i % 3 ? ".txt" : ".Report.pdf");
        const int bucket = i % 10;
        row.kind = bucket < 6 ? Kind::modified : bucket < 8 ? Kind::added : bucket < 9 ? Kind::deleted
                 : i % 20 == 9 ? Kind::moved : Kind::replaced;
        row.oldSize = 1000 + i;
        row.newSize = 1000 + i + (i % 7) * 100;
        if (row.kind == Kind::moved) row.oldPath = "/Users/ann/Old/file " + std::to_string(i);
        result.rows.push_back(std::move(row));
    }
    // The helper sends them in its own (byte) order.
    std::reverse(result.rows.begin(), result.rows.end());
    result.truncated = true;
    result.totalRowCount = int64_t(n) * 3 / 2;
    return result;
}

// Beats on every pass of the event loop while it runs; the longest gap.
class Stalls {
public:
    Stalls() {
        beat_.setInterval(0);
        QObject::connect(&beat_, &QTimer::timeout, [this] { mark(); });
    }
    void start() {
        longest_ = 0;
        clock_.start();
        last_ = 0;
        beat_.start();
    }
    double stop() {
        mark();
        beat_.stop();
        return longest_;
    }
    void mark() {
        const double now = double(clock_.nsecsElapsed()) / 1e6;
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }

private:
    QTimer beat_;
    QElapsedTimer clock_;
    double last_ = 0, longest_ = 0;
};

double runUntil(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return double(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    int rows = 250000;
    bool previews = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rows") && i + 1 < argc) rows = std::atoi(argv[++i]);
        if (!std::strcmp(argv[i], "--no-previews")) previews = false;
    }
    const DiffResult result = capped(rows);

    // Anchor: a plain list of the same paths, set and painted.
    double anchor = 0;
    {
        QStringList paths;
        paths.reserve(rows);
        for (const auto& r : result.rows) paths << QString::fromStdString(r.path);
        QListView view;
        view.setUniformItemSizes(true);
        view.resize(900, 600);
        view.show();
        QCoreApplication::processEvents();
        QStringListModel model;
        QElapsedTimer t;
        t.start();
        model.setStringList(paths);
        view.setModel(&model);
        view.repaint();
        anchor = double(t.nsecsElapsed()) / 1e6;
    }

    FolderChangeList list;
    list.resize(900, 600);
    list.show();
    QCoreApplication::processEvents();
    // As the helper-call queue hands it over: moved, not copied.
    DiffResult copy = result;
    Stalls stalls;
    stalls.start();
    QElapsedTimer arrival;
    arrival.start();
    list.showResult(std::move(copy));
    runUntil([&] { return list.isSettled() && list.state() == FolderChangeList::State::rows; });
    list.repaint();
    const double sorted = double(arrival.nsecsElapsed()) / 1e6;
    double longest = stalls.stop();
    std::printf("arrival_longest_stall_ms=%.1f\n", longest);
    std::vector<double> keystrokes;
    for (const char* text : {"r", "re", "", "m", "mo", "mov", "move", "moved", "dir12", "dir123", ""}) {
        stalls.start();
        QElapsedTimer t;
        t.start();
        list.setFilterText(text);
        runUntil([&] { return list.isSettled(); });
        list.repaint();
        keystrokes.push_back(double(t.nsecsElapsed()) / 1e6);
        const double stall = stalls.stop();
        std::printf("keystroke \"%s\" longest_stall_ms=%.1f\n", text, stall);
        longest = std::max(longest, stall);
    }
    std::sort(keystrokes.begin(), keystrokes.end());

    std::printf("rows=%d\n", rows);
    std::printf("anchor_ms=%.1f (QStringListModel set and painted)\n", anchor);
    std::printf("longest_stall_ms=%.1f (%.2fx the anchor; target at most 3x: %s)\n", longest, longest / anchor,
                longest <= 3 * anchor ? "met" : "missed");
    std::printf("arrival_to_sorted_rows_ms=%.1f\n", sorted);
    std::printf("keystroke_to_rows_ms median=%.1f max=%.1f\n", keystrokes[keystrokes.size() / 2], keystrokes.back());

    if (previews) {
        testing::TempDir dir("change-list-bench");
        const std::string text = dir.file("big.txt");
        QFile file(QString::fromStdString(text));
        file.open(QIODevice::WriteOnly);
        QByteArray line("The quick brown fox jumps over the lazy dog, again and again.\n");
        for (qint64 written = 0; written + line.size() <= PreviewContent::kTextLimit; written += line.size())
            file.write(line);
        file.close();
        const std::string jpeg = dir.file("photo.jpg");
        QImage photo(6000, 4000, QImage::Format_RGB32);
        for (int y = 0; y < photo.height(); ++y) {
            auto* px = reinterpret_cast<QRgb*>(photo.scanLine(y));
            for (int x = 0; x < photo.width(); ++x) px[x] = qRgb(x % 256, y % 256, (x ^ y) % 256);
        }
        photo.save(QString::fromStdString(jpeg), "JPEG", 85);
        PreviewView view;
        view.resize(900, 600);
        view.show();
        for (const auto& [name, path] : {std::pair{"text_1MiB", text}, std::pair{"jpeg_24MP", jpeg}}) {
            stalls.start();
            QElapsedTimer t;
            t.start();
            view.setPath(QString::fromStdString(path));
            runUntil([&] { return view.isReady(); });
            view.repaint();
            const double took = double(t.nsecsElapsed()) / 1e6;
            std::printf("preview_%s_ms=%.1f longest_stall_ms=%.1f kind=%d\n", name, took, stalls.stop(),
                        int(view.kind()));
        }
    }
    return 0;
}
