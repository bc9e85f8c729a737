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

    virtual void refreshVolumes(bool force) = 0;
    virtual void recheckAccessAndReload(const volumes::APFSVolume& volume) = 0;
    virtual void recheckFullDiskAccess() = 0;
    virtual void reloadVolumesThenSnapshots(bool forceSizeRefresh, std::function<void()> done) = 0;
    virtual void refreshSnapshots(const volumes::APFSVolume& volume, bool forceSizeRefresh) = 0;
    virtual void restartSnapshotAutoRefresh() = 0;
    virtual void setStatusMessage(const QString& text) = 0;
    virtual void reportActionError(const QString& title, const QString& message) = 0;

signals:
    void volumesChanged();
    void selectedChanged();
    void isLoadingVolumesChanged();
    void snapshotsChanged();
    void refreshTickChanged();
    void hasFDAChanged();
    void snapshotUsageChanged();
};

}  // namespace tr::app
