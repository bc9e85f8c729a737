/*
 * Decides from a mount table alone whether a path is one of the product's snapshot mounts. A path
 * must first have the right form, checked as text through SnapshotMountPlace, and then the mount
 * visible there must be read-only btrfs with a product-named subvolume in the store. The listing
 * runs each table entry through that same refusal, so both always agree.
 */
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
    // The bound is inclusive so that the empty part after a trailing slash is visited too; start
    // then becomes size + 1 and ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        if (part == "." || part == "..") return true;
        start = end + 1;
    }
    return false;
}

// The last component of `root` when the one before it is the store.
std::optional<std::string_view> storeSnapshotName(std::string_view root) {
    if (!root.starts_with('/') || hasDotComponent(root)) return std::nullopt;
    auto slash = root.rfind('/');
    auto name = root.substr(slash + 1);
    auto parent = root.substr(0, slash);
    // For "/x" the parent is empty and rfind gives npos; npos + 1 wraps to 0, so the store is
    // empty and the root is turned down.
    auto store = parent.substr(parent.rfind('/') + 1);
    if (name.empty() || store != kStoreName) return std::nullopt;
    return name;
}

// The subvolume path of the mount is <anything>/.tessarune-snapshots/<product name>.
bool isProductSnapshotRoot(std::string_view root) {
    auto name = storeSnapshotName(root);
    // The prefix alone is not enough: at least one character must follow it.
    return name && name->starts_with(kProductPrefix) && name->size() > kProductPrefix.size();
}

void sortUnique(std::vector<std::string>& paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

}  // namespace

// Looser than refusal: any name in the store passes, with or without the product prefix, and the
// mount point plays no part.
bool showsStoreSnapshot(const MountEntry& entry) {
    return entry.fsType == "btrfs" && entry.isReadOnly() && storeSnapshotName(entry.root).has_value();
}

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
    // No break here: a later entry at the same path replaces an earlier one.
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
    sortUnique(out);
    return out;
}

bool isNotOursRefusal(std::string_view error) { return error.starts_with(kNotOursRefusal); }

}  // namespace tr::ProductSnapshotMounts
