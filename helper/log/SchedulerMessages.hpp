// Log lines of the scheduler.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"

namespace tr::HelperLog::scheduler {

// Words two scheduler events as strings for the caller to write: a deletion held back, and default
// exclusions added.
inline std::string automaticDeletionBlocked(std::string_view volumeUUID) {
    return fmt::format("Automatic deletion blocked by the global safety/health gate for volume {}", volumeUUID);
}

inline std::string exclusionDefaultsAdded(size_t count, std::string_view rules) {
    // The rules come in as one string, already joined by the caller; count is printed apart and is
    // not checked against them.
    return fmt::format("added {} newly-shipped default exclusion(s): {}; they apply from the next scan onward "
                       "(existing indexes kept)",
                       count, rules);
}

}  // namespace tr::HelperLog::scheduler
