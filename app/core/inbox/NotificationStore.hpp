// The durable inbox: every notice of the helper and of the application in
// Notifications.store (SQLite) under the user's data folder, the helper-log
// cursor in notifications-ingest-state.json beside it. Lives on the GUI
// thread; only the log read runs on a queue. Every helper record id it ever
// applied is kept with the record's time, so a re-read of the log after a
// lost cursor brings back no deleted or resolved notice.
#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/inbox/NotificationInbox.hpp"
#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"
#include "shared/events/HelperNotification.hpp"
#include "shared/logs/JSONLinesLog.hpp"
#include "shared/runtime/Clock.hpp"
#include "shared/safefs/SafeFS.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tr::app {

struct AppNotification {
    std::string id;  // upper-case UUID, new for every row
    Date createdAt;  // the notice's time; a refresh moves it
    Date insertedAt;  // when the row was made; cooldowns count from here
    std::string title;
    std::string message;
    std::string categoryRaw;
    std::string importanceRaw;
    bool isRead = false;
    std::optional<std::string> volumeUUID;
    std::optional<std::string> volumeName;
    std::optional<std::string> deepLink;
    std::optional<std::string> dedupeKey;
    std::optional<std::string> helperID;  // the record that made or last changed the row

    NotificationCategory category() const;
    NotificationImportance importance() const;
    bool isCritical() const { return importance() == NotificationImportance::critical; }
    bool operator==(const AppNotification&) const = default;
};

const char* categoryTitle(NotificationCategory category);
// The symbol name the icon table knows.
const char* categorySymbol(NotificationCategory category);

// Whether a link parses strictly as a URL with a scheme, so it can be opened.
bool opensAsURL(const std::optional<std::string>& link);

// Unread rows, critical first, then newest first; stable.
std::vector<AppNotification> recentUnread(const std::vector<AppNotification>& items, size_t limit);

// Cut to the helper's forwarding limits at a UTF-8 boundary; a link or a
// volume id too long to forward is left out, since a cut one names another place.
HelperNotification fittedForForwarding(HelperNotification record);

class NotificationStore final : public QObject, public NotificationInbox {
    Q_OBJECT
public:
    static constexpr const char* kStoreFileName = "Notifications.store";
    static constexpr const char* kStateFileName = "notifications-ingest-state.json";
    static constexpr size_t kListLimit = 500;
    static constexpr size_t kForwardQueueLimit = 200;
    static constexpr double kFreshStartWindow = 604800;  // 7 days
    static constexpr double kSeenRecordLifetime = 691200;  // 8 days: outlives a fresh-start re-read

    using ReadBatch = JSONLinesLog<HelperNotification>::ReadBatch;
    struct Options {
        std::string dataDirectory;  // empty: the user's data folder
        std::optional<std::string> runtimeDirectory;  // absent: $XDG_RUNTIME_DIR
        bool memoryOnly = false;
        runtime::Clock* clock = nullptr;  // null: the system clock
        Offloader* reads = nullptr;  // null: a utility queue of its own
        std::function<ReadBatch(const std::optional<JSONLinesCursor>&)> readLog;  // empty: the helper's log
        // Hands one record to the helper; `done` runs on the GUI thread.
        std::function<void(const HelperNotification&, std::function<void(Status)>)> forward;
        std::function<void(const std::string& title, const std::string& body,
                           const std::optional<std::string>& link)> alert;
        std::function<std::string()> quarantineName;  // empty: time and a UUID
        std::function<void(const std::string&)> log;  // empty: the unified log
    };

    explicit NotificationStore(Options options, QObject* parent = nullptr);
    ~NotificationStore() override;

    // Published state; each setter emits on every assignment.
    const std::vector<AppNotification>& items() const { return items_; }
    int unreadCount() const { return unreadCount_; }
    std::optional<std::string> persistenceMessage() const override { return persistenceMessage_; }
    int attentionSeq() const { return attentionSeq_; }

    int unreadCriticalCount() const;
    std::vector<AppNotification> recentUnread(size_t limit) const { return app::recentUnread(items_, limit); }
    std::optional<AppNotification> find(const std::string& id) const;

    void reload();
    void markRead(const std::string& id, bool read);
    void markAllRead();
    void remove(const std::string& id);
    void clearAll();

    void post(const InboxPost& notice) override { postNotice(notice); }
    AppNotification postNotice(const InboxPost& notice);
    void ingest(const HelperNotification& record, bool alert) override;
    void syncWithHelper() override { syncWithHelper({}); }
    void syncWithHelper(std::function<void()> done);
    void catchUpHelperLog(std::function<void()> done);
    void flushForwards();

    const std::deque<HelperNotification>& pendingForwards() const { return pending_; }
    const std::optional<JSONLinesCursor>& helperLogCursor() const { return cursor_; }
    // Where the store lives; empty in memory-only mode.
    const std::string& storeDirectory() const { return directoryPath_; }
    bool isMemoryOnly() const { return memoryOnly_; }
    void setPersistenceMessage(const std::string& text);

signals:
    void itemsChanged();
    void unreadCountChanged();
    void persistenceMessageChanged();
    void attentionSeqChanged();

private:
    struct Location;
    Location chooseLocation();
    void open(const std::optional<SafeFS::Directory>& dir, std::optional<std::string>& warning);
    Status openDatabase(const std::string& path);
    Status quarantine(const SafeFS::Directory& dir, std::string& folderPath);
    Date now() const;
    // Prepared once per store; hot paths of a catch-up reuse them.
    sqlite3_stmt* prepared(const std::string& sql);
    void closeDatabase();
    bool exec(const char* sql, const char* failure);
    void save();
    void changed();
    std::optional<AppNotification> findByDedupeKey(const std::string& key);
    bool knowsRecord(const std::string& recordID);
    void rememberRecord(const std::string& recordID, Date timestamp);
    bool writeRow(const AppNotification& row);
    void deleteRow(const AppNotification& row);
    void loadIngestState();
    void saveIngestState();
    void raiseAttention();
    void forwardToHelper(const AppNotification& row, std::optional<double> cooldown);
    void sendNext();
    void logLine(const std::string& line) const;

    Options options_;
    runtime::Clock& clock_;
    std::unique_ptr<Offloader> ownReads_;
    Offloader& reads_;
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
    bool memoryOnly_ = false;
    std::string directoryPath_;
    std::optional<SafeFS::Directory> directory_;

    std::vector<AppNotification> items_;
    int unreadCount_ = 0;
    std::optional<std::string> persistenceMessage_;
    int attentionSeq_ = 0;

    std::deque<HelperNotification> pending_;
    bool forwardInFlight_ = false;
    std::optional<JSONLinesCursor> cursor_;
    bool cursorLoaded_ = false;
    bool ingestInFlight_ = false;
    bool batching_ = false;
};

}  // namespace tr::app
