// Deleting one snapshot under the protection store's lock, so no protection
// change can fall between the check and the deletion; shared by the single
// and the batch deletion methods.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "helper/apfs/APFSManager.hpp"
#include "helper/daemon/HelperEnvironment.hpp"
#include "shared/core/Result.hpp"

namespace tr::service {

// Loads the local protection record, finds the snapshot's XID in the
// listed inventory (1020 when gone), refuses a protected snapshot — by XID,
// or foreign under `protectForeign` — unless forced (1035), deletes it and
// forgets its protection. Answers the deleted XID. `beforeDeleting` runs
// once the deletion is allowed, just before it.
Result<uint64_t> deleteSnapshotUnderProtection(const apfs::APFSManager& apfs, stores::VolumeProtectionStore& protection,
                                               const apfs::VolumeInfo& volume, const std::string& volumeUUID,
                                               const std::string& name, bool force, bool protectForeign,
                                               const std::function<void(uint64_t xid)>& beforeDeleting = {});

// Before deleting: takes the snapshot out of the history's indexing, so
// the helper's own index mount does not make the deletion fail. The
// withdrawal must live until the history's clean-up has been asked for.
history::IndexWithdrawal withdrawFromIndexing(daemon::HelperEnvironment& environment, const apfs::VolumeInfo& volume,
                                              uint64_t xid);

// The clean-up after deletions that cannot fail them: the stored labels and
// the tags of the snapshots, each store written once for the lot.
void forgetDeletedSnapshots(daemon::HelperEnvironment& environment, const apfs::VolumeInfo& volume,
                            const std::string& volumeUUID, const std::vector<std::string>& names,
                            const std::vector<uint64_t>& xids);

Error protectedSnapshotError();

}  // namespace tr::service
