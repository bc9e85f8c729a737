// The inbox's catch-up of the helper's notification log and the window's
// list reset, each against its anchor in the same run:
// - a first catch-up of N records (20 % with dedupe keys, 5 % resolves;
//   10,000 rotate into two archives) into an empty store, then one after the
//   state file is removed, where every record is already known. Anchor: the
//   `readSince` of the same files that the catch-up wraps. Target: the GUI
//   thread's part (merge, save, reload, retention) at most 2x the read.
// - the window's list reset with 500 rows. Anchor: a QListWidget of 500
//   items. Target: at most 2x.
//
//   tr_app_notification_inbox_bench [--records N]   (default 10000; CI runs 500)
#include <QApplication>
#include <QListView>
#include <QListWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/core/inbox/NotificationStore.hpp"
#include "app/ui/inbox/NotificationViews.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/events/NotificationLog.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using namespace tr::app;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

class Inline final : public Offloader {
public:
    void run(std::function<void()> work) override { work(); }
};

HelperNotification record(int i, Date at) {
    HelperNotification n;
    n.id = toUpper(makeUUIDString());
    n.timestamp = at;
    n.title = "Low free space on volume " + std::to_string(i % 37);
    n.message = "Only a little space is left on the volume; snapshots may be pruned to make room for new data. "
                "Record " + std::to_string(i) + ".";
    n.category = NotificationCategory::lowSpace;
    if (i % 5 == 0) n.dedupeKey = "low:" + std::to_string(i % 40);
    if (i % 20 == 7) {
        n.kind = HelperNotification::Kind::resolve;
        n.dedupeKey = "low:" + std::to_string(i % 40);
    }
    return n;
}

struct CatchUp {
    double total = 0, read = 0;
};

CatchUp catchUp(const std::string& dir, Inline& reads) {
    CatchUp c;
    NotificationStore::Options o;
    o.dataDirectory = dir;
    o.reads = &reads;
    o.readLog = [&c](const std::optional<JSONLinesCursor>& cursor) {
        const auto t = Clock::now();
        auto batch = NotificationLog::shared().readSince(cursor);
        c.read += since(t);
        return batch;
    };
    NotificationStore store(std::move(o));
    bool done = false;
    const auto t = Clock::now();
    store.catchUpHelperLog([&] { done = true; });
    while (!done) QCoreApplication::processEvents();
    c.total = since(t);
    return c;
}

void report(const char* what, double value, double anchor) {
    std::printf("%-44s %9.1f ms   anchor %9.1f ms   ratio %.2f (target <= 2)\n", what, value, anchor,
                anchor > 0 ? value / anchor : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    int records = 10000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--records") records = std::atoi(argv[i + 1]);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    tr::testing::TempDir root("inbox-bench-root"), data("inbox-bench-data");
    paths::setRootForTesting(root.path());
    std::filesystem::create_directories(NotificationLog::directoryPath());
    NotificationLog::resetForTesting();
    const Date start = Date::now().adding(-3600);
    for (int i = 0; i < records; ++i)
        if (auto err = NotificationLog::shared().append(record(i, start.adding(i * 0.1)))) {
            std::fprintf(stderr, "append failed: %s\n", err->description.c_str());
            return 1;
        }
    auto files = NotificationLog::shared().logFiles();
    std::printf("%d records in %zu log files\n", records, files ? files->size() : 0);

    const auto t = Clock::now();
    auto anchor = NotificationLog::shared().readSince(std::nullopt);
    const double read = since(t);
    std::printf("readSince: %zu records, %.1f ms\n", anchor.records.size(), read);

    const std::string dir = data.path() + "/Tessarune";
    Inline reads;
    auto first = catchUp(dir, reads);
    report("first catch-up, GUI-thread part", first.total - first.read, read);
    std::filesystem::remove(dir + "/" + NotificationStore::kStateFileName);
    auto again = catchUp(dir, reads);
    report("catch-up without state file, GUI part", again.total - again.read, read);

    // The window's list over 500 rows, against a plain list widget.
    NotificationStore::Options o;
    o.memoryOnly = true;
    o.reads = &reads;
    NotificationStore inbox(std::move(o));
    for (int i = 0; i < 500; ++i) inbox.post(InboxPost{"Notice " + std::to_string(i), "A message", {}, {}, {}, {}, {}, {}, {}});
    NotificationListModel model(inbox, [] { return Date::now(); });
    QListView view;
    view.setModel(&model);
    view.resize(320, 500);
    view.show();
    QListWidget plain;
    plain.resize(320, 500);
    plain.show();
    QStringList texts;
    for (int i = 0; i < 500; ++i) texts << QString("Notice %1").arg(i);
    constexpr int kRounds = 20;
    auto t1 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        model.setUnreadOnly(i % 2 == 1);
        QCoreApplication::processEvents();
        view.repaint();
    }
    const double listReset = since(t1) / kRounds;
    auto t2 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        plain.clear();
        plain.addItems(texts);
        QCoreApplication::processEvents();
        plain.repaint();
    }
    const double plainReset = since(t2) / kRounds;
    report("window list reset, 500 rows", listReset, plainReset);
    paths::setRootForTesting("");
    return 0;
}
