// The file manager's menus: an item menu holding a "Tessarune" submenu, and
// the folder background menu with the same entry. Built anew for every
// request from the observed roots; nothing here talks to the helper.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "findersync/core/ItemContext.hpp"

namespace tr::findersync {

enum class FinderAction { restoreVersion, createSnapshots, browseHistory, createFolderSnapshot };

// The wire name of an action between the shim and the host.
const char* actionName(FinderAction action);
std::optional<FinderAction> actionFromName(const std::string& name);

struct FinderMenuItem {
    std::string title;
    std::optional<FinderAction> action;  // none: shown disabled
    bool operator==(const FinderMenuItem&) const = default;
};

struct FinderMenu {
    std::string title;
    std::string tip;
    std::vector<FinderMenuItem> items;
    bool operator==(const FinderMenu&) const = default;
};

inline constexpr const char* kMenuTitle = "Tessarune";
inline constexpr const char* kMenuTip = "Tessarune: browse this folder's version history or create a safety snapshot";
inline constexpr const char* kRestoreTitle = "Restore Previous Version\u2026";
inline constexpr const char* kBrowseTitle = "Browse Version History\u2026";
inline constexpr const char* kSnapshotTitle = "Create Safety Snapshot";
inline constexpr const char* kUnavailableTitle = "Not available at this location";

// None for an empty selection or when any item lies off the observed roots.
std::optional<FinderMenu> itemMenu(const RootTable& roots, const std::vector<std::string>& selected);
// The folder the window shows; none counts as not available.
FinderMenu backgroundMenu(const RootTable& roots, const std::optional<std::string>& folder);

}  // namespace tr::findersync
