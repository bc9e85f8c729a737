// Copies one item of a mounted snapshot, with everything below it, into a
// restore's staging folder: descriptor-relative, links never followed, file
// data cloned where the file system can, metadata kept except the set-ID
// bits. Counts progress into the job and notices its cancellation.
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
