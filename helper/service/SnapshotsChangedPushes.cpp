#include "helper/service/SnapshotsChangedPushes.hpp"

#include "helper/apfs/APFSManager.hpp"
#include "helper/daemon/HelperEnvironment.hpp"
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
    : sender_(std::move(sender)), queue_(runtime::DispatchQueue::serial(kQueueLabel, runtime::QoS::utility, clock)) {}

void SnapshotsChangedPushes::schedule(const std::string& volumeUUID) {
    const std::string key = toLower(volumeUUID);
    bool wasPending = false;
    {
        std::lock_guard lock(lock_);
        wasPending = !pending_.insert(key).second;
    }
    if (wasPending) return;
    queue_->asyncAfter(kCoalesceDelay, [this, key] { flush(key); });
}

void SnapshotsChangedPushes::flush(const std::string& key) {
    {
        std::lock_guard lock(lock_);
        if (pending_.erase(key) == 0) return;
    }
    sender_(key);
}

void installSnapshotsChangedHook() {
    apfs::APFSManager::setSnapshotsChangedHandler([](const std::string& volumeUUID) {
        if (!SnapshotMutationScope::shared().isActive(volumeUUID)) SnapshotsChangedPushes::shared().schedule(volumeUUID);
        if (auto& history = daemon::HelperEnvironment::shared().history) history->volumesDidChange();
    });
}

}  // namespace tr::service
