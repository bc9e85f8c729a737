// Turns notices and, when asked for everything, activity events into e-mail
// digests: a persistent outbox, one flush timer, critical items within
// seconds and the rest at most once a minute, back-off on failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "helper/notify/EmailOutbox.hpp"
#include "helper/smtp/EmailMessage.hpp"
#include "helper/smtp/SMTPConfiguration.hpp"
#include "helper/smtp/SMTPError.hpp"
#include "helper/stores/EmailSettingsPersistence.hpp"
#include "shared/email/EmailDeliveryStatus.hpp"
#include "shared/events/HelperEvent.hpp"
#include "shared/events/HelperNotification.hpp"
#include "shared/runtime/Clock.hpp"
#include "shared/runtime/DispatchQueue.hpp"
#include "shared/runtime/Timer.hpp"

namespace tr::notify {

class EmailNotifier {
public:
    using Sender = std::function<std::optional<SMTPError>(const SMTPConfiguration&, const EmailMessage&)>;
    struct Options {
        runtime::Clock* clock = nullptr;  // the system clock when null
        Sender send;                      // an SMTPClient per message when empty
        std::optional<std::string> machineName;
        std::optional<std::string> appVersion;
        // Registered with the shutdown drain under this id (empty: not registered).
        std::string drainID = "email";
    };

    static constexpr const char* kTimerQueueLabel = "com.brambleoak.tessarune.email";
    static constexpr const char* kPersistQueueLabel = "com.brambleoak.tessarune.email.persist";
    static constexpr double kSMTPTimeout = 30;
    static constexpr double kPersistDelay = 0.25;
    static constexpr int kFailuresBeforeReport = 3;
    static constexpr double kGiveUpBackOff = 1800;
    static constexpr double kFollowUpAfterSuccess = 5;
    static constexpr double kFollowUpAfterFailure = 60;
    static constexpr double kStartUpDelay = 60;
    static constexpr double kEmailedKeyLifetime = 86400;

    explicit EmailNotifier(stores::EmailSettingsPersistence& settings) : EmailNotifier(settings, Options{}) {}
    EmailNotifier(stores::EmailSettingsPersistence& settings, Options options);
    ~EmailNotifier();
    EmailNotifier(const EmailNotifier&) = delete;
    EmailNotifier& operator=(const EmailNotifier&) = delete;

    // Set by the poster before anything is queued.
    void setFailureHooks(std::function<void(const std::string& host, const std::string& error)> reporter,
                         std::function<void()> resolver);

    void enqueue(const HelperNotification& notification);
    // A notice forwarded by a user who is no administrator: it waits for the
    // next digest however important it says it is, the mail names the user,
    // each user may forward kForwardsPerUserPerDay in any 24 hours, and its
    // dedupe key and id are kept apart from everyone else's (forwardedKey).
    // Answers the refusal sentence once the user's allowance is spent.
    struct Forwarder {
        uint32_t uid = 0;
        std::string name;
    };
    std::optional<std::string> enqueueForwarded(const HelperNotification& notification, const Forwarder& by);
    static constexpr size_t kForwardsPerUserPerDay = 20;
    // The dedupe key, or id, a forwarded notice is queued under.
    static std::string forwardedKey(uint32_t uid, const std::string& key);
    void enqueueActivity(const HelperEvent& event);
    void settingsDidChange();
    // Arms the flush; never postpones an earlier armed one.
    void scheduleFlush(double seconds);
    // Cancels the timer and writes a pending deferred write at once, so that
    // nothing queued just before the process ends is lost. No mail goes out
    // from here until the next startUp().
    void stop();
    // At start-up: a flush in 60 s when items wait.
    void startUp();

    EmailDeliveryStatus deliveryStatus();
    // Sends the test message synchronously; touches no outbox state.
    std::optional<SMTPError> sendTestEmail();

    // For tests and the benchmark.
    EmailOutbox outboxSnapshot();
    std::optional<Date> flushDue();  // waits for the timer queue
    void persistNow();
    const runtime::QueueRef& timerQueue() const { return timerQueue_; }
    const runtime::QueueRef& persistQueue() const { return persistQueue_; }
    const std::string& machineName() const { return machineName_; }
    const std::string& appVersion() const { return appVersion_; }

private:
    Date now() const;
    std::optional<EmailNotificationConfiguration> storedConfiguration();
    void loadOutboxIfNeeded();  // lock held
    void persist();             // lock held
    void schedulePersist();     // lock held
    void appendPending(EmailDigestItem item);  // lock held
    void enqueue(const HelperNotification& notification, const Forwarder* by);
    void pruneEmailedKeys();    // lock held
    void arm(double seconds);   // on the timer queue
    void flush();               // on the timer queue
    EmailMessage message(const EmailNotificationConfiguration& config, std::string subject, std::string body) const;
    SMTPConfiguration connection(const EmailNotificationConfiguration& config, std::string password) const;
    void report(const std::string& host, const std::string& error);
    void resolveReport();

    stores::EmailSettingsPersistence& settings_;
    runtime::Clock& clock_;
    Sender send_;
    std::string machineName_;
    std::string appVersion_;
    std::string drainID_;

    std::mutex lock_;  // guards outbox_, loaded_, persistPending_ and the file
    EmailOutbox outbox_;
    bool loaded_ = false;
    bool persistPending_ = false;
    std::atomic<bool> stopped_{false};

    std::mutex forwardsLock_;  // guards forwardsByUID_
    std::map<uint32_t, std::deque<runtime::BootTime>> forwardsByUID_;  // when forwards were accepted

    runtime::QueueRef timerQueue_;
    std::unique_ptr<runtime::Timer> flushTimer_;  // timer queue only
    std::optional<Date> flushDue_;                // timer queue only
    runtime::QueueRef persistQueue_;

    std::mutex hooksLock_;
    std::function<void(const std::string&, const std::string&)> failureReporter_;
    std::function<void()> failureResolver_;

    // Work posted to the queues holds this weakly.
    std::shared_ptr<EmailNotifier*> self_;
};

}  // namespace tr::notify
