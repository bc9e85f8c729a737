/*
 * Decides which notices go out and hands each of them to the notification log, the push callback
 * and the e-mail notifier. A notice with a dedupe key first passes a cooldown check against a map
 * of last posting times, which is loaded on first use and written back after each change. The same
 * map tells which notices are open: posting records a key, resolving removes it. Low free space
 * and failing mail are turned into notices here and take the same path. lock_ guards the map and
 * is released before anything is delivered.
 */
#include "helper/notify/HelperNotifications.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "helper/log/HelperLog.hpp"
#include "helper/log/NoticeMessages.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/core/ByteCount.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/events/NotificationLog.hpp"

namespace tr::notify {

std::string encodeNotificationState(const std::map<std::string, Date>& lastPostedByKey) {
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    for (const auto& [key, date] : lastPostedByKey) keys[key] = formatISO8601(date);
    nlohmann::ordered_json j;
    j["lastPostedByKey"] = std::move(keys);
    return j.dump();
}

// All or nothing: one entry that is not a readable date rejects the whole state. Parsing is told
// not to throw, so malformed text comes back as a discarded value and ends in nullopt too.
std::optional<std::map<std::string, Date>> decodeNotificationState(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("lastPostedByKey");
    if (it == j.end() || !it->is_object()) return std::nullopt;
    std::map<std::string, Date> out;
    for (const auto& [key, value] : it->items()) {
        if (!value.is_string()) return std::nullopt;
        auto date = parseISO8601(value.get<std::string>());
        if (!date) return std::nullopt;
        out[key] = *date;
    }
    return out;
}

HelperNotifications::HelperNotifications(EmailNotifier& email, runtime::Clock& clock) : email_(email), clock_(clock) {
    // The poster outlives every notifier flush in the helper; the hooks are
    // cleared again when a test's poster goes first.
    email_.setFailureHooks(
        [this](const std::string& host, const std::string& error) { reportEmailDeliveryFailure(host, error); },
        [this] { reportEmailDeliveryRecovered(); });
}

HelperNotifications::~HelperNotifications() { email_.setFailureHooks(nullptr, nullptr); }

void HelperNotifications::setPush(Push push) {
    std::lock_guard guard(pushLock_);
    push_ = std::move(push);
}

Date HelperNotifications::now() const { return Date::fromTimePoint(clock_.now()); }

// Call with lock_ held. The flag is set before reading, so a missing or unreadable file is not
// tried again; the map then starts empty and earlier notices count as never posted.
void HelperNotifications::loadStateIfNeeded() {
    if (stateLoaded_) return;
    stateLoaded_ = true;
    auto read = stores::readStateFile(stores::kNotificationsStateFile);
    if (read.outcome != stores::FileRead::Outcome::read) return;
    if (auto decoded = decodeNotificationState(read.data)) lastPostedByKey_ = std::move(*decoded);
}

// Call with lock_ held. Entries as old as kStateLifetime or older are removed first, which also
// means their notices no longer count as open.
void HelperNotifications::saveState() {
    const Date cutoff = now().adding(-kStateLifetime);
    std::erase_if(lastPostedByKey_, [&](const auto& entry) { return !(entry.second > cutoff); });
    // Failures are ignored: the next save tries again.
    (void)stores::writeStateFileEnsuringDirectory(stores::kNotificationsStateFile,
                                                  encodeNotificationState(lastPostedByKey_));
}

void HelperNotifications::post(const HelperNotification& notification) {
    if (!notification.dedupeKey) return deliver(notification);
    {
        std::lock_guard guard(lock_);
        loadStateIfNeeded();
        const Date current = now();
        if (auto it = lastPostedByKey_.find(*notification.dedupeKey); it != lastPostedByKey_.end()) {
            const double elapsed = current.sinceReferenceDate - it->second.sinceReferenceDate;
            // A repeat within the cooldown is dropped entirely, and its time is not recorded. With
            // an effective cooldown of 3600 s and a delivery at 0 s, a repeat at 3000 s is dropped
            // and one at 3600 s goes out.
            if (elapsed < notification.effectiveCooldown()) return;
        }
        // Recorded under the same lock as the check and before delivery, so two threads posting
        // the same key cannot both find it absent.
        lastPostedByKey_[*notification.dedupeKey] = current;
        saveState();
    }
    deliver(notification);
}

// The three channels do not depend on each other: a failed log append is only reported, and a
// notice that cannot be turned into JSON skips just the push. The e-mail notifier is given every
// notice that gets here, including those with emailable set to false.
void HelperNotifications::deliver(const HelperNotification& notification) {
    if (auto failed = NotificationLog::shared().append(notification))
        HelperLog::error(HelperLog::notices::notificationLogAppendFailed(failed->localizedDescription()));
    if (auto json = notification.json(); json.ok()) {
        Push push;
        {
            std::lock_guard guard(pushLock_);
            // Copied so that the callback runs without pushLock_ and may itself call setPush(). A
            // call already under way can still use the previous callback.
            push = push_;
        }
        if (push) push(*json);
    }
    email_.enqueue(notification);
}

// Forgets the key, so the next post() under it goes out at once whatever the cooldown. The
// resolution is delivered even if no such notice was open; callers that want silence in that case
// ask hasOpenNotice() first.
void HelperNotifications::resolve(const std::string& dedupeKey, const std::string& title, const std::string& message) {
    {
        std::lock_guard guard(lock_);
        loadStateIfNeeded();
        lastPostedByKey_.erase(dedupeKey);
        saveState();
    }
    deliver(HelperNotification::resolution(dedupeKey, title, message, NotificationCategory::success, now()));
}

bool HelperNotifications::hasOpenNotice(const std::string& dedupeKey) {
    std::lock_guard guard(lock_);
    loadStateIfNeeded();
    return lastPostedByKey_.contains(dedupeKey);
}

// lowSpacePruningVolumes must hold lower-case ids, as the lookup uses the lower-cased UUID. The
// dedupe key keeps the UUID as given, so its spelling has to stay the same between calls for an
// open notice to be found again.
void HelperNotifications::evaluateFreeSpace(const std::vector<protocol::VolumeFreeSpaceState>& states,
                                            const std::set<std::string>& lowSpacePruningVolumes,
                                            const std::vector<volumes::APFSVolume>& volumes) {
    std::map<std::string, std::string> names;
    for (const auto& volume : volumes) names.emplace(toLower(volume.id), volume.name);
    for (const auto& state : states) {
        const std::string key = "lowSpaceEarly:" + state.volumeUUID;
        const std::string lower = toLower(state.volumeUUID);
        const auto named = names.find(lower);
        const std::string name = named != names.end() ? named->second : "A volume";
        const int64_t T = state.lowSpaceBytesThreshold;
        const int64_t F = state.freeBytes;
        // Asking first keeps a volume with plenty of space from announcing a recovery on every
        // evaluation.
        auto resolveIfOpen = [&] {
            if (hasOpenNotice(key))
                resolve(key, "Free space recovered", name + " is comfortably above its low-space threshold again.");
        };
        // A volume that stops being watched, for example because pruning was turned off for it,
        // has its open notice closed rather than left behind.
        const bool watched = T >= 1 && state.totalBytes >= 1 && lowSpacePruningVolumes.contains(lower);
        if (!watched) {
            resolveIfOpen();
            continue;
        }
        // The margin is a tenth of the threshold, rounded down. With a threshold of 100 GB, the
        // notice is posted from 100 GB up to just under 110 GB free and resolved from 120 GB.
        // Between 110 and 120 GB nothing changes, so small swings do not open and close it in
        // turn. Below 100 GB nothing is posted here and an open notice stays open.
        const auto m = static_cast<int64_t>(std::trunc(static_cast<double>(T) * 0.1));
        if (F >= T + 2 * m) {
            resolveIfOpen();
        } else if (F >= T && F < T + m) {
            HelperNotification n;
            n.id = makeUUIDString();
            n.timestamp = now();
            n.title = "Free space getting low";
            n.message = name + " has " + byteCountText(F) + " free, close to its " + byteCountText(T) +
                        " low-space threshold. Low-space pruning is on for this volume, so Tessarune will start "
                        "removing old snapshots below it. Review or protect what you want to keep.";
            n.category = NotificationCategory::lowSpaceEarly;
            n.volumeUUID = state.volumeUUID;
            n.volumeName = name;
            n.deepLink = "tessarune://volume?uuid=" + state.volumeUUID;
            n.dedupeKey = key;
            n.cooldown = kLowSpaceCooldown;
            // Reached on every evaluation inside the band; the cooldown in post() thins out the
            // repeats.
            post(n);
        }
    }
}

void HelperNotifications::reportEmailDeliveryFailure(const std::string& host, const std::string& error) {
    HelperNotification n;
    n.id = makeUUIDString();
    n.timestamp = now();
    n.title = "Email notifications are not being delivered";
    n.message = "Tessarune could not send email through " + host + ": " + error +
                " Open Settings, then Notifications, to check the mail server details and send a test email.";
    n.category = NotificationCategory::failure;
    n.dedupeKey = kEmailFailureKey;
    n.cooldown = kLowSpaceCooldown;
    // This notice tells of mail that is not getting through, so it is marked as not meant for
    // mail; the log and the push still carry it.
    n.emailable = false;
    post(n);
}

void HelperNotifications::reportEmailDeliveryRecovered() {
    resolve(kEmailFailureKey, "Email notifications are being delivered again",
            "Tessarune reached the mail server and sent what was waiting.");
}

}  // namespace tr::notify
