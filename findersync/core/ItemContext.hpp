// Which observed volume root a file-manager item lies on, and its path
// relative to that root. The table is read from the file manager's thread
// and replaced by each root refresh, hence the lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shared/volumes/FinderRoots.hpp"

namespace tr::findersync {

using volumes::FinderSyncRoot;

struct ItemContext {
    FinderSyncRoot root;
    // "/a/b.txt" below the root's mount point; the whole path for items the
    // system-data root reaches outside its own mount (homes below "/").
    std::string relativePath;
    std::string resolvedPath;
    bool operator==(const ItemContext&) const = default;
};

// How a path is resolved and which mount holds it; tests pass a table.
struct PathResolver {
    // Links followed; absent when the path does not resolve.
    std::function<std::optional<std::string>(const std::string&)> resolve;
    // The mount point holding a resolved path.
    std::function<std::optional<std::string>(const std::string&)> mountPointOf;
    static PathResolver system();
};

class RootTable {
public:
    explicit RootTable(PathResolver resolver = PathResolver::system());

    void replace(std::map<std::string, FinderSyncRoot> rootsByMount);
    std::map<std::string, FinderSyncRoot> snapshot() const;

    // None for "/", a volume root itself, or a path on no observed root.
    std::optional<ItemContext> itemContext(const std::string& path) const;
    // The same test without copying the root: menus over large selections.
    bool hasItemContext(const std::string& path) const;
    // The observed root whose mount holds the path; accepts the root itself.
    std::optional<FinderSyncRoot> root(const std::string& path) const;
    // Links followed, through the table's resolver.
    std::optional<std::string> resolve(const std::string& path) const { return resolver_.resolve(path); }

private:
    std::optional<std::pair<std::string, FinderSyncRoot>> rootHolding(const std::string& resolved) const;

    PathResolver resolver_;
    mutable std::mutex lock_;
    std::map<std::string, FinderSyncRoot> rootsByMount_;
};

}  // namespace tr::findersync
