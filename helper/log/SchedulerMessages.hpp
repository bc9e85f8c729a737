// Log lines of the scheduler.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"

namespace tr::HelperLog::scheduler {

inline std::string automaticDeletionBlocked(std::string_view volumeUUID) {
    return fmt::format("Automatic deletion blocked by the global safety/health gate for volume {}", volumeUUID);
}

}  // namespace tr::HelperLog::scheduler
