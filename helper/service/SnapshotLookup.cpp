#include "helper/service/SnapshotLookup.hpp"

#include <optional>

#include <fmt/format.h>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "helper/log/HelperLog.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/mounts/ProductSnapshotMounts.hpp"
#include "shared/mounts/SnapshotMountRecord.hpp"
#include "shared/safefs/SafeFS.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::service {

Result<std::optional<uint64_t>> snapshotXID(const apfs::APFSManager& apfs, const std::string& name,
                                            const apfs::VolumeInfo& volume) {
    // An own name is answered by the store: thousands of snapshots need not
    // be walked to delete or protect one.
    auto record = apfs.snapshotRecordNamed(volume, name);
    if (!record.ok()) return record.takeError();
    if (!*record) return std::optional<uint64_t>();
    return std::optional<uint64_t>((*record)->xid);
}

namespace {

// The name of the requester's own mount folder, made or repaired so that
// only root and that user can enter it; "" for root, whose mounts need
// none. A folder under the account name that cannot be that (a link, a
// volume's mount point, or a folder still holding another uid's mounts
// under a reused name) gives way to one named by the uid in decimal, which
// no account name can take.
Result<std::string> prepareUserMountFolder(uint32_t requester) {
    const std::string named = TessaruneXPC::mountFolderName(requester);
    if (named.empty()) return std::string();
    const std::string root = TessaruneXPC::mountRoot();
    auto refused = [&](const std::string& folder, const Error& why) {
        return mountPathError(fmt::format("Mount folder \"{}/{}\" could not be prepared: {}", root, folder,
                                          why.description));
    };
    if (auto made = apfs::APFSManager::ensureMountRoot(root + "/" + named); !made) return refused(named, made.error());
    auto parent = SafeFS::openDirectoryResolved(root, SafeFS::kResolveNoSymlinks);
    if (!parent) return refused(named, parent.error());
    auto made = SafeFS::ensureReaderOnlyDirectory(named, *parent, requester);
    if (made) return named;
    const std::string numbered = std::to_string(requester);
    if (named == numbered) return refused(named, made.error());
    if (auto fallback = SafeFS::ensureReaderOnlyDirectory(numbered, *parent, requester); !fallback)
        return refused(numbered, fallback.error());
    return numbered;
}

// A mount noted in the record that tells it from another tool's once the
// helper has stopped. A failed note is logged only: the mount itself stands.
UserMount recordedMount(const std::string& path, bool made = true) {
    if (auto noted = SnapshotMountRecord::noteMounted(path); !noted)
        HelperLog::error(fmt::format("mount record: could not note {}: {}", path, noted.error().description));
    return UserMount{path, made};
}

}  // namespace

Result<UserMount> userSnapshotMountPath(const apfs::APFSManager& apfs, const apfs::VolumeInfo& volume,
                                        const std::string& name, uint64_t xid, uint32_t requester,
                                        history::SnapshotHistoryManager* history) {
    auto folder = prepareUserMountFolder(requester);
    if (!folder.ok()) return folder.error();
    const std::string path = TessaruneXPC::mountPathInFolder(*folder, volume.name, volume.uuid, xid);
    if (!snapshotMountPathIfValid(path))
        return mountPathError(fmt::format("Composed mount path \"{}\" failed validation", path));
    if (auto existing = MountTable::entryAt(path)) {
        auto actual = snapshotXID(apfs, name, volume);
        if (actual.ok() && *actual && holdsSnapshot(*existing, volume, **actual)) {
            // A helper that ended between a mount and its note left it out
            // of the record. A store snapshot's mount is ours by what it
            // shows; another tool's snapshot here may be another program's
            // mount, which the record must never take in.
            if (ProductSnapshotMounts::showsStoreSnapshot(*existing)) return recordedMount(path, false);
            return UserMount{path, false};
        }
        return mountPathError(fmt::format("Mount point \"{}\" is already used by another snapshot or volume", path));
    }
    // The platform allows one mount of a snapshot: the helper's own index
    // mount of it must go first, and an index run must not mount it again
    // before this mount is made (it then reads through this one).
    std::optional<Status> mounted;
    if (history)
        (void)history->waitForIndexMountRelease(volume, xid,
                                                [&] { mounted = apfs.mountSnapshot(volume, name, path); });
    if (!mounted) mounted = apfs.mountSnapshot(volume, name, path);
    // Mounted by another user (or root) already: this user, who may reach
    // the volume, gets a view of that mount in its own folder. Should that
    // mount go meanwhile, the snapshot is mounted here after all.
    if (!mounted->ok() && mounted->error().code == static_cast<int64_t>(TessaruneErrorCode::snapshotInUse)) {
        if (auto view = apfs.mountSnapshotView(volume, name, path); view.ok()) return recordedMount(path);
        if (auto again = apfs.mountSnapshot(volume, name, path); again.ok()) return recordedMount(path);
    }
    if (!mounted->ok()) return mounted->error();
    return recordedMount(path);
}

}  // namespace tr::service
