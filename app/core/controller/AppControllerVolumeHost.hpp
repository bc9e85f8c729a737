// The application's controller as the volume views see it.
#pragma once

#include "app/core/controller/AppController.hpp"
#include "app/core/volumes/VolumeHost.hpp"

namespace tr::app {

// A thin layer over one AppController, which stays the source of the data. Beyond the values
// remembered to detect changes, nothing is cached here, so a getter called after a signal gives
// what the controller holds at that moment.
class AppControllerVolumeHost final : public VolumeHost {
    Q_OBJECT
public:
    // The controller is borrowed, not owned; parent has the usual Qt meaning and deletes this host
    // with itself.
    explicit AppControllerVolumeHost(AppController& controller, QObject* parent = nullptr);

    // Hands on the controller's own list without copying it here, so a caller that needs the
    // contents across a reload must take a copy.
    const std::vector<volumes::APFSVolume>& volumes() const override { return c_.volumes(); }
    const std::optional<volumes::APFSVolume>& selected() const override { return c_.selected(); }
    bool isLoadingVolumes() const override { return c_.isLoadingVolumes(); }
    const std::vector<protocol::SnapshotRecord>& snapshots() const override { return c_.snapshots(); }
    int refreshTick() const override { return c_.refreshTick(); }
    bool hasFDA() const override { return c_.hasFDA(); }
    std::optional<int64_t> snapshotUsage(const std::string& volumeUUID) const override {
        return c_.snapshotUsage(volumeUUID);
    }
    // Not null, as it is the address of a referenced object. It still belongs to the controller,
    // so the caller must not delete it.
    HelperManager* helperManager() override { return &c_.helperManager(); }
    bool installationRemoved() const override { return c_.isInstallationRemoved(); }

    void refreshVolumes(bool force) override { c_.refreshVolumes(force); }
    void recheckAccessAndReload(const volumes::APFSVolume& volume) override { c_.recheckAccessAndReload(volume); }
    void recheckFullDiskAccess() override { c_.recheckFullDiskAccess(); }
    void reloadVolumesThenSnapshots(bool forceSizeRefresh, std::function<void()> done) override {
        // The callback is a by-value parameter, so moving it hands over whatever it captured
        // without a second copy. When it runs is up to the controller.
        c_.reloadVolumesThenSnapshots(forceSizeRefresh, std::move(done));
    }
    void refreshSnapshots(const volumes::APFSVolume& volume, bool forceSizeRefresh) override {
        c_.refreshSnapshots(volume, forceSizeRefresh);
    }
    void restartSnapshotAutoRefresh() override { c_.restartSnapshotAutoRefresh(); }
    void setStatusMessage(const QString& text) override { c_.setStatusMessage(text.toStdString()); }
    void reportActionError(const QString& title, const QString& message) override {
        c_.setActionError(AppController::ActionError::make(title.toStdString(), message.toStdString()));
    }

    bool isLoadingSnapshots() const override { return c_.isLoadingSnapshots(); }
    bool isRefreshingSizes() const override { return c_.isRefreshingSizes(); }
    // Built anew on each call, as the strings need converting; nullopt when the controller has no
    // blocking operation.
    std::optional<Blocking> blockingOperation() const override;
    int64_t safetyRetentionHours() const override { return c_.safetyRetentionHours(); }
    AutomaticDeletion automaticDeletion() const override;
    int mountStateTick() const override { return c_.mountStateTick(); }
    // With keep set the snapshot is requested as protected_, otherwise as expiring.
    void createSnapshot(const volumes::APFSVolume& volume, const QString& label, bool keep) override;
    void deleteSnapshots(const std::vector<protocol::SnapshotRecord>& snapshots,
                         const volumes::APFSVolume& volume) override {
        c_.deleteSnapshots(snapshots, volume);
    }
    void mountSnapshots(const std::vector<protocol::SnapshotRecord>& snapshots,
                        const volumes::APFSVolume& volume) override {
        c_.mountSnapshots(snapshots, volume);
    }
    void unmountSnapshots(const std::vector<protocol::SnapshotRecord>& snapshots,
                          const volumes::APFSVolume& volume) override {
        c_.unmountSnapshots(snapshots, volume);
    }
    void setTag(const QString& tag, const protocol::SnapshotRecord& snapshot, const volumes::APFSVolume& volume,
                std::function<void(std::optional<QString>)> answered) override;
    void setProtected(bool isProtected, const protocol::SnapshotRecord& snapshot, const volumes::APFSVolume& volume,
                      std::function<void()> done) override {
        c_.setProtected(isProtected, snapshot, volume, std::move(done));
    }
    void revealSnapshot(const protocol::SnapshotRecord& snapshot, const volumes::APFSVolume& volume) override {
        c_.revealInFileManager(snapshot, volume);
    }
    void refreshIndexedXIDs(const std::string& volumeUUID) override { c_.refreshIndexedXIDs(volumeUUID); }

private:
    // Must be alive for each call made through this host. Only the automatic-deletion handler
    // checks for a controller that is gone.
    AppController& c_;
    // The state found at construction or last announced. Three signal handlers share it, so a
    // change noticed by one is not announced again by the next.
    AutomaticDeletion lastDeletion_;
};

}  // namespace tr::app
