#include "shared/core/InstallationState.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "shared/core/Paths.hpp"

namespace tr {

InstallationState::InstallationState(std::string installedProgram) : installedProgram_(std::move(installedProgram)) {}

InstallationState InstallationState::ofRunningProgram() {
    return InstallationState(paths::installPrefix() + "/bin/" + paths::kApplicationName);
}

bool InstallationState::isGone() const {
    if (gone_.load()) return true;
    if (installedProgram_.empty()) return false;
    struct stat st {};
    // Only a missing file counts: a passing failure must not end writing for good.
    if (::lstat(installedProgram_.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
    gone_.store(true);
    return true;
}

}  // namespace tr
