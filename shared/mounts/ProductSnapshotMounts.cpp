#include "shared/mounts/ProductSnapshotMounts.hpp"

#include "shared/mounts/SnapshotMountPlace.hpp"

#include <algorithm>
#include <string_view>

namespace tr::ProductSnapshotMounts {
namespace {

constexpr std::string_view kStoreName = ".tessarune-snapshots";
constexpr std::string_view kProductPrefix = "com.brambleoak.Tessarune.";
constexpr std::string_view kMountMarker = "@snap-";

bool hasDotComponent(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        if (part == "." || part == "..") return true;
        start = end + 1;
    }
    return false;
}

// The subvolume path of the mount is <anything>/.tessarune-snapshots/<product name>.
bool isProductSnapshotRoot(std::string_view root) {
    auto slash = root.rfind('/');
    if (slash == std::string_view::npos) return false;
    auto name = root.substr(slash + 1);
    auto parent = root.substr(0, slash);
    auto parentSlash = parent.rfind('/');
    auto store = parentSlash == std::string_view::npos ? parent : parent.substr(parentSlash + 1);
    return store == kStoreName && name.starts_with(kProductPrefix) && name.size() > kProductPrefix.size();
}

}  // namespace

std::optional<std::string> refusal(const std::string& path, const std::string& mountRoot,
                                   const std::vector<MountEntry>& table) {
    if (path.empty() || path.front() != '/') return "Refusing " + path + ": not an absolute path.";
    if (hasDotComponent(path)) return "Refusing " + path + ": the path holds \".\" or \"..\".";
    auto place = SnapshotMountPlace::locate(path, mountRoot);
    if (!place) return "Refusing " + path + ": not a mount in " + mountRoot + " or in a user's folder there.";
    if (place->leaf.find(kMountMarker) == std::string::npos)
        return "Refusing " + path + ": not a snapshot mount of Tessarune.";
    // The last mount at the path is the one a lookup there sees.
    const MountEntry* entry = nullptr;
    for (const auto& e : table)
        if (e.mountPoint == path) entry = &e;
    if (!entry) return "Refusing " + path + ": not a mount point.";
    if (entry->fsType != "btrfs" || !entry->isReadOnly() || !isProductSnapshotRoot(entry->root))
        return "Refusing " + path + ": the mount is not a read-only snapshot of Tessarune.";
    return std::nullopt;
}

std::vector<std::string> list(const std::string& mountRoot, const std::vector<MountEntry>& table) {
    std::vector<std::string> out;
    for (const auto& e : table)
        if (!refusal(e.mountPoint, mountRoot, table)) out.push_back(e.mountPoint);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace tr::ProductSnapshotMounts
