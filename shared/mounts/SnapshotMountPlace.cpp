/*
 * Splits a path below the mount root into an optional folder and a leaf by text alone, without
 * touching the file system, so links are not followed.
 */
#include "shared/mounts/SnapshotMountPlace.hpp"

#include <algorithm>

namespace tr::SnapshotMountPlace {
namespace {
constexpr size_t kMaxFolderNameLength = 32;
}  // namespace

bool isValidFolderName(std::string_view name) {
    if (name.empty() || name.size() > kMaxFolderNameLength || name.front() == '-' || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // Spelled-out ranges keep the answer independent of the locale and turn down every
        // non-ASCII byte.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::optional<Place> locate(std::string_view path, std::string_view mountRoot) {
    // The size test comes first so that the index stays in range; the slash test keeps "/mnt/ab/x"
    // out of root "/mnt/a".
    if (path.size() <= mountRoot.size() || !path.starts_with(mountRoot) || path[mountRoot.size()] != '/' ||
        path.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string_view rest = path.substr(mountRoot.size() + 1);
    Place place;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        if (!isValidFolderName(rest.substr(0, slash))) return std::nullopt;
        place.folderName = std::string(rest.substr(0, slash));
        rest = rest.substr(slash + 1);
    }
    // With root "/r", "/r/bob/" leaves an empty leaf and "/r/bob/a/b" leaves "a/b"; both fail
    // here.
    if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string_view::npos) return std::nullopt;
    place.leaf = std::string(rest);
    return place;
}

}  // namespace tr::SnapshotMountPlace
