// Helper-log lines of the code under test, captured in a temporary file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "helper/log/HelperLog.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::daemon::testing {

// Points the helper log at a temporary file, reread for each query; captures must not nest, as the
// destructor sets -1, not the earlier output.
class LogCapture {
public:
    LogCapture() : fd_(::open(dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
        HelperLog::testing::setOutput(fd_, false);
    }
    ~LogCapture() {
        // Comes before the close, so that no line goes to a closed descriptor.
        HelperLog::testing::setOutput(-1, false);
        ::close(fd_);
    }
    std::string text() const { return tr::testing::readFile(dir_.file("log")); }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
    size_t count(const std::string& s) const {
        const std::string t = text();
        size_t n = 0;
        // Moves on one character, so overlaps count: "aa" occurs twice in "aaa".
        for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
        return n;
    }

private:
    // Must stay declared before fd_, whose initializer opens a file in it.
    tr::testing::TempDir dir_;
    int fd_;
};

}  // namespace tr::daemon::testing
