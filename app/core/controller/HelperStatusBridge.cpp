/*
 * Carries the helper's pushed events over to the trackers, the log and the inbox. Each method
 * turns its arguments into a closure that owns its data, and post() queues that closure on the
 * application object. Payloads are decoded before queueing, so the GUI thread only applies
 * finished values. Events posted from one thread are applied in the order they came.
 */
#include "app/core/controller/HelperStatusBridge.hpp"

#include <QCoreApplication>

#include "shared/protocol/RecordJson.hpp"

namespace tr::app {

void HelperStatusBridge::post(std::function<void(const HelperEventTargets&)> apply) {
    // The queued task holds its own share of the targets, so they outlive a bridge destroyed
    // before the task runs.
    auto targets = targets_;
    QPointer<QObject> guard = targets->context;
    auto* app = QCoreApplication::instance();
    // Without an application object there is no event loop to queue on, so the event is dropped.
    if (!app || !guard) return;
    QMetaObject::invokeMethod(
        app,
        [guard, targets, apply = std::move(apply)] {
            // Checked again because the context may have been destroyed while the task was
            // waiting.
            if (guard) apply(*targets);
        },
        Qt::QueuedConnection);
}

void HelperStatusBridge::freeSpaceUpdate(protocol::Data states) {
    auto decoded = protocol::decodeJSON<std::vector<protocol::VolumeFreeSpaceState>>(states.bytes);
    if (!decoded) return;
    post([states = std::move(*decoded)](const HelperEventTargets& t) { t.freeSpace->update(states); });
}

void HelperStatusBridge::scheduleEvent(std::string volumeUUID, std::string cadenceRaw, std::string eventRaw,
                                       std::string message) {
    // Captured by value, since the parameters are gone by the time the task runs.
    post([=](const HelperEventTargets& t) { t.schedule->append(volumeUUID, cadenceRaw, eventRaw, message); });
}

void HelperStatusBridge::indexProgress(std::string volumeUUID, uint64_t snapshotXID, std::string phase,
                                       int64_t filesScanned) {
    post([=](const HelperEventTargets& t) { t.indexProgress->update(volumeUUID, snapshotXID, phase, filesScanned); });
}

void HelperStatusBridge::snapshotSizesUpdate(std::string volumeUUID, protocol::Data sizes) {
    auto decoded = protocol::decodeJSON<std::vector<protocol::SnapshotSizeUpdate>>(sizes.bytes);
    if (!decoded) return;
    post([volumeUUID, updates = std::move(*decoded)](const HelperEventTargets& t) {
        t.sizes->setLatest({volumeUUID, updates});
    });
}

void HelperStatusBridge::monitorAlarm(std::string, std::string, std::string, int64_t, int64_t, std::string,
                                      std::string) {
    // The alarm's details are not passed on; the event only prompts a pass of ingestActivity,
    // which may be unset.
    post([](const HelperEventTargets& t) {
        if (t.ingestActivity) t.ingestActivity();
    });
}

void HelperStatusBridge::snapshotsChanged(std::string volumeUUID) {
    post([volumeUUID](const HelperEventTargets& t) { t.snapshotList->snapshotsChanged(volumeUUID); });
}

void HelperStatusBridge::notificationPosted(protocol::Data notification) {
    auto decoded = HelperNotification::fromJSON(notification.bytes);
    if (!decoded) return;
    post([n = std::move(*decoded)](const HelperEventTargets& t) {
        // Unlike the trackers, the inbox has no shared default and may be null.
        if (t.inbox) t.inbox->ingest(n, true);
    });
}

}  // namespace tr::app
