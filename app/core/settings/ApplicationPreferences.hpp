// The preferences that belong to the application rather than the helper:
// the comparison filters, whether alerts are shown, and the login item with
// its rule of turning itself on once until the user has chosen.
#pragma once

#include <QObject>

#include <optional>
#include <string>

#include "app/core/settings/Preferences.hpp"
#include "app/platform/LoginItemService.hpp"

namespace tr::app {

class NotificationAuthorization;

namespace prefkeys {
inline constexpr const char* kIgnoreSpotlight = "diff.ignore.spotlight";
inline constexpr const char* kIgnoreTrashes = "diff.ignore.trashes";
inline constexpr const char* kIgnoreFSEvents = "diff.ignore.fseventsd";
inline constexpr const char* kIgnoreDSStore = "diff.ignore.dsstore";
inline constexpr const char* kIgnoreDocRevisions = "diff.ignore.docRevisions";
inline constexpr const char* kAlertsEnabled = "notifications.alertsEnabled";
inline constexpr const char* kLoginItemUserHasChosen = "loginItem.userHasChosen";
}  // namespace prefkeys

class DiffFilterSettings : public QObject {
    Q_OBJECT
public:
    explicit DiffFilterSettings(Preferences& preferences, QObject* parent = nullptr);

    bool ignoreSpotlight() const { return spotlight_; }
    bool ignoreTrashes() const { return trashes_; }
    bool ignoreFSEvents() const { return fsevents_; }
    bool ignoreDSStore() const { return dsstore_; }
    bool ignoreDocRevisions() const { return docRevisions_; }
    void setIgnoreSpotlight(bool v);
    void setIgnoreTrashes(bool v);
    void setIgnoreFSEvents(bool v);
    void setIgnoreDSStore(bool v);
    void setIgnoreDocRevisions(bool v);

signals:
    void changed();

private:
    void store(bool& field, const char* key, bool v);
    Preferences& preferences_;
    bool spotlight_, trashes_, fsevents_, dsstore_, docRevisions_;
};

class NotificationSettings : public QObject {
    Q_OBJECT
public:
    NotificationSettings(Preferences& preferences, QObject* parent = nullptr);
    // Set once the authorization object exists; turning alerts on asks it.
    void setAuthorization(NotificationAuthorization* authorization) { authorization_ = authorization; }

    bool alertsEnabled() const { return alertsEnabled_; }
    void setAlertsEnabled(bool v);

signals:
    void alertsEnabledChanged(bool);

private:
    Preferences& preferences_;
    NotificationAuthorization* authorization_ = nullptr;
    bool alertsEnabled_;
};

class LoginItemManager : public QObject {
    Q_OBJECT
public:
    LoginItemManager(LoginItemService& service, Preferences& preferences, QObject* parent = nullptr);

    bool isEnabled() const { return isEnabled_; }
    const std::optional<std::string>& lastError() const { return lastError_; }

    void setEnabled(bool enabled);
    void enableByDefaultIfUndecided();
    void refresh();
    // The user's own choice: settles the question, then applies it.
    void userChose(bool enabled);

signals:
    void isEnabledChanged(bool);
    void lastErrorChanged();

private:
    void publishEnabled(bool v);
    void publishError(std::optional<std::string> e);

    LoginItemService& service_;
    Preferences& preferences_;
    bool isEnabled_ = false;
    std::optional<std::string> lastError_;
};

}  // namespace tr::app
