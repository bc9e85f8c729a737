// The helper's one notification poster: per-key cooldowns that survive a
// restart (notifications-state.json), then for every notice the log line,
// a push to every connected client and the offer to the e-mail notifier.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "helper/notify/EmailNotifier.hpp"
#include "shared/events/HelperNotification.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/runtime/Clock.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::notify {

class HelperNotifications {
public:
    using Push = std::function<void(const std::string& json)>;

    static constexpr double kStateLifetime = 604800;  // 7 days
    static constexpr double kLowSpaceCooldown = 21600;
    static constexpr const char* kEmailFailureKey = "emailDeliveryFailure";

    // Installs the notifier's failure hooks; the state file is read later.
    explicit HelperNotifications(EmailNotifier& email, runtime::Clock& clock = runtime::Clock::system());
    ~HelperNotifications();
    HelperNotifications(const HelperNotifications&) = delete;
    HelperNotifications& operator=(const HelperNotifications&) = delete;

    EmailNotifier& email() { return email_; }
    void setPush(Push push);

    // Through the per-key cooldown when the notice has a dedupe key.
    void post(const HelperNotification& notification);
    // No cooldown, no bookkeeping.
    void deliver(const HelperNotification& notification);
    // Forgets the key and delivers a resolution, open or not.
    void resolve(const std::string& dedupeKey, const std::string& title, const std::string& message);
    bool hasOpenNotice(const std::string& dedupeKey);

    void evaluateFreeSpace(const std::vector<protocol::VolumeFreeSpaceState>& states,
                           const std::set<std::string>& lowSpacePruningVolumes, const std::vector<volumes::APFSVolume>& volumes);

    void reportEmailDeliveryFailure(const std::string& host, const std::string& error);
    void reportEmailDeliveryRecovered();

private:
    Date now() const;
    void loadStateIfNeeded();  // lock held
    void saveState();          // lock held

    EmailNotifier& email_;
    runtime::Clock& clock_;
    std::mutex pushLock_;
    Push push_;
    std::mutex lock_;  // guards the map, stateLoaded_ and the state file
    std::map<std::string, Date> lastPostedByKey_;
    bool stateLoaded_ = false;
};

// The state file's content: {"lastPostedByKey": {key: ISO 8601 date}}.
std::string encodeNotificationState(const std::map<std::string, Date>& lastPostedByKey);
std::optional<std::map<std::string, Date>> decodeNotificationState(std::string_view text);

}  // namespace tr::notify
