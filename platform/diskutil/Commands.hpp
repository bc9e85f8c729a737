// Our diskutil: answers the few sub-commands the helper and the tools run,
// from btrfs, the mount table and sysfs. Output is a property list.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tr::diskutil {

struct Outcome {
    int status = 0;
    std::string out;  // standard output (binary property list)
    std::string err;  // standard error
};

// A failed sub-command whose standard error is the one line `message`.
inline Outcome failure(std::string message) { return Outcome{1, {}, std::move(message) + "\n"}; }

// One sub-command: the arguments after the program name.
Outcome run(const std::vector<std::string>& args);

// "apfs listSnapshots -plist <bsd name>": {"Snapshots": [{"SnapshotName",
// "SnapshotXID"}...]} for the volume `<device>s<subvolume id>`.
Outcome listSnapshots(const std::string& bsdName);

// Splits "<device>s<id>"; false when the trailing s<digits> is missing.
bool splitVolumeBSDName(const std::string& bsdName, std::string& device, unsigned long long& subvolumeID);

}  // namespace tr::diskutil
