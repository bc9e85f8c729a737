// The helper's private state directory and the one way its files are read and
// written: root-only, created 0600 from the first byte, replaced atomically
// and durably (file and directory fsync-ed).
#pragma once

#include <string>
#include <string_view>

#include "shared/core/Error.hpp"
#include "shared/core/Result.hpp"

namespace tr::stores {

// File names inside paths::stateDirectory().
inline constexpr const char* kSchedulesFile = "schedules.json";
inline constexpr const char* kForeignProtectionMarker = ".foreign-protection-migrated";
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kProtectionFile = "protected.json";
inline constexpr const char* kVolumeClocksFile = "volume-clocks.json";
inline constexpr const char* kSchedulerClockFile = "scheduler-clock.json";
// Beside the scheduler's clock: per volume, the free bytes below which
// low-space pruning may delete again after a deletion that freed nothing.
inline constexpr const char* kLowSpaceWaitsFile = "low-space-waits.json";
inline constexpr const char* kSnapshotNamesFile = "snapshot-names.json";
inline constexpr const char* kEmailFile = "email.json";
inline constexpr const char* kEmailOutboxFile = "email-outbox.json";
inline constexpr const char* kNotificationsStateFile = "notifications-state.json";
inline constexpr const char* kRestoreOrphansFile = "restore-orphans.json";
inline constexpr const char* kSnapshotSizesDirectory = "snapshot-sizes";
inline constexpr const char* kSnapshotXIDsDirectory = "snapshot-xids";
// The history database and SQLite's two companions (the names of paths::historyDatabase()).
inline constexpr const char* kHistoryDatabaseFile = "history.sqlite3";
inline constexpr const char* kHistoryLogFile = "history.sqlite3-wal";
inline constexpr const char* kHistoryIndexFile = "history.sqlite3-shm";
// Present while the history database is loaded without a journal: a file
// found beside it at open was left by a load that never finished.
inline constexpr const char* kHistoryLoadMarkerFile = "history.sqlite3-load";
// A first index's scan, staged on disk while the walk goes on, one file per
// volume ("history.sqlite3-staging-<volume>"), since two volumes' first
// indexes may run at once; removed when the load ends, and at open when a
// crash left it behind.
inline constexpr const char* kHistoryStagingFilePrefix = "history.sqlite3-staging";

// Absolute path of a state file.
std::string stateFilePath(std::string_view name);

// Best-effort start-up pass: creates the directory and resets the mode and
// owner of the directory, every known state file and the cache folders.
void hardenStateDirectory();

// Resets one existing file of the directory to 0600 root:root through a
// descriptor that does not follow a link; a missing file is left alone.
void hardenStateFile(std::string_view name);

// Creates the directory when missing and forces 0700 root:root.
Status ensurePrivateStateDirectory();

// The cache writer of the snapshot layer: creates the parent (0700 root,
// failures ignored), then writes the file atomically as 0600 root.
Status writeFileCreatingPrivateDirectory(std::string_view data, const std::string& path);
// The same for a cache that is rebuilt when unreadable: replaced atomically
// but not synced, so keeping it costs no flush of the disk.
Status writeCacheFileCreatingPrivateDirectory(std::string_view data, const std::string& path);

// The standard write of a state file: the directory must exist (callers
// ensure it where the store asks for that); the file is replaced atomically,
// 0600 root:root, fsync-ed with its directory.
Status writeStateFile(std::string_view name, std::string_view data);

// writeStateFile without the directory's sync: for a change that a crash may
// undo harmlessly (the old file comes back whole).
Status writeStateFileWithoutFolderSync(std::string_view name, std::string_view data);

// ensurePrivateStateDirectory(), then writeStateFile(); the first failure ends it.
Status writeStateFileEnsuringDirectory(std::string_view name, std::string_view data);

// Creates an empty 0600 root:root file when none exists; the result is
// reported but callers may ignore it.
Status createEmptyStateFile(std::string_view name);

// Removes every file of the directory whose name begins with `prefix`,
// through the directory's descriptor; a missing directory is no failure.
Status removeStateFilesWithPrefix(std::string_view prefix);

// Reading a whole file. A missing file is its own outcome, never an error.
struct FileRead {
    enum class Outcome { missing, read, failed };
    Outcome outcome = Outcome::missing;
    std::string data;   // outcome read
    Error error;        // outcome failed
};
FileRead readWholeFile(const std::string& path);
inline FileRead readStateFile(std::string_view name) { return readWholeFile(stateFilePath(name)); }

bool stateFileExists(std::string_view name);

// An error of a failed system call: "<operation> failed for <path>: <strerror>"
// in the POSIX domain, errno as its code.
Error posixError(std::string_view operation, std::string_view path, int code);
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

}  // namespace tr::stores
