// A restore's copy of one snapshot item into its staging folder: the shared
// walk, counting into the job and noticing its cancellation, its failures
// worded as the restore's own.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "helper/history/restore/RestoreJob.hpp"
#include "shared/core/Result.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::history {

struct TreeCopyHooks {
    // Runs before each item (tests change the original or cancel there).
    std::function<void()> beforeItem;
};

// Fails with the copy's errors, SafeFS errors, or restoreCancelled().
// `owner`, when set, owns every copied item instead of the snapshot's owners.
Status copyRestoreTree(const SafeFS::Directory& sourceFolder, std::string_view sourceName,
                       const SafeFS::Directory& targetFolder, std::string_view targetName, RestoreJob& job,
                       const TreeCopyHooks& hooks = {}, std::optional<SafeFS::Owner> owner = std::nullopt);

}  // namespace tr::history
