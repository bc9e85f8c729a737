// The application's update driver: the Updater the menus and the settings
// window use, over the software-update framework. It is the framework's
// delegate: the end of every cycle clears the check flag, and the relaunch
// that installs an update waits until the helper has drained.
#pragma once

#include <memory>

#include "app/core/helper/HelperDrain.hpp"
#include "app/core/update/SoftwareUpdater.hpp"
#include "app/core/update/Updater.hpp"

namespace tr::app {

class UpdateController final : public Updater, private SoftwareUpdater::Delegate {
    Q_OBJECT
public:
    // Starts the updater at once.
    UpdateController(std::unique_ptr<SoftwareUpdater> updater, HelperDrain::Dependencies drain,
                     QObject* parent = nullptr);

    bool canCheckForUpdates() const override;
    std::string unavailableReason() const override;
    SoftwareUpdater& softwareUpdater() { return *updater_; }

protected:
    void startUserInitiatedCheck() override;

private:
    void updateCycleFinished() override;
    bool postponeRelaunch(std::function<void()> continuation) override;

    std::unique_ptr<SoftwareUpdater> updater_;
    HelperDrain::Dependencies drain_;
};

}  // namespace tr::app
