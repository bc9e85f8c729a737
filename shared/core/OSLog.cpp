#include "shared/core/OSLog.hpp"

#include <dlfcn.h>
#include <syslog.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace tr::oslog {
namespace {

using JournalSend = int (*)(const char* format, ...);

// The journal's library and its dependencies are loaded at the first line
// logged, not at every start: a short command such as `trune list` would
// otherwise map seven libraries it seldom uses. Null without a journal.
JournalSend journalSend() {
    static const JournalSend send = []() -> JournalSend {
        struct stat st {};
        if (::stat("/run/systemd/journal/socket", &st) != 0) return nullptr;
        void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        return reinterpret_cast<JournalSend>(::dlsym(library, "sd_journal_send"));
    }();
    return send;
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
    if (auto send = journalSend()) {
        std::string msg(message), sub(subsystem), cat(category);
        if (send("MESSAGE=%s", msg.c_str(), "PRIORITY=%i", priority(level), "TESSARUNE_SUBSYSTEM=%s",
                            sub.c_str(), "TESSARUNE_CATEGORY=%s", cat.c_str(), nullptr) >= 0)
            return;
    }
    if (level == Level::debug) return;
    std::fprintf(stderr, "%.*s[%.*s] %.*s\n", static_cast<int>(subsystem.size()), subsystem.data(),
                 static_cast<int>(category.size()), category.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace tr::oslog
