// The free-space tick, the states it keeps, and low-space pruning.
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helper/scheduler/Scheduler.hpp"
#include "helper/scheduler/SchedulerSupport.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/core/ByteCount.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::scheduler {

// Sorts a snapshot name into the three groups that the prune notice counts. The two specific
// prefixes must be tested before the bare one, which matches them as well and would report manual
// snapshots as automatic.
Scheduler::PruneKind Scheduler::pruneKindOf(std::string_view name) {
    const std::string prefix(SnapshotNameInfo::prefix);
    if (name.starts_with(prefix + "auto.")) return PruneKind::automatic;
    if (name.starts_with(prefix + "manual.")) return PruneKind::manual;
    if (name.starts_with(prefix)) return PruneKind::automatic;  // safety snapshots among them
    return PruneKind::foreign;
}

// With 2 automatic and 1 manual on "Data" and the detail "low free space" this gives "Tessarune
// pruned 3 snapshots on Data (2 automatic, 1 manual). Reason: low free space. Snapshots can't be
// recovered." The order of the groups comes from the list in the loop, and groups without a
// deletion are left out.
std::string Scheduler::pruneNoticeMessage(const std::string& volumeName, const std::string& detail,
                                          const std::map<PruneKind, int>& counts) {
    int total = 0;
    std::vector<std::string> parts;
    for (auto [kind, word] : {std::pair{PruneKind::automatic, "automatic"}, std::pair{PruneKind::manual, "manual"},
                              std::pair{PruneKind::foreign, "third-party"}}) {
        auto it = counts.find(kind);
        if (it == counts.end() || it->second < 1) continue;
        total += it->second;
        parts.push_back(fmt::format("{} {}", it->second, word));
    }
    return fmt::format("Tessarune pruned {} snapshot{} on {} ({}). Reason: {}. Snapshots can't be recovered.", total,
                       total == 1 ? "" : "s", volumeName, fmt::join(parts, ", "), detail);
}

// Measures a volume, stores the result in freeSpaceStates_ and returns a copy. The tick, snapshot
// creation and the pruning wait all come through here, and cachedFreeSpaceState reads what it
// stored. On a failed lookup or measurement the previous state stays in place.
std::optional<protocol::VolumeFreeSpaceState> Scheduler::refreshFreeSpaceState(
    const std::string& volumeUUID, const std::optional<std::string>& givenMountPoint, std::optional<int64_t> totalBytes) {
    std::string mountPoint = givenMountPoint.value_or("");
    if (mountPoint.empty()) {
        auto info = parts_.snapshots->volumeInfo(volumeUUID);
        if (!info.ok()) return std::nullopt;
        mountPoint = info->mountPoint;
    }
    auto measured = parts_.snapshots->measure(mountPoint);
    if (!measured) return std::nullopt;
    const auto policy = parts_.persistence->policy(volumeUUID);
    // hasStoredPolicy is asked separately because policy() yields a value here even for a volume
    // that has none stored, and such a volume is not pruned by the tick.
    const bool pruneChecked = automaticDeletionAllowed() && parts_.persistence->hasStoredPolicy(volumeUUID) &&
                              policy.pruneOnLowSpace;
    protocol::VolumeFreeSpaceState state;
    // Passes dispatched by policy key measure too: whichever ran last, the
    // state names the volume in upper case, as the volume list and every
    // decoded UUID do.
    state.volumeUUID = toUpper(volumeUUID);
    // A total given by the caller wins over the measured one, and the threshold below is worked
    // out from whichever was chosen.
    state.totalBytes = totalBytes.value_or(measured->totalBytes);
    state.freeBytes = measured->freeBytes;
    state.lowSpaceBytesThreshold = ScheduleLimits::appliedLowSpaceBytes(policy.lowSpaceBytes, state.totalBytes);
    state.firstSeenAt = parts_.clocks->firstSeen(volumeUUID);
    // Taken only after the measuring and the policy reads, so that slow disk work does not block
    // readers of the cache.
    std::lock_guard guard(freeSpaceLock_);
    if (pruneChecked) state.nextPruneCheckAt = nextFreeSpaceTickAt_;
    // The map key is lower case although the state itself carries the upper-case form. Lookups
    // must lower the UUID first, or one volume would get two entries.
    freeSpaceStates_[toLower(volumeUUID)] = state;
    return state;
}

// Returns a copy of the last stored measurement without touching the disk, or nothing for a volume
// that was never measured.
std::optional<protocol::VolumeFreeSpaceState> Scheduler::cachedFreeSpaceState(const std::string& volumeUUID) {
    std::lock_guard guard(freeSpaceLock_);
    auto it = freeSpaceStates_.find(toLower(volumeUUID));
    if (it == freeSpaceStates_.end()) return std::nullopt;
    return it->second;
}

std::vector<protocol::VolumeFreeSpaceState> Scheduler::freeSpaceStates() {
    std::lock_guard guard(freeSpaceLock_);
    std::vector<protocol::VolumeFreeSpaceState> out;
    for (const auto& [key, state] : freeSpaceStates_) out.push_back(state);
    return out;
}

// Measures the listed volumes, queues a low-space pass for each volume whose policy wants one, and
// then sends the states to the clients. The queued passes run on their volume's queue, so the
// states sent here need not include what those passes free.
void Scheduler::freeSpaceTick(bool requested) {
    const Date current = now();
    // Only requested ticks are throttled. The spacing counts from the last tick of either sort,
    // since both set lastFreeSpaceTickAt_.
    if (requested && lastFreeSpaceTickAt_ &&
        current.sinceReferenceDate - lastFreeSpaceTickAt_->sinceReferenceDate < kRequestedTickSpacing)
        return;
    lastFreeSpaceTickAt_ = current;
    // A requested tick does not move the periodic timetable. The new time must be set before the
    // loop below, because refreshFreeSpaceState copies it into the states as nextPruneCheckAt.
    if (!requested) {
        std::lock_guard guard(freeSpaceLock_);
        nextFreeSpaceTickAt_ = current.adding(static_cast<double>(kFreeSpaceInterval.count()));
    }
    const auto listed = parts_.volumeListProvider ? parts_.volumeListProvider() : std::vector<volumes::APFSVolume>{};
    for (const auto& volume : listed) {
        std::optional<std::string> mountPoint = volume.mountPath;
        if (!mountPoint || mountPoint->empty()) {
            auto info = parts_.snapshots->volumeInfo(volume.id);
            // A volume that cannot be looked up keeps its older state, if it has one, and does not
            // stop the others.
            if (!info.ok()) continue;
            mountPoint = info->mountPoint;
        }
        (void)refreshFreeSpaceState(volume.id, mountPoint, volume.totalBytes);
    }
    std::set<std::string> pruning;
    if (automaticDeletionAllowed()) {
        // The queued job holds only a weak reference, so a waiting pass does not keep the
        // scheduler alive; if it is gone by then, the job does nothing.
        std::weak_ptr<Scheduler> weak = weak_from_this();
        for (const auto& [key, policy] : parts_.persistence->allPolicies()) {
            if (!policy.pruneOnLowSpace || !policy.isTracked()) continue;
            // The set holds the volumes that had a pass queued, whether or not they are low on
            // space; the notifier gets it along with the states.
            pruning.insert(key);
            parts_.volumes->queue(key)->async([weak, key, policy] {
                if (auto self = weak.lock()) self->lowSpacePruneVolume(key, policy);
            });
        }
    }
    // One copy serves both the broadcast and the evaluation, so the two agree even if a queued
    // pass refreshes a state in between.
    const auto states = freeSpaceStates();
    nlohmann::ordered_json encoded = nlohmann::ordered_json::array();
    for (const auto& state : states) encoded.push_back(state);
    parts_.clientNotifier->broadcastFreeSpaceStates(encoded.dump());
    std::set<std::string> listedKeys;
    for (const auto& volume : listed) listedKeys.insert(toLower(volume.id));
    std::vector<protocol::VolumeFreeSpaceState> current_;
    // The broadcast carries every stored state, but the cache can still hold volumes that are no
    // longer listed, and those are kept out of the evaluation. Both sides are lowered because the
    // states name volumes in upper case.
    for (const auto& state : states)
        if (listedKeys.count(toLower(state.volumeUUID))) current_.push_back(state);
    parts_.clientNotifier->evaluateFreeSpace(current_, pruning, listed);
}

// The entry point of a queued pass. The volume is looked up again because time may have passed
// since the tick, and volumes with a backup role are left alone.
void Scheduler::lowSpacePruneVolume(const std::string& volumeUUID, const SchedulePolicy& policy) {
    auto info = parts_.snapshots->volumeInfo(volumeUUID);
    if (!info.ok()) return;
    if (isBackupRole(info->role)) return;
    pruneForLowSpace(volumeUUID, *info, policy);
}

// Measures up to kFreeSpaceWaitRounds times and returns true as soon as the target is reached. On
// false the last successful measurement is still in the cache, where pruneForLowSpace reads it to
// see what the deletion gained.
bool Scheduler::waitForFreeSpace(const std::string& volumeUUID, const std::string& mountPoint, int64_t targetBytes) {
    for (int round = 0; round < kFreeSpaceWaitRounds; ++round) {
        // Space freed by a deletion shows only after the cleaner and a commit.
        const auto started = parts_.clock->uptime();
        parts_.snapshots->settleDeletions(mountPoint, kFreeSpaceWaitStep);
        const auto spent = parts_.clock->uptime() - started;
        // settleDeletions may return early, so the rest of the step is slept: with a step of 5
        // seconds and 2 spent, 3 remain. Without this the rounds could be used up before any space
        // shows.
        if (spent < kFreeSpaceWaitStep) sleep(kFreeSpaceWaitStep - spent);
        auto state = refreshFreeSpaceState(volumeUUID, mountPoint, std::nullopt);
        if (state && state->freeBytes >= targetBytes) return true;
    }
    return false;
}

// Returns the deletable snapshots, oldest first, and the number of snapshots in the view. The
// number includes protected, kept and mounted ones, since the caller uses it to avoid removing the
// last snapshot. Any failed read gives an empty list, which ends the caller's loop.
std::pair<std::vector<Scheduler::PruneCandidate>, int64_t> Scheduler::lowSpacePruneCandidates(
    const apfs::VolumeInfo& volume, const std::string& volumeUUID, const SchedulePolicy& policy) {
    auto protectedXIDs = parts_.protection->protectedXIDs(volumeUUID, volume.mountPoint);
    if (!protectedXIDs.ok()) {
        log_.error(fmt::format("low-space prune disabled for {} because protection state is unavailable", volumeUUID));
        return {{}, 0};
    }
    auto listed = parts_.snapshots->listSnapshots(volume);
    if (!listed.ok()) return {{}, 0};
    const auto snaps = pruneView(*listed, *protectedXIDs);
    // The newest snapshot of each cadence is exempt however low the space is, so a pass cannot
    // wipe out a cadence.
    const auto keep = PruneRules::newestPerCadenceNames(snaps, 1);
    // One look at the mounts for the whole volume, not two per snapshot.
    const auto mounted =
        parts_.snapshots->mountPointsIn({paths::userMountsDirectory(), paths::helperMountsDirectory()});
    std::vector<PruneCandidate> candidates;
    for (const auto& snap : snaps) {
        if (snap.isProtected) continue;
        if (policy.protectForeignSnapshots && !snap.isOwned) continue;
        if (keep.count(snap.name)) continue;
        if (!mounted.empty() && mountedAmong(mounted, volume, snap.xid)) continue;
        candidates.push_back({snap.name, snap.xid, snap.createdAt});
    }
    // The XID breaks ties between equal dates, so the order stays the same from one listing to the
    // next.
    std::sort(candidates.begin(), candidates.end(), [](const PruneCandidate& a, const PruneCandidate& b) {
        if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
        return a.xid < b.xid;
    });
    return {candidates, static_cast<int64_t>(snaps.size())};
}

// All reasons for being unable to free space share one cool-down per volume, so a change of reason
// within it sends no second notice.
void Scheduler::giveCannotFreeNotice(const std::string& volumeUUID, const std::string& message) {
    if (!shouldSendScheduleNotice(reportKey(volumeUUID, ScheduleEventKind::noPruneCandidates), kDailyReportInterval))
        return;
    broadcastScheduleEvent(volumeUUID, "", std::string(eventRaw(ScheduleEventKind::noPruneCandidates)), message);
    parts_.clientNotifier->notifyScheduleEvent(ScheduleEventKind::noPruneCandidates, volumeUUID, message);
}

// The caller must hold freeSpaceLock_. The file is read once; after a failed read the loaded flag
// stays false, so the next pass tries again.
void Scheduler::loadPruneResumesLocked() {
    if (pruneResumesLoaded_) return;
    auto read = stores::readStateFile(stores::kLowSpaceWaitsFile);
    if (read.outcome == stores::FileRead::Outcome::failed) {
        log_.error("could not read the low-space waits: " + read.error.localizedDescription());
        return;
    }
    pruneResumesLoaded_ = true;
    if (read.outcome != stores::FileRead::Outcome::read) return;
    // A damaged file counts as empty: pruning then waits for nothing, as
    // before the first deletion that freed nothing.
    const auto stored = nlohmann::json::parse(read.data, nullptr, false);
    if (!stored.is_object()) return;
    // Entries that are not integers are skipped. emplace leaves a wait already in memory as it is,
    // which matters when an earlier read failed and a pass has set one since.
    for (const auto& [key, value] : stored.items())
        if (value.is_number_integer()) pruneResumesBelow_.emplace(toLower(key), value.get<int64_t>());
}

// Copies the waits under the lock, so that the file can be written after it is released. The
// version grows with each copy and tells savePruneResumes which is newer. Nothing is returned
// until the file has been read, or a save would overwrite waits nobody has seen.
std::optional<Scheduler::PruneResumesSave> Scheduler::pruneResumesToSaveLocked() {
    if (!pruneResumesLoaded_) return std::nullopt;
    return PruneResumesSave{++pruneResumesVersion_, pruneResumesBelow_};
}

void Scheduler::savePruneResumes(const std::optional<PruneResumesSave>& save) {
    if (!save) return;
    // The wait of a volume without a schedule any more is not kept.
    std::set<std::string> known;
    for (const auto& [key, policy] : parts_.persistence->allPolicies()) known.insert(toLower(key));
    nlohmann::json stored = nlohmann::json::object();
    for (const auto& [key, bytes] : save->waits)
        if (known.contains(key)) stored[key] = bytes;
    // A separate lock for writing keeps the file access away from freeSpaceLock_. If passes on two
    // volumes take versions 7 and 8 and version 8 is written first, version 7 is dropped here
    // instead of replacing it.
    std::lock_guard guard(pruneResumesWriteLock_);
    // A later state may have been written already by another volume's pass.
    if (save->version <= pruneResumesWritten_) return;
    pruneResumesWritten_ = save->version;
    if (auto written = stores::writeStateFileEnsuringDirectory(stores::kLowSpaceWaitsFile, stored.dump());
        !written.ok())
        log_.error("could not record the low-space wait: " + written.error().localizedDescription());
}

// Deletes one snapshot at a time and measures after each, until the target is reached, nothing
// deletable remains, a deletion fails or frees nothing, or the limit per pass is met. A deletion
// that frees nothing leaves a mark in pruneResumesBelow_, also kept on disk, that makes later
// passes wait. The pass ends with a notice of what was pruned or why nothing could be.
void Scheduler::pruneForLowSpace(const std::string& volumeUUID, const apfs::VolumeInfo& volume,
                                 const SchedulePolicy& policy) {
    auto state = refreshFreeSpaceState(volumeUUID, volume.mountPoint, std::nullopt);
    if (!state) return;
    const int64_t initialFree = state->freeBytes;
    const std::string key = toLower(volumeUUID);
    bool skip = false;
    std::optional<PruneResumesSave> save;
    {
        std::lock_guard guard(freeSpaceLock_);
        loadPruneResumesLocked();
        auto waiting = pruneResumesBelow_.find(key);
        if (initialFree >= state->lowSpaceBytesThreshold) {
            skip = true;  // not low
            if (waiting != pruneResumesBelow_.end()) {
                // With enough space again the wait is over; left in place, it would hold back
                // pruning the next time space runs low.
                pruneResumesBelow_.erase(waiting);
                save = pruneResumesToSaveLocked();
            }
        } else if (waiting != pruneResumesBelow_.end()) {
            // The last deletion freed nothing: another would not either
            // until the volume's own data moved on.
            if (initialFree > waiting->second) {
                skip = true;
            } else {
                pruneResumesBelow_.erase(waiting);
                save = pruneResumesToSaveLocked();
            }
        }
    }
    // Comes before the skip check because a volume that is no longer low also has a removed mark
    // to save, and after the lock scope because it writes a file.
    savePruneResumes(save);
    if (skip) return;
    if (!automaticDeletionAllowed()) {
        giveCannotFreeNotice(volumeUUID, "Free space is below the configured minimum, but automatic deletion is paused "
                                         "by the global safety switch or a degraded protection/policy store.");
        return;
    }
    const int64_t minimum = state->lowSpaceBytesThreshold;
    // The threshold starts a pass, but the pass works towards this release level derived from it.
    const int64_t target = ScheduleLimits::lowSpaceReleaseBytes(minimum);
    std::map<PruneKind, int> counts;
    int total = 0;
    enum class Outcome { enoughSpace, nothingToPrune, couldNotDelete, freedNothing, limit } outcome = Outcome::limit;
    while (true) {
        if (total > kLowSpaceDeletionsPerPass - 1) break;
        // Listed anew in each round, so protection, mounts and snapshots that changed during the
        // wait are taken into account.
        auto [candidates, remaining] = lowSpacePruneCandidates(volume, volumeUUID, policy);
        if (candidates.empty() || remaining <= 1) {
            outcome = Outcome::nothingToPrune;
            break;
        }
        const auto cached = cachedFreeSpaceState(volumeUUID);
        // After the first round this is the reading the last wait left in the cache, so the gain
        // below is measured for one deletion and not for the whole pass.
        const int64_t current = cached ? cached->freeBytes : initialFree;
        const std::string reason = fmt::format(
            "Pruned because volume free space ({}) is below the configured minimum ({}). Oldest non-held snapshot "
            "first; the newest snapshot of each cadence is kept.",
            byteCountText(current), byteCountText(minimum));
        const auto& victim = candidates.front();
        // The loop stops here instead of trying the next candidate; otherwise newer snapshots
        // would go while the oldest stayed.
        if (!deletePruneCandidate(victim.name, victim.xid, volume, volumeUUID, reason)) {
            outcome = Outcome::couldNotDelete;
            break;
        }
        ++counts[pruneKindOf(victim.name)];
        ++total;
        if (waitForFreeSpace(volumeUUID, volume.mountPoint, target)) {
            outcome = Outcome::enoughSpace;
            break;
        }
        const auto after = cachedFreeSpaceState(volumeUUID);
        const int64_t freeAfter = after ? after->freeBytes : current;
        // Data written meanwhile counts against the gain, so the difference can be small or even
        // negative although the snapshot did hold some space.
        if (freeAfter - current < ScheduleLimits::lowSpaceNoGainBytes) {
            const int64_t size = after ? after->totalBytes : state->totalBytes;
            std::optional<PruneResumesSave> waitSave;
            {
                std::lock_guard guard(freeSpaceLock_);
                // The mark lies below the present free space by a share of the volume size. If
                // that share were 0.01, a 1000 GB volume with 50 GB free would wait until it fell
                // to 40 GB.
                pruneResumesBelow_[key] =
                    freeAfter - static_cast<int64_t>(static_cast<double>(size) * ScheduleLimits::lowSpaceRetryFall);
                waitSave = pruneResumesToSaveLocked();
            }
            savePruneResumes(waitSave);
            outcome = Outcome::freedNothing;
            break;
        }
    }
    if (total > 0) {
        const auto cached = cachedFreeSpaceState(volumeUUID);
        // Clamped at zero because other writes may have left less free space than at the start.
        const int64_t regained = std::max<int64_t>(0, (cached ? cached->freeBytes : initialFree) - initialFree);
        const std::string detail =
            outcome == Outcome::freedNothing
                ? "low free space (recovered " + byteCountText(regained) +
                      " so far); deleting the oldest snapshot freed no space, so pruning waits until free space "
                      "falls further"
                : "low free space (recovered " + byteCountText(regained) + " so far; btrfs may release more shortly)";
        const std::string message = pruneNoticeMessage(volume.name, detail, counts);
        broadcastScheduleEvent(volumeUUID, "", std::string(eventRaw(ScheduleEventKind::pruned)), message);
        parts_.clientNotifier->notifyScheduleEvent(ScheduleEventKind::pruned, volumeUUID, message);
        return;
    }
    const auto cached = cachedFreeSpaceState(volumeUUID);
    // The cache is checked again so that no notice claims low space once it has ended.
    if (!cached || cached->freeBytes >= cached->lowSpaceBytesThreshold) return;  // space came back by itself
    std::string message = "On " + volume.name + ", free space is below " + byteCountText(minimum);
    // A failed deletion gets its own text, because a candidate did exist and the advice to
    // unprotect snapshots would not help.
    if (outcome == Outcome::couldNotDelete)
        message += " and Tessarune could not delete the snapshot it selected to reclaim space. It will try again on "
                   "the next check; see the activity log for the reason. Free space manually if the volume is urgently "
                   "full.";
    else
        message += " but no snapshots can be pruned. The rest are protected, in use, or the newest of their kind. "
                   "Consider unprotecting older snapshots or freeing space manually.";
    giveCannotFreeNotice(volumeUUID, message);
}

}  // namespace tr::scheduler
