/*
 * Derives answers and user-facing texts from a volume record: whether it can hold snapshots, how
 * many bytes it uses, and a hash over its fields. The functions work from the values passed in and
 * ask the system nothing. The hash backs std::hash for the record, so it has to agree with the
 * record's equality.
 */
#include "shared/volumes/APFSVolume.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>

#include "shared/core/ShellWord.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::volumes {
namespace {

struct Hasher {
    size_t h = 0x9e3779b97f4a7c15ull;
    template <class T>
    void add(const T& v) {
        // The earlier state is mixed in through the shifts, so the order of the add calls counts.
        h ^= std::hash<T>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    // Presence takes part, so absent and a present zero hash apart.
    template <class T>
    void add(const std::optional<T>& v) {
        add(v.has_value());
        if (v) add(*v);
    }
};

}  // namespace

bool APFSVolume::supportsSnapshots() const { return fileSystemKind == TessaruneXPC::snapshotFileSystemKind; }

// Only an absent figure falls back to usedBytes; a present 0 is returned as 0.
int64_t volumeUsedBytes(const APFSVolume& v) { return v.ownUsedBytes.value_or(v.usedBytes); }

std::string quotasOffText(const std::string& volumeName, const std::string& mountPath) {
    return "Snapshot sizes of " + volumeName +
           " cannot be measured while btrfs quotas are off; turn them on with: btrfs quota enable " +
           shellWord(mountPath);
}

std::string cannotHoldSnapshotsText(const std::string& fileSystemKind, const std::string& mountPath) {
    return "The " + fileSystemKind + " volume at " + mountPath + " cannot hold snapshots: only btrfs volumes can";
}

bool isBackupRole(const std::optional<std::string>& role) {
    constexpr std::string_view kBackup = "backup";
    // The size check keeps std::equal from reading past kBackup for a longer role. The cast is
    // needed because tolower is undefined for negative char values.
    return role && role->size() == kBackup.size() &&
           std::equal(role->begin(), role->end(), kBackup.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// A field may take part only if == compares it too, or equal records could hash apart. The reverse
// is not needed: records that differ only in figuresLate or figuresUnread share a hash.
size_t hashValue(const APFSVolume& v) {
    Hasher h;
    h.add(v.id);
    h.add(v.name);
    h.add(v.bsdName);
    h.add(v.container);
    h.add(v.mountPath);
    h.add(v.role);
    h.add(v.isAPFSData);
    h.add(v.isProtected);
    h.add(v.totalBytes);
    h.add(v.usedBytes);
    h.add(v.availableBytes);
    h.add(v.deviceName);
    h.add(v.connectionBus);
    h.add(v.isInternal);
    h.add(v.volumeType);
    h.add(v.containerVolumeCount);
    h.add(v.ownUsedBytes);
    h.add(v.otherVolumesUsedBytes);
    h.add(v.fileSystemID);
    h.add(v.isEncrypted);
    h.add(v.isFileVault);
    h.add(v.isLocked);
    h.add(v.fileSystemKind);
    h.add(v.quotasOff);
    return h.h;
}

}  // namespace tr::volumes
