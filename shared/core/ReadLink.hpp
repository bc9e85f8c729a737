// Reading a symbolic link's target whole.
#pragma once

#include <limits.h>

#include <cstddef>
#include <string>

namespace tr {

// The target of the link `name` in the folder open at `dir` (AT_FDCWD:
// `name` is a path; "": the link `dir` itself holds, opened O_PATH|O_NOFOLLOW),
// byte for byte. A target that fills `bufferBytes`
// (at most PATH_MAX) is ENAMETOOLONG, never cut: a cut target names another
// place. 0 or errno.
int readLinkAt(int dir, const char* name, std::string& out, size_t bufferBytes = PATH_MAX);

}  // namespace tr
