// The helper's notification log: notifications.log in the support
// directory, one HelperNotification per line, 1 MiB files, two archives.
#pragma once

#include <cstdint>
#include <string>

#include "shared/events/HelperNotification.hpp"
#include "shared/logs/JSONLinesLog.hpp"

namespace tr::NotificationLog {

inline constexpr const char* currentFileName = "notifications.log";
inline constexpr const char* archivePrefix = "notifications-";
inline constexpr const char* archiveSuffix = ".log";
inline constexpr uint64_t rotationBytes = 1048576;
inline constexpr int64_t retainedArchiveCount = 2;
inline constexpr const char* logCategory = "notification-log";

std::string directoryPath();  // paths::supportDirectory()
std::string logPath();

// The one log of this process, created on first use.
JSONLinesLog<HelperNotification>& shared();

// A fresh log at the current paths.
void resetForTesting();

}  // namespace tr::NotificationLog
