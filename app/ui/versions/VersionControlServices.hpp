// What the version browser and its panes are given: the helper's version
// calls, the clock, the file manager and the open, compare and restore
// services of the rows.
#pragma once

#include <functional>
#include <string>

#include "app/core/versions/VersionBrowserModel.hpp"
#include "app/core/versions/VersionOpenActions.hpp"

namespace tr::app {

struct VersionRestoreServices;

struct VersionControlServices {
    VersionControlEndpoint& endpoint;
    runtime::Clock& clock;
    // Reveals an item in the file manager and returns at once.
    std::function<void(const std::string& path)> showInFileManager = {};
    // Leases kept under a holder go when the browser leaves it.
    std::function<void(const std::string& holder)> releaseMounts = {};
    std::function<Date()> now = [] { return Date::now(); };
    // The mount leases and sheets of the rows' open and compare actions.
    VersionOpenServices open = {};
    // Restores and drag-outs of versions; none: the rows offer neither.
    const VersionRestoreServices* restore = nullptr;
};

}  // namespace tr::app
