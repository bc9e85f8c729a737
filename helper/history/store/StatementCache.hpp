// Prepared statements kept per connection. A search prepares the same few
// texts on every call, and parsing them cost more than running them.
#pragma once

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tr::history {

class StatementCache {
public:
    // A statement taken from the cache; reset, unbound and put back when it
    // goes out of scope. A connection is used by one thread at a time, so a
    // text in use twice at once on one connection gets a second statement.
    class Lease {
    public:
        Lease(StatementCache* cache, sqlite3* connection, std::string sql, sqlite3_stmt* statement)
            : cache_(cache), connection_(connection), sql_(std::move(sql)), statement_(statement) {}
        Lease(Lease&& other) noexcept
            : cache_(other.cache_), connection_(other.connection_), sql_(std::move(other.sql_)),
              statement_(std::exchange(other.statement_, nullptr)) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease();
        sqlite3_stmt* get() const { return statement_; }

    private:
        StatementCache* cache_;
        sqlite3* connection_;
        std::string sql_;
        sqlite3_stmt* statement_;
    };

    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache();

    // The cached statement of `sql` on `connection`, prepared on first use;
    // none when SQLite refuses the text (its message is on the connection).
    std::optional<Lease> take(sqlite3* connection, std::string_view sql);
    // Finalizes every idle statement of `connection`: called before it closes.
    void forget(sqlite3* connection);
    size_t idleCount() const;

private:
    void giveBack(sqlite3* connection, std::string sql, sqlite3_stmt* statement);

    mutable std::mutex mutex_;
    std::map<std::pair<sqlite3*, std::string>, std::vector<sqlite3_stmt*>, std::less<>> idle_;
};

}  // namespace tr::history
