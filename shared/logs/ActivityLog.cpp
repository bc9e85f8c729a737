#include "shared/logs/ActivityLog.hpp"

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

std::mutex& observerLock() {
    static std::mutex m;
    return m;
}

std::function<void(const HelperEvent&)>& observer() {
    static std::function<void(const HelperEvent&)> fn;
    return fn;
}

}  // namespace

std::string directoryPath() { return paths::supportDirectory(); }
std::string logPath() { return directoryPath() + "/" + currentFileName; }

JSONLinesLog<HelperEvent>& sharedLog() {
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
        std::function<void(const HelperEvent&)> fn;
        {
            std::lock_guard lock(observerLock());
            fn = observer();
        }
        if (fn) fn(event);
    }
    return result;
}

protocol::AuditLogHealth health() {
    auto& h = healthState();
    std::lock_guard lock(h.lock);
    return {h.failedWriteCount, h.consecutiveFailedWrites, h.lastFailureAt, h.lastWriteError};
}

ReadBatch readSince(const std::optional<JSONLinesCursor>& cursor) {
    auto batch = sharedLog().readSince(cursor);
    return {std::move(batch.records), batch.cursor, batch.resumedCursor, std::move(batch.error),
            batch.skippedCorruptLines};
}

void setAppendObserver(std::function<void(const HelperEvent&)> fn) {
    std::lock_guard lock(observerLock());
    observer() = std::move(fn);
}

void resetForTesting() {
    processLog().reset();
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
