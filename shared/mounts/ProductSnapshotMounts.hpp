// The product's own snapshot mounts that users see: read-only btrfs mounts
// in the user mount root or in a user's folder there
// ("<root>[/<user>]/<name>@snap-<xid>") whose
// subvolume is one of the system's snapshots (in ".tessarune-snapshots",
// named "com.brambleoak.Tessarune."...). The uninstall lists them and the
// privileged clean-up unmounts nothing else of the paths it is given. The
// helper's mounts of other tools' snapshots are told by its record
// (SnapshotMountRecord) instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/mounts/MountTable.hpp"

namespace tr::ProductSnapshotMounts {

// Whether a mount shows one of the system's snapshots: a read-only btrfs
// mount whose root (mountinfo's fourth field, the subvolume path) lies
// directly in a ".tessarune-snapshots": "/.tessarune-snapshots/<name>" or
// "/<volume path>/.tessarune-snapshots/<name>". Another tool's read-only
// snapshot mounted at a look-alike path fails it. The uninstall script
// applies the same test to the same field.
bool showsStoreSnapshot(const MountEntry& entry);

// Why `path` is not such a mount, as a sentence; nothing when it is one.
// `mountRoot` is absolute and has no trailing slash.
std::optional<std::string> refusal(const std::string& path, const std::string& mountRoot,
                                   const std::vector<MountEntry>& table);

// Every such mount of the table, sorted ascending, each once.
std::vector<std::string> list(const std::string& mountRoot, const std::vector<MountEntry>& table);

// How the helper's refusal of a mount it did not make begins.
inline constexpr std::string_view kNotOursRefusal = "This is not a Tessarune snapshot mount";
bool isNotOursRefusal(std::string_view error);

}  // namespace tr::ProductSnapshotMounts
