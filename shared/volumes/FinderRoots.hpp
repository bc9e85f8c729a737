// What the Finder extension observes: the roots the helper sends, the policy
// that turns them into observed paths, the refresh gate, live file metadata
// and the fallback refresh interval.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/core/Result.hpp"

namespace tr::volumes {

struct FinderSyncRoot {
    std::string mountPath;
    std::string volumeUUID;
    std::string volumeName;
    bool isSystemData = false;
    std::vector<std::string> topLevelDirs;
    bool operator==(const FinderSyncRoot&) const = default;
};

void to_json(nlohmann::json& j, const FinderSyncRoot& r);
// Every one of the five keys is required; other keys are ignored.
void from_json(const nlohmann::json& j, FinderSyncRoot& r);
// The reply of the root listing: a JSON array; fails whole on one bad root.
Result<std::vector<FinderSyncRoot>> decodeFinderSyncRoots(std::string_view json);
std::string encodeFinderSyncRoots(const std::vector<FinderSyncRoot>& roots);

struct FinderRootPolicyError {
    enum class Kind { malformedMountPath, duplicateMountPath, missingVolumeUUID, disallowedObservedPath,
                      tooManyObservedPaths };
    Kind kind;
    std::variant<std::string, int> payload;
    bool operator==(const FinderRootPolicyError&) const = default;
};

template <class T>
using PolicyResult = std::variant<T, FinderRootPolicyError>;

namespace FinderRootPolicy {
inline constexpr int maxObservedPaths = 64;
// On Linux /home plays the folder of users' homes.
const std::set<std::string>& systemVisibleRoots();
const std::set<std::string>& deniedObservedPaths();

PolicyResult<std::map<std::string, FinderSyncRoot>> rootsByMount(const std::vector<FinderSyncRoot>& roots);
PolicyResult<std::set<std::string>> observedPaths(const std::vector<FinderSyncRoot>& roots);
bool isObservableHomePath(const std::string& path);

// "." removed, ".." resolved lexically, no trailing "/" but for "/" itself.
std::string standardizedPath(const std::string& path);
}  // namespace FinderRootPolicy

// Single-flight refreshes: requests during a refresh collapse into one follow-up.
class FinderRefreshGate {
public:
    std::optional<uint64_t> request();
    std::optional<uint64_t> finish(uint64_t id);
    bool hasActiveRefresh() const { return activeID_.has_value(); }

private:
    uint64_t nextID_ = 0;
    std::optional<uint64_t> activeID_;
    bool pending_ = false;
};

struct FinderLiveMetadata {
    enum class Kind { file, directory, other };
    Kind kind = Kind::other;
    int64_t size = 0;
    int64_t mtimeNS = 0;
    int64_t generation = 0;
    bool operator==(const FinderLiveMetadata&) const = default;

    static std::optional<FinderLiveMetadata> readFollowingSymlink(const std::string& path);
    // The same for a path already resolved (no link in any component): its
    // real path is itself, so it is not resolved again.
    static std::optional<FinderLiveMetadata> readResolved(const std::string& resolvedPath);
};

namespace FinderRootRefreshSchedule {
inline constexpr double minimumFallbackInterval = 600;
inline constexpr double maximumFallbackInterval = 900;
double fallbackInterval(double randomUnit);
}  // namespace FinderRootRefreshSchedule

}  // namespace tr::volumes
