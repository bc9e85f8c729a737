// Log lines of restores and of their staging clean-up.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"

namespace tr::HelperLog::restore {

// Turns the events of a restore into log text: an undone exchange, a safety snapshot that is
// reused or waited for, a job that threw, and trouble with the clean-up registry and staging
// folders. Every function only formats its arguments and returns the string, so the caller decides
// when it is written. Nothing is stored between calls, and a line says no more than the caller
// passed in.
inline std::string exchangeUndone(std::string_view path, std::string_view why) {
    return fmt::format("the exchange of a restore at {} was undone: {}", path, why);
}
inline std::string failureNotRecorded(std::string_view path, std::string_view description) {
    return fmt::format("a failed restore of {} is missing from the activity log: {}", path, description);
}
inline std::string testPauseBeforeExchange(long milliseconds) {
    return fmt::format("test installation: a replace holds {} ms before its exchange", milliseconds);
}
inline std::string safetySnapshotReused(std::string_view name, std::string_view volume) {
    // The age limit of a minute is worded here and not passed in, so it must change together with
    // the rule that lets a snapshot be reused.
    return fmt::format("a user's restore reuses the safety snapshot {} on {}, taken less than a minute ago", name,
                       volume);
}
inline std::string safetySnapshotPaced(uint32_t uid, std::string_view volume, int64_t seconds) {
    return fmt::format("a restore of uid {} waits {}s for its next safety snapshot on {}", uid, seconds, volume);
}
inline std::string jobThrew(std::string_view what) {
    return fmt::format("a restore job ended with an exception: {}", what);
}

inline std::string registryUnreadable(std::string_view description) {
    return fmt::format("could not load restore cleanup registry: {}", description);
}
inline std::string registryHadInvalidPaths() {
    // Names neither the entries nor their number, so the paths that were refused stay out of the
    // log.
    return "restore cleanup registry contained invalid paths; unsafe entries were ignored";
}
inline std::string registryNotUpdated(std::string_view description) {
    return fmt::format("could not update restore cleanup registry: {}", description);
}
inline std::string registryNotPersisted(std::string_view description) {
    return fmt::format("could not persist restore cleanup registry: {}", description);
}
inline std::string stagingCleanupFailed(std::string_view path) {
    return fmt::format("restore staging cleanup failed for {}", escaped(path));
}
inline std::string cleanupRetryFailed(std::string_view path, std::string_view description) {
    return fmt::format("restore cleanup retry failed for {}: {}", escaped(path), description);
}
inline std::string startRestoreCall(std::string_view volume, std::string_view path, uint64_t xid, bool replace,
                                    bool safety) {
    // Returns the bare call without a leading "Call ", which service::trace puts before the text
    // it is given. fmt prints a bool as a word, so the end reads replace=true, safety=false.
    return fmt::format("startFileRestore(volume={}, path={}, xid={}, replace={}, safety={})", escaped(volume),
                       escaped(path), xid, replace, safety);
}

}  // namespace tr::HelperLog::restore
