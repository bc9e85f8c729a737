// The read-only connections, consistent reads and cancellation.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "helper/history/store/StoreTestingHooks.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/runtime/CallerPresence.hpp"
#include "shared/core/Error.hpp"
#include "shared/core/Paths.hpp"

namespace tr::history {
namespace {

// Lives while installed as the connection's progress handler.
struct SQLiteCancellationProbe {
    const std::function<bool()>& isCancelled;
    uint64_t calls = 0;
};

int progressCallback(void* context) {
    auto* probe = static_cast<SQLiteCancellationProbe*>(context);
    if (!probe) return 0;
    ++probe->calls;
    return probe->isCancelled && probe->isCancelled() ? 1 : 0;
}

// Installs the probe for a scope and removes it on every path. A test
// installation that counts a read's steps has it installed for every read.
class ProgressHandlerScope {
public:
    ProgressHandlerScope(sqlite3* connection, const std::function<bool()>& isCancelled, bool counted = false)
        : connection_(connection) {
        if (!isCancelled && !counted) return;
        probe_ = std::make_unique<SQLiteCancellationProbe>(SQLiteCancellationProbe{isCancelled});
        sqlite3_progress_handler(connection_, SnapshotHistoryStore::kProgressInstructions, progressCallback,
                                 probe_.get());
    }
    ~ProgressHandlerScope() {
        if (probe_) sqlite3_progress_handler(connection_, 0, nullptr, nullptr);
    }
    ProgressHandlerScope(const ProgressHandlerScope&) = delete;
    ProgressHandlerScope& operator=(const ProgressHandlerScope&) = delete;
    // The thousands of instructions run so far.
    uint64_t thousands() const { return probe_ ? probe_->calls : 0; }

private:
    sqlite3* connection_;
    std::unique_ptr<SQLiteCancellationProbe> probe_;
};

bool insideTransaction(sqlite3* c) { return sqlite3_get_autocommit(c) == 0; }

// The read this thread is inside, per store. A read started inside it (a
// filtering search asks the history about folders while its statement is
// open) joins it: waiting for a second connection could wait forever once
// every reader holds one.
struct CurrentRead {
    const SnapshotHistoryStore* store = nullptr;
    sqlite3* connection = nullptr;
    // The store's commits counted before the read began.
    std::optional<uint64_t> commitsBefore;
};
thread_local CurrentRead tCurrentRead;

class CurrentReadScope {
public:
    CurrentReadScope(const SnapshotHistoryStore* store, sqlite3* connection, std::optional<uint64_t> commitsBefore)
        : saved_(std::exchange(tCurrentRead, CurrentRead{store, connection, commitsBefore})) {}
    ~CurrentReadScope() { tCurrentRead = saved_; }
    CurrentReadScope(const CurrentReadScope&) = delete;
    CurrentReadScope& operator=(const CurrentReadScope&) = delete;

private:
    CurrentRead saved_;
};

thread_local std::optional<ReadingUser> tReadingUser;
// The place of the call the thread reads for (its ReadingUserScope's).
thread_local CallPlace* tCallPlace = nullptr;
// Pooled connections this thread holds: a second one it asks for while it
// holds one must not wait for its own to come back.
thread_local int tPooledHeld = 0;
// Set while the thread asks for a reader for a long read's next slice.
thread_local bool tNextSlice = false;

}  // namespace

ReadingUserScope::ReadingUserScope(std::optional<ReadingUser> user)
    : saved_(std::exchange(tReadingUser, user)), savedPlace_(std::exchange(tCallPlace, &place_)) {}

ReadingUserScope::~ReadingUserScope() {
    tCallPlace = savedPlace_;
    tReadingUser = saved_;
}

ReaderSetAside::ReaderSetAside() {
    if (!tCurrentRead.store) return;
    auto* store = const_cast<SnapshotHistoryStore*>(tCurrentRead.store);
    if (store->setAsideCurrentReader()) store_ = store;
}

ReaderSetAside::~ReaderSetAside() {
    if (store_) static_cast<SnapshotHistoryStore*>(store_)->resumeCurrentReader();
}

bool SnapshotHistoryStore::setAsideCurrentReader() {
    sqlite3* c = tCurrentRead.connection;
    std::lock_guard g(poolMutex_);
    if (!c || c == db_ || readersSetAside_ >= kReadPoolSize) return false;
    if (std::find(readConnectionsAll_.begin(), readConnectionsAll_.end(), c) == readConnectionsAll_.end()) return false;
    ++readersSetAside_;
    ++closedReadSlots_;
    const auto lent = lentToUser_.find(c);
    readerShares_.giveBack(lent != lentToUser_.end() ? std::optional(lent->second.user.uid) : std::nullopt);
    poolCond_.notify_all();
    return true;
}

void SnapshotHistoryStore::resumeCurrentReader() {
    sqlite3* c = tCurrentRead.connection;
    std::lock_guard g(poolMutex_);
    --readersSetAside_;
    const auto lent = lentToUser_.find(c);
    // Past the user's share if need be: its read is half done.
    readerShares_.take(lent != lentToUser_.end() ? std::optional(lent->second.user.uid) : std::nullopt);
    if (closedReadSlots_ > 0) --closedReadSlots_;
    else ++readersOverSize_;
}

sqlite3* SnapshotHistoryStore::openReadConnection() const {
    const std::string vfs = hooks::readConnectionVfs();
    sqlite3* c = nullptr;
    const int rc = sqlite3_open_v2(paths::historyDatabase().c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX,
                                   vfs.empty() ? nullptr : vfs.c_str());
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(c);
        return nullptr;
    }
    (void)sqlite3_exec(c, "PRAGMA busy_timeout=2000", nullptr, nullptr, nullptr);
    // A LIKE with a bound pattern otherwise makes SQLite prepare its
    // statement again at every new pattern, for a LIKE optimization that
    // needs a NOCASE index, which this database has none of.
    (void)sqlite3_db_config(c, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
    // Bounded: four readers must not hold four large caches between searches.
    (void)sqlite3_exec(c, fmt::format("PRAGMA cache_size=-{}", kReadCacheKiB).c_str(), nullptr, nullptr, nullptr);
    // Pages read through a map cost no copy into the cache: a search reads
    // thousands of index pages. What it touched counts as resident only
    // until the reader is closed for idleness.
    (void)sqlite3_exec(c, fmt::format("PRAGMA mmap_size={}", kReadMmapBytes).c_str(), nullptr, nullptr, nullptr);
    return c;
}

SnapshotHistoryStore::PagedReads::PagedReads(sqlite3* connection) : connection_(connection) {
    mapBytes_ = -1;  // asks for the window without changing it
    if (sqlite3_file_control(connection_, "main", SQLITE_FCNTL_MMAP_SIZE, &mapBytes_) != SQLITE_OK) mapBytes_ = 0;
    if (mapBytes_ > 0) (void)sqlite3_exec(connection_, "PRAGMA mmap_size=0", nullptr, nullptr, nullptr);
}

SnapshotHistoryStore::PagedReads::~PagedReads() {
    if (mapBytes_ <= 0) return;
    const std::string restore = fmt::format("PRAGMA mmap_size={}", mapBytes_);
    (void)sqlite3_exec(connection_, restore.c_str(), nullptr, nullptr, nullptr);
}

void SnapshotHistoryStore::openReadPool() {
    std::vector<sqlite3*> kept;
    for (int i = 0; i < kReadPoolSize; ++i)
        if (sqlite3* c = openReadConnection()) kept.push_back(c);
    if (kept.empty()) {
        HelperLog::warn("history: read pool unavailable; reads will use the main connection");
        return;
    }
    std::lock_guard g(poolMutex_);
    const auto now = std::chrono::steady_clock::now();
    for (sqlite3* c : kept) idleSince_[c] = now;
    readConnectionsAll_ = kept;
    readPool_ = std::move(kept);
    readPoolOpened_ = true;
    idleCloser_ = std::thread([this] { closeIdleReadersUntilStopped(); });
}

sqlite3* SnapshotHistoryStore::reopenClosedSlotLocked() {
    if (closedReadSlots_ == 0) return nullptr;
    sqlite3* c = openReadConnection();
    if (!c) return nullptr;
    --closedReadSlots_;
    readConnectionsAll_.push_back(c);
    return c;
}

bool SnapshotHistoryStore::userMayTakeReaderLocked(const ReadingUser& user) const {
    if (auto it = heldByUser_.find(user); it != heldByUser_.end() && it->second > 0) return false;
    return readerShares_.mayTake(user.uid) == helper::PoolShares::Refusal::none;
}

bool SnapshotHistoryStore::ReadOrder::goesBefore(const ReadOrder& other) const {
    if (place != other.place) return place < other.place;
    if (use != other.use) return use < other.use;
    if (call != other.call) return call < other.call;
    return turn < other.turn;
}

double SnapshotHistoryStore::usualHoldLocked() const {
    const size_t n = std::min(recentHoldsCount_, recentHolds_.size());
    if (n == 0) return 0;
    auto holds = recentHolds_;
    std::nth_element(holds.begin(), holds.begin() + n / 2, holds.begin() + n);
    return holds[n / 2];
}

SnapshotHistoryStore::ReadOrder SnapshotHistoryStore::placeOfNewCallLocked(const ReadingUser& user,
                                                                          uint64_t turn) const {
    const auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longestWait{};
    for (const auto& [t, w] : readWaiters_) longestWait = std::max(longestWait, now - w.since);
    // The wait of the reads waiting now, as it is and as it will be: while
    // many begin to wait together, the longest so far is still short.
    const double usualHold = usualHoldLocked();
    const double usersReaders = std::max<double>(1, kReadPoolSize - kReadersReserve);
    const double wait = std::max(std::chrono::duration<double>(longestWait).count(),
                                 static_cast<double>(readWaiters_.size()) * usualHold / usersReaders);
    const double mostBack = std::max(kLeastPutBack.count() * 1e-3, 2 * wait + usualHold);
    const double use = readerShares_.recentUse(user.uid);
    // A user who held at least a share of the most of a user reading or
    // waiting now is put back by the whole bound, whatever the count of users
    // who share the readers (the more they are, the longer each waits and
    // the less each has held; and one of them served lately has more than
    // one whose turn comes).
    double most = use;
    for (const auto& [t, w] : readWaiters_) most = std::max(most, readerShares_.recentUse(w.user.uid));
    for (const auto& [c, lent] : lentToUser_) most = std::max(most, readerShares_.recentUse(lent.user.uid));
    const double perUse = std::max(kPutBackPerUse, most > 0 ? mostBack / (kShareOfMostUse * most) : 0.0);
    const double at = std::chrono::duration<double>(now.time_since_epoch()).count();
    return ReadOrder{.place = at + std::min(perUse * use, mostBack), .use = use, .call = turn, .turn = turn};
}

SnapshotHistoryStore::ReadOrder SnapshotHistoryStore::placeUserReadLocked(const ReadingUser& user) {
    CallPlace* place = tCallPlace && (!tCallPlace->store || tCallPlace->store == this) ? tCallPlace : nullptr;
    const uint64_t turn = nextReadWaiter_++;
    // A later read of the call: the call's key, whatever kind of read it is.
    if (place && place->store && !tNextSlice)
        return ReadOrder{.place = place->place, .use = place->use, .call = place->call, .turn = turn};
    // A long read's next slice is its user's next read: keyed as it comes,
    // put back by the use its slices made, never before its call's key. Were
    // it to keep the call's key, every slice would go before each call that
    // came after the long read began.
    ReadOrder order = placeOfNewCallLocked(user, turn);
    if (place && place->store) order.place = std::max(order.place, place->place);
    if (place) *place = CallPlace{.store = this, .place = order.place, .use = order.use, .call = order.call};
    return order;
}

size_t SnapshotHistoryStore::waitersBeforeLocked(const ReadOrder& order, size_t atMost) const {
    // Each waiting user takes one reader: two reads of one user never read
    // at once on its reads' reader. Counted up to `atMost` (the free
    // readers, at most the pool's size): past it the answer is the same,
    // and a wake-up of many waiters stops early.
    std::array<ReadingUser, kReadPoolSize> before{};
    const size_t most = std::min(atMost, before.size());
    size_t found = 0;
    for (const auto& [turn, other] : readWaiters_) {
        if (found >= most) break;
        if (turn == order.turn || !other.order.goesBefore(order)) continue;
        if (std::find(before.begin(), before.begin() + found, other.user) != before.begin() + found) continue;
        // One who could not take it now holds up nobody.
        if (userMayTakeReaderLocked(other.user)) before[found++] = other.user;
    }
    return found;
}

size_t SnapshotHistoryStore::readersFreeForUsersLocked() const {
    return std::min(readPool_.size() + static_cast<size_t>(closedReadSlots_), readerShares_.leftForUsers());
}

bool SnapshotHistoryStore::mayTakeReadConnectionLocked(const std::optional<ReadOrder>& order) const {
    // A thread that holds one already never waits behind others: they may
    // be waiting for the one it holds.
    if (!tReadingUser || tPooledHeld > 0) return true;
    if (!userMayTakeReaderLocked(*tReadingUser)) return false;
    // Nobody waits: no place to work out.
    if (readWaiters_.empty()) return true;
    // Asked without a place (a read that never waits): as a new call's.
    const ReadOrder mine = order ? *order : placeOfNewCallLocked(*tReadingUser, nextReadWaiter_);
    // The readers free now go to the reads before it first, one each; one
    // left is its own, so that no reader is idle while it waits.
    const size_t freeReaders = readersFreeForUsersLocked();
    return waitersBeforeLocked(mine, freeReaders) < freeReaders;
}

sqlite3* SnapshotHistoryStore::takeReadConnectionLocked() {
    sqlite3* c = nullptr;
    if (!readPool_.empty()) {
        c = readPool_.back();
        readPool_.pop_back();
        idleSince_.erase(c);
    } else {
        c = reopenClosedSlotLocked();
    }
    if (!c) return nullptr;
    ++tPooledHeld;
    if (tReadingUser) {
        lentToUser_[c] = LentReader{*tReadingUser, std::chrono::steady_clock::now()};
        ++heldByUser_[*tReadingUser];
        readerShares_.take(tReadingUser->uid);
        hooks::userReaderQueue(*tReadingUser, testing::ReaderQueueEvent::takes, readersFreeForUsersLocked());
    } else {
        readerShares_.take(std::nullopt);
    }
    return c;
}

sqlite3* SnapshotHistoryStore::checkoutReadConnection(const std::function<bool()>& isCancelled) {
    sqlite3* c = waitForReadConnection(isCancelled);
    if (c && tReadingUser) hooks::userReaderTaken(*tReadingUser);
    return c;
}

sqlite3* SnapshotHistoryStore::waitForReadConnection(const std::function<bool()>& isCancelled) {
    std::unique_lock g(poolMutex_);
    // A user who waits counts among those who share the pool, and keeps
    // its place among the waiting readers. Whoever stops waiting may leave
    // the next turn to another: all look again.
    struct Waiting {
        SnapshotHistoryStore& store;
        std::optional<ReadOrder> order;
        std::optional<ReadingUser> listed;
        void start(const ReadingUser& user) {
            if (listed) return;
            listed = user;
            store.readWaiters_[order->turn] = ReadWaiter{user, *order, std::chrono::steady_clock::now()};
            store.readerShares_.startWaiting(user.uid);
            hooks::userReaderQueue(user, testing::ReaderQueueEvent::waits, store.readersFreeForUsersLocked());
        }
        ~Waiting() {
            if (!listed) return;
            store.readWaiters_.erase(order->turn);
            store.readerShares_.stopWaiting(listed->uid);
            store.poolCond_.notify_all();
        }
    } waiting{*this, std::nullopt, std::nullopt};
    if (tReadingUser && tPooledHeld == 0) waiting.order = placeUserReadLocked(*tReadingUser);
    for (;;) {
        if (!readPoolOpened_) return nullptr;
        if (mayTakeReadConnectionLocked(waiting.order)) {
            if (sqlite3* c = takeReadConnectionLocked()) return c;
            // None open and none can be: reads fall back to the write connection.
            if (readPool_.empty() && closedReadSlots_ > 0 && readConnectionsAll_.empty()) return nullptr;
        }
        // Users' reads would hold up the stop; the helper's own work goes on.
        if (tReadingUser && userReadWaitsEnded_)
            throw HistoryStoreError(
                TessaruneError::make(TessaruneErrorCode::helperRestarting, TessaruneError::kHelperRestarting));
        if (waiting.order) waiting.start(*tReadingUser);
        // Woken by every return and by every waiter who stops waiting: which
        // waiter may take a reader depends on whose it was and who waits.
        // Each also looks again now and then.
        const auto wake = std::chrono::steady_clock::now() + kReadWaitCancelCheck;
        if (!isCancelled) {
            poolCond_.wait_until(g, wake);
            continue;
        }
        // A cancelled read stops waiting too, not only a running one.
        poolCond_.wait_until(g, wake);
        g.unlock();
        const bool cancelled = isCancelled();
        g.lock();
        if (cancelled) throw HistoryQueryCancelled();
    }
}

sqlite3* SnapshotHistoryStore::takeIdleReadConnection() {
    if (loadingWithoutJournal_) return nullptr;
    sqlite3* c = nullptr;
    {
        std::lock_guard g(poolMutex_);
        if (!readPoolOpened_ || !mayTakeReadConnectionLocked(std::nullopt)) return nullptr;
        c = takeReadConnectionLocked();
    }
    if (c && tReadingUser) hooks::userReaderTaken(*tReadingUser);
    return c;
}

void SnapshotHistoryStore::returnReadConnection(sqlite3* connection) {
    if (insideTransaction(connection) && !hooks::readRollbackSkipped())
        (void)sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
    bool stuckInTransaction = false;
    {
        std::lock_guard g(poolMutex_);
        if (tPooledHeld > 0) --tPooledHeld;
        if (auto lent = lentToUser_.find(connection); lent != lentToUser_.end()) {
            if (auto held = heldByUser_.find(lent->second.user); held != heldByUser_.end() && --held->second <= 0)
                heldByUser_.erase(held);
            readerShares_.giveBack(lent->second.user.uid);
            const double held =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - lent->second.since).count();
            recentHolds_[recentHoldsCount_++ % recentHolds_.size()] = held;
            // Nothing of the call stays: its next read, if it makes one, waits
            // by the call's key like any other, and this reader goes on now.
            lentToUser_.erase(lent);
        } else {
            readerShares_.giveBack(std::nullopt);
        }
        stuckInTransaction = insideTransaction(connection);
        if (!stuckInTransaction && readersOverSize_ == 0) {
            readPool_.push_back(connection);
            idleSince_[connection] = std::chrono::steady_clock::now();
            poolCond_.notify_all();
            idleCond_.notify_all();
            return;
        }
        // One too many since a reader set aside came back, or one that
        // cannot be used again: closed.
        if (readersOverSize_ > 0) --readersOverSize_;
        readConnectionsAll_.erase(std::remove(readConnectionsAll_.begin(), readConnectionsAll_.end(), connection),
                                  readConnectionsAll_.end());
        readPoolOpened_ = !readConnectionsAll_.empty() || closedReadSlots_ > 0;
        poolCond_.notify_all();
    }
    closeConnection(connection);
    if (stuckInTransaction) HelperLog::error("history: discarded a read connection that could not leave its transaction");
}

size_t SnapshotHistoryStore::closeIdleReadConnections(std::chrono::steady_clock::time_point now) {
    std::vector<sqlite3*> closing;
    {
        std::lock_guard g(poolMutex_);
        std::erase_if(readPool_, [&](sqlite3* c) {
            auto it = idleSince_.find(c);
            if (it == idleSince_.end() || now - it->second < kReadIdleClose) return false;
            idleSince_.erase(it);
            closing.push_back(c);
            return true;
        });
        for (sqlite3* c : closing)
            readConnectionsAll_.erase(std::remove(readConnectionsAll_.begin(), readConnectionsAll_.end(), c),
                                      readConnectionsAll_.end());
        closedReadSlots_ += static_cast<int>(closing.size());
    }
    for (sqlite3* c : closing) closeConnection(c);
    if (!closing.empty()) releaseMemory();
    return closing.size();
}

void SnapshotHistoryStore::closeIdleReadersUntilStopped() {
    std::unique_lock g(poolMutex_);
    while (!stopIdleCloser_) {
        if (idleSince_.empty()) {
            idleCond_.wait(g);
            continue;
        }
        auto oldest = std::min_element(idleSince_.begin(), idleSince_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        const auto due = oldest->second + kReadIdleClose;
        if (std::chrono::steady_clock::now() < due) {
            idleCond_.wait_until(g, due);
            continue;
        }
        g.unlock();
        closeIdleReadConnections(std::chrono::steady_clock::now());
        g.lock();
    }
}

void SnapshotHistoryStore::releaseMemory() {
    if (std::unique_lock g(lock_, std::try_to_lock); g.owns_lock() && db_) {
        sqlite3_db_release_memory(db_);
        // Pages read through the map stay resident while it lasts: a new
        // map of the same window starts empty.
        const std::string remap = fmt::format("PRAGMA mmap_size=0; PRAGMA mmap_size={}", kWriteMmapBytes);
        (void)sqlite3_exec(db_, remap.c_str(), nullptr, nullptr, nullptr);
    }
    ::malloc_trim(0);
}

void SnapshotHistoryStore::releaseMemoryAfterWork() {
    // Past every reader's idle bound: all that sit idle close now.
    if (closeIdleReadConnections(std::chrono::steady_clock::now() + kReadIdleClose) == 0) releaseMemory();
}

void SnapshotHistoryStore::endUserReadWaits() {
    std::lock_guard g(poolMutex_);
    userReadWaitsEnded_ = true;
    poolCond_.notify_all();
}

size_t SnapshotHistoryStore::openReadConnectionCount() const {
    std::lock_guard g(poolMutex_);
    return readConnectionsAll_.size();
}

void SnapshotHistoryStore::readInSlices(const std::function<bool()>& isCancelled,
                                        const std::function<bool(sqlite3*)>& slice) {
    bool more = true;
    for (bool first = true; more; first = false) {
        const bool saved = std::exchange(tNextSlice, !first);
        try {
            consistentRead(isCancelled, [&](sqlite3* c) {
                // Reads nested in the slice join it: none of them is placed.
                tNextSlice = false;
                more = slice(c);
            });
        } catch (...) {
            tNextSlice = saved;
            throw;
        }
        tNextSlice = saved;
    }
}

void SnapshotHistoryStore::consistentRead(const std::function<bool()>& asked,
                                          const std::function<void(sqlite3*)>& body) {
    // A read for a caller who has gone stops too: while it waits for a
    // reader (it leaves the waiters) and between its steps.
    const std::function<bool()> isCancelled = helper::cancelledOrCallerGone(asked);
    if (isCancelled && isCancelled()) throw HistoryQueryCancelled();
    // Nested: the outer read's transaction, and its cancellation probe.
    if (tCurrentRead.store == this) return body(tCurrentRead.connection);
    if (sqlite3* c = checkoutReadConnection(isCancelled)) {
        // Before the read's snapshot of the file is taken (at its first
        // step): a commit it might miss is counted after this.
        const std::optional<uint64_t> commitsBefore = commitsSoFar();
        if (sqlite3_exec(c, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) {
            Error e = makeError("begin consistent history read", c);
            returnReadConnection(c);
            throw HistoryStoreError(std::move(e));
        }
        try {
            {
                const bool counted = tReadingUser && hooks::userReadStepsCounted();
                ProgressHandlerScope probe(c, isCancelled, counted);
                CurrentReadScope current(this, c, commitsBefore);
                if (tReadingUser) hooks::insideUserRead(*tReadingUser);
                body(c);
                if (counted) hooks::userReadSteps(*tReadingUser, probe.thousands());
            }
            if (sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                throw HistoryStoreError(makeError("commit consistent history read", c));
        } catch (...) {
            if (insideTransaction(c)) (void)sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
            returnReadConnection(c);
            throw;
        }
        returnReadConnection(c);
        return;
    }
    // No pool: holding the write lock keeps every writer of the process out.
    std::lock_guard g(lock_);
    ProgressHandlerScope probe(db_, isCancelled);
    CurrentReadScope current(this, db_, commitsSoFar());
    body(db_);
}

std::optional<uint64_t> SnapshotHistoryStore::commitsSoFar() const {
    if (writtenOutsideLog_) return std::nullopt;
    return commits_.load(std::memory_order_acquire);
}

std::optional<uint64_t> SnapshotHistoryStore::commitsBeforeThisRead() const {
    if (tCurrentRead.store != this) return std::nullopt;
    return tCurrentRead.commitsBefore;
}

}  // namespace tr::history
