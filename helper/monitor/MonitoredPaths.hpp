// Which folders may be watched. Every watch of root's inotify comes out of
// one limit shared by all of root's processes (and kernel memory with it),
// so "/", the kernel's own trees and endless lists are refused, and paths
// are kept canonical so that events below them match.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shared/core/Result.hpp"

namespace tr::monitor {

inline constexpr size_t kMaximumMonitoredPaths = 64;

// The canonical form of a path that may be monitored (links resolved, no
// trailing "/"), or why it may not: the error's description is the reason.
Result<std::string> canonicalMonitoredPath(const std::string& path);

// Every path checked and made canonical, in order, duplicates dropped;
// `readable` answers whether the requesting administrator may read a
// canonical path. The first refusal is code 1099
// "<path> cannot be monitored: <reason>."
Result<std::vector<std::string>> validateMonitoredPaths(const std::vector<std::string>& paths,
                                                        const std::function<bool(const std::string&)>& readable);

}  // namespace tr::monitor
