// What posters and the helper's event receiver see of the notification
// inbox; the application's one is the NotificationStore (inbox/).
#pragma once

#include <QObject>

#include <optional>
#include <string>
#include <vector>

#include "shared/events/HelperNotification.hpp"

namespace tr::app {

struct InboxPost {
    std::string title;
    std::string message;
    NotificationCategory category = NotificationCategory::info;
    NotificationImportance importance = NotificationImportance::normal;
    std::optional<std::string> volumeUUID;
    std::optional<std::string> volumeName;
    std::optional<std::string> deepLink;
    std::optional<std::string> dedupeKey;
    std::optional<double> cooldown;
};

class NotificationInbox {
public:
    virtual ~NotificationInbox() = default;
    virtual void post(const InboxPost& notice) = 0;
    virtual void ingest(const HelperNotification& notification, bool alert) = 0;
    // Reads what the helper logged since last time, then retries forwarding.
    virtual void syncWithHelper() = 0;
    virtual std::optional<std::string> persistenceMessage() const = 0;
};

// Tests' inbox: keeps what it was given.
class InMemoryNotificationInbox final : public NotificationInbox {
public:
    void post(const InboxPost& notice) override { posted.push_back(notice); }
    void ingest(const HelperNotification& notification, bool alert) override {
        ingested.push_back({notification, alert});
    }
    void syncWithHelper() override {}
    // Memory is this stand-in's design, not a degraded store.
    std::optional<std::string> persistenceMessage() const override { return std::nullopt; }

    std::vector<InboxPost> posted;
    std::vector<std::pair<HelperNotification, bool>> ingested;
};

}  // namespace tr::app
