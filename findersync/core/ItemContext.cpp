#include "findersync/core/ItemContext.hpp"

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>

#include "shared/core/PathBelow.hpp"
#include "shared/mounts/MountTable.hpp"

namespace tr::findersync {

namespace {

// Mount IDs to mount points, read from the mount table once and again only
// when an ID is unknown or its mount no longer holds the path: a menu over
// thousands of items must not read the table once per item.
class MountPointCache {
public:
    std::optional<std::string> mountPointOf(const std::string& path) {
        struct statx stx {};
        if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID))
            return std::nullopt;
        std::lock_guard guard(lock_);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto it = byID_.find(stx.stx_mnt_id);
            if (it != byID_.end() && (it->second == "/" || isAtOrBelow(path, it->second))) return it->second;
            if (attempt == 0) reload();
        }
        return std::nullopt;
    }

private:
    void reload() {
        byID_.clear();
        for (auto& e : MountTable::read()) byID_[e.mountID] = std::move(e.mountPoint);
    }
    std::mutex lock_;
    std::unordered_map<uint64_t, std::string> byID_;
};

}  // namespace

PathResolver PathResolver::system() {
    return {
        [](const std::string& path) -> std::optional<std::string> {
            char buffer[PATH_MAX];
            if (!::realpath(path.c_str(), buffer)) return std::nullopt;
            return std::string(buffer);
        },
        [cache = std::make_shared<MountPointCache>()](const std::string& path) { return cache->mountPointOf(path); },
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

namespace {

// The item's path relative to its root, or none for the root itself and
// for a path the root does not reach.
std::optional<std::string> relativeTo(const std::string& resolved, const std::string& mount, bool systemData) {
    if (resolved == mount) return std::nullopt;
    // The helper takes volume-relative paths with their leading "/".
    if (mount == "/") return resolved;
    if (isBelow(resolved, mount)) return resolved.substr(mount.size());
    if (systemData) return resolved;
    return std::nullopt;
}

}  // namespace

std::optional<ItemContext> RootTable::itemContext(const std::string& path) const {
    auto resolved = resolver_.resolve(path);
    if (!resolved || *resolved == "/") return std::nullopt;
    auto found = rootHolding(*resolved);
    if (!found) return std::nullopt;
    auto relative = relativeTo(*resolved, found->first, found->second.isSystemData);
    if (!relative) return std::nullopt;
    return ItemContext{std::move(found->second), std::move(*relative), *resolved};
}

bool RootTable::hasItemContext(const std::string& path) const {
    auto resolved = resolver_.resolve(path);
    if (!resolved || *resolved == "/") return false;
    auto mount = resolver_.mountPointOf(*resolved);
    if (!mount) return false;
    std::lock_guard guard(lock_);
    auto it = rootsByMount_.find(*mount);
    return it != rootsByMount_.end() && relativeTo(*resolved, *mount, it->second.isSystemData).has_value();
}

std::optional<FinderSyncRoot> RootTable::root(const std::string& path) const {
    auto resolved = resolver_.resolve(path);
    if (!resolved) return std::nullopt;
    auto found = rootHolding(*resolved);
    if (!found) return std::nullopt;
    return found->second;
}

}  // namespace tr::findersync
