/*
 * Adapts the helper's environment to the interfaces the scheduler works with, and ties the
 * scheduler's life to the environment's start and stop. The first start builds the parts, makes
 * the scheduler, checks its clock, publishes it and starts two timers and disk arbitration. A
 * later start finds the published scheduler and starts those three again, and a stop stops it. The
 * adapters and hooks keep references to the environment, so it has to outlive them.
 */
#include "helper/scheduler/SchedulerStart.hpp"

#include "helper/apfs/APFSManager.hpp"
#include "helper/apfs/SnapshotTagStore.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/SchedulerMessages.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/volumes/VolumeService.hpp"

namespace tr::scheduler {

namespace {

// The environment as the scheduler's notifier.
class EnvironmentNotifier final : public ScheduleEventNotifier {
public:
    EnvironmentNotifier(daemon::HelperEnvironment& environment, SchedulerServiceHooks hooks)
        : environment_(environment), hooks_(std::move(hooks)) {}

    void broadcastScheduleEvent(const std::string& volumeUUID, const std::string& cadenceRaw,
                                const std::string& eventRaw, const std::string& message) override {
        // The arguments travel as a positional array, so their order is part of the message:
        // volume, cadence, event, then text.
        environment_.broadcast(xpc::Event{std::string(protocol::sel::scheduleEvent),
                                          nlohmann::json::array({volumeUUID, cadenceRaw, eventRaw, message})});
    }
    void notifyScheduleEvent(ScheduleEventKind kind, const std::string& volumeUUID,
                             const std::string& message) override {
        environment_.notifyScheduleEvent(kind, volumeUUID, message);
    }
    void broadcastFreeSpaceStates(const std::string& json) override {
        // The JSON text goes out as one base64 string, so the event carries a single argument
        // however many volumes it describes.
        environment_.broadcast(xpc::Event{std::string(protocol::sel::freeSpaceUpdate),
                                          nlohmann::json::array({xpc::base64Encode(json)})});
    }
    void evaluateFreeSpace(const std::vector<protocol::VolumeFreeSpaceState>& states,
                           const std::set<std::string>& pruning, const std::vector<volumes::APFSVolume>& list) override {
        environment_.notifications.evaluateFreeSpace(states, pruning, list);
    }
    void scheduleSnapshotsChanged(const std::string& volumeUUID) override {
        // The hook may be left empty, and calling an empty std::function would throw.
        if (hooks_.scheduleSnapshotsChanged) hooks_.scheduleSnapshotsChanged(volumeUUID);
    }

private:
    daemon::HelperEnvironment& environment_;
    SchedulerServiceHooks hooks_;
};

// The environment's history manager as the scheduler's history.
class EnvironmentHistory final : public SchedulerHistory {
public:
    explicit EnvironmentHistory(daemon::HelperEnvironment& environment) : environment_(environment) {}

    void registerCreatedSnapshot(const std::string& volumeUUID, uint64_t xid, const std::string& name,
                                 Date createdAt) override {
        // Dereferenced without a test: the provider in firstStart hands out this adapter only
        // while the environment has a history.
        auto& history = *environment_.history;
        auto volume = history.resolve(volumeUUID);
        // A volume that cannot be resolved and a record that cannot be written end in the same
        // status, so either is logged below and neither reaches the caller.
        Status registered = volume.ok()
                                ? history.registerCreatedSnapshot(*volume, {.name = name, .xid = xid, .createdAt = createdAt})
                                : Status(volume.takeError());
        // The snapshot stands; the history catches it up at the next reconcile.
        if (!registered.ok())
            oslog::Logger("com.brambleoak.tessarune.helper", "scheduler")
                .error("history record failed: " + registered.error().localizedDescription());
    }
    void snapshotDeleted(const std::string& volumeUUID, uint64_t xid) override {
        environment_.history->snapshotDeleted(volumeUUID, xid);
    }
    std::shared_ptr<void> withdrawFromIndexing(const apfs::VolumeInfo& volume, uint64_t xid) override {
        // The withdrawal is moved to the heap behind a pointer to void: the scheduler can hold it
        // without knowing its type, and its destructor still runs when the last copy goes.
        return std::make_shared<history::IndexWithdrawal>(environment_.history->withdrawFromIndexing(volume, xid));
    }

private:
    daemon::HelperEnvironment& environment_;
};

void firstStart(daemon::HelperEnvironment& environment, const SchedulerServiceHooks& hooks) {
    if (auto added = environment.settings.applyExclusionDefaultUpgrades(); !added.empty()) {
        std::string rules;
        // The separator goes before each rule but the first, so two rules a and b are logged as
        // "a, b".
        for (const auto& rule : added) rules += (rules.empty() ? "" : ", ") + rule;
        HelperLog::info(HelperLog::scheduler::exclusionDefaultsAdded(added.size(), rules));
    }
    // Protection follows a snapshot whose identity the listing re-mapped.
    apfs::APFSManager::setSnapshotIdentityMigrator(
        [&environment](const apfs::VolumeInfo& volume, const std::map<uint64_t, uint64_t>& mapping) {
            // The environment is captured by reference because this callback stays installed after
            // firstStart has returned.
            return environment.protection.remapXIDs(mapping, volume.uuid, volume.mountPoint);
        });
    // Alive as long as the helper, like the environment.
    static auto* layer = new SystemSnapshotLayer();
    // A static is initialised once, so this notifier keeps the hooks of the first call. The parts
    // take a plain pointer, which stays valid because the object is not deleted.
    static auto* notifier = new EnvironmentNotifier(environment, hooks);
    // Being static, it can be named in the history provider below without a capture.
    static auto* history = new EnvironmentHistory(environment);
    // Designated initialisers must follow the order in which SchedulerParts declares its members;
    // a new entry goes in at its declared place.
    SchedulerParts parts{
        .persistence = &environment.persistence,
        .settings = &environment.settings,
        .protection = &environment.protection,
        .clocks = &environment.clocks,
        .names = &environment.names,
        .volumes = &environment.volumes,
        .snapshots = layer,
        .clientNotifier = notifier,
        // Only volumes that can hold snapshots, as the inventory of the snapshot layer.
        .volumeListProvider =
            [] {
                // The list is read afresh at each call, so volumes that came or went since the
                // start are seen.
                auto listed = volumes::VolumeService::shared().listVolumes(false, false);
                std::erase_if(listed, [](const volumes::APFSVolume& v) { return !v.isAPFSData; });
                return listed;
            },
        .healthBlocksAutomaticDeletion =
            [&environment] { return environment.health.persistenceHealth().blocksAutomaticDeletion(); },
        .removeTag = [](const std::string& uuid, const std::string& mountPoint,
                        uint64_t xid) { apfs::SnapshotTagStore::shared().removeTag(uuid, mountPoint, xid); },
        .removeArtifacts = [](const std::string& uuid,
                              uint64_t xid) { DiffResult::removeTemporaryArtifacts(uuid, std::vector<uint64_t>{xid}); },
        .beginMutation = hooks.beginMutation,
        .endMutation = hooks.endMutation,
        // Absent when the history database could not be opened.
        .history = [&environment]() -> SchedulerHistory* { return environment.history ? history : nullptr; },
        .clock = &runtime::Clock::system(),
        .sleep = {},
        .startDiskEvents = hooks.startDiskEvents,
    };
    auto scheduler = Scheduler::make(std::move(parts));
    // The clock check comes before the timers, so no tick of theirs can run ahead of it.
    scheduler->checkClockAtStart();
    // From here on the start and stop hooks can find the scheduler; they hold no pointer of their
    // own.
    setRunningScheduler(scheduler);
    // The change monitor is created here, before the scheduler's timers start.
    scheduler->startTickTimer();
    scheduler->startFreeSpaceTimer();
    scheduler->startDiskArbitration();
    // Marked only after the timers and disk arbitration have been started.
    environment.markSchedulerStarted();
    oslog::Logger("com.brambleoak.tessarune.helper", "scheduler").info("scheduler started");
}

}  // namespace

// The start hook holds its own copy of the service hooks, so the caller's object may go once this
// returns.
void installScheduler(daemon::HelperEnvironment& environment, SchedulerServiceHooks hooks) {
    // A failed lookup answers no name rather than an error.
    environment.setVolumeNameLookup([](const std::string& uuid) -> std::optional<std::string> {
        auto info = apfs::APFSManager::volumeInfo(uuid);
        if (!info.ok()) return std::nullopt;
        return info->name;
    });
    environment.addStartHook([&environment, hooks](bool first) {
        // Returning here keeps the first start out of the branch below, which would start the
        // timers a second time.
        if (first) return firstStart(environment, hooks);
        // Without a published scheduler a resume does nothing and logs nothing.
        if (auto scheduler = runningScheduler()) {
            scheduler->startTickTimer();
            scheduler->startFreeSpaceTimer();
            scheduler->startDiskArbitration();
            oslog::Logger("com.brambleoak.tessarune.helper", "scheduler").info("scheduler started");
        }
    });
    environment.addStopHook([] {
        // A stop before the first start finds no scheduler and is a no-op.
        if (auto scheduler = runningScheduler()) scheduler->stop();
    });
}

}  // namespace tr::scheduler
