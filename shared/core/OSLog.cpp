#include "shared/core/OSLog.hpp"

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace tr::oslog {
namespace {

bool journalAvailable() {
    static const bool available = [] {
        struct stat st {};
        return ::stat("/run/systemd/journal/socket", &st) == 0;
    }();
    return available;
}

int priority(Level l) {
    switch (l) {
        case Level::debug: return LOG_DEBUG;
        case Level::info: return LOG_INFO;
        case Level::notice: return LOG_NOTICE;
        case Level::error: return LOG_ERR;
        case Level::fault: return LOG_CRIT;
    }
    return LOG_INFO;
}

}  // namespace

void write(std::string_view subsystem, std::string_view category, Level level, std::string_view message) {
    if (journalAvailable()) {
        std::string msg(message), sub(subsystem), cat(category);
        if (sd_journal_send("MESSAGE=%s", msg.c_str(), "PRIORITY=%i", priority(level), "TESSARUNE_SUBSYSTEM=%s",
                            sub.c_str(), "TESSARUNE_CATEGORY=%s", cat.c_str(), nullptr) >= 0)
            return;
    }
    if (level == Level::debug) return;
    std::fprintf(stderr, "%.*s[%.*s] %.*s\n", static_cast<int>(subsystem.size()), subsystem.data(),
                 static_cast<int>(category.size()), category.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace tr::oslog
