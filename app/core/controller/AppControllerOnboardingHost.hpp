// The setup assistant's view of the application: the controller and its
// helper manager.
#pragma once

#include "app/core/onboarding/OnboardingModel.hpp"

namespace tr::app {

class AppController;

// Implements the abstract host by delegation, so the onboarding model can work against
// OnboardingHost without depending on AppController. A new query here also needs its change signal
// connected in the constructor, or listeners will not learn of updates.
class AppControllerOnboardingHost : public OnboardingHost {
    Q_OBJECT
public:
    explicit AppControllerOnboardingHost(AppController& controller, QObject* parent = nullptr);

    bool isRepairWalk() const override;
    bool helperOnline() const override;
    bool hasFullDiskAccess() const override;
    bool canFinish() const override;
    bool isSetupReady() const override;
    HelperStepStatus helperStatus() const override;
    std::optional<std::string> autoEnableActivity() const override;
    std::optional<std::string> autoEnableError() const override;
    std::vector<volumes::APFSVolume> volumes() const override;
    std::optional<std::string> homeMount() const override;
    void markCompleted() override;
    void setPresentedManually(bool v) override;
    void close() override;
    void quit() override;
    void restartAutoRefresh() override;
    void registerHelper() override;
    void autoEnableHelper(std::shared_ptr<Task> task) override;
    void recheckAccess() override;

private:
    // Not owned. A reference cannot be reseated, so one host serves one controller for its whole
    // life.
    AppController& controller_;
};

}  // namespace tr::app
