/*
 * Works out which snapshot a mount shows and who made it, from the mount table, the mount's path
 * and the helper's own record. A path is parsed into volume name, UUID and XID, which are only
 * claims until they are checked against the volume's listing or the mount itself. Where several
 * mounts share a path, the last table entry is the one judged. Unclear cases are kept apart as
 * unknown, not counted as the helper's.
 */
#include "helper/service/SnapshotMountIdentity.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "shared/core/Uuid.hpp"
#include "shared/mounts/ProductSnapshotMounts.hpp"
#include "shared/mounts/SnapshotMountRecord.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/volumes/VolumeService.hpp"

namespace tr::service {

namespace {

// The name of the snapshot `xid` on the volume, when its listing holds one.
std::optional<std::string> snapshotNameOn(const apfs::APFSManager& apfs, const apfs::VolumeInfo& volume, uint64_t xid) {
    // A failed listing gives the same answer as a missing snapshot, so callers cannot tell the two
    // apart.
    auto listed = apfs.listSnapshots(volume);
    if (!listed.ok()) return std::nullopt;
    for (const auto& record : *listed)
        if (record.xid == xid) return record.name;
    return std::nullopt;
}

}  // namespace

// The mount must share source and type with the volume's own mount, and its subvolume ID must
// agree with the XID in the low 20 bits. XID 1048581 (0x100005) therefore matches subvolume 5. A
// volume that is not mounted matches nothing.
bool holdsSnapshot(const MountEntry& mount, const apfs::VolumeInfo& volume, uint64_t snapshotXID) {
    auto volumeMount = MountTable::entryAt(volume.mountPoint);
    if (!volumeMount || mount.source != volumeMount->source || mount.fsType != volumeMount->fsType) return false;
    auto subvolume = mount.btrfsSubvolumeID();
    return subvolume && (*subvolume & 0xFFFFF) == (snapshotXID & 0xFFFFF);
}

ParsedMountPath parseUserSnapshotMountPath(const std::string& path) {
    auto place = TessaruneXPC::mountPathPlace(path);
    if (!place) return {};
    const std::string& rest = place->leaf;
    ParsedMountPath out;
    std::string namePart = rest;
    // The last marker counts, so a volume name may contain one itself: "a@snap-b@snap-7" gives the
    // name "a@snap-b" and XID 7. If what follows is no number, the name is still cut there and the
    // XID stays unset.
    if (auto at = rest.rfind("@snap-"); at != std::string::npos) {
        namePart = rest.substr(0, at);
        const std::string digits = rest.substr(at + 6);
        bool numeric = !digits.empty() && digits.size() <= 20;
        // `strtoull` would also accept leading spaces and a sign, so each character is checked
        // first.
        for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
        if (numeric) {
            // `strtoull` sets errno on overflow but does not clear it on success. The largest
            // 64-bit value has 20 digits, yet 99999999999999999999 has 20 as well and is caught
            // only here.
            errno = 0;
            char* end = nullptr;
            const unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
            if (errno == 0 && end && *end == '\0') out.xid = value;
        }
    }
    // The 37 is a dash plus a 36-character UUID, and the size test makes sure some name is left.
    // "Data-" with a UUID has 41 characters: the dash sits at index 4, and cutting 37 leaves
    // "Data".
    if (namePart.size() > 37 && namePart[namePart.size() - 37] == '-' &&
        isValidVolumeUUID(namePart.substr(namePart.size() - 36))) {
        out.volumeUUID = namePart.substr(namePart.size() - 36);
        namePart.resize(namePart.size() - 37);
    }
    out.volumeName = namePart;
    return out;
}

SnapshotMountMaker snapshotMountMaker(const std::string& path) {
    const auto table = MountTable::read();
    const MountEntry* entry = nullptr;
    // No early exit: a later mount on the same path covers the earlier ones, so the last match
    // must win.
    for (const auto& e : table)
        if (e.mountPoint == path) entry = &e;
    if (!entry) return SnapshotMountMaker::other;
    if (ProductSnapshotMounts::showsStoreSnapshot(*entry)) return SnapshotMountMaker::helper;
    // What the helper holds, not the file: one cut short or removed behind
    // its back makes no mount of its another program's. Only this path's
    // entries are looked at: each liveness check is a statx.
    const auto recorded = SnapshotMountRecord::held();
    auto names = [&](const std::vector<SnapshotMountRecord::Entry>& entries) {
        return std::any_of(entries.begin(), entries.end(), [&](const SnapshotMountRecord::Entry& e) {
            return e.path == path && SnapshotMountRecord::isLive(e, table);
        });
    };
    // Asked before the unknown entries, so a path live in both lists counts as the helper's.
    if (names(recorded.made)) return SnapshotMountMaker::helper;
    if (names(recorded.unknown)) return SnapshotMountMaker::unknown;
    return SnapshotMountMaker::other;
}

SnapshotMountRecord::Found snapshotMountsNow() {
    SnapshotMountRecord::Found out;
    const auto table = MountTable::read();
    std::vector<std::string> paths;
    for (const auto& e : table) {
        auto place = TessaruneXPC::mountPathPlace(e.mountPoint);
        if (place && place->leaf.find(TessaruneXPC::mountSuffix) != std::string::npos) paths.push_back(e.mountPoint);
    }
    // Stacked mounts list the same path more than once; sorting brings the repeats together for
    // `unique`, and each path is reported once.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    for (const auto& path : paths) {
        // The last mount there is the one its path shows.
        const MountEntry* entry = nullptr;
        // The paths came from this same table, so an entry is always found and the pointer is not
        // null below.
        for (const auto& e : table)
            if (e.mountPoint == path) entry = &e;
        if (ProductSnapshotMounts::showsStoreSnapshot(*entry)) {
            out.made.push_back(path);
            continue;
        }
        // Every mount the helper makes, views included, is read-only, nosuid
        // and nodev, of the snapshot its path names on the volume its path
        // names. Anything else is not its; what is so may still be another
        // program's.
        if (entry->fsType != "btrfs" || !entry->isReadOnly() || !hasMountOption(entry->mountOptions, "nosuid") ||
            !hasMountOption(entry->mountOptions, "nodev"))
            continue;
        const auto parsed = parseUserSnapshotMountPath(path);
        if (!parsed.volumeUUID || !parsed.xid) continue;
        auto volume = apfs::APFSManager::volumeInfo(toUpper(*parsed.volumeUUID));
        if (volume.ok() && holdsSnapshot(*entry, *volume, *parsed.xid)) out.unknown.push_back(path);
    }
    return out;
}

Error notATessaruneSnapshotMountError() {
    // The uninstalls tell a disowned mount by how this sentence begins.
    return TessaruneError::make(TessaruneErrorCode::invalidMountPath,
                                std::string(ProductSnapshotMounts::kNotOursRefusal) +
                                    ": what is mounted there is neither in a volume's .tessarune-snapshots nor a "
                                    "mount the helper made, so another program mounted it; it stays.");
}

Error unknownMakerError(const std::string& path, TessaruneErrorCode code) {
    return TessaruneError::make(code, SnapshotMountRecord::unknownMakerSentence(path));
}

// Nothing is answered unless the volume is certain and its listing holds the XID. A UUID in the
// path settles the volume directly, with no falling back to the name when that lookup fails.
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
    // Without a UUID the name must fit exactly one mounted volume. Two mounted volumes called
    // "Data" give a count of 2 and no identity, because picking one could name the wrong snapshot.
    if (count != 1) return std::nullopt;
    auto volume = apfs::APFSManager::volumeInfo(match->id);
    if (!volume.ok()) return std::nullopt;
    if (auto name = snapshotNameOn(apfs, *volume, *xid)) return MountIdentity{*name, match->id};
    return std::nullopt;
}

}  // namespace tr::service
