// Temporal Search, each measure against an anchor in the same run:
// - the client side of a search (--client): 8 volumes' answers of 200 names
//   merged, ranked, 50 hits published and their rows built, offscreen.
//   Anchor: one name search through the installed helper on a btrfs fixture
//   whose indexed history holds N names. Target: at most 0.1x. Needs root.
// - replacing a domain of N entries (drop its table, index the catalog
//   again). Anchor: inserting the same rows into a plain SQLite table.
//   Target: at most 6x.
// - a rare 3-character query over 5 domains of N names each. Anchor: a LIKE
//   scan of the same rows in one plain table. Target: at most 0.1x.
// Both run on files in a temporary folder; the median of the rounds counts.
//
//   tr_app_temporal_search_bench [--names N] [--rounds R]   (default 20000 and 5; CI runs 1000)
//   tr_app_temporal_search_bench --client [--names N]       (default 100000; CI runs 1000)
#include <sqlite3.h>
#include <unistd.h>

#include <QApplication>
#include <QListWidget>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/core/versions/SnapshotMountLeases.hpp"
#include "app/core/versions/VersionControlEndpoint.hpp"
#include "app/platform/SqliteDeletedFilesIndex.hpp"
#include "app/ui/search/TemporalSearchWindow.hpp"
#include "shared/client/CancellationToken.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using namespace tr::app;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the body `rounds` times and returns the middle of the sorted times: index 2 of 5 rounds,
// index 10 of 20, the upper of the two middle ones. `rounds` must be at least 1, since an empty
// list has no element to return; main raises smaller values to 1. What the body writes to captured
// variables survives from the last round.
double medianMs(int rounds, const std::function<void()>& body) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Names as a catalog holds them; every 997th carries the rare "qzx".
std::vector<DeletedFileItem> catalog(int domain, int count) {
    static const char* words[] = {"report", "invoice", "holiday", "draft", "notes", "budget", "photo", "scan",
                                  "letter", "backup", "project", "summary", "minutes", "plan", "thesis"};
    static const char* kinds[] = {".txt", ".pdf", ".jpg", ".docx", ".xlsx", ".png"};
    std::vector<DeletedFileItem> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // For domain 0 and i = 16, the words are at (112 % 15) = 7 and 16 / 15 = 1 and the ending
        // at 16 % 6 = 4, giving "scan-invoice-16.xlsx" in folder16. No word or ending contains
        // "qzx", so the suffix is the one source of hits for the rare query. The number i keeps
        // titles distinct within a domain; `domain` shifts the first word.
        std::string title = std::string(words[(i * 7 + domain) % 15]) + "-" + words[(i / 15) % 15] + "-" +
                            std::to_string(i) + (i % 997 == 0 ? "-qzx" : "") + kinds[i % 6];
        out.push_back({"/home/user/folder" + std::to_string(i % 50) + "/" + title, title,
                       "Deleted file in Tessarune history. Open to browse and restore versions.", i * 13});
    }
    return out;
}

// Accepts DONE and ROW besides OK, so the same check serves sqlite3_step as well as open, exec and
// prepare. Anything else prints the connection's last message and ends the whole process with
// status 1; callers need no error path.
void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The anchor's table: the same columns, no index.
struct Plain {
    // Owned by this struct and closed in the destructor, so a Plain must not be copied: both
    // copies would close one handle.
    sqlite3* db = nullptr;
    explicit Plain(const std::string& path) {
        check(sqlite3_open(path.c_str(), &db), db);
        check(sqlite3_exec(db,
                           "CREATE TABLE IF NOT EXISTS plain (title TEXT, path BLOB, description TEXT, size INTEGER)",
                           nullptr, nullptr, nullptr),
              db);
    }
    ~Plain() { sqlite3_close(db); }
    // Writes all items in a single transaction with one prepared statement. Without BEGIN, SQLite
    // would commit every row separately, which would slow the anchor and make the ratio against it
    // look better than it is.
    void insert(const std::vector<DeletedFileItem>& items) {
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db, "INSERT INTO plain VALUES (?, ?, ?, ?)", -1, &s, nullptr), db);
        for (const auto& item : items) {
            // Parameters count from 1. The explicit byte length lets a string hold any bytes, and
            // SQLITE_TRANSIENT makes SQLite take its own copy.
            sqlite3_bind_text(s, 1, item.title.data(), int(item.title.size()), SQLITE_TRANSIENT);
            // Bound as a blob because a Linux path is a byte string that need not be valid UTF-8.
            sqlite3_bind_blob(s, 2, item.path.data(), int(item.path.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 3, item.description.data(), int(item.description.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 4, item.size);
            check(sqlite3_step(s), db);
            // A stepped statement must be reset before new values can be bound to it. Old bindings
            // survive the reset, but the next item overwrites all four.
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    // Counts matching rows, 20 at most, as LIMIT ends the scan there. A pattern with a leading %
    // has to be tested against each title in turn. The C++ literal '\\' reaches SQL as one
    // backslash, the escape character for a literal % or _ in the pattern.
    int like(const char* pattern) {
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db, "SELECT rowid, title, path, description, size FROM plain WHERE title LIKE ? "
                                     "ESCAPE '\\' LIMIT 20",
                                 -1, &s, nullptr),
              db);
        sqlite3_bind_text(s, 1, pattern, -1, SQLITE_TRANSIENT);
        int n = 0;
        while (sqlite3_step(s) == SQLITE_ROW) ++n;
        sqlite3_finalize(s);
        return n;
    }
};

// Prints a measure, its anchor and their ratio: 12 ms against 4 ms gives 3.000, within a target of
// 6. A missed target only adds the word MISSED to the line; it does not change the exit status.
void report(const char* what, double value, double anchor, double target) {
    const double ratio = value / anchor;
    std::printf("%-46s %9.2f ms   anchor %9.2f ms   ratio %.3f (target <= %g)%s\n", what, value, anchor, ratio,
                target, ratio <= target ? "" : "   MISSED");
}

// Every volume answers at once with the same names; nothing else answers.
class ReplayEndpoint final : public VersionControlEndpoint {
public:
    // Must be filled in before the first query; it is read when the posted callback runs, not when
    // the search is asked for.
    SortedSearchResult answer;
    void hasIndexedSnapshot(const std::string&, std::function<void(Result<bool>)>) override {}
    void unionChildEntries(const std::string&, const std::string&, std::function<void(Result<FolderListing>)>) override {}
    void searchAllVersions(const std::string&, const std::string&, std::shared_ptr<client::CancellationToken>,
                           std::function<void(Result<SortedSearchResult>)>) override {}
    void searchNames(const std::string&, const std::string&, std::shared_ptr<client::CancellationToken>,
                     std::function<void(Result<SortedSearchResult>)> done) override {
        // Ignores the volume, the query and the cancellation token. The callback holds `this`, so
        // the endpoint has to outlive any answer still waiting to be delivered.
        postToGui(QCoreApplication::instance(), [this, done] { done(answer); });
    }
    void fileVersions(const std::string&, const std::string&, std::function<void(Result<FileVersionsPayload>)>) override {}
    void liveAttributes(const std::string&, std::function<void(std::optional<LiveAttributes>)>) override {}
};

// Fills the window's restore slot. The callbacks are dropped, so code that waited for one of these
// answers would wait for ever.
class NoRestores final : public RestoreEndpoint {
public:
    void startFileRestore(const RestoreStart&, std::function<void(Result<std::string>)>) override {}
    void restoreJobStatus(const std::string&, std::function<void(Result<RestoreJobStatus>)>) override {}
    void activeRestoreJobs(std::function<void(Result<std::vector<RestoreJobStatus>>)>) override {}
    void cancelRestoreJob(const std::string&, std::function<void(Status)>) override {}
};

// Lets a SnapshotMountLeases be built without a helper behind it; as with the restores, no request
// is ever answered.
class NoMounts final : public MountLeaseEndpoint {
public:
    void mount(const std::string&, const std::string&, uint64_t, const std::string&,
               std::function<void(Result<LeaseMount>)>) override {}
    void pin(const std::string&, const std::string&, const std::optional<std::string>&,
             std::function<void(Result<std::string>)>) override {}
    void unpin(const std::string&, std::function<void(Status)>) override {}
    void unmount(const std::string&, std::function<void(Status)>) override {}
};

// readlink writes no terminating zero, so the string is built from the returned length. A failure
// gives an empty path.
std::string benchSelfPath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// In the installed client: the history, the anchor call, then the palette.
int measureClient(int names, int rounds, const std::string& socket, const std::string& helperExe,
                  const std::string& uuid, const std::string& mount, int argc, char** argv) {
    // Has to come before the QApplication, whose constructor picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    client::HelperClient client({socket, client::HelperRequirement{0, helperExe}, nullptr});
    namespace fs = std::filesystem;
    // Spreads the files over 100 folders: number 250 becomes folder50/report-250.txt. The first
    // 100 rounds meet each folder number once, so a folder exists before its first file is
    // written.
    for (int i = 0; i < names; ++i) {
        const fs::path folder = fs::path(mount) / ("folder" + std::to_string(i % 100));
        if (i < 100) fs::create_directories(folder);
        std::ofstream(folder / ("report-" + std::to_string(i) + ".txt")) << i;
    }
    // The snapshot must be indexed while all files are still there. If the deletion below came
    // first, the deleted names would be missing from the history.
    if (!app::probe::snapshotIndexed(client, uuid, "bench", std::chrono::minutes(20))) {
        std::cerr << "the snapshot was not indexed\n";
        return 1;
    }
    // Half of them deleted since, as a history has.
    for (int i = 0; i < names; i += 2)
        fs::remove(fs::path(mount) / ("folder" + std::to_string(i % 100)) / ("report-" + std::to_string(i) + ".txt"));
    // Overwritten in every anchor round; the last round's answer is the one replayed to the
    // window.
    SortedSearchResult answer;
    const double anchor = medianMs(rounds, [&] {
        auto found = client.searchAllVersions(uuid, "report", client::CancellationToken::make());
        if (!found) {
            std::fprintf(stderr, "search: %s\n", found.error().description.c_str());
            std::exit(1);
        }
        answer = {std::move(found->items), found->hasMore};
    });
    // Only ever shortens the answer: with fewer than 200 hits, each of the 8 volumes replays that
    // smaller number.
    if (answer.items.size() > 200) answer.items.resize(200);

    // These stand before the window so that they are destroyed after it. The window's volume
    // callback likewise reads `volumes` by reference.
    ReplayEndpoint replay;
    replay.answer = answer;
    NoRestores restores;
    NoMounts mounts;
    runtime::FakeClock clock;
    SnapshotMountLeases leases(mounts, clock, [](const std::string&) {});
    std::vector<volumes::APFSVolume> volumes;
    for (int v = 0; v < 8; ++v) {
        volumes::APFSVolume vol;
        vol.id = "V" + std::to_string(v);
        vol.name = "Volume " + std::to_string(v);
        vol.mountPath = "/media/v" + std::to_string(v);
        vol.fileSystemKind = TessaruneXPC::snapshotFileSystemKind;
        volumes.push_back(vol);
    }
    TemporalSearchWindow window({replay, restores, leases, clock, [&] { return volumes; }, {}, {}},
                                [](const QString&) {});
    window.show();
    int round = 0;
    size_t shown = 0;
    bool published = false;
    QObject::connect(&window.model(), &TemporalSearchModel::hitsChanged, [&] { published = true; });
    const double palette = medianMs(rounds, [&] {
        // The debounce is the fake clock's: only the work is timed.
        published = false;
        // Alternates the case, "report" in round 1 and "Report" in round 2, so consecutive rounds
        // never set the same text.
        window.model().setQuery(++round % 2 ? "report" : "Report");
        clock.advance(TemporalSearchModel::kDebounce);
        while (!published || window.model().isSearching()) QCoreApplication::processEvents();
        // repaint() paints at once, inside the timed body; update() would leave the painting to a
        // later turn of the event loop.
        window.list()->viewport()->repaint();
        shown = size_t(window.list()->count());
    });
    std::printf("%d names in the history, %zu of one volume's answer replayed for 8 volumes, %zu rows\n", names,
                answer.items.size(), shown);
    report("client side: merge 8x200, rank, 50 rows", palette, anchor, 0.1);
    // The status vouches for the work done, not its speed: any row count other than 50 fails, a
    // missed target does not.
    return shown == 50 ? 0 : 1;
}

int clientMeasure(int names, int rounds) {
    // Set ahead of the first use of the shared build below. A value already in the environment
    // wins.
    if (!std::getenv("TESSARUNE_BUILD_DIR")) ::setenv("TESSARUNE_BUILD_DIR", TESSARUNE_BENCH_BUILD_DIR, 1);
    auto& build = tr::testing::InstalledBuild::shared();
    // Installs this very program as the client. Started again with --socket, it takes the
    // measureClient branch in main.
    const std::string installed = build.addTestClient("gui", benchSelfPath());
    // 1 GiB up to 10000 names, 4 GiB above, so the default 100000 gets the larger image.
    tr::testing::BtrfsFixture volume(
        tr::testing::BtrfsFixture::Options{.imageBytes = names > 10000 ? 4ull << 30 : 1ull << 30});
    tr::testing::InstalledHelper helper;
    auto result = helper.runClient({installed, "--names", std::to_string(names), "--rounds", std::to_string(rounds),
                                    "--socket", helper.socketPath(), "--helper", build.helperExecutable(), "--volume",
                                    volume.subvolumeUUID(), "--mount", volume.volume()});
    std::cout << result.out;
    std::cerr << result.err;
    return result.status;
}

}  // namespace

int main(int argc, char** argv) {
    // Zero means --names was not given, as given values are raised to at least 1. The two modes
    // then fill in their own defaults.
    int names = 0, rounds = 5;
    bool client = false;
    std::string socket, helperExe, uuid, mount;
    // Steps through single arguments, not pairs, because --client takes no value. The `continue`
    // keeps the last argument from reading a value past the end.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--client")) client = true;
        if (i + 1 >= argc) continue;
        if (!std::strcmp(argv[i], "--names")) names = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--socket")) socket = argv[i + 1];
        if (!std::strcmp(argv[i], "--helper")) helperExe = argv[i + 1];
        if (!std::strcmp(argv[i], "--volume")) uuid = argv[i + 1];
        if (!std::strcmp(argv[i], "--mount")) mount = argv[i + 1];
    }
    // Checked first: a socket marks the run started by clientMeasure, which passes on every value
    // needed here.
    if (!socket.empty()) return measureClient(names, rounds, socket, helperExe, uuid, mount, argc, argv);
    if (client) return clientMeasure(names ? names : 100000, rounds);
    if (!names) names = 20000;
    tr::testing::TempDir dir("temporal-search-bench");
    std::printf("SQLite %s, %d names per domain, median of %d rounds\n", sqlite3_libversion(), names, rounds);

    auto opened = DeletedFilesDatabase::openInDataFolder(dir.path() + "/Tessarune");
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().description.c_str());
        return 1;
    }
    // A reference into `opened`, which therefore has to stay alive to the end.
    auto& db = **opened;
    std::vector<std::vector<DeletedFileItem>> domains;
    for (int d = 0; d < 5; ++d) domains.push_back(catalog(d, names));

    // Replacing one domain: drop, then index it again, as a feed does.
    (void)db.index("V0", domains[0]);
    // The domain was indexed once beforehand, so the first round also drops a filled one. The last
    // round leaves V0 in place for the query below.
    const double replace = medianMs(rounds, [&] {
        if (!db.deleteDomains({"V0"}) || !db.index("V0", domains[0])) std::exit(1);
    });
    double insertPlain = 0;
    {
        Plain plain(dir.path() + "/plain-insert.sqlite3");
        insertPlain = medianMs(rounds, [&] {
            // Empties the table so that each round inserts the same number of rows into an empty
            // table; the deletion's time counts towards the anchor.
            check(sqlite3_exec(plain.db, "DELETE FROM plain", nullptr, nullptr, nullptr), plain.db);
            plain.insert(domains[0]);
        });
    }
    report("replace a domain", replace, insertPlain, 6);

    // The rare query over five domains.
    for (int d = 1; d < 5; ++d) (void)db.index("V" + std::to_string(d), domains[d]);
    size_t found = 0;
    // Runs at least 20 rounds even when --rounds is lower, and the LIKE scan below does the same.
    const double query = medianMs(std::max(rounds, 20), [&] {
        auto r = db.search({"qzx"}, 20);
        // A failed search counts as no hits. Since number 0 of every domain carries "qzx", the
        // scan finds some, and the comparison at the end fails.
        found = r ? r->size() : 0;
    });
    Plain scan(dir.path() + "/plain-scan.sqlite3");
    for (const auto& d : domains) scan.insert(d);
    int scanned = 0;
    const double like = medianMs(std::max(rounds, 20), [&] { scanned = scan.like("%qzx%"); });
    std::printf("rare query: %zu hits, LIKE scan: %d hits\n", found, scanned);
    report("rare 3-character query, 5 domains", query, like, 0.1);
    // Both sides must find equally many. With 1000 names, numbers 0 and 997 match in each of 5
    // domains, 10 in all; with 20000 there are 21 per domain, and the scan stops at 20.
    return found == static_cast<size_t>(scanned) ? 0 : 1;
}
