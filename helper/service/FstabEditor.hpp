// The /etc/fstab editor: reads, changes and atomically replaces the file
// without overwriting an edit that someone else made in between. Every
// subvolume of a btrfs file system shares its UUID, so a volume's lines are
// found by their "x-tessarune.volume=" option, never by "UUID=": matching by
// file-system UUID would drop the lines of every other subvolume, / included.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/core/Error.hpp"
#include "shared/core/Result.hpp"

namespace tr::service {

// The identity of the file as one lstat sees it (the link itself).
struct FstabRevision {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNSec = 0;
    int64_t ctimeSec = 0;
    int64_t ctimeNSec = 0;
    bool operator==(const FstabRevision&) const = default;
};

// What a volume's line says.
struct FstabEntry {
    std::string fileSystemUUID;  // the btrfs file system's UUID
    std::string mountpoint;
    std::string subvolume;       // the subvolume's path from the top level, "/" for the top level
    std::string volumeUUID;      // the tag that identifies the line
};

// "UUID=<fs uuid>\t<mount point>\tbtrfs\trw,subvol=<path>,nosuid,nodev,nofail,x-systemd.device-timeout=10s,
// x-tessarune.volume=<uuid>\t0\t0\n" (one line), with blanks, tabs, newlines and backslashes in the fields
// octal-escaped.
std::string fstabLine(const FstabEntry& entry);
// A line that carries any volume's tag, with "nofail" and the device
// time-out added where it lacks them (lines written before they were);
// every other line, and the rest of the line, unchanged.
std::string fstabLineWithBootSafeOptions(std::string_view line);
// True for a line (not a comment) whose options carry this volume's tag.
bool fstabLineBelongsTo(std::string_view line, std::string_view volumeUUID);
// The lines of `text` (split at "\n") without the volume's, in order.
std::vector<std::string> fstabLinesRemovingVolume(std::string_view volumeUUID, std::string_view text);

// Writes every byte, continuing after short writes and EINTR.
Status writeAll(int fd, std::string_view bytes);

class FstabEditor {
public:
    // The helper's editor of paths::fstab(); one lock for the whole process.
    static FstabEditor& shared();
    explicit FstabEditor(std::string path);

    // The success value is a warning: the file was replaced, but the final
    // directory sync failed. Errors leave the file as it was.
    Result<std::optional<std::string>> setEntry(const FstabEntry& entry);
    Result<std::optional<std::string>> removeEntries(const std::string& volumeUUID);
    // The mount point of the volume's first line; nothing on any failure.
    std::optional<std::string> mountpoint(const std::string& volumeUUID);

    std::optional<FstabRevision> currentRevision() const;

    // Test hook, run after the temporary file is synced and before the
    // revision is checked again.
    void setBeforeCommitHookForTesting(std::function<void()> hook) { beforeCommit_ = std::move(hook); }

private:
    struct Snapshot {
        std::string text;
        FstabRevision revision;
    };
    Result<std::optional<Snapshot>> read() const;  // lock held
    Result<std::optional<std::string>> write(const std::string& text, const std::optional<FstabRevision>& expected);
    Result<std::optional<std::string>> rewrite(const std::string& volumeUUID, const std::optional<FstabEntry>& add);

    std::string path_;
    std::mutex lock_;
    std::function<void()> beforeCommit_;
};

}  // namespace tr::service
