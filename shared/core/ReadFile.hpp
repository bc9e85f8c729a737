// Small kernel files (/proc, /sys) read whole with read(2). A stream would
// throw when a read fails after the open (a process reaped in between
// answers ESRCH), and nothing a peer does may end the helper that way.
#pragma once

#include <optional>
#include <string>

namespace tr {

// The file's bytes, or nothing (errno set) when it cannot be opened or read.
std::optional<std::string> readKernelFile(const std::string& path);

}  // namespace tr
