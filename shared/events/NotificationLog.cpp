/*
 * Keeps the process's one notification log. shared() passes a factory that reads the support
 * directory only when it runs, so after resetForTesting() a new log can follow changed paths.
 */
#include "shared/events/NotificationLog.hpp"

#include <memory>

#include "shared/core/Paths.hpp"

namespace tr::NotificationLog {
namespace {

// A function-local static is built on the first call, so it is ready even for code running during
// static initialization.
ProcessLog<HelperNotification>& processLog() {
    static ProcessLog<HelperNotification> log;
    return log;
}

}  // namespace

std::string directoryPath() { return paths::supportDirectory(); }
std::string logPath() { return directoryPath() + "/" + currentFileName; }

JSONLinesLog<HelperNotification>& shared() {
    return processLog().get([] {
        return std::make_unique<JSONLinesLog<HelperNotification>>(directoryPath(), currentFileName, archivePrefix,
                                                                  archiveSuffix, rotationBytes, retainedArchiveCount,
                                                                  logCategory);
    });
}

void resetForTesting() { processLog().reset(); }

}  // namespace tr::NotificationLog
