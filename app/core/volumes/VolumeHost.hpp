// What the volume views read of the application's controller and what they
// ask of it. The controller answers through an adapter; widget tests script
// a fake. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::app {

class HelperManager;

class VolumeHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~VolumeHost() override = default;

    virtual const std::vector<volumes::APFSVolume>& volumes() const = 0;
    virtual const std::optional<volumes::APFSVolume>& selected() const = 0;
    virtual bool isLoadingVolumes() const = 0;
    virtual const std::vector<protocol::SnapshotRecord>& snapshots() const = 0;
    virtual int refreshTick() const = 0;
    virtual bool hasFDA() const = 0;
    virtual std::optional<int64_t> snapshotUsage(const std::string& volumeUUID) const = 0;
    // None in tests that leave the helper's state out.
    virtual HelperManager* helperManager() = 0;
    // Uninstalled, here or by hand: the helper is gone for good.
    virtual bool installationRemoved() const { return false; }

    virtual void refreshVolumes(bool force) = 0;
    virtual void recheckAccessAndReload(const volumes::APFSVolume& volume) = 0;
    virtual void recheckFullDiskAccess() = 0;
    virtual void reloadVolumesThenSnapshots(bool forceSizeRefresh, std::function<void()> done) = 0;
    virtual void refreshSnapshots(const volumes::APFSVolume& volume, bool forceSizeRefresh) = 0;
    virtual void restartSnapshotAutoRefresh() = 0;
    virtual void setStatusMessage(const QString& text) = 0;
    virtual void reportActionError(const QString& title, const QString& message) = 0;

    // What the snapshot table reads and asks.
    struct Blocking {
        QString title, detail;
        std::string volumeUUID;
        bool operator==(const Blocking&) const = default;
    };
    virtual bool isLoadingSnapshots() const = 0;
    virtual bool isRefreshingSizes() const = 0;
    virtual std::optional<Blocking> blockingOperation() const = 0;
    virtual int64_t safetyRetentionHours() const = 0;
    // Whether the helper deletes snapshots on its own at all: its "Delete
    // snapshots automatically" switch (none until its settings were read),
    // and whether an unhealthy store pauses every deletion.
    struct AutomaticDeletion {
        std::optional<bool> switchedOn;
        bool pausedByHealth = false;
        bool operator==(const AutomaticDeletion&) const = default;
    };
    virtual AutomaticDeletion automaticDeletion() const = 0;
    // Moves whenever a snapshot was mounted or unmounted.
    virtual int mountStateTick() const = 0;
    // The label goes to the helper as typed; an empty one means none.
    virtual void createSnapshot(const volumes::APFSVolume& volume, const QString& label, bool keep) = 0;
    virtual void deleteSnapshots(const std::vector<protocol::SnapshotRecord>& snapshots,
                                 const volumes::APFSVolume& volume) = 0;
    virtual void mountSnapshots(const std::vector<protocol::SnapshotRecord>& snapshots,
                                const volumes::APFSVolume& volume) = 0;
    virtual void unmountSnapshots(const std::vector<protocol::SnapshotRecord>& snapshots,
                                  const volumes::APFSVolume& volume) = 0;
    // `answered` gets none when the tag was stored, else the failure's text.
    virtual void setTag(const QString& tag, const protocol::SnapshotRecord& snapshot,
                        const volumes::APFSVolume& volume, std::function<void(std::optional<QString>)> answered) = 0;
    virtual void setProtected(bool isProtected, const protocol::SnapshotRecord& snapshot,
                              const volumes::APFSVolume& volume, std::function<void()> done) = 0;
    virtual void revealSnapshot(const protocol::SnapshotRecord& snapshot, const volumes::APFSVolume& volume) = 0;
    virtual void refreshIndexedXIDs(const std::string& volumeUUID) = 0;

signals:
    void volumesChanged();
    void selectedChanged();
    void isLoadingVolumesChanged();
    void snapshotsChanged();
    void refreshTickChanged();
    void hasFDAChanged();
    void snapshotUsageChanged();
    void isLoadingSnapshotsChanged();
    void isRefreshingSizesChanged();
    void blockingOperationChanged();
    void safetyRetentionHoursChanged();
    void automaticDeletionChanged();
    void mountStateTickChanged();
};

}  // namespace tr::app
