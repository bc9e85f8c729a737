// An installed gui-class client that runs the version browser against the
// installed helper on the fixture volume and prints what it saw.
//   tessarune-versions-probe browse <socket> <helper> <mountinfo> <diskutil> <volumeUUID> <artifacts>
//     (root) builds a history: files, a snapshot, deletes, a rename, a rewrite,
//     a second snapshot, a new file; then opens a link, searches, reads the
//     timeline and switches the tab away and back.
//   tessarune-versions-probe hidden <socket> <helper> <mountinfo> <diskutil> <volumeUUID>
//     (another user) lists the root and searches for what root keeps private.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTreeView>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/DeepLinks.hpp"
#include "app/core/NotificationInbox.hpp"
#include "app/core/versions/VersionControlEndpoint.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/ui/versions/VersionControlView.hpp"
#include "app/ui/versions/VersionTimelinePane.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/runtime/Clock.hpp"

using namespace tr;
using namespace tr::app;
using namespace tr::app::probe;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string treeRows(VersionBrowserModel& m) {
    std::string out;
    for (int r = 0; r < m.rowCount(); ++r) {
        const auto& item = m.itemAt(r);
        out += item.path + (item.isDeleted ? "(deleted)" : "") + (item.isUntracked ? "(new)" : "") + " ";
    }
    return out;
}

std::string labels(QWidget* w, const char* name) {
    std::string out;
    for (auto* l : w->findChildren<QLabel*>(name)) out += l->text().toStdString() + "|";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) return 2;
    const std::string mode = argv[1];
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    client::HelperClient client({argv[2], client::HelperRequirement{0, argv[3]}, nullptr});
    volumes::VolumeService service(argv[5], nullptr, argv[4]);
    const auto volumes = service.listVolumes(false, false);
    const std::string uuid = argv[6];
    std::optional<volumes::APFSVolume> volume;
    for (const auto& v : volumes)
        if (v.id == uuid) volume = v;
    if (!volume || !volume->mountPath) {
        std::printf("volume=missing\n");
        return 1;
    }
    const fs::path mount = *volume->mountPath;
    ClientVersionControlEndpoint endpoint(&app, client);
    VersionControlServices services{endpoint, runtime::Clock::system()};

    if (mode == "hidden") {
        VersionBrowserModel browser(endpoint, runtime::Clock::system(), false);
        browser.setRequest({uuid, volume->name, volume->mountPath, std::nullopt});
        browser.appear();
        runUntil([&] { return browser.rowCount() > 0 || browser.browserError(); });
        std::printf("hidden-root=%s\n", treeRows(browser).c_str());
        browser.toggleFolder("/private");
        runUntil([&] { return browser.loadingPaths().empty(); });
        std::printf("hidden-private=%s error=%s\n", treeRows(browser).c_str(),
                    browser.browserError().value_or("").c_str());
        browser.setSearchText("key");
        runUntil([&] { return browser.searchResults().has_value() || browser.browserError(); });
        std::printf("hidden-search=%zu\n", browser.searchResults() ? browser.searchResults()->size() : 0);
        return 0;
    }

    // The history.
    fs::create_directories(mount / "Projects");
    write(mount / "Projects/plan.md", "one");
    write(mount / "Projects/gone.txt", "soon gone");
    write(mount / "draft.txt", "a draft");
    fs::create_directories(mount / "private");
    write(mount / "private/key.txt", "secret");
    ::chmod((mount / "private").c_str(), 0700);
    ::chmod(mount.c_str(), 0755);
    if (!snapshotIndexed(client, uuid, "first")) return 1;
    fs::remove(mount / "Projects/gone.txt");
    fs::rename(mount / "draft.txt", mount / "final.txt");
    write(mount / "Projects/plan.md", "two, and longer");
    if (!snapshotIndexed(client, uuid, "second")) return 1;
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
    const QByteArray path = QByteArray::fromStdString((mount / "Projects/plan.md").string()).toPercentEncoding("/");
    links.dispatch("tessarune://versions?path=" + path.toStdString());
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
    auto* layout = new QVBoxLayout(&host);
    auto* tab = new VersionControlTab(services, &host);
    layout->addWidget(tab);
    tab->present({uuid, volume->name, volume->mountPath, std::nullopt}, {});
    host.show();
    auto& tree = tab->view()->browser();
    runUntil([&] { return tree.rowCount() > 0; });
    tree.toggleFolder("/Projects");
    runUntil([&] { return tree.loadingPaths().empty() && tree.rowOf("/Projects/plan.md") >= 0; });
    tree.select("/Projects/gone.txt");
    tab->hide();
    settle();
    tab->show();
    runUntil([&] { return tree.rowOf("/Projects/plan.md") >= 0; });
    settle();
    std::printf("tab-after-switch=%s %s\n", tree.selection().value_or("").c_str(),
                tree.expanded().contains("/Projects") ? "expanded" : "collapsed");
    return 0;
}
