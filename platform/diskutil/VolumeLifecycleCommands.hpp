// Our diskutil's "apfs addVolume", "mount" and "unmount": a new btrfs
// subvolume as a volume of its own, and mounting or unmounting a volume by
// its BSD name ("<device>s<subvolume id>"). Volume mounts are always
// nosuid and nodev.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/diskutil/Commands.hpp"

namespace tr::diskutil {

// addVolume <container> <APFS|APFSX> <name> [-stdinpassphrase] [-passphraseHint h]
//           [-quota q] [-reserve r] [-mountpoint path]
Outcome addVolume(const std::vector<std::string>& args);
// mount [-mountPoint path] <bsd name>
Outcome mountVolume(const std::vector<std::string>& args);
// unmount <bsd name>
Outcome unmountVolume(const std::vector<std::string>& args);

// "100G", "2t", "1048576": bytes (binary units); nothing for other text.
std::optional<unsigned long long> parseSize(const std::string& text);

}  // namespace tr::diskutil
