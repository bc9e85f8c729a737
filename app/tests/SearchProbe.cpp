// An installed gui-class client that runs the Temporal Search palette
// against the installed helper on two fixture volumes and prints what it saw.
//   tessarune-search-probe <socket> <helper> <mountinfo> <diskutil> <first mount> <second mount> <artifacts>
//     (root) files on both volumes, an indexed snapshot of each, one file
//     deleted; then searches, previews the deleted file, closes the palette
//     and restores a copy.
//   tessarune-search-probe <same arguments> hidden
//     (another user) searches for what root keeps in a 0700 folder.
#include <QApplication>
#include <QLabel>
#include <QListWidget>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/core/search/TemporalSearchModel.hpp"
#include "app/core/versions/RestoreEndpoint.hpp"
#include "app/core/versions/SnapshotMountLeases.hpp"
#include "app/core/versions/VersionControlEndpoint.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "app/ui/search/TemporalHitRow.hpp"
#include "app/ui/search/TemporalSearchWindow.hpp"
#include "app/ui/versions/PreviewSheet.hpp"
#include "app/ui/versions/PreviewView.hpp"
#include "app/ui/versions/SheetParts.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/runtime/Clock.hpp"

using namespace tr;
using namespace tr::app;
using namespace tr::app::probe;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the text has left the process before
// a later snapshot call. An existing file is truncated.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A file that cannot be opened gives an empty string, so a missing preview or restored copy shows
// up as an empty field in the output instead of ending the run.
std::string readFile(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The spaces around the path make it match a whole field of the mount table: a mount at /media/a/b
// does not count as one at /media/a. The table is read afresh on each call, which lets the waits
// below poll it.
bool mountedAt(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);)
        if (line.find(" " + path + " ") != std::string::npos) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Seven arguments plus the program name make 8; the optional mode is argv[8].
    if (argc < 8) return 2;
    QApplication app(argc, argv);
    // Set before the window exists, so text formatted with the default locale does not vary with
    // the environment the test runs in.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    client::HelperClient client({argv[1], client::HelperRequirement{0, argv[2]}, nullptr});
    volumes::VolumeService service(argv[4], nullptr, argv[3]);
    const auto volumes = service.listVolumes(false, false);
    const fs::path first = argv[5], second = argv[6];
    const std::string artifacts = argv[7];
    // The mount paths are compared as plain strings, so the arguments must be spelled as the
    // listing spells them. An ID left empty means the volume was not listed, and the run ends with
    // 1.
    std::string firstID, secondID;
    for (const auto& v : volumes) {
        if (v.mountPath == first.string()) firstID = v.id;
        if (v.mountPath == second.string()) secondID = v.id;
    }
    std::printf("volumes=%zu\n", volumes.size());
    if (firstID.empty() || secondID.empty()) return 1;

    ClientVersionControlEndpoint versions(&app, client);
    ClientRestoreEndpoint restores(&app, client);
    ClientMountLeaseEndpoint mounts(&app, client);
    SnapshotMountLeases leases(mounts, runtime::Clock::system(), [](const std::string&) {});
    // Filled by the window's callback below; the restored copy is later read from the first path
    // it received.
    std::vector<std::string> revealed;
    TemporalSearchWindow window({versions, restores, leases, runtime::Clock::system(), [&] { return volumes; }, {},
                                 [&](const std::string& p) { revealed.push_back(p); }},
                                [](const QString&) {});
    // Declared after the window, the endpoints and the client, so it is destroyed before them on
    // every return below.
    EndQueuedWork end{client};
    auto& model = window.model();
    Checks check;

    // Until a search has run and ended.
    auto searchFor = [&](const QString& query) {
        // Just after setQuery the model may not be searching yet, so waiting for "not searching"
        // alone could end before the search began. The flag records that one was seen, and
        // connecting before setQuery catches a search that starts inside that call.
        bool ran = false;
        auto seen = QObject::connect(&model, &TemporalSearchModel::searchingChanged, [&] { ran = ran || model.isSearching(); });
        window.show();
        model.setQuery(query);
        runUntil([&] { return ran && !model.isSearching(); });
        // The handler holds a reference to the local flag, so it must not outlive this call.
        QObject::disconnect(seen);
    };
    // This mode writes no files and takes no snapshots: it relies on an earlier root run having
    // left secret-key.txt in the index. With no hits it prints "0 " with the trailing space, which
    // the test compares exactly.
    if (argc > 8 && std::string(argv[8]) == "hidden") {
        searchFor("secret");
        std::string hits;
        for (const auto& h : model.hits()) hits += h.item.path + " ";
        std::printf("hidden-hits=%zu %s\n", model.hits().size(), hits.c_str());
        std::printf("hidden-status=%s\n", model.status() ? model.status()->text.c_str() : "none");
        window.close();
        settle();
        return 0;
    }

    fs::create_directories(first / "private");
    writeFile(first / "private/secret-key.txt", "root's own");
    ::chmod((first / "private").c_str(), 0700);
    fs::create_directories(first / "docs");
    writeFile(first / "docs/report-live.txt", "live report");
    writeFile(first / "docs/report-gone.txt", "the deleted report");
    fs::create_directories(second / "notes");
    writeFile(second / "notes/report-second.txt", "on the second volume");
    // Both report files must exist before this snapshot: report-gone.txt is removed right after
    // it, and the snapshot is then what still holds its content.
    if (!snapshotIndexed(client, firstID, "search") || !snapshotIndexed(client, secondID, "search")) return 1;
    fs::remove(first / "docs/report-gone.txt");
    // The history learns of the deletion from the next indexed snapshot.
    if (!snapshotIndexed(client, firstID, "after")) return 1;

    auto search = [&] {
        searchFor("report");
        // The versions of the first hits arrive one after another.
        runUntil([&] {
            // An empty hit list ends this wait at once; the missing hits then show in the printed
            // fields.
            for (const auto& h : model.hits())
                if (!h.versions) return false;
            return true;
        });
        settle();
    };
    search();
    std::string hits;
    // Each hit prints as volume prefix, path, deletion mark and version count, for example
    // "ab12:/docs/report-gone.txt(deleted)[1]". Versions that never arrived count as 0.
    for (const auto& h : model.hits())
        hits += h.volume.id.substr(0, 4) + ":" + h.item.path + (h.item.isDeleted ? "(deleted)" : "") + "[" +
                std::to_string(h.versions ? h.versions->versions.size() : 0) + "] ";
    std::printf("hits=%s\n", hits.c_str());
    std::string subtitles;
    for (int i = 0; i < window.list()->count(); ++i)
        subtitles += window.rowAt(i)->subtitleLabel()->fullText().toStdString() + "|";
    std::printf("subtitles=%s\n", subtitles.c_str());
    std::printf("first-volume=%s\n", firstID.substr(0, 4).c_str());
    std::printf("screenshot=%s\n",
                window.grab().save(QString::fromStdString(artifacts + "/temporal-search-installed.png")) ? "saved"
                                                                                                        : "failed");

    const TemporalHit* gone = nullptr;
    for (const auto& h : model.hits())
        if (h.item.isDeleted) gone = &h;
    if (!check(gone != nullptr, "no deleted hit")) return check.rc;
    // Copied because the pointer leads into the model's hit list, which the second search below
    // may replace before restoreCopy uses the hit.
    const TemporalHit deleted = *gone;

    // Quick Look of the deleted file reads it inside its snapshot's mount.
    model.quickLook(deleted);
    // The sheet may not exist yet, so it is tested before its preview is asked.
    runUntil([&] { return window.previewSheet() && window.previewSheet()->preview()->isReady(); });
    const std::string previewPath =
        window.previewSheet() ? window.previewSheet()->preview()->path().toStdString() : std::string();
    std::printf("preview=%s\n", previewPath.c_str());
    std::printf("preview-content=%s\n", readFile(previewPath).c_str());
    // Cutting the item's path off the end leaves the mount point: "/m/docs/report-gone.txt" less
    // the 21 characters of "/docs/report-gone.txt" is "/m".
    const std::string mountPoint = previewPath.substr(0, previewPath.size() - deleted.item.path.size());
    std::printf("preview-mounted=%s\n", mountedAt(mountPoint) ? "yes" : "no");
    window.close();
    // Waits for the mount table as well as the lease count, since a released lease alone does not
    // show that the unmount is done.
    runUntil([&] { return leases.leaseCount() == 0 && !mountedAt(mountPoint); });
    std::printf("after-close-mounted=%s\n", mountedAt(mountPoint) ? "yes" : "no");

    // A restored copy of the deleted file's newest version.
    search();
    model.restoreCopy(deleted);
    // Success and failure both set a status, so either ends the wait; the kind printed below tells
    // them apart, with no status counted as failure.
    runUntil([&] { return model.status().has_value(); }, 60000);
    std::printf("status=%s\n", model.status() ? model.status()->text.c_str() : "none");
    std::printf("status-kind=%s\n",
                model.status() && model.status()->kind == PaletteStatus::Kind::success ? "success" : "failure");
    std::printf("restored-content=%s\n", revealed.empty() ? "none" : readFile(revealed[0]).c_str());
    window.close();
    settle();
    // Shows that the file in the 0700 folder is indexed and can be found by root. Without this
    // hit, the 0 of the hidden run could just mean that it was never indexed.
    searchFor("secret");
    std::printf("root-secret-hits=%zu\n", model.hits().size());
    window.close();
    settle();
    return check.rc;
}
