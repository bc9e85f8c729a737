#include "helper/service/SnapshotMountOwners.hpp"

#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::service::SnapshotMountOwners {

std::optional<uint32_t> ownerOf(const std::string& path) {
    auto parts = TessaruneXPC::parseMountPath(path);
    if (!parts || parts->folderName.empty()) return std::nullopt;
    // Read through descriptors, never through a link: only root can change
    // what the mount root holds, and the folder is judged as it is now.
    auto root = SafeFS::openDirectoryResolved(TessaruneXPC::mountRoot(), SafeFS::kResolveNoSymlinks);
    if (!root) return std::nullopt;
    auto folder = SafeFS::openChildDirectory(parts->folderName, *root);
    if (!folder) return std::nullopt;
    auto reader = SafeFS::readerOnlyDirectoryReader(*folder);
    if (!reader) return std::nullopt;
    return static_cast<uint32_t>(*reader);
}

bool isOwner(const std::string& path, uint32_t uid) { return ownerOf(path) == uid; }

}  // namespace tr::service::SnapshotMountOwners
