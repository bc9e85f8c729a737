// Deleting one snapshot under the protection store's lock, so no protection
// change can fall between the check and the deletion; shared by the single
// and the batch deletion methods.
#pragma once

#include <cstdint>
#include <string>

#include "helper/apfs/APFSManager.hpp"
#include "helper/daemon/HelperEnvironment.hpp"
#include "shared/core/Result.hpp"

namespace tr::service {

// Loads the local protection record, finds the snapshot's XID in the
// listed inventory (1020 when gone), refuses a protected snapshot — by XID,
// or foreign under `protectForeign` — unless forced (1035), deletes it and
// forgets its protection. Answers the deleted XID.
Result<uint64_t> deleteSnapshotUnderProtection(const apfs::APFSManager& apfs, stores::VolumeProtectionStore& protection,
                                               const apfs::VolumeInfo& volume, const std::string& volumeUUID,
                                               const std::string& name, bool force, bool protectForeign);

// The clean-up after a deletion that cannot fail it: the stored label and
// the tag of the snapshot.
void forgetDeletedSnapshot(daemon::HelperEnvironment& environment, const apfs::VolumeInfo& volume,
                           const std::string& volumeUUID, const std::string& name, uint64_t xid);

Error snapshotGoneError();
Error protectedSnapshotError();

}  // namespace tr::service
