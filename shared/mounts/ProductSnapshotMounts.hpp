// The product's own snapshot mounts that users see: read-only btrfs mounts
// in the user mount root or in a user's folder there
// ("<root>[/<user>]/<name>@snap-<xid>") whose
// subvolume is one of the system's snapshots (in ".tessarune-snapshots",
// named "com.brambleoak.Tessarune."...). The uninstall lists them and the
// privileged clean-up unmounts nothing else, whatever path it is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/mounts/MountTable.hpp"

namespace tr::ProductSnapshotMounts {

// Why `path` is not such a mount, as a sentence; nothing when it is one.
// `mountRoot` is absolute and has no trailing slash.
std::optional<std::string> refusal(const std::string& path, const std::string& mountRoot,
                                   const std::vector<MountEntry>& table);

// Every such mount of the table, sorted ascending, each once.
std::vector<std::string> list(const std::string& mountRoot, const std::vector<MountEntry>& table);

}  // namespace tr::ProductSnapshotMounts
