// VolumeService's runner for a process that lists volumes on every command
// (trune): our own diskutil's read-only sub-commands are answered in this
// process through the same command table, byte for byte what the program
// prints, so no child is started per mounted volume. Any other program or
// sub-command still runs as a bounded child process.
#pragma once

#include <string>

#include "shared/volumes/VolumeService.hpp"

namespace tr::diskutil {

volumes::VolumeService::Runner inProcessRunner(std::string diskutilPath);

}  // namespace tr::diskutil
