#include "helper/service/SnapshotLookup.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/safefs/SafeFS.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/volumes/VolumeService.hpp"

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

// Whether the mount at `path` is this snapshot of this volume: the same
// file system and the snapshot's subvolume (the low bits of its XID).
bool holdsSnapshot(const MountEntry& mount, const apfs::VolumeInfo& volume, uint64_t snapshotXID) {
    auto volumeMount = MountTable::entryAt(volume.mountPoint);
    if (!volumeMount || mount.source != volumeMount->source || mount.fsType != volumeMount->fsType) return false;
    auto subvolume = mount.btrfsSubvolumeID();
    return subvolume && (*subvolume & 0xFFFFF) == (snapshotXID & 0xFFFFF);
}

// The name of the snapshot `xid` on the volume, when its listing holds one.
std::optional<std::string> snapshotNameOn(const apfs::APFSManager& apfs, const apfs::VolumeInfo& volume, uint64_t xid) {
    auto listed = apfs.listSnapshots(volume);
    if (!listed.ok()) return std::nullopt;
    for (const auto& record : *listed)
        if (record.xid == xid) return record.name;
    return std::nullopt;
}

// The requester's own mount folder, made or repaired so that only root
// and that user can enter it; root's mounts need none.
Status ensureUserMountFolder(uint32_t requester) {
    const std::string folder = TessaruneXPC::mountFolderName(requester);
    if (folder.empty()) return {};
    const std::string root = TessaruneXPC::mountRoot();
    auto refused = [&](const Error& why) {
        return mountPathError(fmt::format("Mount folder \"{}/{}\" could not be prepared: {}", root, folder,
                                          why.description));
    };
    if (auto made = apfs::APFSManager::ensureMountRoot(root + "/" + folder); !made) return refused(made.error());
    auto parent = SafeFS::openDirectoryResolved(root, SafeFS::kResolveNoSymlinks);
    if (!parent) return refused(parent.error());
    if (auto made = SafeFS::ensureReaderOnlyDirectory(folder, *parent, requester); !made) return refused(made.error());
    return {};
}

}  // namespace

Result<UserMount> userSnapshotMountPath(const apfs::APFSManager& apfs, const apfs::VolumeInfo& volume,
                                        const std::string& name, uint64_t xid, uint32_t requester,
                                        history::SnapshotHistoryManager* history) {
    const std::string path = TessaruneXPC::mountPath(volume.name, volume.uuid, xid, requester);
    if (!snapshotMountPathIfValid(path))
        return mountPathError(fmt::format("Composed mount path \"{}\" failed validation", path));
    if (auto folder = ensureUserMountFolder(requester); !folder) return folder.error();
    if (auto existing = MountTable::entryAt(path)) {
        auto actual = snapshotXID(apfs, name, volume);
        if (actual.ok() && *actual && holdsSnapshot(*existing, volume, **actual)) return UserMount{path, false};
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
    if (!mounted->ok()) return mounted->error();
    return UserMount{path, true};
}

ParsedMountPath parseUserSnapshotMountPath(const std::string& path) {
    auto place = TessaruneXPC::mountPathPlace(path);
    if (!place) return {};
    const std::string& rest = place->leaf;
    ParsedMountPath out;
    std::string namePart = rest;
    if (auto at = rest.rfind("@snap-"); at != std::string::npos) {
        namePart = rest.substr(0, at);
        const std::string digits = rest.substr(at + 6);
        bool numeric = !digits.empty() && digits.size() <= 20;
        for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
        if (numeric) {
            errno = 0;
            char* end = nullptr;
            const unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
            if (errno == 0 && end && *end == '\0') out.xid = value;
        }
    }
    if (namePart.size() > 37 && namePart[namePart.size() - 37] == '-' &&
        isValidVolumeUUID(namePart.substr(namePart.size() - 36))) {
        out.volumeUUID = namePart.substr(namePart.size() - 36);
        namePart.resize(namePart.size() - 37);
    }
    out.volumeName = namePart;
    return out;
}

std::optional<MountIdentity> identifyUserSnapshotMount(const apfs::APFSManager& apfs, const ParsedMountPath& parsed) {
    const std::string& volumeName = parsed.volumeName;
    const auto& xid = parsed.xid;
    if (volumeName.empty() || !xid) return std::nullopt;
    if (parsed.volumeUUID) {
        auto volume = apfs::APFSManager::volumeInfo(toUpper(*parsed.volumeUUID));
        if (!volume.ok()) return std::nullopt;
        if (auto name = snapshotNameOn(apfs, *volume, *xid)) return MountIdentity{*name, volume->uuid};
        return std::nullopt;
    }
    std::optional<volumes::APFSVolume> match;
    int count = 0;
    for (auto& v : volumes::VolumeService::shared().listVolumes(false, false)) {
        if (!v.mountPath || v.name != volumeName) continue;
        ++count;
        match = v;
    }
    if (count != 1) return std::nullopt;
    auto volume = apfs::APFSManager::volumeInfo(match->id);
    if (!volume.ok()) return std::nullopt;
    if (auto name = snapshotNameOn(apfs, *volume, *xid)) return MountIdentity{*name, match->id};
    return std::nullopt;
}

}  // namespace tr::service
