// Log lines of the history manager: indexing, reconcile, catch-up, rebuild,
// repair, deletions and read mounts. One place for every text, so tests and
// code quote the same words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tr::HelperLog::history {

// Read mounts.
inline std::string readingFromExistingMount(std::string_view name, std::string_view mountPoint) {
    return fmt::format("history: {} is already mounted at {}; reading from there", name, mountPoint);
}
inline std::string couldNotCleanIndexingMount(std::string_view path, std::string_view error) {
    return fmt::format("could not clean indexing mount {}: {}", path, error);
}

// Reports a wait that ran out without failing the request; `ms` is printed as passed, so it must
// already be in milliseconds.
inline std::string indexMountStillHeld(std::string_view path, int64_t ms) {
    return fmt::format("history: index mount {} still held after {}ms; the request goes on", path, ms);
}
inline std::string indexRunStoppedForDeletion(uint64_t xid, std::string_view volumeName) {
    return fmt::format("history: stopped indexing xid={} on {}: the snapshot is being deleted", xid, volumeName);
}

// Indexing chain.
inline std::string forgettingVanishedSnapshot(std::string_view name, uint64_t xid, std::string_view volumeUUID) {
    // This line names the volume by its UUID, while others such as snapshotInUse() take its name.
    // Both are plain text, so passing the wrong one compiles and only makes the log misleading.
    return fmt::format("history: snapshot {} xid={} no longer exists on volume {}; forgetting it", name, xid,
                       volumeUUID);
}
inline std::string snapshotInUse(std::string_view volumeName) {
    return fmt::format("history: {} has a snapshot in use; leaving it pending for the next pass", volumeName);
}
// A baseline has nothing before it to compare with, so this line has no changed count, unlike the
// two delta lines below.
inline std::string baselineBuilt(uint64_t xid, uint64_t entries, int64_t ms) {
    return fmt::format("history: BASELINE built xid={} entries={} in {}ms", xid, entries, ms);
}
inline std::string fullScanDelta(uint64_t xid, uint64_t entries, uint64_t changed, int64_t ms) {
    return fmt::format("history: FULL-SCAN delta xid={} entries={} changed={} in {}ms", xid, entries, changed, ms);
}
inline std::string changesDelta(uint64_t xid, uint64_t changedInodes, uint64_t folders, uint64_t entries,
                                uint64_t changed, int64_t ms) {
    // Four counts of one type follow the xid, so only their order keeps them apart: 40, 120, 6,
    // 200, 35 and 90 give "xid=40 inodes=120 folders=6 entries=200 changed=35 in 90ms".
    // `changedInodes` and `changed` are separate figures and need not match.
    return fmt::format("history: CHANGED-INODES delta xid={} inodes={} folders={} entries={} changed={} in {}ms", xid,
                       changedInodes, folders, entries, changed, ms);
}
inline std::string deltaNeedsFullScan(uint64_t xid, std::string_view volumeName, std::string_view why) {
    return fmt::format("history: full scan for xid={} on {}: {}", xid, volumeName, why);
}
inline std::string rebuildingForPendingBelowHead(uint64_t xid, std::string_view volumeName, uint64_t head) {
    // `head` is the larger xid and the pending one lies below it, as 30 under a head of 45. A
    // chain that only grows forward cannot take 30 after 45, so including it means building again
    // from the oldest snapshot.
    return fmt::format(
        "history: pending snapshot xid={} on {} is older than the index head ({}); the chain only extends forward, "
        "so the volume's index is built again from its oldest snapshot to include it",
        xid, volumeName, head);
}
inline std::string headDisappeared(std::string_view snapshotName) {
    return fmt::format("History head disappeared before indexing {}", snapshotName);
}

inline std::string scanFoundOnlyTheRoot(std::string_view snapshotName) {
    // An empty result is treated as a failed scan and not as an empty snapshot: recorded as it
    // stands, it would make the snapshot look as if it held no files.
    return fmt::format("The scan of {} found no files while the snapshot holds some; the index was left unchanged",
                       snapshotName);
}

// Reconcile and catch-up.
inline std::string reconcileMissing(size_t count, std::string_view volumeUUID) {
    // Heads a group of lines: this one gives the total, reconcileMissingName() names one snapshot
    // and reconcileMissingMore() counts those left unnamed.
    return fmt::format(
        "history reconcile: {} indexed snapshot(s) no longer exist on volume {}; dropping their indexes", count,
        volumeUUID);
}
inline std::string reconcileMissingName(std::string_view name, uint64_t xid) {
    return fmt::format("history reconcile:   {} xid={}", name, xid);
}
// `more` is what remains after the named ones, not the total: 12 missing with 10 named reads "…
// and 2 more".
inline std::string reconcileMissingMore(size_t more) {
    return fmt::format("history reconcile:   \u2026 and {} more", more);
}
inline std::string reconcileStranded(std::string_view name, uint64_t xid, std::string_view volumeName, uint64_t head) {
    // The same situation as in rebuildingForPendingBelowHead(), but met during the reconcile, so
    // the text adds the snapshot's name and says that it is registered.
    return fmt::format(
        "history reconcile: {} xid={} on {} is below the index head ({}); it is registered, and the volume's index "
        "is built again from its oldest snapshot to include it",
        name, xid, volumeName, head);
}
inline std::string reconcileRegistering(size_t count, std::string_view volumeName) {
    return fmt::format("history reconcile: registering {} unrecorded snapshot(s) on {}", count, volumeName);
}
inline std::string reconcileFailed(std::string_view volumeName, std::string_view error) {
    return fmt::format("history reconcile failed for {}: {}", volumeName, error);
}
inline std::string catchUpQueueing(size_t count, std::string_view volumeName) {
    return fmt::format("history catch-up: queueing {} external snapshot(s) on {} created since the last index", count,
                       volumeName);
}
inline std::string catchUpSkipped(std::string_view volumeName, std::string_view error) {
    return fmt::format("history catch-up skipped on {}: {}", volumeName, error);
}
inline std::string processingFailed(std::string_view error) {
    return fmt::format("snapshot history processing failed: {}", error);
}

// Re-index, rebuild, repair and deletions.
inline std::string reindexRegistered(size_t count, std::string_view volumeName) {
    return fmt::format("re-index: registered {} snapshots on {} for rebuild", count, volumeName);
}
// Not a failure: the rebuild gave way to a newer one that covers the same volume, so there is no
// error to show.
inline std::string rebuildSuperseded(std::string_view volumeName) {
    return fmt::format("rebuild superseded before {}; newer rebuild covers it", volumeName);
}
// Kept apart from rebuildFailed(): "skipped" is for a volume that has no history here and cannot
// be read at the moment, so no existing index is affected.
inline std::string rebuildSkipped(std::string_view volumeName, std::string_view error) {
    return fmt::format("rebuild skipped {}; no history here and it is not readable right now: {}", volumeName, error);
}
inline std::string rebuildFailed(std::string_view volumeName, std::string_view error) {
    return fmt::format("rebuild of {} failed: {}", volumeName, error);
}
inline std::string reindexFailed(std::string_view volumeName, std::string_view error) {
    return fmt::format("re-index of {} failed: {}", volumeName, error);
}
// Unlike reindexFailed(), this line names neither volume nor snapshot, so only `error` can tell
// which one it was.
inline std::string snapshotReindexFailed(std::string_view error) {
    return fmt::format("snapshot (re)index failed: {}", error);
}
inline std::string repairEnumerationFailed(std::string_view error) {
    return fmt::format("could not enumerate pending history repairs: {}", error);
}
inline std::string deferredRepairFailed(std::string_view volumeUUID, std::string_view error) {
    return fmt::format("deferred history repair for {} failed: {}", volumeUUID, error);
}
// By the time of this line the snapshot is already deleted; only the compaction that follows has
// failed, and the xid tells after which deletion.
inline std::string compactionAfterDeleteFailed(uint64_t xid, std::string_view error) {
    return fmt::format("history compaction after deleting xid={} failed: {}", xid, error);
}
inline std::string compactionAfterBulkDeleteFailed(size_t count, std::string_view error) {
    return fmt::format("history compaction after bulk delete of {} snapshots failed: {}", count, error);
}

// Restore clean-up registry.
inline std::string restoreCleanupRetryFailed(std::string_view path, std::string_view error) {
    return fmt::format("restore cleanup retry failed for {}: {}", path, error);
}
inline std::string restoreRegistryNotPersisted(std::string_view error) {
    return fmt::format("could not persist restore cleanup registry: {}", error);
}

// The environment's bootstrap of existing snapshots.
inline std::string bootstrapNoVolumes() { return "history bootstrap found no eligible mounted btrfs volumes"; }
// The UUID in brackets keeps two volumes with the same name apart.
inline std::string bootstrapCouldNotResolve(std::string_view name, std::string_view uuid, std::string_view error) {
    return fmt::format("history bootstrap could not resolve {} [{}]: {}", name, uuid, error);
}
// A count of 0 would read "completed for 0 volume(s)"; bootstrapNoVolumes() is the text for
// finding none.
inline std::string bootstrapCompleted(size_t count) {
    return fmt::format("history bootstrap completed for {} volume(s)", count);
}
inline std::string bootstrapNotPersisted(std::string_view error) {
    return fmt::format("history bootstrap completion could not be persisted: {}", error);
}
inline std::string bootstrapIncomplete() {
    return "history bootstrap was incomplete; it will retry after the next helper launch";
}

}  // namespace tr::HelperLog::history
