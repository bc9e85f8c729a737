// Runs one external program to completion under a deadline and a cap on the
// bytes kept from each output stream. The program is started directly from
// an absolute path and an argument vector: no shell, no search path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/runtime/DispatchQueue.hpp"

namespace tr::runtime {

namespace BoundedProcessRunner {

inline constexpr int32_t kLaunchFailed = -1;
inline constexpr int32_t kDeadlineExceeded = -2;
inline constexpr int32_t kOutputLimitExceeded = -3;
inline constexpr int32_t kReadFailed = -4;

struct Output {
    // The exit code, the signal number when a signal ended the program, or
    // one of the negative codes above.
    int32_t status = 0;
    std::string stdoutData;
    // For the negative codes, the runner's message instead of the program's.
    std::string stderrData;
    bool timedOut = false;  // exactly when status is kDeadlineExceeded
};

// Blocks the calling thread until the program has ended (or been ended at
// the deadline) and its output is read. `input`, when given, is the
// program's whole standard input; otherwise it inherits the caller's.
// `deadline` is in seconds; `outputLimit` in bytes per stream.
// `environment` ("NAME=value"), when given, replaces the caller's.
Output run(const std::string& executablePath, const std::vector<std::string>& arguments,
           const std::optional<std::string>& input, double deadline, size_t outputLimit,
           const std::optional<std::vector<std::string>>& environment = std::nullopt);

// The runner's messages: the deadline in whole seconds, truncated toward zero.
std::string deadlineMessage(double deadline);
std::string limitMessage(size_t outputLimit);

}  // namespace BoundedProcessRunner

// True when `semaphore` was signalled before `seconds` of uptime passed;
// false at once for a non-positive wait.
bool waitOnSemaphoreUntilUptime(Semaphore& semaphore, double seconds);

}  // namespace tr::runtime
