/*
 * Drives the scheduler's periodic work from one serial queue. Each tick checks that the schedules
 * are readable, compares the wall clock with the boot clock, sometimes starts a lifespan pass, and
 * then hands each eligible volume's pass to that volume's own queue. Clock trouble found by a tick
 * or at start sets a rest period, held under clockLock_ with the last tick's times. Timers and
 * queued blocks hold only weak pointers, so pending work does not keep the scheduler alive.
 */
#include "helper/scheduler/Scheduler.hpp"
#include "helper/scheduler/SchedulerSupport.hpp"

#include <sys/timex.h>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helper/stores/StateFiles.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::scheduler {

namespace {

std::mutex runningLock;
// The slot is allocated and not freed, so static destruction at exit does not tear down a
// scheduler through it. Callers must hold runningLock.
std::shared_ptr<Scheduler>& runningSlot() {
    static auto* slot = new std::shared_ptr<Scheduler>();  // lives as long as the helper
    return *slot;
}

}  // namespace

std::shared_ptr<Scheduler> runningScheduler() {
    std::lock_guard guard(runningLock);
    return runningSlot();
}

void setRunningScheduler(std::shared_ptr<Scheduler> scheduler) {
    std::lock_guard guard(runningLock);
    runningSlot() = std::move(scheduler);
}

// Shared ownership is a must: the start methods and passes call weak_from_this, which yields an
// empty pointer for an object no shared_ptr owns.
std::shared_ptr<Scheduler> Scheduler::make(SchedulerParts parts) {
    return std::shared_ptr<Scheduler>(new Scheduler(std::move(parts)));
}

Scheduler::Scheduler(SchedulerParts parts) : parts_(std::move(parts)) {
    // The default clock has to be set first, as the queue made next dereferences it.
    if (!parts_.clock) parts_.clock = &runtime::Clock::system();
    queue_ = runtime::DispatchQueue::serial(kQueueLabel, runtime::QoS::utility, *parts_.clock);
}

Scheduler::~Scheduler() { stop(); }

Date Scheduler::now() const { return Date::fromTimePoint(parts_.clock->now()); }

void Scheduler::sleep(runtime::Duration d) {
    if (parts_.sleep) return parts_.sleep(d);
    auto done = std::make_shared<runtime::Semaphore>();
    // The alarm is kept in a local until the wait ends, and the semaphore is shared with its
    // callback, so the callback cannot signal a destroyed one.
    auto alarm = parts_.clock->at(parts_.clock->uptime() + d, [done] { done->signal(); });
    done->wait();
}

void Scheduler::startTickTimer() {
    std::lock_guard guard(timerLock_);
    if (timer_) return;
    std::weak_ptr<Scheduler> weak = weak_from_this();
    timer_ = runtime::Timer::everyMinute(queue_, kTickOffset, [weak] {
        if (auto self = weak.lock()) self->tick();
    }, *parts_.clock);
}

void Scheduler::startFreeSpaceTimer() {
    std::lock_guard guard(timerLock_);
    if (freeSpaceTimer_) return;
    std::weak_ptr<Scheduler> weak = weak_from_this();
    freeSpaceTimer_ = runtime::Timer::repeating(queue_, kFreeSpaceInterval, [weak] {
        if (auto self = weak.lock()) self->freeSpaceTick(false);
    }, *parts_.clock, kFreeSpaceFirstDelay);
}

void Scheduler::startDiskArbitration() {
    std::lock_guard guard(timerLock_);
    // The disk-event source lives for the process once made.
    if (diskEventsStarted_) return;
    diskEventsStarted_ = true;
    if (!parts_.startDiskEvents) return;
    std::weak_ptr<Scheduler> weak = weak_from_this();
    parts_.startDiskEvents(queue_, [weak] {
        if (auto self = weak.lock()) self->freeSpaceTick(true);
    });
}

// Moves the timers out under timerLock_ and cancels them after releasing it, so cancelling does
// not run with the lock held. A second call finds both empty and returns without logging, which
// lets the destructor call this after an explicit stop.
void Scheduler::stop() {
    std::unique_ptr<runtime::Timer> tick, freeSpace;
    {
        std::lock_guard guard(timerLock_);
        tick = std::move(timer_);
        freeSpace = std::move(freeSpaceTimer_);
    }
    if (!tick && !freeSpace) return;
    if (tick) tick->cancel();
    if (freeSpace) freeSpace->cancel();
    log_.info("scheduler stopped");
}

bool Scheduler::timersRunning() const {
    std::lock_guard guard(timerLock_);
    return timer_ && freeSpaceTimer_;
}

std::optional<std::vector<ParsedSnapshot>> Scheduler::inventory(const apfs::VolumeInfo& volume) {
    return scheduler::inventory(volume.uuid, [&] { return parts_.snapshots->listSnapshots(volume); });
}

void Scheduler::tick() {
    // The counter is raised before use, so the first tick is number 1. With a period of 5, the
    // remainder is 1 at ticks 1, 6 and 11: the lifespan pass runs at the first tick, then at every
    // fifth.
    const uint64_t count = ++tickCounter_;
    {
        auto& store = *parts_.persistence;
        std::lock_guard guard(store.lock());
        store.loadIfNeeded();
        // Nothing runs while the schedules cannot be read.
        if (store.loadFailureDescription()) return;
    }
    const auto listed = parts_.volumeListProvider ? parts_.volumeListProvider() : std::vector<volumes::APFSVolume>{};
    const Date tickTime = now();
    noteTickClock(tickTime, count % kLifespanTickPeriod == 1);
    for (const auto& volume : listed) parts_.clocks->firstSeenAt(volume.id, tickTime);
    if (count % kLifespanTickPeriod == 1) runLifespanPass();

    const auto policies = parts_.persistence->allPolicies();
    if (policies.empty()) return;
    std::set<std::string> listedKeys;
    // Policy keys are looked up in this set as they stand, so volume ids are lowered to match.
    for (const auto& volume : listed) listedKeys.insert(toLower(volume.id));
    // One time is shared by all the passes of this tick, so waiting in a busy volume queue does
    // not shift the moment its cadences are judged by.
    const Date passTime = now();
    std::weak_ptr<Scheduler> weak = weak_from_this();
    for (const auto& [key, policy] : policies) {
        if (!listedKeys.count(key)) continue;
        auto info = parts_.snapshots->volumeInfo(key);
        if (!info.ok()) continue;
        if (isBackupRole(info->role)) continue;
        if (!policy.isTracked()) continue;
        // The block owns copies of the key, volume and policy, because it may run after this
        // loop's data is gone.
        parts_.volumes->queue(key)->async([weak, key, volume = *info, policy, passTime] {
            if (auto self = weak.lock()) self->runVolumePass(key, volume, policy, passTime);
        });
    }
}

// Compares how far both clocks moved since the last tick. If boot time advanced 60 s and the wall
// clock 7260 s, the step is 7200 s, above the 3600 s limit, and is reported as forward by 2 hours.
// The first tick has nothing to compare with.
void Scheduler::noteTickClock(Date wall, bool record) {
    const auto boot = parts_.clock->bootTime();
    std::optional<double> step;
    {
        std::lock_guard guard(clockLock_);
        if (lastTickClock_) {
            const double wallSeconds = wall.sinceReferenceDate - lastTickClock_->first.sinceReferenceDate;
            const double bootSeconds = std::chrono::duration<double>(boot - lastTickClock_->second).count();
            if (std::fabs(wallSeconds - bootSeconds) > kClockStepLimit) step = wallSeconds - bootSeconds;
        }
        lastTickClock_ = {wall, boot};
    }
    // Handled after the block above because restLifespanExpiry takes clockLock_ itself, and that
    // mutex is not recursive.
    if (step) {
        const double hours = std::fabs(*step) / 3600;
        restLifespanExpiry(fmt::format(
            "The system clock was set {} by {}. Tessarune removes no snapshot by age until tomorrow, so that none "
            "goes because of a wrong date.",
            *step > 0 ? "forward" : "back",
            hours >= 48 ? fmt::format("{:.0f} days", hours / 24) : fmt::format("{:.0f} hours", hours)));
    }
    // What a later start compares an unsynchronised clock with.
    if (record) {
        const nlohmann::json stored = {{"lastTickAt", formatISO8601(wall)}};
        if (auto written = stores::writeStateFileEnsuringDirectory(stores::kSchedulerClockFile, stored.dump());
            !written.ok())
            log_.error("could not record the tick's time: " + written.error().localizedDescription());
    }
}

// The end is set in boot time, so a further change of the wall clock cannot shorten the rest.
// Another call replaces the end and so starts the 24 hours afresh.
void Scheduler::restLifespanExpiry(const std::string& message) {
    {
        std::lock_guard guard(clockLock_);
        expiryRestsUntil_ = parts_.clock->bootTime() + kExpiryRest;
    }
    log_.error("lifespan expiry paused for 24 hours: " + message);
    broadcastScheduleEvent("", "", std::string(eventRaw(ScheduleEventKind::clockChanged)), message);
    parts_.clientNotifier->notifyScheduleEvent(ScheduleEventKind::clockChanged, "", message);
}

bool Scheduler::lifespanExpiryResting() {
    std::lock_guard guard(clockLock_);
    return expiryRestsUntil_ && parts_.clock->bootTime() < *expiryRestsUntil_;
}

// Rests expiry only on evidence: a synchronised clock, an unreadable file, malformed JSON or a
// missing time each end the check quietly. With a last tick three days back, ahead is 259200 s,
// over the one-day limit, and the message says 3 days.
void Scheduler::checkClockAtStart() {
    bool unsynchronised = false;
    if (parts_.clockUnsynchronised) {
        unsynchronised = parts_.clockUnsynchronised();
    } else {
        struct timex state {};
        // A zeroed timex asks for no adjustment, so the call only reads the kernel's clock state.
        unsynchronised = ::adjtimex(&state) == TIME_ERROR;
    }
    if (!unsynchronised) return;
    auto read = stores::readStateFile(stores::kSchedulerClockFile);
    if (read.outcome != stores::FileRead::Outcome::read) return;
    // Parsing with exceptions off gives a discarded value for bad input, which the is_object test
    // then rejects.
    const auto stored = nlohmann::json::parse(read.data, nullptr, false);
    if (!stored.is_object() || !stored.contains("lastTickAt") || !stored["lastTickAt"].is_string()) return;
    const auto lastTick = parseISO8601(stored["lastTickAt"].get<std::string>());
    if (!lastTick) return;
    const double ahead = now().sinceReferenceDate - lastTick->sinceReferenceDate;
    if (ahead <= 86400) return;
    restLifespanExpiry(fmt::format(
        "The system clock is not synchronised and reads {:.0f} days past Tessarune's last check. Tessarune removes no "
        "snapshot by age until tomorrow, so that none goes because of a wrong date.",
        ahead / 86400));
}

// Only queues the work: each tracked volume outside the backup role gets its expiry on its own
// queue, in line with its volume passes.
void Scheduler::runLifespanPass() {
    const auto listed = parts_.volumeListProvider ? parts_.volumeListProvider() : std::vector<volumes::APFSVolume>{};
    std::weak_ptr<Scheduler> weak = weak_from_this();
    for (const auto& volume : listed) {
        auto info = parts_.snapshots->volumeInfo(volume.id);
        if (!info.ok()) continue;
        if (isBackupRole(info->role)) continue;
        if (!parts_.persistence->policy(volume.id).isTracked()) continue;
        parts_.clocks->firstSeenAt(volume.id, now());
        parts_.volumes->queue(volume.id)->async([weak, info = *info, uuid = volume.id] {
            if (auto self = weak.lock()) self->pruneExpiredLifespans(info, uuid);
        });
    }
}

void Scheduler::runVolumePass(const std::string& volumeUUID, const apfs::VolumeInfo& volume,
                              const SchedulePolicy& policy, Date passTime) {
    auto snapshots = inventory(volume);
    // Without an inventory neither creation nor rotation runs.
    if (!snapshots) return;
    if (policy.enabled) {
        for (auto cadence : SnapshotCadence::allCases()) {
            if (!policy.enabledCadences.count(cadence)) continue;
            // Every cadence judges from the inventory taken above.
            if (auto occurrence = dueOccurrence(cadence, volumeUUID, *snapshots, passTime))
                createAutomaticSnapshot(cadence, volume, volumeUUID, policy, *occurrence);
        }
    }
    // Stands outside the enabled test, so a policy with creation switched off still has its
    // surplus rotated. The generation is recorded as pruned only when rotateByCount reports
    // completion.
    if (generations_.needsRotation(volumeUUID)) {
        if (rotateByCount(policy, volume, volumeUUID))
            generations_.recordPruned(volumeUUID, generations_.current(volumeUUID));
    }
}

}  // namespace tr::scheduler
