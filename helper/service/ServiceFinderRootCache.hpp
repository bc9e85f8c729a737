// The helper's cache of the volume inventory behind the Finder extension's
// roots. The inventory is taken again only after an invalidation (a disk
// came, went or changed; a volume's tracking changed) or while there is
// none; otherwise each request rebuilds the roots from the cached volumes.
// While one request refreshes, the others get the last roots at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"
#include "shared/runtime/StaleWhileRevalidateCache.hpp"
#include "shared/volumes/APFSVolume.hpp"
#include "shared/volumes/FinderRoots.hpp"

namespace tr::service {

class FinderRootInventoryCache {
public:
    struct InventorySnapshot {
        std::vector<volumes::APFSVolume> volumes;
        std::vector<volumes::FinderSyncRoot> roots;
        Date refreshedAt;
        std::optional<std::string> degradedReason;
    };
    struct Providers {
        std::function<std::vector<volumes::APFSVolume>()> listVolumes;
        // False only when the volume's stored policy says it is not tracked.
        std::function<bool(const std::string& volumeUUID)> isTracked;
    };

    static constexpr const char* kErrorDomain = "Tessarune.FinderRoots";

    static FinderRootInventoryCache& shared();
    explicit FinderRootInventoryCache(Providers providers);

    Result<std::vector<volumes::FinderSyncRoot>> roots();
    void invalidate(const std::optional<std::string>& reason);

private:
    Providers providers_;
    runtime::StaleWhileRevalidateCache<InventorySnapshot> cache_;
};

// The folders a root observes: the mount path alone, or for the volume
// mounted at "/" the users' folder when it exists plus the homes outside
// it, falling back to `previous` when that comes out empty.
std::vector<std::string> finderTopLevelDirectories(const std::string& mountPath, bool isSystemData,
                                                   const std::vector<std::string>& previous);

}  // namespace tr::service
