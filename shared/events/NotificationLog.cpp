#include "shared/events/NotificationLog.hpp"

#include <memory>
#include <mutex>

#include "shared/core/Paths.hpp"

namespace tr::NotificationLog {
namespace {

std::mutex& sharedLock() {
    static std::mutex m;
    return m;
}

std::unique_ptr<JSONLinesLog<HelperNotification>>& sharedStorage() {
    static std::unique_ptr<JSONLinesLog<HelperNotification>> log;
    return log;
}

}  // namespace

std::string directoryPath() { return paths::supportDirectory(); }
std::string logPath() { return directoryPath() + "/" + currentFileName; }

JSONLinesLog<HelperNotification>& shared() {
    std::lock_guard lock(sharedLock());
    auto& log = sharedStorage();
    if (!log)
        log = std::make_unique<JSONLinesLog<HelperNotification>>(directoryPath(), currentFileName, archivePrefix,
                                                                 archiveSuffix, rotationBytes, retainedArchiveCount,
                                                                 logCategory);
    return *log;
}

void resetForTesting() {
    std::lock_guard lock(sharedLock());
    sharedStorage().reset();
}

}  // namespace tr::NotificationLog
