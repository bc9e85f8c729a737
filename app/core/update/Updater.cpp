/*
 * Keeps the checking flag and lets a user-initiated check through only when the subclass allows
 * it.
 */
#include "app/core/update/Updater.hpp"

namespace tr::app {

void Updater::setCheckingForUpdates(bool value) {
    isChecking_ = value;
    emit isCheckingForUpdatesChanged();
}

bool Updater::checkForUpdates() {
    if (!canCheckForUpdates()) return false;
    // Set before the start, so a cycle that ends inside startUserInitiatedCheck still leaves the
    // flag false.
    setCheckingForUpdates(true);
    startUserInitiatedCheck();
    return true;
}

}  // namespace tr::app
