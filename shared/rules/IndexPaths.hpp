// Paths as the history index keys them: "/" for the volume's root, "/a/b"
// below it, a name being any bytes but "/". A live absolute path has the
// same form, so restore walks those with these too.
#pragma once

#include <string>
#include <string_view>

namespace tr::IndexPaths {

// The next level up in a walk of a path's levels, which stops above the
// root, never a level of its own: "/a" for "/a/b", "" for "/a" and for "/".
// So `for (l = path; !l.empty(); l = parentLevel(l))` visits "/a/b", "/a".
constexpr std::string_view parentLevel(std::string_view level) {
    const auto slash = level.rfind('/');
    return slash == 0 || slash == std::string_view::npos ? std::string_view() : level.substr(0, slash);
}

// The folder holding `path`: "/a" for "/a/b", "/" for "/a" and for "/"
// itself (and for a bare name).
constexpr std::string_view parentFolder(std::string_view path) {
    const std::string_view level = parentLevel(path);
    return level.empty() ? std::string_view("/") : level;
}

// `name` inside `folder`: "/a/b" for ("/a", "b"), "/b" for ("/", "b") and
// for ("", "b"), as a directory listing names the root "".
inline std::string childPath(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    if (folder != "/") path.append(folder);
    path.push_back('/');
    path.append(name);
    return path;
}

// Where `path` of a volume mounted at `mountPoint` is in the live tree:
// "/m/a" for ("/m", "/a"), "/a" for ("/", "/a"), and "/m/" for the root.
inline std::string livePath(std::string_view mountPoint, std::string_view path) {
    std::string live;
    live.reserve(mountPoint.size() + path.size());
    if (mountPoint != "/") live.append(mountPoint);
    live.append(path);
    return live;
}

// The name `path` ends in: "b" for "/a/b", "" for "/", the whole text when
// it holds no "/". A suffix of `path`, so it ends where `path` ends.
constexpr std::string_view lastComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tr::IndexPaths
