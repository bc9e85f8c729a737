/*
 * Turns the mounted volumes into the folders the Finder extension observes and keeps both in a
 * stale-while-revalidate cache. A request first claims the cache: it is either served the held
 * roots, told that they are still loading, or made the one that refreshes. The refresher takes the
 * volume list from the provider or from the last snapshot, filters it, rebuilds the roots and
 * offers the new snapshot under its token. Should the cache refuse that snapshot, the request
 * falls back to whatever the cache holds by then.
 */
#include "helper/service/ServiceFinderRootCache.hpp"

#include <sys/stat.h>

#include <map>

#include "helper/daemon/HelperEnvironment.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/ServiceMessages.hpp"
#include "helper/log/VolumeServiceMessages.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/protocol/HomeDirectories.hpp"
#include "shared/volumes/VolumeService.hpp"
#include "shared/core/PathBelow.hpp"
#include "shared/volumes/APFSVolume.hpp"
#include "shared/volumes/SnapshotCapability.hpp"

namespace tr::service {

namespace msg = HelperLog::service;

namespace {

Error cacheError(int64_t code, const char* text) {
    return Error{.domain = FinderRootInventoryCache::kErrorDomain, .code = code, .description = text};
}

// "/" plays the system's data volume on Linux.
constexpr const char* kSystemDataMount = "/";

// stat follows symbolic links, so a link to a directory counts; a path that cannot be examined
// counts as no directory.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> finderTopLevelDirectories(const std::string& mountPath, bool isSystemData,
                                                   const std::vector<std::string>& previous) {
    if (!isSystemData) return {mountPath};
    std::vector<std::string> out;
    const std::string users = paths::usersDirectory();
    if (isDirectory(users)) out.push_back(users);
    for (const auto& home : HomeDirectories::absolutePaths(mountPath, Date::now())) {
        // The users' folder already covers the homes below it. If it were /home, /home/ann would
        // be skipped and /srv/ann kept for the next check.
        if (isAtOrBelow(home, users)) continue;
        if (!volumes::FinderRootPolicy::isObservableHomePath(home)) continue;
        out.push_back(home);
    }
    // With no folder found the last known ones stand in; on a first build these are empty too, and
    // so is the result.
    return out.empty() ? previous : out;
}

FinderRootInventoryCache& FinderRootInventoryCache::shared() {
    // Never deleted, so the reference stays valid for threads still running while the process
    // exits.
    static FinderRootInventoryCache* cache = new FinderRootInventoryCache(Providers{
        .listVolumes = [] { return volumes::VolumeService::shared().listVolumes(false, false); },
        .isTracked = [](const std::string& uuid) {
            return daemon::HelperEnvironment::shared().persistence.policy(uuid).isTracked();
        }});
    return *cache;
}

FinderRootInventoryCache::FinderRootInventoryCache(Providers providers) : providers_(std::move(providers)) {}

void FinderRootInventoryCache::invalidate(const std::optional<std::string>& reason) {
    cache_.invalidate();
    if (reason) HelperLog::info(msg::finderRootsInvalidated(*reason));
}

Result<std::vector<volumes::FinderSyncRoot>> FinderRootInventoryCache::roots() {
    using Kind = runtime::StaleWhileRevalidateCache<InventorySnapshot>::Claim::Kind;
    auto claim = cache_.claim(true);
    switch (claim.kind) {
        case Kind::fresh:
        // Relies on a fresh or stale claim carrying a value, which is dereferenced unchecked.
        case Kind::stale: return claim.value->roots;
        case Kind::unavailable: return cacheError(1, "File-manager root inventory is still loading");
        case Kind::refresh: break;
    }
    // A reference into claim, empty when nothing was cached. From here on this request owns the
    // refresh, and each return below first settles claim.token through abandon or complete.
    const auto& previous = claim.value;
    std::vector<volumes::APFSVolume> volumes;
    std::optional<std::string> degraded;
    if (claim.token.requiresAuthoritativeRefresh) {
        volumes = providers_.listVolumes();
        // An empty list is taken as a failed listing, not as a machine without volumes: the
        // previous volumes are reused and the snapshot is marked degraded, or code 2 is returned
        // when there are none.
        if (volumes.empty()) {
            if (!previous) {
                cache_.abandon(claim.token);
                return cacheError(2, "File-manager root inventory returned no mounted volumes");
            }
            HelperLog::error(msg::finderRootsRetainingPrevious());
            volumes = previous->volumes;
            degraded = "authoritative volume refresh returned no volumes";
        }
    } else {
        if (!previous) {
            cache_.abandon(claim.token);
            return cacheError(3, "File-manager root inventory has no cached volume metadata");
        }
        volumes = previous->volumes;
    }

    // Keyed by lower-cased UUID so that the lookup below ignores case; of two roots with one UUID,
    // emplace keeps the first.
    std::map<std::string, std::vector<std::string>> previousDirs;
    if (previous)
        for (const auto& root : previous->roots) previousDirs.emplace(toLower(root.volumeUUID), root.topLevelDirs);

    std::vector<volumes::FinderSyncRoot> roots;
    for (const auto& volume : volumes) {
        if (!volume.mountPath) continue;
        if (volumes::isBackupRole(volume.role)) continue;
        // Every action of the file manager's menu takes or reads snapshots.
        if (volumes::cannotHoldSnapshots(volume)) continue;
        // Only internal volumes depend on the tracking policy; an external one is listed without
        // asking.
        if (volume.isInternal && !providers_.isTracked(volume.id)) continue;
        const bool isSystemData = *volume.mountPath == kSystemDataMount;
        auto it = previousDirs.find(toLower(volume.id));
        roots.push_back({*volume.mountPath, volume.id, volume.name, isSystemData,
                         finderTopLevelDirectories(*volume.mountPath, isSystemData,
                                                   it == previousDirs.end() ? std::vector<std::string>{} : it->second)});
    }
    // roots is copied because it is still returned below, while volumes can be moved as nothing
    // reads it again.
    InventorySnapshot snapshot{std::move(volumes), roots, Date::now(), degraded};
    if (cache_.complete(std::move(snapshot), claim.token, degraded.has_value())) return roots;
    // Invalidated while loading: the fresh result is dropped.
    auto current = cache_.claim(false);
    // The second claim may itself hand out the refresh. It is not carried out here, so its token
    // is given back; otherwise that refresh would stay claimed with nobody doing it.
    if (current.kind == Kind::refresh) cache_.abandon(current.token);
    if (current.value) return current.value->roots;
    return cacheError(4, "File-manager root inventory changed while it was loading");
}

}  // namespace tr::service
