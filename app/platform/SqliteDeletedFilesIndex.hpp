// The deleted-files index in SQLite: a table of domains and one FTS5
// trigram table per domain, named by the domain's number (a table name
// cannot be bound, a volume id is never spliced). Replacing a domain drops
// its table, far cheaper than deleting its rows from one shared table.
// Numbers come from AUTOINCREMENT, so an id of a dropped domain never names
// a row of a later one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QPointer>

#include "app/platform/DeletedFilesIndex.hpp"
#include "shared/runtime/DispatchQueue.hpp"

struct sqlite3;

namespace tr::app {

// The synchronous store; one thread at a time.
class DeletedFilesDatabase {
public:
    // `path` ":memory:" for a private one.
    static Result<std::unique_ptr<DeletedFilesDatabase>> open(const std::string& path);
    // The file "deleted-files.sqlite3" in the user's data folder (0700),
    // made 0600 before SQLite opens it without following links.
    static Result<std::unique_ptr<DeletedFilesDatabase>> openInDataFolder(const std::string& folder);
    ~DeletedFilesDatabase();

    Status deleteAll();
    Status deleteDomains(const std::vector<std::string>& volumeIDs);
    Status index(const std::string& volumeID, const std::vector<DeletedFileItem>& items);
    Result<std::vector<DeletedFileMatch>> search(const std::vector<std::string>& terms, int limit);
    Result<std::vector<DeletedFileMatch>> lookup(const std::vector<std::string>& ids);

private:
    explicit DeletedFilesDatabase(sqlite3* db) : db_(db) {}
    Error failure(const std::string& what) const;
    Status exec(const std::string& sql);
    Result<std::vector<std::pair<int64_t, std::string>>> domains();
    sqlite3* db_;
};

// Each call on a serial queue of its own, its answer on the GUI thread
// (dropped once `context` is gone).
class SqliteDeletedFilesIndex final : public DeletedFilesIndex {
public:
    using Opener = std::function<Result<std::unique_ptr<DeletedFilesDatabase>>()>;
    SqliteDeletedFilesIndex(QObject* context, Opener opener);
    ~SqliteDeletedFilesIndex() override;

    void deleteAll(Done done) override;
    void deleteDomains(std::vector<std::string> volumeIDs, Done done) override;
    void index(std::string volumeID, std::vector<DeletedFileItem> items, Done done) override;
    void search(std::vector<std::string> terms, int limit, Matches done) override;
    void lookup(std::vector<std::string> ids, Matches done) override;

private:
    struct State;
    template <class R>
    void run(std::function<R(DeletedFilesDatabase&)> work, std::function<void(R)> done);
    QPointer<QObject> context_;
    std::shared_ptr<State> state_;
    runtime::QueueRef queue_;
};

}  // namespace tr::app
