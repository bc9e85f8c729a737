/*
 * Stores helper events in one shared log per process and in a separate log per user, and keeps a
 * health record for the shared one. An append to the shared log first writes the line, then
 * updates the counters, and on success calls the observer; per-user appends touch neither. The
 * shared state sits in function-level statics, so each piece is built on first use. Health, the
 * user map and the observer have their own locks, and none is held while another is taken.
 */
#include "shared/logs/ActivityLog.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "shared/core/Paths.hpp"

namespace tr::ActivityLog {
namespace {

struct HealthState {
    std::mutex lock;
    uint64_t failedWriteCount = 0;
    uint64_t consecutiveFailedWrites = 0;
    std::optional<Date> lastFailureAt;
    std::optional<std::string> lastWriteError;
};

HealthState& healthState() {
    static HealthState state;
    return state;
}

ProcessLog<HelperEvent>& processLog() {
    static ProcessLog<HelperEvent> log;
    return log;
}

struct UserLogs {
    std::mutex lock;
    std::map<uid_t, std::unique_ptr<JSONLinesLog<HelperEvent>>> logs;
};

UserLogs& userLogs() {
    static UserLogs logs;
    return logs;
}

std::mutex& observerLock() {
    static std::mutex m;
    return m;
}

// Read and write this through observerLock(); the reference itself gives no protection.
std::function<void(const HelperEvent&)>& observer() {
    static std::function<void(const HelperEvent&)> fn;
    return fn;
}

}  // namespace

std::string directoryPath() { return paths::supportDirectory(); }
std::string logPath() { return directoryPath() + "/" + currentFileName; }

JSONLinesLog<HelperEvent>& sharedLog() {
    // The factory reads the directory path when the log is created, so a path changed later has no
    // effect on an existing log.
    return processLog().get([] {
        return std::make_unique<JSONLinesLog<HelperEvent>>(directoryPath(), currentFileName, archivePrefix,
                                                           archiveSuffix, rotationBytes, retainedArchiveCount,
                                                           logCategory);
    });
}

std::optional<Error> append(const HelperEvent& event) {
    auto result = sharedLog().append(event);
    {
        auto& h = healthState();
        std::lock_guard lock(h.lock);
        // An empty result means success. Two failures and then a success leave failedWriteCount at
        // 2 and consecutiveFailedWrites at 0; the time and text of the last failure stay.
        if (!result) {
            h.consecutiveFailedWrites = 0;
        } else {
            h.failedWriteCount += 1;  // unsigned: wraps, never overflows
            h.consecutiveFailedWrites += 1;
            h.lastFailureAt = Date::now();
            h.lastWriteError = result->localizedDescription();
        }
    }
    if (!result) {
        // The observer is copied under the lock and called after it is released, so it may call
        // setAppendObserver or health() without deadlock. A call already under way can still
        // finish after the observer was replaced, and appends on several threads may run it at the
        // same time.
        std::function<void(const HelperEvent&)> fn;
        {
            std::lock_guard lock(observerLock());
            fn = observer();
        }
        if (fn) fn(event);
    }
    return result;
}

std::string userDirectoryPath(uid_t uid) { return directoryPath() + "/users/" + std::to_string(uid); }

namespace {

// Creates the log of a user on first use. The lock covers just the map lookup; the caller uses the
// log after it is released, which works because the map holds pointers and new users do not move
// existing logs.
JSONLinesLog<HelperEvent>& userLog(uid_t uid) {
    auto& u = userLogs();
    std::lock_guard lock(u.lock);
    auto& slot = u.logs[uid];
    if (!slot) {
        slot = std::make_unique<JSONLinesLog<HelperEvent>>(userDirectoryPath(uid), currentFileName, archivePrefix,
                                                           archiveSuffix, rotationBytes, retainedArchiveCount,
                                                           logCategory);
        // Set while the map lock is still held, so no thread can append before the reader is
        // known.
        slot->restrictToReader(uid);
    }
    return *slot;  // never erased outside resetForTesting
}

// Both sides are filled by position, so the order must match the members of ReadBatch in the
// header.
ReadBatch toBatch(JSONLinesLog<HelperEvent>::ReadBatch batch) {
    return {std::move(batch.records), batch.cursor, batch.resumedCursor, std::move(batch.error),
            batch.skippedCorruptLines};
}

}  // namespace

std::optional<Error> appendForUser(uid_t uid, const HelperEvent& event) { return userLog(uid).append(event); }

ReadBatch readForUserSince(uid_t uid, const std::optional<JSONLinesCursor>& cursor) {
    return toBatch(userLog(uid).readSince(cursor));
}

protocol::AuditLogHealth health() {
    auto& h = healthState();
    // One lock for all four values gives a consistent picture, never a new count with an old error
    // text.
    std::lock_guard lock(h.lock);
    return {h.failedWriteCount, h.consecutiveFailedWrites, h.lastFailureAt, h.lastWriteError};
}

ReadBatch readSince(const std::optional<JSONLinesCursor>& cursor) { return toBatch(sharedLog().readSince(cursor)); }

void setAppendObserver(std::function<void(const HelperEvent&)> fn) {
    std::lock_guard lock(observerLock());
    observer() = std::move(fn);
}

// Destroying the user logs ends all references that userLog handed out, so no other thread may be
// appending or reading here.
void resetForTesting() {
    processLog().reset();
    {
        auto& u = userLogs();
        std::lock_guard lock(u.lock);
        u.logs.clear();
    }
    {
        auto& h = healthState();
        std::lock_guard lock(h.lock);
        h.failedWriteCount = 0;
        h.consecutiveFailedWrites = 0;
        h.lastFailureAt.reset();
        h.lastWriteError.reset();
    }
    setAppendObserver(nullptr);
}

}  // namespace tr::ActivityLog
