// Helper-log lines of the snapshot layer.
#pragma once

#include <string>

#include "shared/core/Error.hpp"

namespace tr::HelperLog {

void xidCacheWriteFailed(const std::string& volume, const Error& error);
void removedStaleIndexingMount(const std::string& path);
void staleIndexingMountRemovalFailed(const std::string& path, const Error& error);
// Reads errno itself.
void staleIndexingDirectoryRemovalFailed(const std::string& path);

}  // namespace tr::HelperLog
