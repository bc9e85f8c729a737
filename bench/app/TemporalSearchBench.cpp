// The deleted-files index, each measure against an anchor in the same run:
// - replacing a domain of N entries (drop its table, index the catalog
//   again). Anchor: inserting the same rows into a plain SQLite table.
//   Target: at most 6x.
// - a rare 3-character query over 5 domains of N names each. Anchor: a LIKE
//   scan of the same rows in one plain table. Target: at most 0.1x.
// Both run on files in a temporary folder; the median of the rounds counts.
//
//   tr_app_temporal_search_bench [--names N] [--rounds R]   (default 20000 and 5; CI runs 1000)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/platform/SqliteDeletedFilesIndex.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using namespace tr::app;

namespace {

using Clock = std::chrono::steady_clock;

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
        std::string title = std::string(words[(i * 7 + domain) % 15]) + "-" + words[(i / 15) % 15] + "-" +
                            std::to_string(i) + (i % 997 == 0 ? "-qzx" : "") + kinds[i % 6];
        out.push_back({"/home/user/folder" + std::to_string(i % 50) + "/" + title, title,
                       "Deleted file in Tessarune history. Open to browse and restore versions.", i * 13});
    }
    return out;
}

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The anchor's table: the same columns, no index.
struct Plain {
    sqlite3* db = nullptr;
    explicit Plain(const std::string& path) {
        check(sqlite3_open(path.c_str(), &db), db);
        check(sqlite3_exec(db,
                           "CREATE TABLE IF NOT EXISTS plain (title TEXT, path BLOB, description TEXT, size INTEGER)",
                           nullptr, nullptr, nullptr),
              db);
    }
    ~Plain() { sqlite3_close(db); }
    void insert(const std::vector<DeletedFileItem>& items) {
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db, "INSERT INTO plain VALUES (?, ?, ?, ?)", -1, &s, nullptr), db);
        for (const auto& item : items) {
            sqlite3_bind_text(s, 1, item.title.data(), int(item.title.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(s, 2, item.path.data(), int(item.path.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 3, item.description.data(), int(item.description.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 4, item.size);
            check(sqlite3_step(s), db);
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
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

void report(const char* what, double value, double anchor, double target) {
    const double ratio = value / anchor;
    std::printf("%-46s %9.2f ms   anchor %9.2f ms   ratio %.3f (target <= %g)%s\n", what, value, anchor, ratio,
                target, ratio <= target ? "" : "   MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    int names = 20000, rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--names")) names = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    tr::testing::TempDir dir("temporal-search-bench");
    std::printf("SQLite %s, %d names per domain, median of %d rounds\n", sqlite3_libversion(), names, rounds);

    auto opened = DeletedFilesDatabase::openInDataFolder(dir.path() + "/Tessarune");
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().description.c_str());
        return 1;
    }
    auto& db = **opened;
    std::vector<std::vector<DeletedFileItem>> domains;
    for (int d = 0; d < 5; ++d) domains.push_back(catalog(d, names));

    // Replacing one domain: drop, then index it again, as a feed does.
    (void)db.index("V0", domains[0]);
    const double replace = medianMs(rounds, [&] {
        if (!db.deleteDomains({"V0"}) || !db.index("V0", domains[0])) std::exit(1);
    });
    double insertPlain = 0;
    {
        Plain plain(dir.path() + "/plain-insert.sqlite3");
        insertPlain = medianMs(rounds, [&] {
            check(sqlite3_exec(plain.db, "DELETE FROM plain", nullptr, nullptr, nullptr), plain.db);
            plain.insert(domains[0]);
        });
    }
    report("replace a domain", replace, insertPlain, 6);

    // The rare query over five domains.
    for (int d = 1; d < 5; ++d) (void)db.index("V" + std::to_string(d), domains[d]);
    size_t found = 0;
    const double query = medianMs(std::max(rounds, 20), [&] {
        auto r = db.search({"qzx"}, 20);
        found = r ? r->size() : 0;
    });
    Plain scan(dir.path() + "/plain-scan.sqlite3");
    for (const auto& d : domains) scan.insert(d);
    int scanned = 0;
    const double like = medianMs(std::max(rounds, 20), [&] { scanned = scan.like("%qzx%"); });
    std::printf("rare query: %zu hits, LIKE scan: %d hits\n", found, scanned);
    report("rare 3-character query, 5 domains", query, like, 0.1);
    return found == static_cast<size_t>(scanned) ? 0 : 1;
}
