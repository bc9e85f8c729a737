// The helper's scheduler: a tick each minute hands every tracked volume with
// a stored policy to its own serial queue, where due snapshots are created
// and surplus ones rotated away; every fifth tick expires what no rotation
// covers; a free-space tick every 900 s measures the volumes and prunes the
// ones running short. Every automatic deletion goes through
// deletePruneCandidate, which re-checks the gate, identity and protection
// just before deleting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "helper/scheduler/ScheduleEventNotifier.hpp"
#include "helper/scheduler/SnapshotLayer.hpp"
#include "helper/stores/HelperSettingsPersistence.hpp"
#include "helper/stores/SchedulePersistence.hpp"
#include "helper/stores/SchedulerState.hpp"
#include "helper/stores/SnapshotNamePersistence.hpp"
#include "helper/stores/VolumeClockPersistence.hpp"
#include "helper/stores/VolumeProtectionStore.hpp"
#include "helper/stores/VolumeQueueRegistry.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/rules/PruneRules.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/runtime/Clock.hpp"
#include "shared/runtime/DispatchQueue.hpp"
#include "shared/runtime/Timer.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::scheduler {

// The history manager as the scheduler sees it; absent while the helper has none.
class SchedulerHistory {
public:
    virtual ~SchedulerHistory() = default;
    virtual void registerCreatedSnapshot(const std::string& volumeUUID, uint64_t xid, const std::string& name,
                                         Date createdAt) = 0;
    virtual void snapshotDeleted(const std::string& volumeUUID, uint64_t xid) = 0;
    // Before a deletion: takes the snapshot out of indexing so the history's
    // own index mount does not fail it; held until snapshotDeleted was called.
    virtual std::shared_ptr<void> withdrawFromIndexing(const apfs::VolumeInfo&, uint64_t) { return nullptr; }
};

// Everything the scheduler works with; owned elsewhere and outliving it.
struct SchedulerParts {
    stores::SchedulePersistence* persistence = nullptr;
    stores::HelperSettingsPersistence* settings = nullptr;
    stores::VolumeProtectionStore* protection = nullptr;
    stores::VolumeClockPersistence* clocks = nullptr;
    stores::SnapshotNamePersistence* names = nullptr;
    stores::VolumeQueueRegistry* volumes = nullptr;
    SnapshotLayer* snapshots = nullptr;
    ScheduleEventNotifier* clientNotifier = nullptr;
    // The mounted volumes (VolumeService's list).
    std::function<std::vector<volumes::APFSVolume>()> volumeListProvider;
    // True while a store that deletion relies on is degraded.
    std::function<bool()> healthBlocksAutomaticDeletion;
    // Clean-ups after a deletion; they log and swallow their own failures.
    std::function<void(const std::string& volumeUUID, const std::string& mountPoint, uint64_t xid)> removeTag;
    std::function<void(const std::string& volumeUUID, uint64_t xid)> removeArtifacts;
    // The batch mark that holds back per-deletion pushes; end answers
    // whether the volume left the mark.
    std::function<void(const std::string& volumeUUID)> beginMutation;
    std::function<bool(const std::string& volumeUUID)> endMutation;
    std::function<SchedulerHistory*()> history;
    runtime::Clock* clock = nullptr;
    // Blocks the calling queue; default: an alarm on the clock.
    std::function<void(runtime::Duration)> sleep;
    // Whether the kernel reports the wall clock unsynchronised; null: adjtimex.
    std::function<bool()> clockUnsynchronised;
    // Starts the process's disk-event source, handled on `queue`; null: none.
    std::function<void(const runtime::QueueRef& queue, std::function<void()> requestFreeSpaceTick)> startDiskEvents;
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
public:
    static constexpr const char* kQueueLabel = "com.brambleoak.tessarune.scheduler";
    static constexpr std::chrono::milliseconds kTickOffset{200};
    static constexpr std::chrono::seconds kFreeSpaceInterval{900};
    static constexpr std::chrono::seconds kFreeSpaceFirstDelay{5};
    static constexpr int kLifespanTickPeriod = 5;
    static constexpr double kRetryDelay = 600;
    static constexpr double kStampGrace = 300;
    static constexpr double kFailureReportInterval = 3600;
    static constexpr double kLowSpaceReportInterval = 21600;
    static constexpr double kPrunedReportInterval = 21600;
    static constexpr double kDailyReportInterval = 86400;
    static constexpr int kLifespanDeletionsPerPass = 8;
    static constexpr int kLowSpaceDeletionsPerPass = 4;
    static constexpr int kFreeSpaceWaitRounds = 4;
    static constexpr std::chrono::seconds kFreeSpaceWaitStep{3};
    static constexpr double kRequestedTickSpacing = 60;
    static constexpr double kDiscoveryMargin = 60;
    // Lifespans compare the wall clock with creation dates, so a clock set
    // wrong would expire snapshots en masse: after a step of the wall clock
    // against the boot clock by more than kClockStepLimit, or at a start
    // with an unsynchronised clock more than a day past the last recorded
    // tick, lifespan expiry rests for kExpiryRest of boot time.
    static constexpr double kClockStepLimit = 3600;
    static constexpr std::chrono::hours kExpiryRest{24};

    static std::shared_ptr<Scheduler> make(SchedulerParts parts);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Lifecycle. Each start creates its source only when absent.
    void startTickTimer();
    void startFreeSpaceTimer();
    // Disk events arrive here once the disk-event source exists.
    void startDiskArbitration();
    // Cancels both timers; the disk-event source stays.
    void stop();
    bool timersRunning() const;

    // The tick and the passes it dispatches.
    void tick();
    void runLifespanPass();
    void runVolumePass(const std::string& volumeUUID, const apfs::VolumeInfo& volume, const SchedulePolicy& policy,
                       Date now);
    uint64_t tickCount() const { return tickCounter_.load(); }
    // At start: rests expiry when the clock is unsynchronised and far past
    // the last tick recorded in the state file.
    void checkClockAtStart();
    bool lifespanExpiryResting();

    // Set generations.
    void bumpSetGeneration(const std::string& volumeUUID) { generations_.bump(volumeUUID); }
    uint64_t currentSetGeneration(const std::string& volumeUUID) const { return generations_.current(volumeUUID); }
    std::optional<std::vector<ParsedSnapshot>> inventory(const apfs::VolumeInfo& volume);

    // Due cadences and automatic creation.
    std::optional<Date> dueOccurrence(SnapshotCadence cadence, const std::string& volumeUUID,
                                      const std::vector<ParsedSnapshot>& inventory, Date now);
    void createAutomaticSnapshot(SnapshotCadence cadence, const apfs::VolumeInfo& volume,
                                 const std::string& volumeUUID, const SchedulePolicy& policy, Date occurrence);

    // Count rotation: true when complete.
    bool rotateByCount(const SchedulePolicy& policy, const apfs::VolumeInfo& volume, const std::string& volumeUUID);

    // Lifespan and safety expiry, with the discovery notice.
    void pruneExpiredLifespans(const apfs::VolumeInfo& volume, const std::string& volumeUUID);
    void noticeSnapshotsFromElsewhere(const apfs::VolumeInfo& volume, const std::string& volumeUUID,
                                      const std::vector<PruneRules::Snap>& snapshots, std::optional<Date> firstSeenAt);

    // The one automatic deletion and the rules the passes share.
    bool automaticDeletionAllowed();
    bool deletePruneCandidate(const std::string& name, uint64_t xid, const apfs::VolumeInfo& volume,
                              const std::string& volumeUUID, const std::string& reason);
    bool isSnapshotInUse(const apfs::VolumeInfo& volume, uint64_t xid);
    bool shouldSendScheduleNotice(const std::string& key, double minimumInterval);
    void broadcastScheduleEvent(const std::string& volumeUUID, const std::string& cadenceRaw,
                                const std::string& eventRaw, const std::string& message);
    void notifySoftCeiling(int64_t snapshotCount, const std::string& volumeUUID);

    // Free space.
    struct PruneCandidate {
        std::string name;
        uint64_t xid = 0;
        Date createdAt;
        bool operator==(const PruneCandidate&) const = default;
    };
    enum class PruneKind { automatic, manual, foreign };
    static PruneKind pruneKindOf(std::string_view snapshotName);
    static std::string pruneNoticeMessage(const std::string& volumeName, const std::string& detail,
                                          const std::map<PruneKind, int>& counts);

    void freeSpaceTick(bool requested);
    std::optional<protocol::VolumeFreeSpaceState> refreshFreeSpaceState(const std::string& volumeUUID,
                                                                       const std::optional<std::string>& mountPoint,
                                                                       std::optional<int64_t> totalBytes);
    std::optional<protocol::VolumeFreeSpaceState> cachedFreeSpaceState(const std::string& volumeUUID);
    std::vector<protocol::VolumeFreeSpaceState> freeSpaceStates();
    bool waitForFreeSpace(const std::string& volumeUUID, const std::string& mountPoint, int64_t targetBytes);
    void lowSpacePruneVolume(const std::string& volumeUUID, const SchedulePolicy& policy);
    void pruneForLowSpace(const std::string& volumeUUID, const apfs::VolumeInfo& volume, const SchedulePolicy& policy);
    std::pair<std::vector<PruneCandidate>, int64_t> lowSpacePruneCandidates(const apfs::VolumeInfo& volume,
                                                                            const std::string& volumeUUID,
                                                                            const SchedulePolicy& policy);

    // The scheduler's serial queue (ticks and disk events run here).
    const runtime::QueueRef& queue() const { return queue_; }

private:
    explicit Scheduler(SchedulerParts parts);
    Date now() const;
    void sleep(runtime::Duration d);
    void reportScheduleEvent(ScheduleEventKind kind, const std::string& volumeUUID, SnapshotCadence cadence,
                             const std::string& message, double coolDown);
    enum class CreateOutcome { created, failed, skipped };
    void appendCreateRecord(const apfs::VolumeInfo& volume, const std::string& volumeUUID,
                            const std::optional<std::string>& snapshotName, const std::string& detail,
                            CreateOutcome outcome, const std::optional<std::string>& error, Date start);
    void giveCannotFreeNotice(const std::string& volumeUUID, const std::string& message);
    void noteTickClock(Date wall, bool record);
    void restLifespanExpiry(const std::string& message);
    // Whether one of the mount points shows the snapshot: a user's mount in
    // any user's folder, or the helper's index mount.
    static bool mountedAmong(const std::set<std::string>& mounted, const apfs::VolumeInfo& volume, uint64_t xid);
    std::vector<PruneRules::Snap> pruneView(const std::vector<protocol::SnapshotRecord>& listed,
                                            const std::set<uint64_t>& protectedXIDs) const;

    SchedulerParts parts_;
    oslog::Logger log_{"com.brambleoak.tessarune.helper", "scheduler"};
    runtime::QueueRef queue_;

    mutable std::mutex timerLock_;  // guards the two timers
    std::unique_ptr<runtime::Timer> timer_;
    std::unique_ptr<runtime::Timer> freeSpaceTimer_;
    bool diskEventsStarted_ = false;

    std::mutex freeSpaceLock_;
    std::map<std::string, protocol::VolumeFreeSpaceState> freeSpaceStates_;
    std::optional<Date> nextFreeSpaceTickAt_;
    std::optional<Date> lastFreeSpaceTickAt_;  // the scheduler queue only
    // Volumes whose last low-space deletion freed nothing: free bytes at
    // which pruning may run again. Kept in the state directory
    // (kLowSpaceWaitsFile), so that a restart does not delete one more
    // snapshot that frees nothing; read at the first pruning (again at the
    // next while the read fails), under freeSpaceLock_ like the map.
    std::map<std::string, int64_t> pruneResumesBelow_;
    bool pruneResumesLoaded_ = false;
    uint64_t pruneResumesVersion_ = 0;
    void loadPruneResumesLocked();
    // What the file is to hold, taken under freeSpaceLock_ and written after
    // it is released; nothing while the file could not be read (it would
    // lose the other volumes' waits).
    struct PruneResumesSave {
        uint64_t version = 0;
        std::map<std::string, int64_t> waits;
    };
    std::optional<PruneResumesSave> pruneResumesToSaveLocked();
    void savePruneResumes(const std::optional<PruneResumesSave>& save);
    std::mutex pruneResumesWriteLock_;
    uint64_t pruneResumesWritten_ = 0;  // pruneResumesWriteLock_

    std::mutex attemptLock_;
    std::map<std::string, AttemptRecord> attemptRecords_;
    // When a cadence's newest snapshot was first seen dated in the future;
    // guarded by attemptLock_.
    std::map<std::string, Date> futureDatedSeenAt_;

    std::mutex clockLock_;
    std::optional<std::pair<Date, runtime::BootTime>> lastTickClock_;
    std::optional<runtime::BootTime> expiryRestsUntil_;

    SetGenerations generations_;

    std::mutex notifyLock_;
    std::map<std::string, Date> lastNotifiedAt_;

    std::atomic<uint64_t> tickCounter_{0};
};

// The helper's one scheduler, absent until the environment's first start.
std::shared_ptr<Scheduler> runningScheduler();
void setRunningScheduler(std::shared_ptr<Scheduler> scheduler);

}  // namespace tr::scheduler
