/*
 * Hands the arguments after the program name to run() and turns its outcome into standard output,
 * standard error and the exit status.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/diskutil/Commands.hpp"

namespace {
void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // One write may take only part of the data, so the next starts after it.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto outcome = tr::diskutil::run(args);
    writeAll(1, outcome.out);
    writeAll(2, outcome.err);
    return outcome.status;
}
