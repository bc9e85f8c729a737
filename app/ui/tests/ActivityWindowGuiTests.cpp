// Under Xvfb: the Activity window lists what the installed helper logged,
// and a screenshot of it is kept under <build>/test-artifacts/app/.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPixmap>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "app/core/ActivityStore.hpp"
#include "app/ui/ActivityWindow.hpp"
#include "shared/core/Paths.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace tr::app {
namespace {

// Takes two snapshots with the installed client, lets a store ingest what the helper logged, and
// checks the rows the window then shows. The root has to point at the helper's before the store is
// asked to ingest. The picture is saved last, from the same window.
QApplication& application() {
    // QApplication keeps references to argc and argv, so they are static to live as long as it
    // does.
    static int argc = 1;
    static char name[] = "tr_app_gui_tests";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

TEST(ActivityWindowGui, ListsTheHelpersOperationsAndSavesAScreenshot) {
    auto& app = application();
    tr::testing::BtrfsFixture volume;
    tr::testing::InstalledHelper helper;
    const std::string trune = tr::testing::InstalledBuild::shared().prefix() + "/bin/trune";
    // Order matters: nightly, taken last, is expected in row 0 and before-upgrade in row 1.
    for (const char* label : {"before-upgrade", "nightly"}) {
        auto r = helper.runClient({trune, "snapshot", volume.volume() + "@" + label});
        ASSERT_EQ(r.status, 0) << r.err << helper.log();
    }
    // The store reads the helper's activity log under the test root.
    paths::setRootForTesting(helper.root());
    tr::testing::TempDir data("app-gui-activity");
    ActivityStore store(data.path());
    ActivityWindow window(store);
    window.show();
    bool ingested = false;
    // The callback writes to a local by reference, so the loop below keeps the test here until it
    // has run.
    store.ingestNow(true, [&] { ingested = true; });
    while (!ingested) app.processEvents(QEventLoop::WaitForMoreEvents, 100);
    app.processEvents();
    paths::setRootForTesting("");

    auto* table = window.panel()->table();
    // Fatal on purpose: item() returns null for a missing row, and the checks below dereference
    // it.
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 1)->text(), "Snapshot created");
    EXPECT_TRUE(table->item(0, 3)->text().endsWith(".nightly")) << table->item(0, 3)->text().toStdString();
    EXPECT_EQ(table->item(1, 4)->text(), "Succeeded");

    const QString dir = QString::fromStdString(std::string(std::getenv("TESSARUNE_BUILD_DIR")) + "/test-artifacts/app");
    QDir().mkpath(dir);
    const QString file = dir + "/activity-window.png";
    EXPECT_TRUE(window.grab().save(file));
    EXPECT_GT(QFileInfo(file).size(), 0);
}

}  // namespace
}  // namespace tr::app
