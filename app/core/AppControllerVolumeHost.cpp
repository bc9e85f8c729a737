/*
 * Chains the controller's change signals to the host's own, signal to signal, so views bound to a
 * VolumeHost hear of changes without knowing the controller.
 */
#include "app/core/AppControllerVolumeHost.hpp"

namespace tr::app {

AppControllerVolumeHost::AppControllerVolumeHost(AppController& controller, QObject* parent)
    : VolumeHost(parent), c_(controller) {
    connect(&c_, &AppController::volumesChanged, this, &VolumeHost::volumesChanged);
    connect(&c_, &AppController::selectedChanged, this, &VolumeHost::selectedChanged);
    connect(&c_, &AppController::isLoadingVolumesChanged, this, &VolumeHost::isLoadingVolumesChanged);
    connect(&c_, &AppController::snapshotsChanged, this, &VolumeHost::snapshotsChanged);
    connect(&c_, &AppController::refreshTickChanged, this, &VolumeHost::refreshTickChanged);
    connect(&c_, &AppController::hasFDAChanged, this, &VolumeHost::hasFDAChanged);
    // The one pair whose names differ: the controller's per-volume usage signal arrives as
    // snapshotUsageChanged.
    connect(&c_, &AppController::snapshotUsageByVolumeChanged, this, &VolumeHost::snapshotUsageChanged);
}

}  // namespace tr::app
