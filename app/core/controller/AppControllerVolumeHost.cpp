/*
 * Lets the volume views work with the application's controller through the VolumeHost interface.
 * The constructor relays the controller's change signals to the host's own; most pass straight
 * through, while the retention and the automatic-deletion state are first compared with a
 * remembered value, so that views hear of them only when they differ. The other methods read the
 * controller or convert between the interface's Qt types and the controller's standard ones.
 */
#include "app/core/controller/AppControllerVolumeHost.hpp"

#include <QPointer>

namespace tr::app {

AppControllerVolumeHost::AppControllerVolumeHost(AppController& controller, QObject* parent)
    : VolumeHost(parent), c_(controller) {
    connect(&c_, &AppController::volumesChanged, this, &VolumeHost::volumesChanged);
    connect(&c_, &AppController::selectedChanged, this, &VolumeHost::selectedChanged);
    connect(&c_, &AppController::isLoadingVolumesChanged, this, &VolumeHost::isLoadingVolumesChanged);
    connect(&c_, &AppController::snapshotsChanged, this, &VolumeHost::snapshotsChanged);
    connect(&c_, &AppController::refreshTickChanged, this, &VolumeHost::refreshTickChanged);
    connect(&c_, &AppController::hasFDAChanged, this, &VolumeHost::hasFDAChanged);
    connect(&c_, &AppController::snapshotUsageByVolumeChanged, this, &VolumeHost::snapshotUsageChanged);
    connect(&c_, &AppController::isLoadingSnapshotsChanged, this, &VolumeHost::isLoadingSnapshotsChanged);
    connect(&c_, &AppController::isRefreshingSizesChanged, this, &VolumeHost::isRefreshingSizesChanged);
    connect(&c_, &AppController::blockingOperationChanged, this, &VolumeHost::blockingOperationChanged);
    connect(&c_, &AppController::mountStateTickChanged, this, &VolumeHost::mountStateTickChanged);
    // The retention is one of the helper's settings.
    connect(&c_, &AppController::helperSettingsChanged, this, [this, last = c_.safetyRetentionHours()]() mutable {
        // The signal covers all the helper settings, so the retention is compared with the copy
        // kept in this mutable lambda. Going from 24 to 48 emits once; when another setting
        // changes later, 48 equals 48 and nothing is emitted.
        if (c_.safetyRetentionHours() == last) return;
        last = c_.safetyRetentionHours();
        emit safetyRetentionHoursChanged();
    });
    // Starting from the present state keeps the first unrelated signal from being announced as a
    // change.
    lastDeletion_ = automaticDeletion();
    // The helper manager may outlive the controller.
    auto deletion = [this, alive = QPointer<AppController>(&c_)] {
        // The null check has to come first: automaticDeletion() reads through c_, which dangles
        // once the controller is gone.
        if (!alive || automaticDeletion() == lastDeletion_) return;
        lastDeletion_ = automaticDeletion();
        emit automaticDeletionChanged();
    };
    // The state is made from the settings, whether they are loaded, and the helper's health, so
    // each of the three signals can change it.
    connect(&c_, &AppController::helperSettingsChanged, this, deletion);
    connect(&c_, &AppController::helperSettingsLoadedChanged, this, deletion);
    connect(&c_.helperManager(), &HelperManager::healthChanged, this, deletion);
}

VolumeHost::AutomaticDeletion AppControllerVolumeHost::automaticDeletion() const {
    AutomaticDeletion d;
    // Until the settings have loaded, switchedOn keeps its default instead of a value the helper
    // has not yet supplied.
    if (c_.helperSettingsLoaded()) d.switchedOn = c_.automaticDeletionEnabled();
    const auto& health = c_.helperManager().health();
    // A missing health report counts as not paused.
    d.pausedByHealth = health && health->blocksAutomaticDeletion();
    return d;
}

std::optional<VolumeHost::Blocking> AppControllerVolumeHost::blockingOperation() const {
    const auto& op = c_.blockingOperation();
    if (!op) return std::nullopt;
    return Blocking{QString::fromStdString(op->title), QString::fromStdString(op->detail), op->volumeUUID};
}

void AppControllerVolumeHost::createSnapshot(const volumes::APFSVolume& volume, const QString& label, bool keep) {
    c_.createSnapshot(volume, label.toStdString(),
                      keep ? AppController::ManualSnapshotDisposition::protected_
                           : AppController::ManualSnapshotDisposition::expiring);
}

void AppControllerVolumeHost::setTag(const QString& tag, const protocol::SnapshotRecord& snapshot,
                                     const volumes::APFSVolume& volume,
                                     std::function<void(std::optional<QString>)> answered) {
    c_.tagSnapshot(tag.toStdString(), snapshot, volume, [answered](std::optional<std::string> error) {
        // An empty callback is allowed: the tag has been sent all the same, and only the outcome
        // is dropped. Otherwise nullopt stands for no error.
        if (!answered) return;
        answered(error ? std::optional(QString::fromStdString(*error)) : std::nullopt);
    });
}

}  // namespace tr::app
