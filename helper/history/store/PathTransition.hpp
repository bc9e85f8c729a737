// One path between two history states, and a delta as a map of them.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "shared/rules/SnapshotIndex.hpp"

namespace tr::history {

struct PathTransition {
    std::optional<SnapshotIndex::Entry> before;  // absent: the path was added
    std::optional<SnapshotIndex::Entry> after;   // absent: the path was deleted

    bool operator==(const PathTransition&) const = default;
};

// Ordered by path bytes: the primary-key order of the change rows.
using ChangeMap = std::map<std::string, PathTransition>;

}  // namespace tr::history
