// A fresh state root per test, the helper log captured, and direct SQL on the
// store's connections for set-up and checks.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"
#include "shared/core/Paths.hpp"

namespace tr::history::testing {

inline constexpr const char* kVolume = "0f3c2a9e-5b1d-4c7a-9e2f-1a2b3c4d5e6f";
inline constexpr const char* kOtherVolume = "9a8b7c6d-1111-4222-8333-444455556666";

class HistoryStoreTest : public stores::testing::LoggedStateRootTest {
public:
    void TearDown() override {
        store_.reset();
        tr::history::testing::setReadyXIDsReadHook({});
        tr::history::testing::setReadConnectionVfs("");
        tr::history::testing::setReadRollbackSkipped(false);
        tr::history::testing::setNameCandidatesDisabled(false);
        tr::history::testing::setBaselineRowsWrittenHook({});
        LoggedStateRootTest::TearDown();
    }
    SnapshotHistoryStore& open() {
        store_ = SnapshotHistoryStore::openDatabase();
        return *store_;
    }
    std::string dbPath() const { return paths::historyDatabase(); }

    // Runs SQL on the write connection under the store's lock.
    void sql(const std::string& text) {
        std::lock_guard g(store_->lock());
        store_->exec(text);
    }
    // The first column of every row, as text.
    std::vector<std::string> column(const std::string& text, sqlite3* connection = nullptr) {
        std::lock_guard g(store_->lock());
        Statement s = store_->prepare(text, connection ? connection : store_->writeConnection());
        std::vector<std::string> out;
        while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(columnText(s.get(), 0));
        return out;
    }
    std::string scalar(const std::string& text) {
        auto rows = column(text);
        return rows.empty() ? "<none>" : rows.front();
    }
    // How many connections sit idle in the pool.
    size_t idleReadConnections() {
        std::vector<sqlite3*> taken;
        while (sqlite3* c = store_->takeIdleReadConnection()) taken.push_back(c);
        for (sqlite3* c : taken) store_->returnReadConnection(c);
        return taken.size();
    }

    std::unique_ptr<SnapshotHistoryStore> store_;
};

// Seeds of the property tests: random, or TESSARUNE_HISTORY_PROPERTY_SEED
// (plus the run's number) to replay one.
inline uint32_t seedFor(int run) {
    if (const char* s = std::getenv("TESSARUNE_HISTORY_PROPERTY_SEED"))
        return static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) + static_cast<uint32_t>(run);
    return std::random_device{}();
}

// TESSARUNE_HISTORY_PROPERTY_SCALE makes the property runs larger.
inline int scale() {
    const char* s = std::getenv("TESSARUNE_HISTORY_PROPERTY_SCALE");
    return s ? std::max(1, std::atoi(s)) : 1;
}

// Writes a database file outside the store, for the opening cases.
inline void makeDatabase(const std::string& path, const std::string& script) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

inline std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

inline SnapshotIndex::Entry file(std::string path, int64_t size = 1, uint64_t inode = 10, uint64_t parent = 2) {
    return SnapshotIndex::Entry{SnapshotIndex::EntryType::file, std::move(path), inode, parent, size, 1000, 7, 3};
}

inline SnapshotIndex::Entry folder(std::string path, uint64_t inode = 20, uint64_t parent = 2) {
    return SnapshotIndex::Entry{SnapshotIndex::EntryType::directory, std::move(path), inode, parent, 0, 1000, 7, 0};
}

// Registers `xid` and makes `entries` its indexed state: the baseline when
// the volume has no head yet, else a delta committed against the head.
inline void indexState(SnapshotHistoryStore& store, const char* volume, uint64_t xid,
                       const std::vector<SnapshotIndex::Entry>& entries) {
    store.registerPendingSnapshot(volume, xid, "s", Date::fromUnix(static_cast<int64_t>(xid)));
    const auto record = store.volumeState(volume, store.writeConnection());
    if (!record || !record->headXID) {
        store.writeBaseline(volume, xid, entries);
        return;
    }
    SnapshotIndex::ShardedEntries scanned;
    for (const auto& e : entries) scanned.insert(e);
    const ChangeMap changes = store.headChanges(volume, scanned);
    store.commitSnapshotDelta(volume, SnapshotHistoryStore::StoredSnapshot{xid, "s", {}, "pending"},
                              *record->headXID, changes);
}

}  // namespace tr::history::testing
