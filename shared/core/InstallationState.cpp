/*
 * Decides from an lstat of the installed program whether the installation is gone. Two atomics
 * carry the state between calls and threads: the time of the first miss, and the final answer,
 * which is never taken back.
 */
#include "shared/core/InstallationState.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "shared/core/Paths.hpp"

namespace tr {

InstallationState::InstallationState(std::string installedProgram, Clock now)
    : installedProgram_(std::move(installedProgram)), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

InstallationState InstallationState::ofRunningProgram() {
    return InstallationState(paths::installPrefix() + "/bin/" + paths::kApplicationName);
}

bool InstallationState::isGone() const {
    if (gone_.load()) return true;
    if (installedProgram_.empty()) return false;
    struct stat st {};
    // Only a missing file counts: a passing failure must not end writing for good.
    if (::lstat(installedProgram_.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
        missingSince_.store(0);
        return false;
    }
    // Never 0, which stands for "there".
    const int64_t now = std::max<int64_t>(1, now_().time_since_epoch() / std::chrono::nanoseconds(1));
    int64_t since = 0;
    // Only the first miss stores its time. Later the exchange fails and loads that time into
    // since, so a miss at 100 s is confirmed by a check at 105 s.
    if (missingSince_.compare_exchange_strong(since, now)) return true;
    if (std::chrono::nanoseconds(now - since) >= kConfirmDelay) gone_.store(true);
    return true;
}

bool InstallationState::isConfirmedGone() const { return isGone() && gone_.load(); }

}  // namespace tr
