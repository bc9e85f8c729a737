/*
 * Lends out prepared statements by connection and SQL text. A statement is either idle in idle_,
 * guarded by the mutex, or held by one lease, whose destructor returns it. Leases must therefore
 * end before their connection is forgotten or the cache destroyed.
 */
#include "helper/history/store/StatementCache.hpp"

namespace tr::history {

StatementCache::Lease::~Lease() {
    // Null after a move, or when the text held no SQL, such as only a comment.
    if (!statement_) return;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    cache_->giveBack(connection_, std::move(sql_), statement_);
}

StatementCache::~StatementCache() {
    for (auto& [key, statements] : idle_)
        for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
}

std::optional<StatementCache::Lease> StatementCache::take(sqlite3* connection, std::string_view sql) {
    std::string text(sql);
    {
        std::lock_guard g(mutex_);
        // Taking the last statement leaves its key behind, so a found entry may be empty.
        if (auto it = idle_.find(std::pair{connection, text}); it != idle_.end() && !it->second.empty()) {
            sqlite3_stmt* s = it->second.back();
            it->second.pop_back();
            return Lease(this, connection, std::move(text), s);
        }
    }
    // Prepared outside the lock, so parsing does not hold up other threads.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(connection, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::nullopt;
    }
    return Lease(this, connection, std::move(text), raw);
}

void StatementCache::giveBack(sqlite3* connection, std::string sql, sqlite3_stmt* statement) {
    std::lock_guard g(mutex_);
    idle_[std::pair{connection, std::move(sql)}].push_back(statement);
}

void StatementCache::forget(sqlite3* connection) {
    std::vector<sqlite3_stmt*> doomed;
    {
        std::lock_guard g(mutex_);
        // Keys sort by connection, then text; the empty string sorts first, so this finds the
        // connection's first entry.
        for (auto it = idle_.lower_bound(std::pair{connection, std::string()});
             it != idle_.end() && it->first.first == connection;) {
            doomed.insert(doomed.end(), it->second.begin(), it->second.end());
            it = idle_.erase(it);
        }
    }
    for (sqlite3_stmt* s : doomed) sqlite3_finalize(s);
}

// Statements out on lease are not counted.
size_t StatementCache::idleCount() const {
    std::lock_guard g(mutex_);
    size_t n = 0;
    for (const auto& [key, statements] : idle_) n += statements.size();
    return n;
}

}  // namespace tr::history
