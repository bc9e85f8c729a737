// Whether a path lies in a folder, by its text alone: "/a/b" lies below
// "/a", "/ab" does not. Both absolute, without a trailing "/". The root
// folder "/" is the caller's case: what it should hold differs by caller.
#pragma once

#include <string_view>

namespace tr {

constexpr bool isBelow(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

constexpr bool isAtOrBelow(std::string_view path, std::string_view folder) {
    return path == folder || isBelow(path, folder);
}

}  // namespace tr
