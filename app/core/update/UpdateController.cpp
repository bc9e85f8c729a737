/*
 * Passes the questions and the check from Updater on to the framework behind updater_, and takes
 * that framework's callbacks in return. checkForUpdates in the base sets the flag before the
 * framework hears of the check; updateCycleFinished clears it again.
 */
#include "app/core/update/UpdateController.hpp"

namespace tr::app {

UpdateController::UpdateController(std::unique_ptr<SoftwareUpdater> updater, HelperDrain::Dependencies drain,
                                   QObject* parent)
    : Updater(parent), updater_(std::move(updater)), drain_(std::move(drain)) {
    // Both members are already initialised here, so a callback made from within start finds drain_
    // ready.
    updater_->start(*this);
}

bool UpdateController::canCheckForUpdates() const { return updater_->canCheckForUpdates(); }

std::string UpdateController::unavailableReason() const { return updater_->unavailableReason(); }

void UpdateController::startUserInitiatedCheck() { updater_->checkForUpdates(); }

void UpdateController::updateCycleFinished() {
    // Observers hear of every end of a cycle, also when no check was running.
    setCheckingForUpdates(false);
}

bool UpdateController::postponeRelaunch(std::function<void()> continuation) {
    HelperDrain::run(drain_, this, std::move(continuation));
    return true;
}

}  // namespace tr::app
