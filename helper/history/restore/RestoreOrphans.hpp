// The durable record of restore staging folders: every staging folder is
// written here before it is created and leaves once it is gone, so a crash
// or a failed removal never leaves one in a user's folder for good.
#pragma once

#include <set>
#include <string>

#include "shared/core/Result.hpp"

namespace tr::history {

// Absolute, valid UTF-8 (the registry is JSON text), no NUL, already in standard form (no empty, "." or ".."
// components, no trailing "/"), and named like a staging folder.
bool isValidRestoreCleanupPath(const std::string& path);

inline constexpr const char* kRestoreStagingPrefix = ".tessarune-restore-";
inline constexpr const char* kRestoreCopyStagingPrefix = ".tessarune-restore-copy-";

// The file's valid paths; a missing file is empty, an unreadable or corrupt
// one is empty with an ERROR line, dropped entries log one ERROR line.
std::set<std::string> loadRestoreOrphanFile();
// Writes the sorted set as a compact JSON array, 0600 root from the first byte.
Status saveRestoreOrphanFile(const std::set<std::string>& paths);

// Removes one recorded staging folder as root without following a link on
// the way: the parent is opened with openat2(RESOLVE_NO_SYMLINKS) and the
// folder removed through it. Success when nothing is left there (a missing
// parent included); otherwise the reason.
Status removeRestoreStaging(const std::string& path);

}  // namespace tr::history
