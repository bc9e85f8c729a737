// The helper's record of the snapshot mounts it made where users see them:
// root's in the mount root, each user's in that user's folder there, of the
// store's snapshots and of other tools' alike. The helper alone writes it,
// whole, from what it holds in memory, at each mount and unmount and at its
// stop: a file truncated or removed behind its back never makes it forget
// a mount. It lies in the run folder, so it ends with the mounts at a
// reboot, and it outlives the helper: `trune mount`, the uninstalls and the
// privileged clean-up tell the helper's mounts from another tool's by it,
// also while the helper does not run. An entry counts only while the very
// mount it names is still at its path.
//
// A record that could not be read at the helper's start is unknown, never
// empty: the mounts of the helper's form that stood then and that nothing
// proves are its own (another tool's snapshot at the helper's path) are
// kept under "unknown", neither the helper's nor another program's, until
// they go. Readers say so; nothing sweeps them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/core/Result.hpp"
#include "shared/mounts/MountTable.hpp"

namespace tr::SnapshotMountRecord {

struct Entry {
    std::string path;
    uint64_t mountID = 0;  // mountinfo's first field: the kernel hands it out again
    unsigned major = 0, minor = 0;
    uint64_t subvolumeID = 0;
    // The kernel's mount id that is never handed out twice while the
    // machine runs (statx, Linux 6.8 and later); nothing on older kernels.
    std::optional<uint64_t> uniqueMountID;
    bool operator==(const Entry&) const = default;
};

// <run folder>/snapshot-mounts.json: root's, mode 0644 (it names only
// paths the mount table shows to everyone).
std::string file();

// What the file names: the helper's mounts, and those whose maker nothing
// tells since a start that found no readable record.
struct Record {
    std::vector<Entry> made;
    std::vector<Entry> unknown;
    bool operator==(const Record&) const = default;
};

// The helper's entries of the file; none when there is no file. A file that is
// there but unusable (not a plain file of root's that only root may write,
// unreadable, or no record) is an error, never "none": nothing tells the
// helper's mounts from another program's then. An entry that does not
// parse is skipped.
Result<std::vector<Entry>> read(const std::string& recordFile = file());

// The entry for the mount now at `path` (the last one there): nothing
// unless it is a read-only btrfs mount of a subvolume.
std::optional<Entry> describe(const std::string& path, const std::vector<MountEntry>& table);

// Whether the mount the entry names is still the one at its path. The
// mount table is asked first; only a btrfs mount there is looked at, so a
// hung mount stacked on the path never blocks. A path the caller cannot
// reach (another user's folder) is not live for it.
bool isLive(const Entry& entry, const std::vector<MountEntry>& table);

// The paths of the live entries, sorted, each once; the error of an
// unusable file.
Result<std::vector<std::string>> liveMounts(const std::vector<MountEntry>& table,
                                            const std::string& recordFile = file());
// The same of both kinds: what the helper made, and what may be its own.
struct LivePaths {
    std::vector<std::string> made;
    std::vector<std::string> unknown;
};
Result<LivePaths> live(const std::vector<MountEntry>& table, const std::string& recordFile = file());
// The sentence every reader gives for a live mount whose maker is unknown.
std::string unknownMakerSentence(const std::string& path);

// The helper's writes: each one changes the entries the process holds
// (taken from the file at the first write, or at `settle`) and replaces
// the file with them whole, atomically, serialized within the process,
// whatever the file holds now; entries whose mount has gone are dropped,
// but when the mount table cannot be read, none is dropped for that. A
// process that holds none yet and finds the file unusable writes nothing
// and returns that error.
Status noteMounted(const std::string& path, const std::string& recordFile = file());
Status noteUnmounted(const std::string& path, const std::string& recordFile = file());
// Once the helper has stopped (the clean-ups): the entries whose mount has
// gone leave the file, and the file goes when none is left.
Status forgetEnded(const std::string& recordFile = file());
// At the helper's start: the process holds the file's entries. Where no
// usable record exists (removed, cut short, not one), `found` is asked for
// the mounts now standing in the helper's form: those that prove to be its
// own are taken in, the others are kept as unknown. A missing file with no
// such mount (a fresh boot) is simply empty.
struct Found {
    std::vector<std::string> made;     // proved the helper's by what they show
    std::vector<std::string> unknown;  // of the helper's form, nothing more
};
struct Settled {
    std::optional<std::string> unreadable;  // why the file could not be read
    bool missing = false;                   // there was no file
    std::vector<std::string> unknown;       // what this start could not tell
};
Result<Settled> settle(const std::function<Found()>& found, const std::string& recordFile = file());
// The file written again from what the process holds, when it differs (the
// helper's stop).
Status writeHeld(const std::string& recordFile = file());
// In the helper: the entries it holds, whatever the file says now; the
// file's where it holds none yet (nothing when that is unusable).
Record held(const std::string& recordFile = file());

// Test hook: the mount table the writes prune against (the process's own
// mountinfo when empty).
void setMountTableForTesting(std::string mountInfoFile);

}  // namespace tr::SnapshotMountRecord
