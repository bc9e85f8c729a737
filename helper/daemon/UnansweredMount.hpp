// The mount that held what a check or a look did not answer, and whether it
// is still there. A fence lasts while it is: marked so that a mount put in
// its place (the kernel may give it the same table id and device number) is
// not taken for it, and found with links followed, since a path may lead
// through a link into a mount its name does not show.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/mounts/MountTable.hpp"

namespace tr::daemon {

struct UnansweredMount {
    std::string point;
    uint64_t mountID = 0;
    unsigned major = 0, minor = 0;
    // The rest of its table line.
    std::string root, fsType, source, superOptions;
    // 0 where the kernel gives no unique ids.
    uint64_t uniqueID = 0;

    // By name: the last of those stacked on the deepest point holding the
    // path, the one a lookup meets; nothing when no entry holds it.
    static std::optional<UnansweredMount> holding(const std::string& path, const std::vector<MountEntry>& mounts);
    // Whether `entry` is this mount by every mark the table shows.
    bool sameAs(const MountEntry& entry) const;
    bool operator==(const UnansweredMount&) const = default;
};

// The path with its links followed, as far as a walk gets within `wait`:
// where it stopped answering, the walk is left there and the path it was
// looking up is given. Mount points in `mounts` are crossed by name, so
// nothing is asked of a mount's root. Links past 40, and what cannot be
// looked up, end the walk with the rest of the path as written.
std::string pathThroughLinks(const std::string& path, const std::vector<MountEntry>& mounts,
                             std::chrono::milliseconds wait);

// The kernel's mount that holds `path` with its links followed, with its
// unique id where the kernel gives one.
std::optional<UnansweredMount> unansweredMountOf(const std::string& path, const std::vector<MountEntry>& mounts);

// Whether the kernel says the mount is gone, by its unique id; nothing
// where it cannot tell (then the table decides).
std::optional<bool> goneByUniqueID(const UnansweredMount& mount);
// Whether no entry of `mounts` has all the mount's marks.
bool goneFrom(const UnansweredMount& mount, const std::vector<MountEntry>& mounts);

}  // namespace tr::daemon
