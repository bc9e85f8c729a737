#include "shared/core/ReadFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shared/core/UniqueFd.hpp"

namespace tr {

std::optional<std::string> readKernelFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace tr
