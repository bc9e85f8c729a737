/*
 * Reads a link's target into a stack buffer and leaves `out` untouched on failure.
 */
#include "shared/core/ReadLink.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tr {

int readLinkAt(int dir, const char* name, std::string& out, size_t bufferBytes) {
    char buffer[PATH_MAX];
    bufferBytes = std::clamp<size_t>(bufferBytes, 1, sizeof buffer);
    const ssize_t n = ::readlinkat(dir, name, buffer, bufferBytes);
    if (n < 0) return errno;
    // readlinkat cuts silently, so a full buffer is refused: with 8 bytes, a 7-byte target passes.
    if (static_cast<size_t>(n) >= bufferBytes) return ENAMETOOLONG;
    out.assign(buffer, static_cast<size_t>(n));
    return 0;
}

}  // namespace tr
