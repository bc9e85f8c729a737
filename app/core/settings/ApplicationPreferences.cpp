/*
 * Keeps cached copies of a few Boolean preferences and of the login item's state, and announces
 * changes as Qt signals. The two settings classes register their defaults before reading, so an
 * absent key gives the default. Their setters change the cached field, then the store, then emit,
 * so a slot sees the new value in both. The login item's state belongs to the service instead, and
 * the cached flag is read back from it after each attempt.
 */
#include "app/core/settings/ApplicationPreferences.hpp"

#include "app/core/inbox/NotificationAuthorization.hpp"

namespace tr::app {
using namespace prefkeys;

DiffFilterSettings::DiffFilterSettings(Preferences& preferences, QObject* parent)
    : QObject(parent), preferences_(preferences) {
    // Registering also type-checks the loaded values, so it must precede the reads: a string
    // stored under one of these keys empties the store here, and all five then read true.
    preferences_.registerDefaults({{kIgnoreSpotlight, true},
                                   {kIgnoreTrashes, true},
                                   {kIgnoreFSEvents, true},
                                   {kIgnoreDSStore, true},
                                   {kIgnoreDocRevisions, true}});
    spotlight_ = preferences_.boolValue(kIgnoreSpotlight);
    trashes_ = preferences_.boolValue(kIgnoreTrashes);
    fsevents_ = preferences_.boolValue(kIgnoreFSEvents);
    dsstore_ = preferences_.boolValue(kIgnoreDSStore);
    docRevisions_ = preferences_.boolValue(kIgnoreDocRevisions);
}

// `field` and `key` must name the same setting. Equal values are not filtered out.
void DiffFilterSettings::store(bool& field, const char* key, bool v) {
    field = v;
    preferences_.setBool(key, v);
    emit changed();
}

void DiffFilterSettings::setIgnoreSpotlight(bool v) { store(spotlight_, kIgnoreSpotlight, v); }
void DiffFilterSettings::setIgnoreTrashes(bool v) { store(trashes_, kIgnoreTrashes, v); }
void DiffFilterSettings::setIgnoreFSEvents(bool v) { store(fsevents_, kIgnoreFSEvents, v); }
void DiffFilterSettings::setIgnoreDSStore(bool v) { store(dsstore_, kIgnoreDSStore, v); }
void DiffFilterSettings::setIgnoreDocRevisions(bool v) { store(docRevisions_, kIgnoreDocRevisions, v); }

NotificationSettings::NotificationSettings(Preferences& preferences, QObject* parent)
    : QObject(parent), preferences_(preferences) {
    preferences_.registerDefaults({{kAlertsEnabled, false}});
    alertsEnabled_ = preferences_.boolValue(kAlertsEnabled);
}

void NotificationSettings::setAlertsEnabled(bool v) {
    alertsEnabled_ = v;
    preferences_.setBool(kAlertsEnabled, v);
    emit alertsEnabledChanged(v);
    // Asked after the field is set, because the authorization may consult alertsEnabled() itself.
    if (v && authorization_) authorization_->ensureAuthorized([](bool) {});
}

LoginItemManager::LoginItemManager(LoginItemService& service, Preferences& preferences, QObject* parent)
    : QObject(parent), service_(service), preferences_(preferences) {
    isEnabled_ = service_.isEnabled();
}

void LoginItemManager::publishEnabled(bool v) {
    isEnabled_ = v;
    emit isEnabledChanged(v);
}

void LoginItemManager::publishError(std::optional<std::string> e) {
    lastError_ = std::move(e);
    emit lastErrorChanged();
}

void LoginItemManager::refresh() { publishEnabled(service_.isEnabled()); }

void LoginItemManager::setEnabled(bool enabled) {
    Status result = enabled ? service_.registerItem() : service_.unregisterItem();
    publishError(result ? std::nullopt : std::optional<std::string>(result.error().localizedDescription()));
    // Read back even after success: a registration can be accepted and still leave the item off
    // while the system holds it.
    refresh();
}

void LoginItemManager::enableByDefaultIfUndecided() {
    refresh();
    if (preferences_.boolValue(kLoginItemUserHasChosen)) return;
    if (!isEnabled_) {
        setEnabled(true);
        if (!isEnabled_) return;  // the next call tries again
    }
    // Reached only with the item on, so a later switch-off is not undone by this rule.
    preferences_.setBool(kLoginItemUserHasChosen, true);
}

void LoginItemManager::userChose(bool enabled) {
    // Recorded before the attempt, so a failed change still counts as a choice.
    preferences_.setBool(kLoginItemUserHasChosen, true);
    setEnabled(enabled);
}

}  // namespace tr::app
