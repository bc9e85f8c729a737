// VolumeService's runner for a process that lists volumes on every command
// (trune): our own diskutil's read-only sub-commands are answered in this
// process through the same command table, byte for byte what the program
// prints, so no child is started per mounted volume. Any other program or
// sub-command still runs as a bounded child process.
#pragma once

#include <memory>
#include <string>

#include "shared/volumes/MountedVolumesMemo.hpp"
#include "shared/volumes/VolumeService.hpp"

namespace tr::diskutil {

// `inventory`: the mounted volumes as the caller's VolumeService takes them,
// so one command takes them once; by default the runner's own.
volumes::VolumeService::Runner inProcessRunner(std::string diskutilPath,
                                               std::shared_ptr<volumes::MountedVolumesMemo> inventory = nullptr);

}  // namespace tr::diskutil
