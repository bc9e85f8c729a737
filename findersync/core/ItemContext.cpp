#include "findersync/core/ItemContext.hpp"

#include <climits>
#include <cstdlib>

#include "shared/core/PathBelow.hpp"
#include "shared/mounts/MountTable.hpp"

namespace tr::findersync {

PathResolver PathResolver::system() {
    return {
        [](const std::string& path) -> std::optional<std::string> {
            char buffer[PATH_MAX];
            if (!::realpath(path.c_str(), buffer)) return std::nullopt;
            return std::string(buffer);
        },
        [](const std::string& path) -> std::optional<std::string> {
            auto entry = MountTable::entryHolding(path);
            if (!entry) return std::nullopt;
            return entry->mountPoint;
        },
    };
}

RootTable::RootTable(PathResolver resolver) : resolver_(std::move(resolver)) {}

void RootTable::replace(std::map<std::string, FinderSyncRoot> rootsByMount) {
    std::lock_guard guard(lock_);
    rootsByMount_ = std::move(rootsByMount);
}

std::map<std::string, FinderSyncRoot> RootTable::snapshot() const {
    std::lock_guard guard(lock_);
    return rootsByMount_;
}

std::optional<std::pair<std::string, FinderSyncRoot>> RootTable::rootHolding(const std::string& resolved) const {
    auto mount = resolver_.mountPointOf(resolved);
    if (!mount) return std::nullopt;
    std::lock_guard guard(lock_);
    auto it = rootsByMount_.find(*mount);
    if (it == rootsByMount_.end()) return std::nullopt;
    return *it;
}

std::optional<ItemContext> RootTable::itemContext(const std::string& path) const {
    auto resolved = resolver_.resolve(path);
    if (!resolved || *resolved == "/") return std::nullopt;
    auto found = rootHolding(*resolved);
    if (!found) return std::nullopt;
    const auto& [mount, root] = *found;
    if (*resolved == mount) return std::nullopt;
    // The helper takes volume-relative paths with their leading "/".
    if (mount == "/" || isBelow(*resolved, mount))
        return ItemContext{root, mount == "/" ? *resolved : resolved->substr(mount.size()), *resolved};
    if (root.isSystemData) return ItemContext{root, *resolved, *resolved};
    return std::nullopt;
}

std::optional<FinderSyncRoot> RootTable::root(const std::string& path) const {
    auto resolved = resolver_.resolve(path);
    if (!resolved) return std::nullopt;
    auto found = rootHolding(*resolved);
    if (!found) return std::nullopt;
    return found->second;
}

}  // namespace tr::findersync
