// Constants every executable agrees on, the user-visible snapshot mount
// point, and the recognisers of snapshot mounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/mounts/SnapshotMountPlace.hpp"

namespace tr::TessaruneXPC {

// The helper's socket replaces the Mach service; the name stays the
// service's identity (the socket path is paths::helperSocket()).
inline constexpr const char* machServiceName = "com.brambleoak.tessarune.helper";
inline constexpr const char* helperBundleID = "com.brambleoak.tessarune.helper";
inline constexpr const char* mainAppBundleID = "com.brambleoak.tessarune";
inline constexpr const char* cliBundleID = "com.brambleoak.tessarune.cli";
inline constexpr const char* finderSyncBundleID = "com.brambleoak.tessarune.findersync";

// 19: the snapshot list reply carries its JSON array in the frame as it is.
// 20: so does the search reply, its JSON object.
inline constexpr int64_t protocolVersion = 20;
inline constexpr double mountPinTTL = 90;
inline constexpr double mountPinRenewInterval = 30;

inline constexpr const char* mountSuffix = "@snap-";
inline constexpr const char* snapshotPrefix = "com.brambleoak.Tessarune";
// The file-system kind that can hold snapshots, wherever a kind is compared.
inline constexpr const char* snapshotFileSystemKind = "btrfs";

// Roots as absolute system paths; the functions below resolve them under
// TESSARUNE_ROOT.
inline constexpr const char* kMountRoot = "/media";
inline constexpr const char* kInternalMountRoot = "/run/com.brambleoak.tessarune/mounts";

std::string machServiceSocketPath();  // the helper's socket
std::string mountRoot();              // where users see snapshot mounts
std::string internalMountRoot();      // the helper's own read mounts
// Roots another system may mount backup snapshots under; kept as text
// rules so such mounts are never taken for ordinary volumes.
std::string timeMachineLocalSnapshotMountRoot();
std::string timeMachineBackupMountRoot();

// Root's snapshot mounts sit directly in the mount root; every other
// user's in <mountRoot>/<folder>, a folder only that user can enter, so a
// mount never shows what folders above the live volume hide. The folder is
// the account name, or the uid in decimal when the name is no safe folder.
std::string mountFolderName(uint32_t uid);  // "" for root
std::string mountFolder(uint32_t uid);
// Where the uid's mounts may be: its folder and, when a folder under its
// name could not be used, the one under its uid.
std::vector<std::string> mountFolders(uint32_t uid);
bool isValidMountFolderName(std::string_view name);
// <mountFolder(uid)>/<component>@snap-<xid>; without a uid, the calling
// process's own place.
std::string mountPath(std::string_view volumeName, std::string_view volumeUUID, uint64_t xid, uint32_t uid);
// The same in a named folder of the mount root ("" for the root itself).
std::string mountPathInFolder(std::string_view folderName, std::string_view volumeName, std::string_view volumeUUID,
                              uint64_t xid);
std::string mountPath(std::string_view volumeName, std::string_view volumeUUID, uint64_t xid);
// Where a path lies among the places mountPath builds: the user folder
// ("" directly in the mount root) and the last component, which holds no
// "/". Nothing for any other path. The one reader of mount paths.
using MountPathPlace = SnapshotMountPlace::Place;
std::optional<MountPathPlace> mountPathPlace(std::string_view path);
// A well-formed snapshot mount path: a place as above whose leaf is
// <valid component>@snap-<decimal XID>.
struct SnapshotMountPathParts {
    std::string folderName;
    std::string component;
    uint64_t xid = 0;
};
std::optional<SnapshotMountPathParts> parseMountPath(std::string_view path);
std::string snapshotMountComponent(std::string_view volumeName, std::string_view volumeUUID);
// A non-empty text of at most 80 ASCII characters out of A-Z a-z 0-9 " ._-".
std::string sanitizeMountComponent(std::string_view text);
bool isValidMountComponent(std::string_view text);

// Recognisers. Mount facts come from /proc/self/mountinfo; st_dev is never
// compared (every btrfs subvolume has a device number of its own).
bool isSnapshotMount(const std::optional<std::string>& path, const std::optional<std::string>& volumeKind);
// A read-only btrfs mount point whose subvolume is a read-only snapshot.
bool isAPFSSnapshotMount(const std::string& path);
// True when the path is itself a mount point.
bool isMountedSnapshotPath(const std::string& path);
// The source of the mount holding the path: "<device>[<subvolume path>]"
// for a subvolume other than the top level, else the device.
std::optional<std::string> mountedSnapshotSource(const std::string& path);
// The first mount point, in mount-table order, whose source equals `source`.
std::optional<std::string> mountPointForSnapshotSource(const std::string& source);

}  // namespace tr::TessaruneXPC
