// The receiver of the helper's pushed events on a history connection. It
// decodes on the client's thread with the shared decoders and hands each
// event to the GUI thread as one task. A payload that does not decode is
// dropped; nothing is thrown into the client's thread.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/inbox/NotificationInbox.hpp"
#include "shared/protocol/ClientProtocol.hpp"

namespace tr::app {

// Where events land; all of it lives on the GUI thread.
struct HelperEventTargets {
    QPointer<QObject> context;  // events are dropped once it is gone
    SnapshotListChangeTracker* snapshotList = &SnapshotListChangeTracker::shared();
    SnapshotSizesTracker* sizes = &SnapshotSizesTracker::shared();
    IndexProgressTracker* indexProgress = &IndexProgressTracker::shared();
    FreeSpaceTracker* freeSpace = &FreeSpaceTracker::shared();
    ScheduleEventLog* schedule = &ScheduleEventLog::shared();
    NotificationInbox* inbox = nullptr;
    std::function<void()> ingestActivity;  // one pass of the activity store
};

class HelperStatusBridge final : public protocol::TessaruneClientProtocol {
public:
    explicit HelperStatusBridge(std::shared_ptr<const HelperEventTargets> targets) : targets_(std::move(targets)) {}

    void freeSpaceUpdate(protocol::Data states) override;
    void scheduleEvent(std::string volumeUUID, std::string cadenceRaw, std::string eventRaw,
                       std::string message) override;
    void indexProgress(std::string volumeUUID, uint64_t snapshotXID, std::string phase,
                       int64_t filesScanned) override;
    void snapshotSizesUpdate(std::string volumeUUID, protocol::Data sizes) override;
    void monitorAlarm(std::string volumeUUID, std::string volumeName, std::string rootPath, int64_t eventCount,
                      int64_t windowSeconds, std::string snapshotName, std::string snapshotError) override;
    void snapshotsChanged(std::string volumeUUID) override;
    void notificationPosted(protocol::Data notification) override;

private:
    void post(std::function<void(const HelperEventTargets&)> apply);
    std::shared_ptr<const HelperEventTargets> targets_;
};

}  // namespace tr::app
