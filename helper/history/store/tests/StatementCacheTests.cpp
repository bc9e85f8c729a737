#include <gtest/gtest.h>

#include "helper/history/store/StatementCache.hpp"

namespace tr::history {
namespace {

struct Connection {
    sqlite3* db = nullptr;
    Connection() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
    ~Connection() {
        if (db) sqlite3_close_v2(db);
    }
};

TEST(StatementCacheTest, AStatementComesBackUnboundAndIsFinalizedBeforeItsConnectionCloses) {
    StatementCache cache;
    Connection a, b;
    const char* sql = "SELECT ?1";
    sqlite3_stmt* first = nullptr;
    {
        auto lease = cache.take(a.db, sql);
        ASSERT_TRUE(lease);
        first = lease->get();
        sqlite3_bind_int(first, 1, 7);
        ASSERT_EQ(sqlite3_step(first), SQLITE_ROW);
        // In use: the same text at once gets its own statement.
        auto second = cache.take(a.db, sql);
        ASSERT_TRUE(second);
        EXPECT_NE(second->get(), first);
    }
    EXPECT_EQ(cache.idleCount(), 2u);
    {
        // Reused, reset and without the old binding.
        auto lease = cache.take(a.db, sql);
        ASSERT_TRUE(lease);
        EXPECT_EQ(lease->get(), first);
        ASSERT_EQ(sqlite3_step(lease->get()), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_type(lease->get(), 0), SQLITE_NULL);
        // Another connection never shares it.
        auto other = cache.take(b.db, sql);
        ASSERT_TRUE(other);
        EXPECT_EQ(sqlite3_db_handle(other->get()), b.db);
    }
    EXPECT_EQ(cache.idleCount(), 3u);
    cache.forget(a.db);
    EXPECT_EQ(cache.idleCount(), 1u);
    // Nothing of the cache keeps the connection open.
    EXPECT_EQ(sqlite3_close(a.db), SQLITE_OK);
    a.db = nullptr;
    EXPECT_FALSE(cache.take(b.db, "SELECT FROM nowhere"));
    cache.forget(b.db);
    EXPECT_EQ(sqlite3_close(b.db), SQLITE_OK);
    b.db = nullptr;
}

}  // namespace
}  // namespace tr::history
