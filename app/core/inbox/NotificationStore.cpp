/*
 * Keeps the notification inbox in an SQLite store and exchanges notices with the helper. Opening
 * tries the data folder, then temporary ones; an unreadable store is moved aside once, and the
 * last resort is memory. Changes follow one order: beginIfNeeded(), row writes, save() to commit,
 * then reload() to refresh items_ and emit. Helper records arrive through ingest(), live or from
 * catchUpHelperLog(), and seen_records keeps a record from being applied twice. New notices posted
 * here also wait in pending_, which sendNext() hands to the helper one at a time.
 */
#include "app/core/inbox/NotificationStore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <QUrl>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "shared/client/ClientError.hpp"
#include "shared/client/HelperConnection.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/events/NotificationLog.hpp"

namespace tr::app {
namespace {

// Seconds, here 30 minutes: how long after its insertion a row is refreshed by a repeat when the
// notice names no cooldown of its own.
constexpr double kDefaultCooldown = 1800;
// Seconds, here one day. Notices older than this leave the queue when a send fails for a passing
// reason.
constexpr double kForwardLifetime = 86400;
constexpr size_t kForwardMessageLimit = 16384;  // the helper refuses anything larger
// In bytes. Titles, volume names and dedupe keys are cut to it; links and volume UUIDs beyond it
// are left out.
constexpr size_t kForwardFieldLimit = 1024;
// 1 MiB. Reading stops there, and JSON cut short normally fails to parse, so an oversized file
// counts as unreadable.
constexpr size_t kStateFileLimit = 1 << 20;

// Runs on each open, on new and existing stores alike, hence IF NOT EXISTS throughout. The
// user_version set at the end is what openDatabase() compares on the next open.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS notifications ("
    " id TEXT PRIMARY KEY NOT NULL, createdAt REAL NOT NULL, insertedAt REAL NOT NULL,"
    " title TEXT NOT NULL, message TEXT NOT NULL, categoryRaw TEXT NOT NULL, importanceRaw TEXT NOT NULL,"
    " isRead INTEGER NOT NULL, volumeUUID TEXT, volumeName TEXT, deepLink TEXT, dedupeKey TEXT, helperID TEXT);"
    "CREATE INDEX IF NOT EXISTS notifications_by_time ON notifications(createdAt);"
    "CREATE INDEX IF NOT EXISTS notifications_by_dedupe ON notifications(dedupeKey);"
    "CREATE INDEX IF NOT EXISTS notifications_by_record ON notifications(helperID);"
    // Every helper record ever applied; a deleted row's records stay here.
    "CREATE TABLE IF NOT EXISTS seen_records (recordID TEXT PRIMARY KEY NOT NULL, timestamp REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS seen_records_by_time ON seen_records(timestamp);"
    "PRAGMA user_version = 1;";

// This order is shared: rowFrom() reads the columns by position 0 to 12 and writeRow() binds the
// same ones as ?1 to ?13. A new column has to be added in all three places and in the schema.
const char* const kColumns =
    "id, createdAt, insertedAt, title, message, categoryRaw, importanceRaw, isRead, volumeUUID, volumeName,"
    " deepLink, dedupeKey, helperID";

// One prepared statement with bound parameters; finalized when it goes.
class Statement {
public:
    // A failed prepare leaves stmt_ null. Binding then does nothing and step() returns
    // SQLITE_ERROR, so callers need only look at the result of run() or step().
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    // A statement of the store's cache: reset, not finalized, when done.
    Statement(sqlite3* db, sqlite3_stmt* cached) : db_(db), stmt_(cached), cached_(true) {}
    // Resetting a cached statement ends the read it may hold open, and clearing the bindings keeps
    // one call's values out of the next. Two live Statements must not share one cached
    // sqlite3_stmt, since either would reset the other.
    ~Statement() {
        if (!cached_) {
            sqlite3_finalize(stmt_);
        } else if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    // A copy would finalize the same sqlite3_stmt a second time.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    std::string error() const { return sqlite3_errmsg(db_); }
    // Parameters count from 1, while the column readers below count from 0. SQLITE_TRANSIENT makes
    // SQLite take its own copy, so a temporary string may go before step() runs.
    Statement& bind(int i, const std::string& v) {
        if (stmt_) sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, const std::optional<std::string>& v) {
        if (!v) {
            if (stmt_) sqlite3_bind_null(stmt_, i);
            return *this;
        }
        return bind(i, *v);
    }
    Statement& bind(int i, double v) {
        if (stmt_) sqlite3_bind_double(stmt_, i, v);
        return *this;
    }
    // Has a name of its own because a bool or int argument would be ambiguous between a double and
    // an int64_t overload.
    Statement& bindInt(int i, int64_t v) {
        if (stmt_) sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    bool run() { return step() == SQLITE_DONE; }
    // The text is fetched before its length: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then counts the converted form. NULL reads as an empty string;
    // optionalText() keeps the two apart.
    std::string text(int i) const {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
    }
    std::optional<std::string> optionalText(int i) const {
        if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
        return text(i);
    }
    double real(int i) const { return sqlite3_column_double(stmt_, i); }
    int64_t integer(int i) const { return sqlite3_column_int64(stmt_, i); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool cached_ = false;
};

// Valid only while the statement stands on a row, that is after step() returned SQLITE_ROW. The
// strings are copied out, so the result outlives the statement.
AppNotification rowFrom(const Statement& s) {
    AppNotification r;
    r.id = s.text(0);
    r.createdAt = Date{s.real(1)};
    r.insertedAt = Date{s.real(2)};
    r.title = s.text(3);
    r.message = s.text(4);
    r.categoryRaw = s.text(5);
    r.importanceRaw = s.text(6);
    r.isRead = s.integer(7) != 0;
    r.volumeUUID = s.optionalText(8);
    r.volumeName = s.optionalText(9);
    r.deepLink = s.optionalText(10);
    r.dedupeKey = s.optionalText(11);
    r.helperID = s.optionalText(12);
    return r;
}

Error folderError(const std::string& path, const std::string& why) {
    return Error{SafeFS::kPOSIXFailureDomain, EPERM, "\"" + path + "\" " + why};
}

// This user's own folder at `path`, created 0700 when missing; a link in its
// place is never followed.
Result<SafeFS::Directory> openOwnFolder(const std::string& path) {
    const std::filesystem::path p(path);
    const std::string name = p.filename().string();
    auto parent = SafeFS::openCreatingIntermediates(p.parent_path().string(), 0700,
                                                    [](const SafeFS::Directory&) { return Status(); });
    if (!parent) return parent.takeError();
    // The name is looked up, created and opened relative to the opened parent, not through the
    // full path again.
    auto st = SafeFS::lstat(name, *parent);
    if (st && S_ISLNK(st->st_mode)) return folderError(path, "is a symbolic link");
    if (!st) {
        auto made = SafeFS::createChildDirectory(name, *parent, 0700);
        // EEXIST means that something appeared under this name after the lstat; the open and the
        // owner check below then decide about it.
        if (!made && made.error().code != EEXIST) return made.takeError();
    }
    auto dir = SafeFS::openChildDirectory(name, *parent);
    if (!dir) return dir.takeError();
    // Ownership is read from the opened directory, so the answer concerns the very folder that is
    // returned.
    auto own = SafeFS::fstat(*dir);
    if (!own || own->st_uid != ::getuid()) return folderError(path, "does not belong to this user");
    return dir;
}

// Cuts to at most `limit` bytes without splitting a character. With limit 4, "abc€" has 6 bytes
// and byte 4 is a continuation byte of the euro sign, so the cut moves back to 3 and "abc"
// remains.
std::string cutUTF8(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

// A new unread row from a post of the application or a record of the helper.
template <class Notice>
AppNotification newRow(const Notice& n, Date at) {
    AppNotification row;
    row.id = toUpper(makeUUIDString());
    // Both dates start equal. A refresh later moves only createdAt, which orders the list, while
    // insertedAt stays as the start of the cooldown.
    row.createdAt = row.insertedAt = at;
    row.title = n.title;
    row.message = n.message;
    row.categoryRaw = std::string(rawValue(n.category));
    row.importanceRaw = std::string(rawValue(n.importance));
    row.volumeUUID = n.volumeUUID;
    row.volumeName = n.volumeName;
    row.deepLink = n.deepLink;
    row.dedupeKey = n.dedupeKey;
    return row;
}

// Failures that say nothing about the record: the call may succeed later.
// A helper that restarts or drains answers 1060 and takes the notice after.
bool isTransient(const Error& e) {
    // The timeout is recognised by the start of its text, so that wording has to stay in step with
    // its source. An error that matches nothing here counts as a refusal, and sendNext() drops the
    // notice.
    return e.domain == client::kConnectionErrorDomain || client::isCancellationError(e) ||
           e.tessaruneCode() == TessaruneErrorCode::helperRestarting ||
           e.description == client::kProxyUnavailableText ||
           e.description.rfind("Helper socket call timed out", 0) == 0;
}

}  // namespace

// A relative reference such as "volume/1" parses as a valid URL, so a scheme is required as well.
bool opensAsURL(const std::optional<std::string>& link) {
    if (!link) return false;
    QUrl url(QString::fromStdString(*link), QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty();
}

// An unknown raw value shows as info, but the row keeps the raw text, so rewriting the row, for
// instance to mark it read, does not lose it.
NotificationCategory AppNotification::category() const {
    return notificationCategoryFromRaw(categoryRaw).value_or(NotificationCategory::info);
}

NotificationImportance AppNotification::importance() const {
    return importanceRaw == "critical" ? NotificationImportance::critical : NotificationImportance::normal;
}

// The switch has no default, so the compiler can point out a category added without a title. Info
// leaves the switch and takes the text after it.
const char* categoryTitle(NotificationCategory c) {
    switch (c) {
    case NotificationCategory::massChange: return "A lot of files changed";
    case NotificationCategory::lowSpaceEarly: return "Free space getting low";
    case NotificationCategory::lowSpace: return "Low free space";
    case NotificationCategory::storageAdvice: return "Snapshots holding storage";
    case NotificationCategory::prune: return "Snapshots pruned";
    case NotificationCategory::discovered: return "Snapshots discovered";
    case NotificationCategory::leftMounted: return "Snapshot left mounted";
    case NotificationCategory::failure: return "Something failed";
    case NotificationCategory::success: return "Done";
    case NotificationCategory::info: break;
    }
    return "Notice";
}

const char* categorySymbol(NotificationCategory c) {
    switch (c) {
    case NotificationCategory::massChange: return "exclamationmark.triangle.fill";
    case NotificationCategory::lowSpaceEarly: return "internaldrive.badge.exclamationmark";
    case NotificationCategory::lowSpace: return "externaldrive.trianglebadge.exclamationmark";
    case NotificationCategory::storageAdvice: return "chart.pie.fill";
    case NotificationCategory::prune: return "scissors";
    case NotificationCategory::discovered: return "sparkle.magnifyingglass";
    case NotificationCategory::leftMounted: return "eject.circle";
    case NotificationCategory::failure: return "xmark.octagon.fill";
    case NotificationCategory::success: return "checkmark.circle.fill";
    case NotificationCategory::info: break;
    }
    return "bell.fill";
}

// Critical rows come first, then newer before older, and the limit applies after sorting. With
// limit 2, an unread critical row from 09:00 and normal ones from 10:04 and 10:05 give the
// critical row and the one from 10:05.
std::vector<AppNotification> recentUnread(const std::vector<AppNotification>& items, size_t limit) {
    std::vector<AppNotification> out;
    for (const auto& r : items)
        if (!r.isRead) out.push_back(r);
    std::stable_sort(out.begin(), out.end(), [](const AppNotification& a, const AppNotification& b) {
        if (a.isCritical() != b.isCritical()) return a.isCritical();
        return a.createdAt > b.createdAt;
    });
    if (out.size() > limit) out.resize(limit);
    return out;
}

// Text still reads well when shortened, but a shortened link or UUID would name something else, so
// those two are dropped whole.
HelperNotification fittedForForwarding(HelperNotification r) {
    r.title = cutUTF8(std::move(r.title), kForwardFieldLimit);
    r.message = cutUTF8(std::move(r.message), kForwardMessageLimit);
    if (r.volumeName) r.volumeName = cutUTF8(std::move(*r.volumeName), kForwardFieldLimit);
    if (r.dedupeKey) r.dedupeKey = cutUTF8(std::move(*r.dedupeKey), kForwardFieldLimit);
    if (r.deepLink && r.deepLink->size() > kForwardFieldLimit) r.deepLink.reset();
    if (r.volumeUUID && r.volumeUUID->size() > kForwardFieldLimit) r.volumeUUID.reset();
    return r;
}

// An empty `directory` means that no folder could be had, and open() then goes to memory.
// `warning` is set whenever the data folder itself was not used.
struct NotificationStore::Location {
    std::optional<SafeFS::Directory> directory;
    std::string path;
    std::optional<std::string> warning;
};

NotificationStore::NotificationStore(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : runtime::Clock::system()),
      ownReads_(options_.reads ? nullptr
                               : std::make_unique<QueueOffloader>(runtime::DispatchQueue::serial(
                                     "com.brambleoak.tessarune.notification-ingest", runtime::QoS::utility))),
      reads_(options_.reads ? *options_.reads : *ownReads_) {
    // The default must be in place before the first catchUpHelperLog(), which copies the reader
    // into its work.
    if (!options_.readLog)
        options_.readLog = [](const std::optional<JSONLinesCursor>& cursor) {
            return NotificationLog::shared().readSince(cursor);
        };
    std::optional<std::string> locationWarning, openWarning;
    if (options_.memoryOnly) {
        open(std::nullopt, openWarning);
    } else {
        Location where = chooseLocation();
        locationWarning = where.warning;
        directory_ = where.directory;
        directoryPath_ = where.path;
        open(directory_, openWarning);
    }
    // Choosing a folder and opening the store can each leave a warning; both reach the user as one
    // message.
    std::string joined;
    for (const auto& w : {locationWarning, openWarning})
        if (w) joined += (joined.empty() ? "" : " ") + *w;
    if (!joined.empty()) setPersistenceMessage(joined);
    reload();
}

NotificationStore::~NotificationStore() {
    // A read still running would deliver to an object that is going away, so the private queue
    // gets up to 10 s to finish. The cast holds because ownReads_ is only ever made as a
    // QueueOffloader.
    if (ownReads_) static_cast<QueueOffloader&>(*ownReads_).waitUntilIdle(std::chrono::seconds(10));
    closeDatabase();
}

// Tries the data folder, then the application's folder under the runtime directory, then a fresh
// temporary folder. Later choices carry a warning, because notices kept there may not outlast the
// session.
NotificationStore::Location NotificationStore::chooseLocation() {
    const std::string data =
        options_.dataDirectory.empty() ? paths::userDataDirectory(paths::currentUserHome()) : options_.dataDirectory;
    auto primary = openOwnFolder(data);
    if (primary) return {*primary, data, std::nullopt};
    Location where;
    where.warning = "Notification storage is temporary because the application's data folder is unavailable: " +
                    primary.error().description;
    // Per user, never a fixed name in a folder every user shares.
    std::string runtimeBase;
    if (options_.runtimeDirectory) {
        runtimeBase = *options_.runtimeDirectory;
    } else if (const char* r = std::getenv("XDG_RUNTIME_DIR")) {
        runtimeBase = r;
    }
    if (!runtimeBase.empty() && runtimeBase[0] == '/') {
        auto base = SafeFS::openDirectory(runtimeBase);
        auto st = base ? SafeFS::fstat(*base) : std::nullopt;
        // The base must belong to this user and give group and others no rights: mode 0700 & 077
        // is 0 and passes, 0750 & 077 is 050 and is passed over.
        if (st && st->st_uid == ::getuid() && (st->st_mode & 077) == 0) {
            auto dir = SafeFS::ensureChildDirectory(paths::kApplicationName, *base, 0700, ::getuid(), ::getgid());
            if (dir) {
                where.directory = *dir;
                where.path = runtimeBase + "/" + paths::kApplicationName;
                return where;
            }
        }
    }
    // mkdtemp writes the chosen name over the X characters, so the string has to be writable and
    // holds the real path afterwards. The folder is new each time, so its inbox starts empty.
    std::string tmp = std::filesystem::temp_directory_path().string() + "/Tessarune-Notifications-XXXXXX";
    if (::mkdtemp(tmp.data())) {
        auto dir = SafeFS::openDirectory(tmp);
        auto st = dir ? SafeFS::fstat(*dir) : std::nullopt;
        if (st && st->st_uid == ::getuid() && S_ISDIR(st->st_mode)) {
            where.directory = *dir;
            where.path = tmp;
        }
    }
    return where;
}

Status NotificationStore::openDatabase(const std::string& path) {
    closeDatabase();
    const bool memory = path == ":memory:";
    if (!memory && directory_) {
        // Made 0600 before SQLite sees it; its -wal and -shm take the same mode.
        int fd = ::openat(directory_->fd(), kStoreFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return SafeFS::POSIXFailure{"open", kStoreFileName, errno}.toError();
        ::close(fd);
    }
    // sqlite3_open_v2 usually yields a handle even when it fails, and that handle has to be
    // closed. The message is read first because it belongs to the handle.
    auto fail = [this](const std::string& why) -> Status {
        std::string text = why.empty() ? (db_ ? sqlite3_errmsg(db_) : "cannot open the store") : why;
        sqlite3_close(db_);
        db_ = nullptr;
        return Error{"com.brambleoak.Tessarune.NotificationStore", 1, text};
    };
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (memory ? 0 : SQLITE_OPEN_NOFOLLOW);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) return fail({});
    // Waits up to 5 s for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // Each statement ends before the next: an open one holds a read transaction.
    int64_t schema = -1;
    std::string checked;
    {
        Statement version(db_, "PRAGMA user_version");
        // schema stays -1 when the version cannot be read, as with a file that is no database. A
        // new file reads 0 and a store made by kSchema reads 1; any other number is refused, which
        // makes open() set the store aside.
        if (version.ok() && version.step() == SQLITE_ROW) schema = version.integer(0);
    }
    if (schema < 0) return fail({});
    if (schema != 0 && schema != 1) return fail("Unknown store version " + std::to_string(schema));
    {
        Statement check(db_, "PRAGMA quick_check");
        // quick_check gives the single row "ok" or a list of problems; the first row is enough to
        // tell and to report.
        if (check.ok() && check.step() == SQLITE_ROW) checked = check.text(0);
    }
    if (checked.empty()) return fail({});
    if (checked != "ok") return fail("Store check failed: " + checked);
    if (!memory && sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail({});
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail({});
    return {};
}

// folderPath is filled as soon as the folder exists, since open() names it in the warning.
Status NotificationStore::quarantine(const SafeFS::Directory& dir, std::string& folderPath) {
    const std::string name =
        options_.quarantineName
            ? options_.quarantineName()
            : "Notifications-quarantine-" +
                  std::to_string(static_cast<long long>(std::trunc(now().unixTime()))) + "-" + makeUUIDString();
    auto folder = SafeFS::createChildDirectory(name, dir, 0700);
    if (!folder) return folder.takeError();
    folderPath = directoryPath_ + "/" + name;
    auto names = SafeFS::rawEntries(dir);
    if (!names) return names.takeError();
    for (const auto& entry : *names) {
        // Matching by prefix takes the -wal and -shm files along. Left behind, they would sit
        // beside the fresh store under the names SQLite expects for its own.
        if (entry.rfind(kStoreFileName, 0) != 0) continue;
        if (auto err = SafeFS::rename(entry, dir, entry, *folder, 0))
            return SafeFS::POSIXFailure{"rename", entry, *err}.toError();
    }
    return {};
}

void NotificationStore::open(const std::optional<SafeFS::Directory>& dir, std::optional<std::string>& warning) {
    std::optional<Error> first;
    if (dir) {
        const std::string path = directoryPath_ + "/" + kStoreFileName;
        auto opened = openDatabase(path);
        if (opened) return;
        // Kept because the second attempt brings an error of its own, and the warning tells both.
        first = opened.error();
        std::string folder;
        auto moved = quarantine(*dir, folder);
        // The second open happens only after the old files have moved; otherwise it would meet the
        // same unreadable store again.
        Status again = moved ? openDatabase(path) : moved;
        if (again) {
            warning = "The notification store was unreadable and was quarantined at " + folder +
                      ". A fresh durable inbox was created. Original error: " + first->description;
            return;
        }
        warning = "Notification persistence is unavailable; this session is using memory only. Store error: " +
                  first->description + ". Recovery error: " + again.error().description;
    } else if (!options_.memoryOnly) {
        warning = std::string("Notification persistence is unavailable; this session is using memory only. ") +
                  "No folder could be made for the store.";
    }
    // With directory_ empty, loadIngestState() and saveIngestState() do nothing either. A cursor
    // saved beside a memory-only inbox would skip records that are lost with the session.
    memoryOnly_ = true;
    directory_.reset();
    directoryPath_.clear();
    if (!openDatabase(":memory:")) logLine("The in-memory notification store could not be made");
}

// Statements are kept by their SQL text for the life of the connection. A failed prepare is not
// kept, so the next call tries again; the null it returns shows up as an error at step().
sqlite3_stmt* NotificationStore::prepared(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) return nullptr;
    statements_.emplace(sql, stmt);
    return stmt;
}

// Cached statements go first, because sqlite3_close refuses to close a connection that still has
// unfinalized ones. Closing a null handle does nothing, so this may be called before any open.
void NotificationStore::closeDatabase() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
}

Date NotificationStore::now() const { return Date::fromTimePoint(clock_.now()); }

void NotificationStore::logLine(const std::string& line) const {
    if (options_.log) return options_.log(line);
    oslog::write("com.brambleoak.tessarune", "notification-log", oslog::Level::notice, line);
}

// Different messages are collected in one text. One already contained in it is not added again, so
// a failure repeated on each write does not make the message grow.
void NotificationStore::setPersistenceMessage(const std::string& text) {
    if (!persistenceMessage_ || persistenceMessage_->empty())
        persistenceMessage_ = text;
    else if (persistenceMessage_->find(text) == std::string::npos)
        persistenceMessage_ = *persistenceMessage_ + " " + text;
    emit persistenceMessageChanged();
}

bool NotificationStore::exec(const char* sql, const char* failure) {
    if (!db_) return false;
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    setPersistenceMessage(std::string(failure) + (msg ? msg : "unknown error"));
    sqlite3_free(msg);
    return false;
}

// Opens the batch's transaction; save() commits it.
static void beginIfNeeded(sqlite3* db) {
    // sqlite3_get_autocommit is nonzero only outside a transaction, so a nested call joins the
    // open one instead of failing on a second BEGIN.
    if (db && sqlite3_get_autocommit(db)) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
}

void NotificationStore::save() {
    if (!db_) return;
    // Makes sure there is a transaction to commit even when the caller opened none; the pruning
    // below then belongs to the same commit.
    beginIfNeeded(db_);
    // Records past the fresh-start window can never be read again.
    Statement prune(db_, "DELETE FROM seen_records WHERE timestamp < ?1");
    prune.bind(1, now().sinceReferenceDate - kSeenRecordLifetime);
    if (!prune.run()) setPersistenceMessage("Notifications are not being saved: " + prune.error());
    // A failed commit can leave the transaction open; the rollback lets the next batch start
    // afresh.
    if (!exec("COMMIT", "Notifications are not being saved: ")) exec("ROLLBACK", "Notifications are not being saved: ");
}

// Call this after save(): the trimming at its end commits whatever transaction is open. When the
// read fails, items_ keeps the previous list.
void NotificationStore::reload() {
    if (!db_) return;
    std::string sql = std::string("SELECT ") + kColumns +
                      " FROM notifications ORDER BY createdAt DESC, rowid DESC LIMIT " + std::to_string(kListLimit);
    Statement select(db_, sql.c_str());
    if (!select.ok()) return setPersistenceMessage("Notification inbox could not be read: " + select.error());
    std::vector<AppNotification> rows;
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) rows.push_back(rowFrom(select));
    if (rc != SQLITE_DONE) return setPersistenceMessage("Notification inbox could not be read: " + select.error());
    items_ = std::move(rows);
    // Both set before either is announced: views read them together.
    unreadCount_ = static_cast<int>(std::count_if(items_.begin(), items_.end(), [](auto& r) { return !r.isRead; }));
    emit itemsChanged();
    emit unreadCountChanged();
    // A list shorter than the limit means that the table holds nothing beyond it, so the cleanup
    // is skipped.
    if (items_.size() < kListLimit) return;
    // SQLite takes OFFSET only together with LIMIT, and LIMIT -1 means no bound. The order matches
    // the SELECT above, so just the rows that the list leaves out are deleted.
    const std::string cut = "DELETE FROM notifications WHERE id IN (SELECT id FROM notifications ORDER BY createdAt "
                            "DESC, rowid DESC LIMIT -1 OFFSET " + std::to_string(kListLimit) + ")";
    beginIfNeeded(db_);
    if (!exec(cut.c_str(), "Notification retention cleanup failed: ")) {
        exec("ROLLBACK", "Notification retention cleanup failed: ");
        return;
    }
    exec("COMMIT", "Notification retention cleanup failed: ");
}

int NotificationStore::unreadCriticalCount() const {
    return static_cast<int>(
        std::count_if(items_.begin(), items_.end(), [](auto& r) { return !r.isRead && r.isCritical(); }));
}

// Looks only at the loaded list, so markRead() and remove() ignore an id that is no longer in it.
std::optional<AppNotification> NotificationStore::find(const std::string& id) const {
    for (const auto& r : items_)
        if (r.id == id) return r;
    return std::nullopt;
}

// Asks the table, not items_, because a batch must find rows it wrote itself before reload() runs.
// Several rows can carry one key after a cooldown has passed; the newest is taken.
std::optional<AppNotification> NotificationStore::findByDedupeKey(const std::string& key) {
    if (!db_) return std::nullopt;
    std::string sql = std::string("SELECT ") + kColumns +
                      " FROM notifications WHERE dedupeKey = ?1 ORDER BY createdAt DESC, rowid DESC LIMIT 1";
    Statement s(db_, prepared(sql));
    s.bind(1, key);
    int rc = s.step();
    if (rc == SQLITE_ROW) return rowFrom(s);
    if (rc != SQLITE_DONE) setPersistenceMessage("Notification lookup failed: " + s.error());
    return std::nullopt;
}

bool NotificationStore::knowsRecord(const std::string& recordID) {
    if (!db_) return false;
    Statement s(db_, prepared("SELECT 1 FROM seen_records WHERE recordID = ?1"));
    s.bind(1, recordID);
    return s.step() == SQLITE_ROW;
}

void NotificationStore::rememberRecord(const std::string& recordID, Date timestamp) {
    if (!db_) return;
    // A record already known keeps its first timestamp, which decides when save() prunes it.
    Statement s(db_, prepared("INSERT OR IGNORE INTO seen_records(recordID, timestamp) VALUES (?1, ?2)"));
    s.bind(1, recordID).bind(2, timestamp.sinceReferenceDate);
    if (!s.run()) setPersistenceMessage("Notifications are not being saved: " + s.error());
}

// Serves for inserts and updates: a row with the same id is replaced. Replacing gives it a new
// rowid, which puts it ahead of others with an equal createdAt.
bool NotificationStore::writeRow(const AppNotification& r) {
    if (!db_) return false;
    std::string sql = std::string("INSERT OR REPLACE INTO notifications(") + kColumns +
                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
    Statement s(db_, prepared(sql));
    s.bind(1, r.id).bind(2, r.createdAt.sinceReferenceDate).bind(3, r.insertedAt.sinceReferenceDate);
    s.bind(4, r.title).bind(5, r.message).bind(6, r.categoryRaw).bind(7, r.importanceRaw).bindInt(8, r.isRead);
    s.bind(9, r.volumeUUID).bind(10, r.volumeName).bind(11, r.deepLink).bind(12, r.dedupeKey).bind(13, r.helperID);
    if (s.run()) return true;
    setPersistenceMessage("Notifications are not being saved: " + s.error());
    return false;
}

void NotificationStore::deleteRow(const AppNotification& r) {
    if (!db_) return;
    Statement s(db_, prepared("DELETE FROM notifications WHERE id = ?1"));
    s.bind(1, r.id);
    if (!s.run()) setPersistenceMessage("Notifications are not being saved: " + s.error());
}

void NotificationStore::markRead(const std::string& id, bool read) {
    auto row = find(id);
    // Nothing is written or emitted when the state would not change.
    if (!row || row->isRead == read) return;
    row->isRead = read;
    beginIfNeeded(db_);
    writeRow(*row);
    save();
    reload();
}

void NotificationStore::markAllRead() {
    bool any = false;
    for (auto row : items_) {
        if (row.isRead) continue;
        // The transaction opens at the first unread row, so all rows are marked in one commit and
        // a list without unread rows opens none.
        if (!any) beginIfNeeded(db_);
        any = true;
        row.isRead = true;
        writeRow(row);
    }
    if (!any) return;
    save();
    reload();
}

void NotificationStore::remove(const std::string& id) {
    auto row = find(id);
    if (!row) return;
    // The row's records stay known, so no re-read brings it back.
    if (row->helperID) saveIngestState();
    beginIfNeeded(db_);
    deleteRow(*row);
    save();
    reload();
}

void NotificationStore::clearAll() {
    // Deletes the rows but not seen_records, so notices cleared here do not return when the
    // helper's log is read again.
    beginIfNeeded(db_);
    for (const auto& row : items_) deleteRow(row);
    saveIngestState();
    save();
    reload();
}

void NotificationStore::raiseAttention() {
    // A counter, not a flag, so a second critical notice is a visible change even if nobody
    // reacted to the first.
    ++attentionSeq_;
    emit attentionSeqChanged();
}

// A repeat within the cooldown refreshes its row and ends there; only a new row is also forwarded
// to the helper.
AppNotification NotificationStore::postNotice(const InboxPost& notice) {
    const Date at = now();
    const bool critical = notice.importance == NotificationImportance::critical;
    if (notice.dedupeKey) {
        if (auto row = findByDedupeKey(*notice.dedupeKey)) {
            // From the row's insertion: a refresh moves createdAt, and a
            // condition repeated within its cooldown would never age out.
            const double age = at.sinceReferenceDate - row->insertedAt.sinceReferenceDate;
            // With the default of 1800 s, a repeat 1000 s after insertion refreshes the row. One
            // at 1900 s makes a new row, although the last refresh was only 900 s earlier.
            if (age < notice.cooldown.value_or(kDefaultCooldown)) {
                row->title = notice.title;
                row->message = notice.message;
                row->deepLink = notice.deepLink;
                row->importanceRaw = std::string(rawValue(notice.importance));
                row->createdAt = at;
                row->isRead = false;
                beginIfNeeded(db_);
                writeRow(*row);
                save();
                reload();
                if (critical) raiseAttention();
                return *row;
            }
        }
    }
    AppNotification row = newRow(notice, at);
    beginIfNeeded(db_);
    writeRow(row);
    save();
    reload();
    if (critical) raiseAttention();
    forwardToHelper(row, notice.cooldown);
    return row;
}

// Applies one helper record, at most once per id. A post updates the row with its dedupe key or
// adds one; otherwise the record resolves the notice with that key. `alert` is true for live
// events and false while the log is replayed, so old records raise no alerts.
void NotificationStore::ingest(const HelperNotification& record, bool alert) {
    const std::string hid = toUpper(record.id);
    if (record.kind == HelperNotification::Kind::post) {
        if (knowsRecord(hid)) return;
        beginIfNeeded(db_);
        auto row = record.dedupeKey ? findByDedupeKey(*record.dedupeKey) : std::nullopt;
        if (row) {
            // Records can arrive late or out of order. One that is not newer than the row leaves
            // its text alone and is only remembered.
            if (record.timestamp > row->createdAt) {
                row->title = record.title;
                row->message = record.message;
                row->createdAt = record.timestamp;
                row->isRead = false;
                row->deepLink = record.deepLink;
                row->importanceRaw = std::string(rawValue(record.importance));
                row->helperID = hid;
                writeRow(*row);
            }
        } else {
            AppNotification fresh = newRow(record, record.timestamp);
            fresh.helperID = hid;
            writeRow(fresh);
        }
        // Also an older record that changed nothing: were the row deleted,
        // a re-read would otherwise raise it as a row of its own.
        rememberRecord(hid, record.timestamp);
        // In a batch, catchUpHelperLog() commits and reloads once after the last record.
        if (!batching_) {
            save();
            reload();
        }
        if (!alert) return;
        if (record.importance == NotificationImportance::critical) raiseAttention();
        if (options_.alert)
            options_.alert(record.title, record.message, opensAsURL(record.deepLink) ? record.deepLink : std::nullopt);
        // Queued, so the log read and the forwarding begin after this call has returned, and only
        // if the store still exists then.
        QPointer<NotificationStore> self(this);
        QMetaObject::invokeMethod(
            this, [self] { if (self) self->syncWithHelper(); }, Qt::QueuedConnection);
        return;
    }

    // A resolve finds its notice by the dedupe key alone, so without one there is nothing it could
    // apply to.
    if (!record.dedupeKey || knowsRecord(hid)) return;
    auto row = findByDedupeKey(*record.dedupeKey);
    // A resolve that finds nothing open, or only a notice raised after it,
    // is still remembered: a re-read of the log must not apply it to a
    // later notice of the same condition.
    if (!row || record.timestamp < row->createdAt) {
        beginIfNeeded(db_);
        rememberRecord(hid, record.timestamp);
        if (!batching_) save();
        return;
    }
    if (!record.title.empty())
        row->title = record.title;
    else
        row->title += " (resolved)";
    // The earlier text stays below the new one, so the entry still tells what had happened.
    if (!record.message.empty()) row->message = record.message + "\n\nEarlier: " + row->message;
    row->createdAt = record.timestamp;
    row->importanceRaw = "normal";
    row->categoryRaw = std::string(rawValue(record.category));
    // Without its key the closed row no longer matches, so the next occurrence of the condition
    // opens a row of its own instead of reviving this one.
    row->dedupeKey.reset();
    row->helperID = hid;
    beginIfNeeded(db_);
    writeRow(*row);
    rememberRecord(hid, record.timestamp);
    if (!batching_) {
        save();
        reload();
    }
    if (alert && options_.alert)
        options_.alert(row->title, record.message, opensAsURL(row->deepLink) ? row->deepLink : std::nullopt);
}

void NotificationStore::loadIngestState() {
    // Set before anything can fail, so a missing or unreadable file is tried once. cursor_ then
    // stays empty and the reader starts without a position.
    cursorLoaded_ = true;
    if (!directory_) return;
    int fd = ::openat(directory_->fd(), kStateFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    UniqueFd owned(fd);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < kStateFileLimit)
        text.append(buf, static_cast<size_t>(n));
    // Parsing without exceptions gives a discarded value on bad input, which the is_object() test
    // below turns away.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("deletedHelperIDs") || !j["deletedHelperIDs"].is_array()) {
        logLine("The notification ingest state could not be read; reading the last 7 days of the log");
        return;
    }
    std::optional<JSONLinesCursor> cursor;
    if (j.contains("cursor")) {
        try {
            cursor = j["cursor"].get<JSONLinesCursor>();
        } catch (const nlohmann::json::exception&) {
            logLine("The notification ingest state could not be read; reading the last 7 days of the log");
            return;
        }
    }
    // Assigned only after decoding succeeded; a file without a cursor is accepted and leads to a
    // fresh start.
    cursor_ = cursor;
    // Ids an older version kept in the file: known for the re-read window.
    const Date at = now();
    for (const auto& id : j["deletedHelperIDs"])
        if (id.is_string()) rememberRecord(toUpper(id.get<std::string>()), at);
}

// The result of the write is dropped: an older cursor on disk only means that some records are
// read again, and seen_records filters those out.
void NotificationStore::saveIngestState() {
    if (!directory_) return;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (cursor_) j["cursor"] = *cursor_;
    // Known ids live in the store now; the key stays for readers that require it.
    j["deletedHelperIDs"] = nlohmann::ordered_json::array();
    (void)SafeFS::writeFile(j.dump(), kStateFileName, *directory_, 0600, ::getuid(), ::getgid());
}

void NotificationStore::catchUpHelperLog(std::function<void()> done) {
    // One read runs at a time. A second caller's `done` is called at once, without waiting for the
    // read under way.
    if (ingestInFlight_) {
        if (done) done();
        return;
    }
    ingestInFlight_ = true;
    if (!cursorLoaded_) loadIngestState();
    // Reader and cursor are copied because the work runs away from the store and must not read its
    // fields.
    auto read = options_.readLog;
    const auto cursor = cursor_;
    reads_.call<ReadBatch>(
        this, [read, cursor] { return read(cursor); },
        [this, done = std::move(done)](ReadBatch batch) {
            if (batch.error) {
                logLine("readSince failed: " + *batch.error);
                ingestInFlight_ = false;
                if (done) done();
                return;
            }
            if (batch.skippedCorruptLines > 0)
                logLine("Skipped " + std::to_string(batch.skippedCorruptLines) + " undecodable notification lines");
            const Date oldest = now().adding(-kFreshStartWindow);
            // Holds pointers into batch.records, which live as long as this callback. The age
            // limit applies only when the reader could not resume from the cursor; after a resume
            // all records are new and are taken.
            std::vector<const HelperNotification*> take;
            for (const auto& r : batch.records)
                if (batch.resumedCursor || r.timestamp >= oldest) take.push_back(&r);
            if (!take.empty()) {
                batching_ = true;
                beginIfNeeded(db_);
                for (auto* r : take) ingest(*r, false);
                batching_ = false;
                save();
                reload();
            }
            // The cursor moves only after the rows were saved. If the program ends in between, the
            // records are read again and skipped as known; the other order could lose them.
            if (batch.cursor != cursor_) {
                cursor_ = batch.cursor;
                saveIngestState();
            }
            ingestInFlight_ = false;
            if (done) done();
        });
}

void NotificationStore::syncWithHelper(std::function<void()> done) {
    QPointer<NotificationStore> self(this);
    // Forwarding is tried after a failed read too, since catchUpHelperLog() calls back either way.
    catchUpHelperLog([self, done = std::move(done)] {
        if (self) self->flushForwards();
        if (done) done();
    });
}

void NotificationStore::forwardToHelper(const AppNotification& row, std::optional<double> cooldown) {
    HelperNotification r;
    r.id = row.id;
    r.timestamp = row.createdAt;
    r.kind = HelperNotification::Kind::post;
    r.title = row.title;
    r.message = row.message;
    r.category = row.category();
    r.importance = row.importance();
    r.volumeUUID = row.volumeUUID;
    r.volumeName = row.volumeName;
    r.deepLink = row.deepLink;
    r.dedupeKey = row.dedupeKey;
    r.cooldown = cooldown;
    r.emailable = true;
    // The queue is bounded and gives up its oldest notices first, which may include the one being
    // sent right now.
    pending_.push_back(fittedForForwarding(std::move(r)));
    while (pending_.size() > kForwardQueueLimit) pending_.pop_front();
    QPointer<NotificationStore> self(this);
    QMetaObject::invokeMethod(
        this, [self] { if (self) self->flushForwards(); }, Qt::QueuedConnection);
}

void NotificationStore::flushForwards() {
    // A send under way continues through the queue by itself, so a second one would deliver the
    // same head twice.
    if (forwardInFlight_ || pending_.empty() || !options_.forward) return;
    forwardInFlight_ = true;
    sendNext();
}

// Needs a non-empty queue and forwardInFlight_ already set. It calls itself from each answer until
// the queue is empty or a passing failure stops it.
void NotificationStore::sendNext() {
    const HelperNotification head = pending_.front();
    QPointer<NotificationStore> self(this);
    options_.forward(head, [self, head](Status result) {
        if (!self) return;
        auto& queue = self->pending_;
        // The id is compared because forwardToHelper() may have pushed the sent notice out of the
        // full queue during the wait; popping blindly would then lose an unsent one.
        auto dropHead = [&] {
            if (!queue.empty() && queue.front().id == head.id) queue.pop_front();
        };
        if (result) {
            dropHead();
        } else if (isTransient(result.error())) {
            // Notices from the last 24 hours stay queued, and the flag is released so that the
            // next sync or post can try again. There is no retry loop here.
            const Date oldest = self->now().adding(-kForwardLifetime);
            std::erase_if(queue, [&](const HelperNotification& r) { return r.timestamp < oldest; });
            self->forwardInFlight_ = false;
            return;
        } else {
            // The helper refuses this record as it is; asking again would
            // hold up every notice behind it.
            self->logLine("The helper refused notice " + head.id + "; dropped: " + result.error().description);
            dropHead();
        }
        if (queue.empty()) {
            self->forwardInFlight_ = false;
            return;
        }
        self->sendNext();
    });
}

}  // namespace tr::app
