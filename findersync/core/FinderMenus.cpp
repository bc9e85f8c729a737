/*
 * Translates actions to and from their wire names and builds both menus from what the root table
 * says about the paths. itemMenu gives no menu unless every item qualifies, while backgroundMenu
 * always returns one and disables its entries instead.
 */
#include "findersync/core/FinderMenus.hpp"

namespace tr::findersync {

const char* actionName(FinderAction action) {
    switch (action) {
        case FinderAction::restoreVersion: return "restore-version";
        case FinderAction::createSnapshots: return "create-snapshots";
        case FinderAction::browseHistory: return "browse-history";
        case FinderAction::createFolderSnapshot: return "create-folder-snapshot";
    }
    return "";
}

std::optional<FinderAction> actionFromName(const std::string& name) {
    // Compares with actionName, so each spelling exists once; a new action must join this list
    // too, or its name is not recognised.
    for (auto a : {FinderAction::restoreVersion, FinderAction::createSnapshots, FinderAction::browseHistory,
                   FinderAction::createFolderSnapshot})
        if (name == actionName(a)) return a;
    return std::nullopt;
}

std::optional<FinderMenu> itemMenu(const RootTable& roots, const std::vector<std::string>& selected) {
    // The loop below would let an empty selection through and offer a snapshot of nothing.
    if (selected.empty()) return std::nullopt;
    // A mixed selection gets no entry at all, not even for its eligible items.
    for (const auto& path : selected)
        if (!roots.hasItemContext(path)) return std::nullopt;
    FinderMenu menu{kMenuTitle, kMenuTip, {}};
    // With two or more items the snapshot entry stands alone.
    if (selected.size() == 1) menu.items.push_back({kRestoreTitle, FinderAction::restoreVersion});
    menu.items.push_back({kSnapshotTitle, FinderAction::createSnapshots});
    return menu;
}

FinderMenu backgroundMenu(const RootTable& roots, const std::optional<std::string>& folder) {
    // Only the folder's mount counts: a volume's own root enables the items.
    const bool available = folder && roots.root(*folder);
    FinderMenu menu{kMenuTitle, kMenuTip, {}};
    menu.items.push_back({kBrowseTitle, available ? std::optional(FinderAction::browseHistory) : std::nullopt});
    // Same title as in itemMenu but a different action, so entries are told apart by action, not
    // by title.
    menu.items.push_back({kSnapshotTitle, available ? std::optional(FinderAction::createFolderSnapshot) : std::nullopt});
    if (!available) menu.items.push_back({kUnavailableTitle, std::nullopt});
    return menu;
}

}  // namespace tr::findersync
