// Under Xvfb: the Activity window lists what the installed helper logged,
// and a screenshot of it is kept under <build>/test-artifacts/app/.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QPixmap>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <vector>

#include "app/core/shell/ActivityStore.hpp"
#include "app/ui/shell/ActivityWindow.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/Ext4Fixture.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace tr::app {
namespace {

QApplication& application() {
    static int argc = 1;
    static char name[] = "tr_app_gui_tests";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// The list's columns: Time, Operation, Volume, Snapshot, Result.
constexpr int kVolumeColumn = 2;
constexpr int kSnapshotColumn = 3;
constexpr int kResultColumn = 4;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ActivityWindowGui, ListsTheHelpersOperationsAndSavesAScreenshot) {
    auto& app = application();
    tr::testing::BtrfsFixture volume;
    tr::testing::InstalledHelper helper;
    const std::string trune = tr::testing::InstalledBuild::shared().prefix() + "/bin/trune";
    for (const char* label : {"before-upgrade", "nightly"}) {
        auto r = helper.runClient({trune, "snapshot", volume.volume() + "@" + label});
        ASSERT_EQ(r.status, 0) << r.err << helper.log();
    }
    // A creation the helper refuses is listed as a failure.
    tr::testing::Ext4Fixture plain("trplain");
    ASSERT_EQ(helper.runClient({trune, "snapshot", plain.uuid()}).status, 1) << helper.log();
    // The store reads the helper's activity log under the test root.
    paths::setRootForTesting(helper.root());
    // A scheduled snapshot skipped for low space, as the scheduler records it.
    HelperEvent skip;
    skip.id = makeUUIDString();
    skip.timestamp = Date::now();
    skip.kind = HelperEvent::Kind::createSnapshot;
    skip.client = HelperEvent::Client::helper;
    skip.volumeName = "Alpha";
    skip.volumeUUID = toLower(volume.subvolumeUUID());
    skip.detail = "scheduled frequent skipped (low space)";
    skip.skipped = true;
    skip.errorMessage = "Skipped frequent snapshot on Alpha: free 52 MB is below minimum 100 MB";
    ASSERT_FALSE(ActivityLog::append(skip));
    // An older helper's record that names no volume.
    HelperEvent unnamed = skip;
    unnamed.id = makeUUIDString();
    unnamed.kind = HelperEvent::Kind::setTag;
    unnamed.skipped = false;
    unnamed.succeeded = true;
    unnamed.errorMessage.reset();
    unnamed.volumeName.clear();
    unnamed.volumeUUID = "58d89b9a-9636-4f6e-a1a4-0123456789ab";
    ASSERT_FALSE(ActivityLog::append(unnamed));
    tr::testing::TempDir data("app-gui-activity");
    ActivityStore store(data.path());
    ActivityWindow window(store);
    window.show();
    // Once the helper has indexed both new snapshots (its own mounts of
    // them come and go), the rows are read.
    auto indexed = [&] {
        size_t n = 0;
        for (const auto& e : ActivityLog::readSince(std::nullopt).events)
            n += e.kind == HelperEvent::Kind::indexSnapshot && e.succeeded;
        return n;
    };
    QElapsedTimer waited;
    waited.start();
    while (indexed() < 2 && waited.elapsed() < 60000) app.processEvents(QEventLoop::AllEvents, 200);
    bool ingested = false;
    store.ingestNow(true, [&] { ingested = true; });
    while (!ingested) app.processEvents(QEventLoop::WaitForMoreEvents, 100);
    app.processEvents();
    paths::setRootForTesting("");

    auto* table = window.panel()->table();
    // The helper indexes each new snapshot in the background and records
    // that too; the creations are the rows this test makes.
    std::vector<int> created;
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 1)->text() == "Snapshot created") created.push_back(row);
    ASSERT_EQ(created.size(), 2u) << helper.log();
    // Nobody mounted anything: the helper's index mounts are no user's.
    for (int row = 0; row < table->rowCount(); ++row)
        EXPECT_NE(table->item(row, 1)->text(), "Snapshot mounted")
            << table->item(row, 3)->text().toStdString() << ": " << table->item(row, 4)->text().toStdString();
    EXPECT_TRUE(table->item(created[0], 3)->text().endsWith(".nightly"))
        << table->item(created[0], 3)->text().toStdString();
    EXPECT_EQ(table->item(created[1], 4)->text(), "Succeeded");
    std::vector<int> failed;
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 4)->text().startsWith("Failed: ")) failed.push_back(row);
    ASSERT_EQ(failed.size(), 1u) << helper.log();
    EXPECT_EQ(table->item(failed[0], 1)->text(), "Snapshot creation failed")
        << table->item(failed[0], 4)->text().toStdString();
    // The ext4 volume by its name, as the volume list shows it, not its UUID.
    EXPECT_EQ(table->item(failed[0], kVolumeColumn)->text(), "trplain");
    std::vector<int> unnamedRows;
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 1)->text() == "Tag changed") unnamedRows.push_back(row);
    ASSERT_EQ(unnamedRows.size(), 1u);
    EXPECT_EQ(table->item(unnamedRows[0], kVolumeColumn)->text(), "Unknown volume");
    EXPECT_EQ(table->item(unnamedRows[0], kVolumeColumn)->toolTip().toStdString(),
              unnamed.volumeUUID);
    std::vector<int> skipped;
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 1)->text() == "Snapshot skipped") skipped.push_back(row);
    ASSERT_EQ(skipped.size(), 1u);
    // The helper's message says "Skipped" itself: the cell does not say it twice.
    EXPECT_EQ(table->item(skipped[0], 4)->text().toStdString(), *skip.errorMessage);

    // The ext4 refusal and the skip are long Results: they elide, whole in
    // their tooltips; the snapshot names keep at least half the room the
    // first three columns leave (or their own width), and the Result shows.
    app.processEvents();
    auto* header = table->horizontalHeader();
    int fixed = 0;
    for (int col = 0; col < kSnapshotColumn; ++col) fixed += header->sectionSize(col);
    const int room = table->viewport()->width() - fixed;
    const int names = static_cast<QAbstractItemView*>(table)->sizeHintForColumn(kSnapshotColumn);
    EXPECT_GE(table->columnWidth(kSnapshotColumn), std::min(names, room / 2))
        << "room " << room << ", names " << names;
    EXPECT_GE(table->columnWidth(kSnapshotColumn), header->sectionSizeHint(kSnapshotColumn));
    EXPECT_GE(table->columnWidth(kResultColumn), room / 3) << "the Result is out of sight";
    EXPECT_LE(header->sectionViewportPosition(kResultColumn) +
                  table->columnWidth(kResultColumn),
              table->viewport()->width() + 1);
    EXPECT_EQ(table->item(failed[0], kResultColumn)->toolTip(),
              table->item(failed[0], kResultColumn)->text());
    const QString file = QString::fromStdString(artifactPath("activity-window.png"));
    EXPECT_TRUE(window.grab().save(file));
    EXPECT_GT(QFileInfo(file).size(), 0);
}

// The installed bin/Tessarune on this X server, against the installed helper.
TEST(InstalledApplicationGui, StartsAndKeepsItsHelperOnline) {
    auto& app = application();
    tr::testing::InstalledHelper helper;
    tr::testing::TempDir home("app-gui-home");
    tr::testing::ProgramFolders programFolders;
    const std::string exe = tr::testing::InstalledBuild::shared().prefix() + "/bin/Tessarune";
    std::vector<std::string> env = {"TESSARUNE_ROOT=" + helper.root(), "HOME=" + home.path(),
                                    "XDG_CONFIG_HOME=" + home.path() + "/config",
                                    "XDG_DATA_HOME=" + home.path() + "/data", "QT_QPA_PLATFORM=xcb",
                                    "PATH=/usr/bin:/bin", std::string("DISPLAY=") + std::getenv("DISPLAY")};
    if (const char* xa = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xa);
    for (auto& variable : programFolders.environment()) env.push_back(variable);
    std::vector<char*> envC;
    for (auto& e : env) envC.push_back(e.data());
    envC.push_back(nullptr);
    std::string exeCopy = exe;
    char* argv[] = {exeCopy.data(), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execve(argv[0], argv, envC.data());
        ::_exit(127);
    }
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{pid};

    // Online, then at least one more poll five seconds later.
    const std::string peer = "Peer pid=" + std::to_string(pid) + " classified as client=gui";
    QElapsedTimer t;
    t.start();
    bool polled = false;
    while (!polled && t.elapsed() < 30000) {
        app.processEvents(QEventLoop::AllEvents, 100);
        const std::string log = helper.log();
        auto at = log.find(peer);
        polled = at != std::string::npos && count(log.substr(at), "helperVersion()") >= 2;
        ::usleep(100000);
    }
    ASSERT_TRUE(polled) << helper.log();
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still running
    const QString file = QString::fromStdString(artifactPath("installed-application.png"));
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(file));
}

}  // namespace
}  // namespace tr::app
