/*
 * Picks the volume with the longest mount point containing the path and returns a copy, or none
 * when no mount holds it.
 */
#include "app/core/volumes/VolumeHoldingPath.hpp"

#include "shared/core/PathBelow.hpp"

namespace tr::app {

std::optional<volumes::APFSVolume> volumeHolding(const std::vector<volumes::APFSVolume>& list, const std::string& path) {
    const volumes::APFSVolume* best = nullptr;
    size_t bestLength = 0;
    for (const auto& v : list) {
        if (!v.mountPath || v.mountPath->empty()) continue;
        std::string mount = *v.mountPath;
        while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
        bool holds = mount == "/" || isAtOrBelow(path, mount);
        // The strict comparison keeps the earlier of two equal mounts; for /home/x, "/home" (5)
        // beats "/" (1).
        if (holds && (!best || mount.size() > bestLength)) {
            best = &v;
            bestLength = mount.size();
        }
    }
    return best ? std::optional(*best) : std::nullopt;
}

}  // namespace tr::app
