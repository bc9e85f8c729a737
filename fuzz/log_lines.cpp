// The helper's two JSON-lines logs as a client reads them: the whole file,
// then again from the cursor the first read returned. The same bytes go to
// both logs.
#include <filesystem>

#include "fuzz/FuzzSupport.hpp"
#include "shared/events/NotificationLog.hpp"
#include "shared/logs/ActivityLog.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)tr::fuzz::scratchRoot();
    std::filesystem::create_directories(tr::ActivityLog::directoryPath());
    std::filesystem::create_directories(tr::NotificationLog::directoryPath());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = tr::fuzz::asText(data, size);
    tr::fuzz::writeScratchFile(tr::ActivityLog::logPath(), text);
    tr::fuzz::writeScratchFile(tr::NotificationLog::logPath(), text);
    auto events = tr::ActivityLog::readSince(std::nullopt);
    (void)tr::ActivityLog::readSince(events.cursor);
    auto& notifications = tr::NotificationLog::shared();
    auto batch = notifications.readSince(std::nullopt);
    (void)notifications.readSince(batch.cursor);
    return 0;
}
