// Log lines of the change monitor and the mass-change alarm response.
// Paths that users chose go through HelperLog::escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"

namespace tr::HelperLog::monitor {

// Builds the text of one log line per function and returns it as a std::string; writing it, and
// picking its level, is left to the caller. The first group follows the FSEvents stream from
// start-up through event loss to a raised or suppressed alarm. The second tells what came of an
// alarm: folded into another, a snapshot skipped or failed, holds made or refused. No function
// keeps state, so there is no order of calls to respect.
inline std::string disabled() { return "change monitor disabled"; }
inline std::string noWatchableRoots() { return "change monitor: no watchable roots"; }
inline std::string partlyWatched(std::string_view root, std::string_view folder, std::string_view why) {
    return fmt::format("change monitor: {} is partly watched: {} is not watched ({})", escaped(root), escaped(folder),
                       why);
}
inline std::string createFailed() { return "change monitor: FSEventStreamCreate failed"; }
// The 60s is part of the text and not an argument, so a change of the retry delay has to be made
// here too.
inline std::string startFailed() { return "change monitor: FSEventStreamStart failed; retrying in 60s"; }
inline std::string watching(size_t roots, int64_t threshold) {
    return fmt::format("change monitor watching {} roots, threshold {}", roots, threshold);
}
inline std::string eventLoss(std::string_view path, uint32_t flags, size_t roots) {
    // The flags are printed in decimal: a mask of 0x11 reads as 17.
    return fmt::format("change monitor: event loss reported for {} (flags {}), affects {} root(s)", escaped(path), flags,
                       roots);
}
inline std::string alarm(std::string_view root, int64_t score, int64_t window) {
    return fmt::format("MASS CHANGE ALARM: {} weighted score {} in {}s", escaped(root), score, window);
}
inline std::string alarmSuppressed(std::string_view root, int64_t secondsLeft) {
    return fmt::format("change monitor: alarm suppressed for {} (debounce, {}s left)", escaped(root), secondsLeft);
}

// The environment's answer to an alarm.
inline std::string alarmFolded(std::string_view root, std::string_view volumeName) {
    return fmt::format("alarm for {} folded into the alarm already raised for {}", escaped(root), escaped(volumeName));
}
inline std::string checkpointRecent(std::string_view volumeName) {
    // As with the retry line, the 60s is plain text and must be kept in step with the interval
    // that the caller enforces.
    return fmt::format("alarm snapshot skipped for {}: already checkpointed within 60s", escaped(volumeName));
}
inline std::string checkpointHourlyCap(std::string_view volumeName) {
    return fmt::format("alarm snapshot skipped for {}: hourly cap reached", escaped(volumeName));
}
inline std::string checkpointFailed(std::string_view error) {
    return fmt::format("alarm safety snapshot failed: {}", escaped(error));
}
inline std::string holdLimitReached(std::string_view volumeName, std::string_view snapshot) {
    return fmt::format("alarm hold: daily automatic-hold limit reached on {}; {} left unprotected",
                       escaped(volumeName), escaped(snapshot));
}
inline std::string holdFailed(std::string_view snapshot, std::string_view error) {
    return fmt::format("alarm hold failed for {}: {}", escaped(snapshot), escaped(error));
}
inline std::string holdsMade(size_t count, std::string_view volumeName, std::string_view names) {
    // The names arrive already joined and are escaped as one string, so a list over 256 bytes is
    // cut and ends with its full length, while the count stays exact.
    return fmt::format("alarm hold: protected {} snapshot(s) on {}: {}", count, escaped(volumeName), escaped(names));
}

}  // namespace tr::HelperLog::monitor
