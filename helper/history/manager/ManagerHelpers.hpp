// Small helpers the manager's files share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tr::history {

// Names of the system's own snapshots start with this.
inline constexpr std::string_view kSystemSnapshotPrefix = "com.apple.os";

inline bool hasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Whole milliseconds elapsed since `start`.
inline int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tr::history
