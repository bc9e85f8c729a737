/*
 * Copies events from the activity logs into a SQLite table and gives the newest of them back for
 * display. A pass starts in ingestNow(), runs on the serial queue through ingestBlocking() and
 * ingestLog(), and ends with readNewest(). Its outcome is posted to the GUI thread, which is where
 * recent_ and lastError_ are set, so the queue's closure leaves both alone. Each log has its own
 * cursor file, written after that log's events are committed, so a pass that breaks off in between
 * reads the same events again.
 */
#include "app/core/shell/ActivityStore.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/core/helper/HelperCalls.hpp"
#include "shared/core/Paths.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::app {
namespace {

// One SQLite handle; statements are prepared with bound parameters only.
class Database {
public:
    // A failed open leaves its reason in error_, which is what ok() looks at. SQLite can hand back
    // a handle even when the open fails, so the message is read from it and the destructor closes
    // it; closing a null handle does nothing. A later exec() failure also turns ok() false.
    explicit Database(const std::string& path, bool create) {
        int flags = create ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
        if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
            error_ = db_ ? sqlite3_errmsg(db_) : "cannot open";
            return;
        }
        // newest() may read on one thread while a pass writes on the queue, so a locked file is
        // retried for up to 5000 ms before a statement fails.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Database() { sqlite3_close(db_); }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    sqlite3* get() { return db_; }
    bool exec(const char* sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
        error_ = msg ? msg : "sqlite error";
        sqlite3_free(msg);
        return false;
    }

private:
    sqlite3* db_ = nullptr;
    std::string error_;
};

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS events ("
    " id TEXT PRIMARY KEY, timestamp REAL NOT NULL, json TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS events_by_time ON events(timestamp);";

// A missing, unreadable or malformed cursor file counts as no cursor. Reading stops once 65536
// bytes are held, and JSON cut off there fails to parse, which again gives no cursor.
std::optional<JSONLinesCursor> readCursor(const SafeFS::Directory& dir, const char* fileName) {
    int fd = ::openat(dir.fd(), fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd owned(fd);
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.contains("cursor")) return std::nullopt;
    try {
        return j["cursor"].get<JSONLinesCursor>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

ActivityStore::ActivityStore(std::string directory, const InstallationState* installation, QObject* parent)
    : QObject(parent),
      directory_(directory.empty() ? paths::userDataDirectory(paths::currentUserHome()) : std::move(directory)),
      installation_(installation),
      queue_(runtime::DispatchQueue::serial("com.brambleoak.tessarune.activity-ingest", runtime::QoS::utility)) {}

// The queued closure uses a plain `this`. The queue is serial, so an empty block run with sync()
// returns after the passes queued before it, and the members outlive them.
ActivityStore::~ActivityStore() { queue_->sync([] {}); }

Status ActivityStore::ingestBlocking() {
    if (installation_ && installation_->isGone()) return {};
    auto dir = SafeFS::openCreatingIntermediates(directory_, 0700, [](const SafeFS::Directory&) { return Status(); });
    if (!dir) return dir.takeError();
    // The shared log names no paths; this user's own log holds the same
    // records (same ids) with them, and its copy wins whichever comes first.
    if (auto s = ingestLog(*dir, kCursorFileName, false); !s) return s;
    return ingestLog(*dir, kOwnCursorFileName, true);
}

Status ActivityStore::ingestLog(const SafeFS::Directory& dir, const char* cursorFileName, bool own) {
    auto cursor = readCursor(dir, cursorFileName);
    auto batch = own ? ActivityLog::readForUserSince(::getuid(), cursor) : ActivityLog::readSince(cursor);
    // A read error ends the pass here only when no event came with it; otherwise the events that
    // were read are still stored.
    if (batch.error && batch.events.empty()) return Error{"com.brambleoak.Tessarune.Activity", 1, *batch.error};
    // An idle poll writes nothing: no transaction, no cursor file.
    if (batch.events.empty() && batch.cursor == cursor) return {};

    Database db(directory_ + "/" + kStoreFileName, true);
    if (!db.ok() || !db.exec(kSchema)) return Error{"com.brambleoak.Tessarune.Activity", 2, db.error()};
    db.exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    // The two logs share ids, so the primary key decides: a record from the user's own log
    // replaces the shared copy, and a shared record that arrives second is ignored.
    sqlite3_prepare_v2(db.get(),
                       own ? "INSERT OR REPLACE INTO events(id, timestamp, json) VALUES (?1, ?2, ?3)"
                           : "INSERT OR IGNORE INTO events(id, timestamp, json) VALUES (?1, ?2, ?3)",
                       -1, &insert, nullptr);
    for (const auto& e : batch.events) {
        nlohmann::ordered_json j = e;
        const std::string text = j.dump();
        // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on `text`,
        // which dies at the end of each round.
        sqlite3_bind_text(insert, 1, e.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 2, e.timestamp.sinceReferenceDate);
        sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    // The statement has to be finalized before `db` goes out of scope, because sqlite3_close()
    // refuses a handle that still has statements.
    sqlite3_finalize(insert);
    if (!db.exec("COMMIT")) return Error{"com.brambleoak.Tessarune.Activity", 3, db.error()};

    // Saved after the commit on purpose. If the cursor went first and the commit then failed, the
    // next pass would start behind events that were never stored; this way they are read twice and
    // the primary key absorbs the repeat.
    if (batch.cursor) {
        nlohmann::ordered_json state = {{"cursor", *batch.cursor}};
        auto written = SafeFS::writeFile(state.dump() + "\n", cursorFileName, dir, 0600, ::getuid(), ::getgid());
        if (!written) return written.takeError();
    }
    return {};
}

void ActivityStore::ingestNow(bool userInitiated, std::function<void()> done) {
    (void)userInitiated;
    QPointer<ActivityStore> self(this);
    queue_->async([self, this, done = std::move(done)] {
        Status result = ingestBlocking();
        // Read again on every pass, so a read that failed once is not kept;
        // a failed read keeps what the windows show.
        auto events = readNewest(kRecentLimit);
        postToGui(QCoreApplication::instance(), [self, result, events = std::move(events), done]() mutable {
            // When the store has gone by now, `done` is not called either.
            if (!self) return;
            auto error = result ? std::nullopt : std::optional<std::string>(result.error().description);
            // Views rebuild on `changed`: a pass that found nothing new says nothing.
            bool differs = error != self->lastError_;
            self->lastError_ = std::move(error);
            if (events && *events != self->recent_) {
                self->recent_ = std::move(*events);
                differs = true;
            }
            if (differs) emit self->changed();
            if (done) done();
        });
    });
}

std::vector<HelperEvent> ActivityStore::newest(size_t limit) const {
    return readNewest(limit).value_or(std::vector<HelperEvent>{});
}

// An empty list means that there is nothing to show, an absent one that the store could not be
// opened or queried. ingestNow() needs the difference to keep the old list on a failure; newest()
// turns both into an empty list. A row whose JSON does not convert to an event is skipped, so
// fewer than `limit` events can come back.
std::optional<std::vector<HelperEvent>> ActivityStore::readNewest(size_t limit) const {
    std::vector<HelperEvent> out;
    const std::string path = directory_ + "/" + kStoreFileName;
    // No store yet: no activity yet.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return out;
    Database db(path, false);
    if (!db.ok()) return std::nullopt;
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT json FROM events ORDER BY timestamp DESC LIMIT ?1", -1, &select,
                           nullptr) != SQLITE_OK)
        return std::nullopt;
    // SQLite takes a negative LIMIT as no limit, which is what a `limit` above the signed 64-bit
    // range turns into.
    sqlite3_bind_int64(select, 1, static_cast<sqlite3_int64>(limit));
    while (sqlite3_step(select) == SQLITE_ROW) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
        auto j = nlohmann::json::parse(text ? text : "", nullptr, false);
        try {
            out.push_back(j.get<HelperEvent>());
        } catch (const nlohmann::json::exception&) {
        }
    }
    sqlite3_finalize(select);
    return out;
}

}  // namespace tr::app
