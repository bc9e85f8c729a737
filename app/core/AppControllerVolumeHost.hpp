// The application's controller as the volume views see it.
#pragma once

#include "app/core/AppController.hpp"
#include "app/core/VolumeHost.hpp"

namespace tr::app {

// Adapter without state of its own beyond the reference to the controller: each override forwards
// to c_, and just the texts and the helper manager change form on the way. The matching change
// signals are connected in the constructor, so a new property that notifies needs both an override
// here and a connection there.
class AppControllerVolumeHost final : public VolumeHost {
    Q_OBJECT
public:
    explicit AppControllerVolumeHost(AppController& controller, QObject* parent = nullptr);

    const std::vector<volumes::APFSVolume>& volumes() const override { return c_.volumes(); }
    const std::optional<volumes::APFSVolume>& selected() const override { return c_.selected(); }
    bool isLoadingVolumes() const override { return c_.isLoadingVolumes(); }
    const std::vector<protocol::SnapshotRecord>& snapshots() const override { return c_.snapshots(); }
    int refreshTick() const override { return c_.refreshTick(); }
    bool hasFDA() const override { return c_.hasFDA(); }
    std::optional<int64_t> snapshotUsage(const std::string& volumeUUID) const override {
        return c_.snapshotUsage(volumeUUID);
    }
    // The interface allows for no manager and so returns a pointer; here it is the address of a
    // reference and is not null.
    HelperManager* helperManager() override { return &c_.helperManager(); }

    void refreshVolumes(bool force) override { c_.refreshVolumes(force); }
    void recheckAccessAndReload(const volumes::APFSVolume& volume) override { c_.recheckAccessAndReload(volume); }
    void recheckFullDiskAccess() override { c_.recheckFullDiskAccess(); }
    void reloadVolumesThenSnapshots(bool forceSizeRefresh, std::function<void()> done) override {
        c_.reloadVolumesThenSnapshots(forceSizeRefresh, std::move(done));
    }
    void refreshSnapshots(const volumes::APFSVolume& volume, bool forceSizeRefresh) override {
        c_.refreshSnapshots(volume, forceSizeRefresh);
    }
    void restartSnapshotAutoRefresh() override { c_.restartSnapshotAutoRefresh(); }
    // Widgets speak QString and the controller std::string; toStdString() converts to UTF-8.
    void setStatusMessage(const QString& text) override { c_.setStatusMessage(text.toStdString()); }
    void reportActionError(const QString& title, const QString& message) override {
        c_.setActionError(AppController::ActionError::make(title.toStdString(), message.toStdString()));
    }

private:
    // Not owned. The controller must outlive this adapter, since the overrides all go through it.
    AppController& c_;
};

}  // namespace tr::app
