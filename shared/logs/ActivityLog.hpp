// The helper's audit trail: one HelperEvent per line of activity.log in the
// support directory, with a health record of failed writes and one observer
// that sees every stored event.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/events/HelperEvent.hpp"
#include "shared/logs/JSONLinesLog.hpp"
#include "shared/protocol/HealthRecords.hpp"

namespace tr::ActivityLog {

inline constexpr const char* currentFileName = "activity.log";
inline constexpr const char* archivePrefix = "activity-";
inline constexpr const char* archiveSuffix = ".log";
inline constexpr uint64_t rotationBytes = 4194304;
inline constexpr int64_t retainedArchiveCount = 8;
inline constexpr const char* logCategory = "activity-log";

std::string directoryPath();  // paths::supportDirectory()
std::string logPath();

// The one log of this process, created on first use.
JSONLinesLog<HelperEvent>& sharedLog();

struct ReadBatch {
    std::vector<HelperEvent> events;
    std::optional<JSONLinesCursor> cursor;
    bool resumedCursor = false;
    std::optional<std::string> error;
    int64_t skippedCorruptLines = 0;
};

// Nothing when the event is stored durably; counts failures for health();
// after a success, hands the event to the observer on the calling thread.
std::optional<Error> append(const HelperEvent& event);
protocol::AuditLogHealth health();

// One user's own records, with the paths the shared log leaves out: in
// users/<uid> of the support directory, readable by that user and root.
std::string userDirectoryPath(uid_t uid);
std::optional<Error> appendForUser(uid_t uid, const HelperEvent& event);
ReadBatch readForUserSince(uid_t uid, const std::optional<JSONLinesCursor>& cursor);

ReadBatch readSince(const std::optional<JSONLinesCursor>& cursor);

// Set once by the helper at start-up; clients leave it empty.
void setAppendObserver(std::function<void(const HelperEvent&)> observer);

// A fresh log at the current paths, zero health and no observer.
void resetForTesting();

}  // namespace tr::ActivityLog
