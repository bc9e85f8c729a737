// The application's software-update driver as the menus and the settings
// window see it: whether a user-initiated check may start now, and starting
// one. Until a package-manager path is chosen the default answers that it
// cannot check now; the update driver later derives from this.
#pragma once

#include <QObject>

#include <string>

namespace tr::app {

class Updater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Decided by the updater alone, at the moment of asking.
    virtual bool canCheckForUpdates() const = 0;
    // Why no check can start now, in a sentence for the user.
    virtual std::string unavailableReason() const { return {}; }

    bool isCheckingForUpdates() const { return isChecking_; }
    // Emits on every assignment, an equal value included.
    void setCheckingForUpdates(bool value);

    // The "Check for Updates…" command: asks, marks the check, starts it.
    // A refused check changes nothing, the flag included. Answers whether a
    // check started.
    bool checkForUpdates();

signals:
    void isCheckingForUpdatesChanged();

protected:
    virtual void startUserInitiatedCheck() = 0;

private:
    bool isChecking_ = false;
};

class UnavailableUpdater final : public Updater {
    Q_OBJECT
public:
    using Updater::Updater;
    bool canCheckForUpdates() const override { return false; }
    std::string unavailableReason() const override {
        return "Tessarune cannot check for updates now. Updates come with the package it was installed from.";
    }

protected:
    void startUserInitiatedCheck() override {}
};

}  // namespace tr::app
