/*
 * Adapts the application controller and its helper manager to the OnboardingHost interface.
 * Queries are forwarded on each call and nothing is cached here, so an answer reflects the
 * controller's state at that moment. Actions go the same way in the other direction. Change
 * signals from both objects are funnelled into the single changed signal, which carries no detail,
 * so a listener re-reads whatever it shows. The host keeps only a reference, so the controller has
 * to outlive it.
 */
#include "app/core/controller/AppControllerOnboardingHost.hpp"

#include "app/core/controller/AppController.hpp"

namespace tr::app {

// Both loops connect signal to signal, so no slot runs in between. Two loops are needed because a
// braced list deduces one element type: signals of different classes, or with different
// parameters, cannot share it.
AppControllerOnboardingHost::AppControllerOnboardingHost(AppController& controller, QObject* parent)
    : OnboardingHost(parent), controller_(controller) {
    auto& c = controller_;
    auto& m = c.helperManager();
    for (auto signal : {&AppController::onboardingIsRepairChanged, &AppController::hasFDAChanged,
                        &AppController::readinessChanged, &AppController::offlineGraceActiveChanged,
                        &AppController::hasCompletedOnboardingChanged,
                        &AppController::onboardingWasPresentedManuallyChanged, &AppController::volumesChanged})
        connect(&c, signal, this, &OnboardingHost::changed);
    for (auto signal : {&HelperManager::stateChanged, &HelperManager::connectionChanged,
                        &HelperManager::isRepairingChanged, &HelperManager::autoEnableActivityChanged,
                        &HelperManager::autoEnableErrorChanged})
        connect(&m, signal, this, &OnboardingHost::changed);
}

bool AppControllerOnboardingHost::isRepairWalk() const { return controller_.onboardingIsRepair(); }
bool AppControllerOnboardingHost::helperOnline() const { return controller_.helperManager().connection().isOnline(); }
bool AppControllerOnboardingHost::hasFullDiskAccess() const { return controller_.hasFDA(); }
bool AppControllerOnboardingHost::canFinish() const { return controller_.canFinishOnboarding(); }
bool AppControllerOnboardingHost::isSetupReady() const { return controller_.isSetupReady(); }
HelperStepStatus AppControllerOnboardingHost::helperStatus() const { return controller_.helperStepStatus(); }
std::optional<std::string> AppControllerOnboardingHost::autoEnableActivity() const {
    return controller_.helperManager().autoEnableActivity();
}
std::optional<std::string> AppControllerOnboardingHost::autoEnableError() const {
    return controller_.helperManager().autoEnableError();
}
std::vector<volumes::APFSVolume> AppControllerOnboardingHost::volumes() const { return controller_.volumes(); }
std::optional<std::string> AppControllerOnboardingHost::homeMount() const { return controller_.homeVolumeMount(); }
void AppControllerOnboardingHost::markCompleted() { controller_.markOnboardingCompleted(); }
void AppControllerOnboardingHost::setPresentedManually(bool v) { controller_.setOnboardingWasPresentedManually(v); }
// Only lowers the show flag; it does not mark onboarding as completed, which is a separate call to
// markCompleted().
void AppControllerOnboardingHost::close() { controller_.setShowOnboarding(false); }
void AppControllerOnboardingHost::quit() { controller_.quitApplication(); }
void AppControllerOnboardingHost::restartAutoRefresh() { controller_.restartSnapshotAutoRefresh(); }
// tryAgain() has to come before registerHelper(), so the registration starts as a fresh request.
void AppControllerOnboardingHost::registerHelper() {
    // The card's button is the user asking again.
    controller_.helperManager().tryAgain();
    controller_.helperManager().registerHelper();
}
void AppControllerOnboardingHost::autoEnableHelper(std::shared_ptr<Task> task) {
    controller_.helperManager().autoEnableHelper(std::move(task));
}
void AppControllerOnboardingHost::recheckAccess() { controller_.recheckAccessForSetup(); }

}  // namespace tr::app
