// The "tessarune:" links the host hands to the application. Snapshot links
// carry the helper's one-time ticket for exactly their payload, so the
// application can tell them from a link any web page could open.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "findersync/core/ItemContext.hpp"

namespace tr::findersync {

// Every byte but the unreserved ones and "/" escaped, so "&", "=", "#",
// "%" and "+" in a path stay part of the value.
std::string percentEncode(std::string_view value);

std::string versionsLink(const std::string& path);
std::string snapshotLink(const std::string& path, const std::optional<std::string>& ticket);
std::string snapshotsLink(const std::string& pathsJSON, const std::optional<std::string>& ticket);

// The compact JSON array that is both the "paths" value and the ticket's
// payload; none when a path is not UTF-8 text.
std::optional<std::string> encodePaths(const std::vector<std::string>& paths);

// One path per volume (the last selected item of each), ordered by volume
// UUID; or the first item that no longer resolves, which drops the request.
struct SnapshotBatch {
    std::vector<std::string> paths;
    std::optional<std::string> invalidPath;
};
SnapshotBatch snapshotBatch(const RootTable& roots, const std::vector<std::string>& selected);

}  // namespace tr::findersync
