// The helper's one text log: each line goes to standard error (routed by the
// service unit to the helper log file) and, message alone, to the journal.
// Other modules add their own message functions in this namespace.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "shared/core/Error.hpp"

namespace tr::HelperLog {

enum class Level { info, warn, error, debug };

// Debug lines (one per accepted connection) go to the journal at debug
// priority, and to the log file only while the helper runs with
// TESSARUNE_HELPER_DEBUG=1 in its own environment: an idle machine whose
// application polls must not grow the file.
void debug(std::string message, std::source_location loc = std::source_location::current());
void info(std::string message, std::source_location loc = std::source_location::current());
void warn(std::string message, std::source_location loc = std::source_location::current());
void error(std::string message, std::source_location loc = std::source_location::current());
// A WARN line with the error's description.
void warn(const Error& err, std::source_location loc = std::source_location::current());

// The writer the level functions forward to. `file` may be a full path; the
// line shows its last folder and name.
void emit(std::string_view message, std::string_view file, uint32_t line, Level level);

// Text that came from a client, made safe to embed in a line: control
// characters (C0, DEL, C1, U+2028/U+2029) and backslashes are written as
// escapes, so a client can neither end a line nor forge the next one. Text
// longer than kClientValueBytes is cut there (never inside a character) and
// marked "…(<n> bytes)" with its full length, so no client can fill the log.
std::string escaped(std::string_view text);

// Inside a catch block: what was thrown, escaped, for the one line that
// reports it ("an exception of unknown type" when it was no std::exception).
std::string currentExceptionText();

inline constexpr size_t kClientValueBytes = 256;
inline constexpr uint64_t kLinesBetweenSizeChecks = 512;
// The size is also checked once this many bytes were written since the last
// check, so long lines cannot carry the file far past the threshold.
inline constexpr uint64_t kBytesBetweenSizeChecks = 64u << 10;
inline constexpr uint64_t kRotationThresholdBytes = 8ull << 20;
inline constexpr const char* kSubsystem = "com.brambleoak.tessarune.helper";
inline constexpr const char* kCategory = "main";

namespace testing {
// Lines go to `fd` instead of standard error, and the journal mirror is on
// or off. Pass -1 to return to standard error.
void setOutput(int fd, bool mirrorToJournal);
// Starts the line and byte counts afresh, as at process start.
void resetLineCount();
}  // namespace testing

}  // namespace tr::HelperLog
