// The software-update framework under the update driver: started once with
// its delegate, asked whether a check may start now and to check, and
// calling back at the end of each update cycle and before the relaunch
// that installs an update (which the delegate may postpone).
#pragma once

#include <functional>
#include <string>

namespace tr::app {

class SoftwareUpdater {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // On the GUI thread, whatever the cycle's outcome.
        virtual void updateCycleFinished() = 0;
        // On the GUI thread. True holds the relaunch back until
        // `continuation` is called; it is never cancelled.
        virtual bool postponeRelaunch(std::function<void()> continuation) = 0;
    };

    virtual ~SoftwareUpdater() = default;
    // Starts the updater at once with its delegate.
    virtual void start(Delegate& delegate) = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdates() = 0;
    // Why no check can start now, in a sentence for the user.
    virtual std::string unavailableReason() const { return {}; }
};

// Linux: updates come with the package the application was installed from,
// so until a package-manager path is chosen no check can start.
class PackagedSoftwareUpdater final : public SoftwareUpdater {
public:
    void start(Delegate&) override {}
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
    std::string unavailableReason() const override {
        return "Tessarune cannot check for updates now. Updates come with the package it was installed from.";
    }
};

}  // namespace tr::app
