// Mount point preparation for volumes that get a mount point of their own:
// checks and resolution of the path, the choice of its owner, the creation
// of a missing directory, the volume UUID behind a path (our diskutil's
// "info -plist"), and the hand-over of the directory's ownership to the
// root of the volume mounted there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "shared/core/Error.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Result.hpp"

namespace tr::service {

struct MountpointOwner {
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const MountpointOwner&) const = default;
};

// realpath of the path, else realpath of its parent plus the last
// component, else the path unchanged.
std::string resolvedMountpointPath(const std::string& path);
// Owner and group of a directory (links followed); nothing otherwise.
std::optional<MountpointOwner> directoryOwner(const std::string& path);
// The path's owner, or its parent's when the path is missing or is owned
// by root while the parent is not.
std::optional<MountpointOwner> mountpointOwner(const std::string& path);
// The peer's uid with its primary group, for a known non-root peer.
std::optional<MountpointOwner> peerOwner(std::optional<uint32_t> peerUID);

// A mount point must not take over a system path: it lies under the user
// mount root, /mnt or the requesting user's home, and, when it exists, is
// an empty directory that nothing is mounted on. Code 1004 otherwise.
std::optional<Error> refuseMountpointTarget(const std::string& path, std::optional<uint32_t> peerUID);

// A mount point held open from its check to its mount. The folder is opened
// once without following any link (a folder swapped for a link after the
// check cannot redirect the mount), checked through the descriptor (place,
// a directory, empty, nothing mounted on it), and mounted through it: the
// mount command is given mountArgument(), the descriptor's /proc path.
class MountpointTarget {
public:
    int fd() const { return fd_.get(); }
    // Where the folder is, links resolved, as the descriptor sees it.
    const std::string& path() const { return path_; }
    std::string mountArgument() const;

private:
    friend Result<MountpointTarget> openMountpointTarget(const std::string&, std::optional<uint32_t>);
    UniqueFd fd_;
    std::string path_;
};
Result<MountpointTarget> openMountpointTarget(const std::string& path, std::optional<uint32_t> peerUID);

// Creates a missing mount point directory (0755) and gives it to a non-root
// owner; an existing entry is left alone.
Status createMountpointDirectory(const std::string& path, const std::optional<MountpointOwner>& owner);

// "VolumeUUID" of our diskutil's "info -plist" for a device or path.
std::optional<std::string> volumeUUIDForDevice(const std::string& deviceOrPath);

// Gives the root of the volume mounted at `path` the owner its mount point
// directory had; true when that owner is in place.
bool adoptMountpointOwnership(const std::optional<MountpointOwner>& owner, const std::string& path,
                              const std::optional<std::string>& expectedVolumeUUID);

}  // namespace tr::service
