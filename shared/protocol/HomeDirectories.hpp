// The home directories of the system's accounts and the volume that holds
// each. Accounts come from the passwd file, then the system's account
// database (directory services included), and every folder directly under
// "/home" counts as its owner's home; "/home" plays the users' folder and the
// volume mounted at "/" plays the system data volume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/core/Date.hpp"

namespace tr {

struct HomeDirectory {
    uint32_t uid = 0;
    std::string username;
    std::string path;          // standardised, links resolved
    std::string mountPoint;    // of the mount holding `path`
    std::string relativePath;  // `path` below `mountPoint`
    bool operator==(const HomeDirectory&) const = default;
};

namespace HomeDirectories {

inline constexpr uint32_t kFirstPersonUID = 1000;
inline constexpr double kCacheLifetimeSeconds = 60;

// Cached for 60 seconds; the walk runs outside the cache lock.
std::vector<HomeDirectory> all(Date now);
std::vector<std::string> relativePaths(const std::string& onVolumeMountedAt, Date now);
std::vector<std::string> absolutePaths(const std::string& onVolumeMountedAt, Date now);
// "/" and the data volume's macOS mount point both name the root volume.
std::string normalizedMount(const std::string& mountPoint);
// The user name of `uid` (getpwuid_r, which may wait on a network
// directory), else the number in decimal.
std::string accountName(uint32_t uid);
std::string relativePath(const std::string& path, const std::string& underMount);
// (mount point, relative path), or nothing when the path cannot be looked up.
std::optional<std::pair<std::string, std::string>> mountLocation(const std::string& path);
// The uncached walk of paths::passwdFile(), the account database and the
// folders under paths::usersDirectory().
std::vector<HomeDirectory> enumerateHomes();

void resetCacheForTesting();

}  // namespace HomeDirectories
}  // namespace tr
