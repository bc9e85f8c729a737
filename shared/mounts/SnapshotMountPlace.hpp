// Where a snapshot mount path lies below the mount root that users see:
// directly in it (root's mounts) or in one user's own folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tr::SnapshotMountPlace {

// 1 to 32 of A-Z a-z 0-9 "._-", not starting with "." or "-": an account
// name that is safe as one folder, and never a snapshot mount's own name.
bool isValidFolderName(std::string_view name);

struct Place {
    std::string folderName;  // "" directly in the mount root
    std::string leaf;        // the last component, holding no "/"
};
// `mountRoot` is absolute without a trailing slash. Nothing for a path
// elsewhere, deeper, or with an empty, "." or ".." leaf.
std::optional<Place> locate(std::string_view path, std::string_view mountRoot);

}  // namespace tr::SnapshotMountPlace
