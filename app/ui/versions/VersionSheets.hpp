// The timeline's sheets: the preview of a file and the comparison of two
// versions, each window-modal over the window that asked for it.
#pragma once

#include <functional>
#include <string>

#include "app/core/versions/VersionOpenActions.hpp"
#include "app/ui/versions/CompareSheet.hpp"

namespace tr::client {
class HelperClient;
}

namespace tr::app {

// The sheet's content for a comparison: the helper runs a folder comparison
// once the sheet is there.
CompareContext compareContextFor(const VersionComparison& comparison, QObject* context, client::HelperClient& client);

// The leases, and preview and compare sheets opened with open(); `reveal` is
// the preview's "Show in Files".
VersionOpenServices versionOpenServices(SnapshotMountLeases& leases, client::HelperClient& client,
                                  std::function<void(const std::string& path)> reveal);

}  // namespace tr::app
