/*
 * Turns snapshot changes into one delayed push per volume. The installed hook calls schedule,
 * which marks the volume's key as pending and queues a flush; the flush clears the mark and calls
 * the sender. Queued flushes hold the state, not the object, so they may still run after it is
 * gone, and then closed keeps them from sending.
 */
#include "helper/service/SnapshotsChangedPushes.hpp"

#include "helper/apfs/APFSManager.hpp"
#include "helper/daemon/HelperEnvironment.hpp"
#include "helper/scheduler/Scheduler.hpp"
#include "helper/service/SnapshotMutationScope.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::service {

SnapshotsChangedPushes& SnapshotsChangedPushes::shared() {
    static SnapshotsChangedPushes* pushes = new SnapshotsChangedPushes([](const std::string& key) {
        daemon::HelperEnvironment::shared().broadcast(
            xpc::Event{std::string(protocol::sel::snapshotsChanged), nlohmann::json::array({key})});
    });
    return *pushes;
}

SnapshotsChangedPushes::SnapshotsChangedPushes(Sender sender, runtime::Clock& clock)
    : state_(std::make_shared<State>()),
      queue_(runtime::DispatchQueue::serial(kQueueLabel, runtime::QoS::utility, clock)) {
    state_->sender = std::move(sender);
}

SnapshotsChangedPushes::~SnapshotsChangedPushes() {
    // The sender must not destroy this object: it runs with this lock held, and the lock is not
    // recursive.
    std::lock_guard send(state_->sendLock);
    state_->closed = true;
}

void SnapshotsChangedPushes::schedule(const std::string& volumeUUID) {
    const std::string key = toLower(volumeUUID);
    bool wasPending = false;
    {
        std::lock_guard lock(state_->lock);
        // A change at 0 ms inserts the key; one at 200 ms finds it there and adds no second flush.
        wasPending = !state_->pending.insert(key).second;
    }
    if (wasPending) return;
    queue_->asyncAfter(kCoalesceDelay, [state = state_, key] { flush(*state, key); });
}

void SnapshotsChangedPushes::flush(State& state, const std::string& key) {
    {
        std::lock_guard lock(state.lock);
        // Erased before the send, so a change that arrives while the sender runs schedules a push
        // of its own.
        if (state.pending.erase(key) == 0) return;
    }
    std::lock_guard send(state.sendLock);
    if (!state.closed) state.sender(key);
}

void installSnapshotsChangedHook() {
    apfs::APFSManager::setSnapshotsChangedHandler([](const std::string& volumeUUID) {
        // Rotation runs again for the changed set, pushed or not.
        if (auto scheduler = scheduler::runningScheduler()) scheduler->bumpSetGeneration(volumeUUID);
        if (!SnapshotMutationScope::shared().isActive(volumeUUID)) SnapshotsChangedPushes::shared().schedule(volumeUUID);
        if (auto& history = daemon::HelperEnvironment::shared().history) history->volumesDidChange();
    });
}

}  // namespace tr::service
