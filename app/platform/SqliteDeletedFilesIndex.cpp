/*
 * Keeps the titles of deleted files searchable, volume by volume, and answers from a background
 * queue. The public index hands its calls to run(), which opens the store on first use, works on
 * the serial queue and posts the result to the context's thread. The store gives a volume id a
 * number in `domains`; that number names the entries table and prefixes the ids that search()
 * gives out and lookup() takes back. Deleting and indexing run in one transaction each, so a
 * failure leaves the index as it was. Indexing appends, so replacing a volume means deleting its
 * domain first.
 */
#include "app/platform/SqliteDeletedFilesIndex.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include <QMetaObject>

#include "helper/history/store/SQLiteStatement.hpp"
#include "shared/core/Paths.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::app {
namespace {

using history::bindText;
using history::columnText;
using history::escapeLike;

constexpr const char* kErrorDomain = "com.brambleoak.Tessarune.DeletedFilesIndex";
constexpr const char* kFileName = "deleted-files.sqlite3";
// Run at each open, hence IF NOT EXISTS. The UNIQUE volume is what the ON CONFLICT clause in
// index() relies on.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS domains (number INTEGER PRIMARY KEY AUTOINCREMENT, volume TEXT NOT NULL UNIQUE);";

// Built from a number only: nothing from outside reaches a table name.
std::string tableName(int64_t number) { return "entries_" + std::to_string(number); }

// Null when the SQL does not compile; the reason then stays on the connection for failure() to
// read.
history::Statement prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) return nullptr;
    return history::Statement(s);
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "né" is three bytes, 6E C3
// A9, but counts as 2. A byte count would send such a term to the trigram index, which cannot
// match fewer than three characters.
size_t characterCount(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// An FTS5 string: the term between double quotes, inner ones doubled, so
// "*", "-", NEAR, OR and quotes are plain text.
std::string ftsString(const std::string& term) {
    std::string out = "\"";
    for (char c : term) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// "<domain>:<row>", both positive numbers, else none.
std::optional<std::pair<int64_t, int64_t>> parseID(const std::string& id) {
    auto colon = id.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == id.size() || id.size() > 40) return std::nullopt;
    int64_t parts[2] = {0, 0};
    size_t at = 0;
    for (int i = 0; i < 2; ++i) {
        const size_t end = i == 0 ? colon : id.size();
        for (; at < end; ++at) {
            // Checked before the multiplication: a value up to (INT64_MAX - 9) / 10 can take one
            // more digit without overflow. A second colon is no digit, so "1:2:3" is refused too.
            if (id[at] < '0' || id[at] > '9' || parts[i] > (INT64_MAX - 9) / 10) return std::nullopt;
            parts[i] = parts[i] * 10 + (id[at] - '0');
        }
        // Steps over the colon, so the second pass starts at the row: "12:345" gives 12 and 345.
        ++at;
    }
    return std::make_pair(parts[0], parts[1]);
}

}  // namespace

// Reads code and message of the connection's latest failure, so it must run before the next SQLite
// call. In rollback(failure(...)) the argument is evaluated first, which keeps the real cause
// rather than the outcome of ROLLBACK.
Error DeletedFilesDatabase::failure(const std::string& what) const {
    return Error{kErrorDomain, db_ ? sqlite3_extended_errcode(db_) : SQLITE_CANTOPEN,
                 what + ": " + (db_ ? sqlite3_errmsg(db_) : "no database")};
}

Status DeletedFilesDatabase::exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return failure("Index update failed");
    return {};
}

Result<std::unique_ptr<DeletedFilesDatabase>> DeletedFilesDatabase::open(const std::string& path) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (path == ":memory:" ? 0 : SQLITE_OPEN_NOFOLLOW);
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails; the message is copied from it
        // before it is closed.
        Error e{kErrorDomain, SQLITE_CANTOPEN, "Cannot open the index: " + std::string(db ? sqlite3_errmsg(db) : path)};
        sqlite3_close(db);
        return e;
    }
    std::unique_ptr<DeletedFilesDatabase> store(new DeletedFilesDatabase(db));
    // Another connection's lock is waited for up to five seconds before a call fails as busy.
    sqlite3_busy_timeout(db, 5000);
    if (auto s = store->exec(kSchema); !s) return s.takeError();
    return store;
}

Result<std::unique_ptr<DeletedFilesDatabase>> DeletedFilesDatabase::openInDataFolder(const std::string& folder) {
    const std::filesystem::path p(folder);
    auto parent = SafeFS::openCreatingIntermediates(p.parent_path().string(), 0700,
                                                    [](const SafeFS::Directory&) { return Status(); });
    if (!parent) return parent.takeError();
    auto dir = SafeFS::ensureChildDirectory(p.filename().string(), *parent, 0700, ::getuid(), ::getgid());
    if (!dir) return dir.takeError();
    // 0600 before SQLite sees it; its journal takes the same mode.
    int fd = ::openat(dir->fd(), kFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return SafeFS::POSIXFailure{"open", kFileName, errno}.toError();
    // The mode given to openat counts only for a new file; this sets it on an existing one as
    // well.
    const bool ok = ::fchmod(fd, 0600) == 0;
    const int code = errno;
    ::close(fd);
    if (!ok) return SafeFS::POSIXFailure{"set permissions of", kFileName, code}.toError();
    return open(folder + "/" + kFileName);
}

DeletedFilesDatabase::~DeletedFilesDatabase() { sqlite3_close(db_); }

Result<std::vector<std::pair<int64_t, std::string>>> DeletedFilesDatabase::domains() {
    auto s = prepare(db_, "SELECT number, volume FROM domains ORDER BY number");
    if (!s) return failure("Index read failed");
    std::vector<std::pair<int64_t, std::string>> out;
    int rc;
    // An end other than SQLITE_DONE is an error, so a list cut short is not returned as complete.
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
        out.emplace_back(sqlite3_column_int64(s.get(), 0), columnText(s.get(), 1));
    if (rc != SQLITE_DONE) return failure("Index read failed");
    return out;
}

Status DeletedFilesDatabase::deleteAll() {
    auto all = domains();
    if (!all) return all.takeError();
    std::vector<std::string> ids;
    for (auto& [number, volume] : *all) ids.push_back(volume);
    return deleteDomains(ids);
}

Status DeletedFilesDatabase::deleteDomains(const std::vector<std::string>& volumeIDs) {
    if (auto s = exec("BEGIN IMMEDIATE"); !s) return s;
    auto rollback = [this](Error e) -> Status {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return e;
    };
    for (const auto& volume : volumeIDs) {
        auto find = prepare(db_, "SELECT number FROM domains WHERE volume = ?");
        if (!find) return rollback(failure("Index update failed"));
        bindText(find.get(), 1, volume);
        const int rc = sqlite3_step(find.get());
        // A volume that has no domain, or is named twice in the list, has nothing left to delete.
        if (rc == SQLITE_DONE) continue;
        if (rc != SQLITE_ROW) return rollback(failure("Index update failed"));
        const int64_t number = sqlite3_column_int64(find.get(), 0);
        // Ends the read first: SQLite refuses to drop a table while a SELECT is still open on the
        // same connection.
        find.reset();
        if (auto s = exec("DROP TABLE IF EXISTS " + tableName(number)); !s) return rollback(s.error());
        auto drop = prepare(db_, "DELETE FROM domains WHERE number = ?");
        if (!drop) return rollback(failure("Index update failed"));
        sqlite3_bind_int64(drop.get(), 1, number);
        if (sqlite3_step(drop.get()) != SQLITE_DONE) return rollback(failure("Index update failed"));
    }
    // A COMMIT that fails as busy leaves the transaction open; without the rollback the next BEGIN
    // would fail.
    if (auto s = exec("COMMIT"); !s) return rollback(s.error());
    return {};
}

// Makes the domain and its table on first use, then adds the items. Nothing is compared with rows
// already there: indexing the same items twice stores them twice. An empty list still creates the
// domain.
Status DeletedFilesDatabase::index(const std::string& volumeID, const std::vector<DeletedFileItem>& items) {
    if (auto s = exec("BEGIN IMMEDIATE"); !s) return s;
    auto rollback = [this](Error e) -> Status {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return e;
    };
    // A known volume keeps its number: the insert then does nothing, and the SELECT finds the
    // number in both cases.
    auto add = prepare(db_, "INSERT INTO domains(volume) VALUES (?) ON CONFLICT(volume) DO NOTHING");
    auto find = prepare(db_, "SELECT number FROM domains WHERE volume = ?");
    if (!add || !find) return rollback(failure("Index update failed"));
    bindText(add.get(), 1, volumeID);
    bindText(find.get(), 1, volumeID);
    if (sqlite3_step(add.get()) != SQLITE_DONE || sqlite3_step(find.get()) != SQLITE_ROW)
        return rollback(failure("Index update failed"));
    const std::string table = tableName(sqlite3_column_int64(find.get(), 0));
    find.reset();
    // Only the title is searched; paths are bytes, kept as a blob.
    if (auto s = exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + table +
                      " USING fts5(title, path UNINDEXED, description UNINDEXED, size UNINDEXED,"
                      " tokenize = 'trigram')");
        !s)
        return rollback(s.error());
    auto insert = prepare(db_, "INSERT INTO " + table + "(title, path, description, size) VALUES (?, ?, ?, ?)");
    if (!insert) return rollback(failure("Index update failed"));
    for (const auto& item : items) {
        bindText(insert.get(), 1, item.title);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
        sqlite3_bind_blob64(insert.get(), 2, item.path.data(), item.path.size(), SQLITE_TRANSIENT);
        bindText(insert.get(), 3, item.description);
        sqlite3_bind_int64(insert.get(), 4, item.size);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) return rollback(failure("Index update failed"));
        // A stepped statement takes no new bindings until it is reset.
        sqlite3_reset(insert.get());
    }
    if (auto s = exec("COMMIT"); !s) return rollback(s.error());
    return {};
}

namespace {
// `first` is the column of the title, with path, description and size following in that order: 1
// in search(), where the rowid comes first, and 0 in lookup().
DeletedFileItem itemFrom(sqlite3_stmt* s, int first) {
    DeletedFileItem item;
    item.title = columnText(s, first);
    // SQLite returns null for an empty blob, hence the fallback to an empty path.
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, first + 1));
    item.path.assign(blob ? blob : "", static_cast<size_t>(sqlite3_column_bytes(s, first + 1)));
    item.description = columnText(s, first + 2);
    item.size = sqlite3_column_int64(s, first + 3);
    return item;
}
}  // namespace

// A title must contain all the terms. Long terms go into one MATCH expression, whose strings FTS5
// joins with an implicit AND, and short ones each add a LIKE. With "ab" and "report", `match` is
// the quoted report, `likes` holds %ab%, and the condition is title MATCH ? AND title LIKE ?.
// Domains are searched in the order of their numbers until `limit` is reached.
Result<std::vector<DeletedFileMatch>> DeletedFilesDatabase::search(const std::vector<std::string>& terms, int limit) {
    std::vector<DeletedFileMatch> out;
    // A trigram index needs three characters; shorter terms scan with LIKE.
    std::string match;
    std::vector<std::string> likes;
    for (const auto& term : terms) {
        if (term.empty()) continue;
        if (characterCount(term) >= 3)
            match += (match.empty() ? "" : " ") + ftsString(term);
        else
            likes.push_back("%" + escapeLike(term) + "%");
    }
    // Without a usable term the condition would be just 1 and match all rows.
    if ((match.empty() && likes.empty()) || limit <= 0) return out;
    std::string where = match.empty() ? "1" : "title MATCH ?";
    for (size_t i = 0; i < likes.size(); ++i) where += " AND title LIKE ? ESCAPE '\\'";

    auto all = domains();
    if (!all) return all.takeError();
    for (const auto& [number, volume] : *all) {
        if (static_cast<int>(out.size()) >= limit) break;
        auto s = prepare(db_, "SELECT rowid, title, path, description, size FROM " + tableName(number) + " WHERE " +
                                  where + " ORDER BY rowid LIMIT ?");
        if (!s) return failure("Index search failed");
        int at = 1;
        if (!match.empty()) bindText(s.get(), at++, match);
        for (const auto& like : likes) bindText(s.get(), at++, like);
        // Only what is still missing is asked for: with a limit of 10 and 7 matches so far, this
        // table gives at most 3. `at` has moved past the terms to the last placeholder.
        sqlite3_bind_int64(s.get(), at, limit - static_cast<int>(out.size()));
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
            out.push_back({std::to_string(number) + ":" + std::to_string(sqlite3_column_int64(s.get(), 0)), volume,
                           itemFrom(s.get(), 1)});
        if (rc != SQLITE_DONE) return failure("Index search failed");
    }
    return out;
}

// Answers in the order of `ids` and leaves out those that are malformed or whose domain or row is
// gone. The result can therefore be shorter: pair by the id each match carries, not by position.
Result<std::vector<DeletedFileMatch>> DeletedFilesDatabase::lookup(const std::vector<std::string>& ids) {
    std::vector<DeletedFileMatch> out;
    auto all = domains();
    if (!all) return all.takeError();
    for (const auto& id : ids) {
        auto parsed = parseID(id);
        if (!parsed) continue;
        // Only a number found in `domains` becomes a table name, so an id of a dropped domain is
        // skipped instead of causing an SQL error.
        auto domain = std::find_if(all->begin(), all->end(), [&](auto& d) { return d.first == parsed->first; });
        if (domain == all->end()) continue;
        auto s = prepare(db_, "SELECT title, path, description, size FROM " + tableName(domain->first) +
                                  " WHERE rowid = ?");
        if (!s) return failure("Index read failed");
        sqlite3_bind_int64(s.get(), 1, parsed->second);
        const int rc = sqlite3_step(s.get());
        if (rc == SQLITE_ROW) out.push_back({id, domain->second, itemFrom(s.get(), 0)});
        else if (rc != SQLITE_DONE) return failure("Index read failed");
    }
    return out;
}

// Shared with the queued work, which can so use the opener and the store without touching the
// index object. After construction it is used on the serial queue only, which keeps the store to
// one thread at a time.
struct SqliteDeletedFilesIndex::State {
    Opener opener;
    std::unique_ptr<DeletedFilesDatabase> db;
    // Opened on the queue at the first call; a failed open is tried again.
    Result<DeletedFilesDatabase*> database() {
        if (!db) {
            auto opened = opener();
            if (!opened) return opened.takeError();
            db = std::move(*opened);
        }
        return db.get();
    }
};

SqliteDeletedFilesIndex::SqliteDeletedFilesIndex(QObject* context, Opener opener)
    : context_(context),
      state_(std::make_shared<State>()),
      queue_(runtime::DispatchQueue::serial("com.brambleoak.tessarune.deleted-files-index", runtime::QoS::utility)) {
    state_->opener = std::move(opener);
}

SqliteDeletedFilesIndex::~SqliteDeletedFilesIndex() {
    // Work already queued ends before the store goes.
    queue_->sync([] {});
}

// R must be constructible from an Error: when the store cannot be opened, `work` is not run and
// the open error becomes the call's own result.
template <class R>
void SqliteDeletedFilesIndex::run(std::function<R(DeletedFilesDatabase&)> work, std::function<void(R)> done) {
    queue_->async([state = state_, context = context_, work = std::move(work), done = std::move(done)]() mutable {
        auto db = state->database();
        auto result = std::make_shared<R>(db ? work(**db) : R(db.error()));
        // With no `done` the work has still been carried out; only the answer is left out.
        if (!context || !done) return;
        QMetaObject::invokeMethod(
            context.data(),
            [context, done = std::move(done), result] {
                // Checked again on arrival, since the context may go after the answer was posted.
                // `done` runs at most once, so the result can be moved out.
                if (context) done(std::move(*result));
            },
            Qt::QueuedConnection);
    });
}

void SqliteDeletedFilesIndex::deleteAll(Done done) {
    run<Status>([](DeletedFilesDatabase& db) { return db.deleteAll(); }, std::move(done));
}

void SqliteDeletedFilesIndex::deleteDomains(std::vector<std::string> volumeIDs, Done done) {
    run<Status>([ids = std::move(volumeIDs)](DeletedFilesDatabase& db) { return db.deleteDomains(ids); },
                std::move(done));
}

void SqliteDeletedFilesIndex::index(std::string volumeID, std::vector<DeletedFileItem> items, Done done) {
    run<Status>([volumeID = std::move(volumeID), items = std::move(items)](
                    DeletedFilesDatabase& db) { return db.index(volumeID, items); },
                std::move(done));
}

void SqliteDeletedFilesIndex::search(std::vector<std::string> terms, int limit, Matches done) {
    run<Result<std::vector<DeletedFileMatch>>>(
        [terms = std::move(terms), limit](DeletedFilesDatabase& db) { return db.search(terms, limit); },
        std::move(done));
}

void SqliteDeletedFilesIndex::lookup(std::vector<std::string> ids, Matches done) {
    run<Result<std::vector<DeletedFileMatch>>>(
        [ids = std::move(ids)](DeletedFilesDatabase& db) { return db.lookup(ids); }, std::move(done));
}

}  // namespace tr::app
