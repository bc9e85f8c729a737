/*
 * Gathers notifications and activity in an outbox kept on disk and mails them as digests over
 * SMTP. Accepted items join the outbox under lock_, then the timer queue arms a single one-shot
 * flush, which picks items, sends them without the lock and records the result. Success remembers
 * the sent ids and keys, so later repeats are held back. Failure leaves the items waiting behind a
 * retry time until the attempts are given up. The outbox is loaded on first use and guarded by
 * lock_; the flush timer and its due time belong to the timer queue.
 */
#include "helper/notify/EmailNotifier.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"
#include "helper/log/NoticeMessages.hpp"
#include "helper/notify/MachineName.hpp"
#include "helper/smtp/SMTPClient.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/core/BuildInfo.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/email/EmailDigest.hpp"
#include "shared/email/EmailRetryPolicy.hpp"
#include "shared/email/EmailText.hpp"
#include "shared/runtime/DrainRegistry.hpp"

namespace tr::notify {

namespace msg = HelperLog::notices;

namespace {

// Negative delays count as zero, so a due time already past fires at once.
runtime::Duration seconds(double s) {
    return std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

// The default sender: a client lives for one message, and an empty result means the mail was sent.
std::optional<SMTPError> sendWithClient(const SMTPConfiguration& config, const EmailMessage& message) {
    SMTPClient client(config);
    return client.send(message);
}

bool containsID(const std::vector<EmailDigestItem>& items, const std::string& id) {
    return std::any_of(items.begin(), items.end(), [&](const EmailDigestItem& i) { return i.id == id; });
}

// The reader learns who wrote a forwarded text; the helper's own notices
// carry no such line. A user's text is folded onto lines that begin with
// the helper's words (the item's first line with who forwarded it), so no
// line break of theirs can start an item that looks like the helper's own,
// and the item's time is when the helper received it, not one they chose.
EmailDigestItem itemFor(const HelperNotification& notification, const EmailNotifier::Forwarder* by, Date received) {
    auto item = EmailDigestItem::fromNotification(notification);
    // A null forwarder marks the helper's own notice, which goes through unchanged.
    if (by) {
        // With a known name the line reads like "sam (uid 1000)", without one "uid 1000"; the
        // number is there in both cases, as it is what the limits and keys go by.
        const std::string who = by->name.empty() ? "uid " + std::to_string(by->uid)
                                                 : by->name + " (uid " + std::to_string(by->uid) + ")";
        item.date = received;
        item.title = "Forwarded by the user " + who + ": " + emailtext::oneLine(notification.title);
        item.detail = notification.message.empty() ? "" : "Message: " + emailtext::oneLine(notification.message);
        if (item.volumeName) item.volumeName = emailtext::oneLine(*item.volumeName);
    }
    return item;
}

}  // namespace

// User 1000 and key "disk" give "forwarded:1000:disk". The uid is digits alone, so the colon after
// it ends it, and a key with colons of its own cannot reach another user's space.
std::string EmailNotifier::forwardedKey(uint32_t uid, const std::string& key) {
    return "forwarded:" + std::to_string(uid) + ":" + key;
}

// Options that are not set fall back to the system clock, the SMTP client, and the real machine
// name and version. Queued work holds a weak copy of self_, a shared cell with a plain pointer to
// this object, and does nothing once that cell is gone.
EmailNotifier::EmailNotifier(stores::EmailSettingsPersistence& settings, Options options)
    : settings_(settings),
      clock_(options.clock ? *options.clock : runtime::Clock::system()),
      send_(options.send ? std::move(options.send) : Sender(sendWithClient)),
      machineName_(options.machineName ? *options.machineName : notify::machineName()),
      appVersion_(options.appVersion ? *options.appVersion : std::string(build::kVersion)),
      drainID_(std::move(options.drainID)),
      timerQueue_(runtime::DispatchQueue::serial(kTimerQueueLabel, runtime::QoS::utility, clock_)),
      persistQueue_(runtime::DispatchQueue::serial(kPersistQueueLabel, runtime::QoS::utility, clock_)),
      self_(std::make_shared<EmailNotifier*>(this)) {
    // The drain waits for deferred writes, so a quit does not lose them.
    if (!drainID_.empty()) runtime::DrainRegistry::shared().add(drainID_, {persistQueue_});
}

// Locking the weak pointer keeps the cell alive but not the notifier. The two sync calls are
// therefore what keeps the members in place until running work is done, and self_ must be reset
// before them so that later work finds nothing.
EmailNotifier::~EmailNotifier() {
    if (!drainID_.empty()) runtime::DrainRegistry::shared().remove(drainID_);
    self_.reset();
    // Work under way finishes before the members go; later work finds no notifier.
    timerQueue_->sync([this] { flushTimer_.reset(); });
    persistQueue_->sync([] {});
}

// The hooks have a lock of their own, apart from lock_, so setting them does not wait for work on
// the outbox.
void EmailNotifier::setFailureHooks(std::function<void(const std::string&, const std::string&)> reporter,
                                    std::function<void()> resolver) {
    std::lock_guard guard(hooksLock_);
    failureReporter_ = std::move(reporter);
    failureResolver_ = std::move(resolver);
}

Date EmailNotifier::now() const { return Date::fromTimePoint(clock_.now()); }

std::optional<EmailNotificationConfiguration> EmailNotifier::storedConfiguration() {
    // A store without settings (a degraded one too) answers e-mail off.
    auto config = settings_.configuration();
    if (!config.enabled) return std::nullopt;
    return config;
}

// The caller holds lock_. The flag is set before the read, so a file that cannot be read or
// decoded is logged once and not tried again; the notifier then goes on with an empty outbox.
void EmailNotifier::loadOutboxIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    auto read = stores::readStateFile(stores::kEmailOutboxFile);
    // No file is the normal state before the first write, so it gives no warning.
    if (read.outcome == stores::FileRead::Outcome::missing) return;
    if (read.outcome == stores::FileRead::Outcome::failed) {
        HelperLog::warn(msg::outboxUnreadable(read.error.localizedDescription()));
        return;
    }
    auto decoded = decodeOutbox(read.data);
    if (!decoded.ok()) {
        HelperLog::warn(msg::outboxUnreadable(decoded.error().localizedDescription()));
        return;
    }
    outbox_ = std::move(*decoded);
}

// The caller holds lock_. A failed write is just logged: the outbox in memory stays valid, and the
// next call writes the whole of it again.
void EmailNotifier::persist() {
    auto written = stores::writeStateFileEnsuringDirectory(stores::kEmailOutboxFile, encodeOutbox(outbox_));
    if (!written.ok()) HelperLog::warn(msg::outboxNotPersisted(written.error().localizedDescription()));
}

void EmailNotifier::persistNow() {
    std::lock_guard guard(lock_);
    loadOutboxIfNeeded();
    // Cleared so that a deferred write already queued finds nothing left to do.
    persistPending_ = false;
    persist();
}

// The caller holds lock_. The flag lets a burst of new items share one write, and since the outbox
// is encoded when the delay is over, that write includes items added in the meantime.
void EmailNotifier::schedulePersist() {
    if (persistPending_) return;
    persistPending_ = true;
    std::weak_ptr<EmailNotifier*> weak = self_;
    persistQueue_->asyncAfter(seconds(kPersistDelay), [weak] {
        auto self = weak.lock();
        if (!self) return;
        EmailNotifier& notifier = **self;
        std::lock_guard guard(notifier.lock_);
        // stop() may have written it already.
        if (!notifier.persistPending_) return;
        // Cleared under the same lock as the write, so an item added afterwards schedules a write
        // of its own.
        notifier.persistPending_ = false;
        notifier.persist();
    });
}

// The caller holds lock_. A full list loses its oldest items first and counts them in dropped,
// which the next digest is given: one item more than the limit leaves the size as it was and
// raises the count by one.
void EmailNotifier::appendPending(EmailDigestItem item) {
    outbox_.pending.push_back(std::move(item));
    const size_t limit = EmailDigest::maxPending;
    if (outbox_.pending.size() > limit) {
        const auto surplus = static_cast<std::ptrdiff_t>(outbox_.pending.size() - limit);
        outbox_.pending.erase(outbox_.pending.begin(), outbox_.pending.begin() + surplus);
        outbox_.dropped += surplus;
    }
    schedulePersist();
}

// Keeps the cooldown table from growing without end. An entry exactly at the cutoff goes too.
void EmailNotifier::pruneEmailedKeys() {
    const Date cutoff = now().adding(-kEmailedKeyLifetime);
    std::erase_if(outbox_.lastEmailedByKey, [&](const auto& entry) { return !(entry.second > cutoff); });
}

void EmailNotifier::enqueue(const HelperNotification& notification) { enqueue(notification, nullptr); }

// Returns the text of the refusal, or nothing when the post was taken. The place is used up before
// enqueue decides, so a post that is then left out, as a repeat or with e-mail off, counts as
// well.
std::optional<std::string> EmailNotifier::enqueueForwarded(const HelperNotification& notification,
                                                           const Forwarder& by) {
    {
        std::lock_guard guard(forwardsLock_);
        auto& accepted = forwardsByUID_[by.uid];
        // New times go to the back, so the front is the oldest and the loop can stop at the first
        // one younger than 24 hours.
        const auto now = clock_.bootTime();
        while (!accepted.empty() && now - accepted.front() >= std::chrono::hours(24)) accepted.pop_front();
        if (accepted.size() >= kForwardsPerUserPerDay)
            return fmt::format("You have already forwarded {} notifications in the last 24 hours; Tessarune accepts "
                               "more later.",
                               kForwardsPerUserPerDay);
        accepted.push_back(now);
    }
    // The user's keys and ids live in a space of their own: a post can
    // neither hold back nor cool down the helper's notice of the same key or
    // id, and a resolve reaches only what this user forwarded.
    HelperNotification own = notification;
    own.id = forwardedKey(by.uid, own.id);
    if (own.dedupeKey) own.dedupeKey = forwardedKey(by.uid, *own.dedupeKey);
    enqueue(own, &by);
    return std::nullopt;
}

// Takes both the helper's notices (no forwarder) and forwarded ones. What is not mailed is left
// out silently, and the flush is asked for after lock_ is released, because arm takes that lock
// again.
void EmailNotifier::enqueue(const HelperNotification& notification, const Forwarder* by) {
    if (!notification.emailable) return;
    auto config = storedConfiguration();
    if (!config) return;

    // A resolution needs a key to say what it resolves. This branch returns before the scope
    // check, so under the critical scope it is mailed whatever its importance.
    if (notification.kind == HelperNotification::Kind::resolve) {
        if (!notification.dedupeKey) return;
        const std::string& key = *notification.dedupeKey;
        {
            std::lock_guard guard(lock_);
            loadOutboxIfNeeded();
            auto& pending = outbox_.pending;
            const bool waiting = std::any_of(pending.begin(), pending.end(), [&](const EmailDigestItem& i) {
                return i.dedupeKey == key && !i.isResolution;
            });
            const bool mailed = outbox_.emailedUnresolvedKeys.contains(key);
            // The reader has not been told of the problem, so there is no reason to report its
            // end.
            if (!waiting && !mailed) return;
            // An alert still waiting is replaced by its resolution: the digest then says that the
            // matter is over and not also that it began. An earlier resolution of the same key
            // goes too, so one remains.
            std::erase_if(pending, [&](const EmailDigestItem& i) { return i.dedupeKey == key; });
            appendPending(itemFor(notification, by, now()));
        }
        scheduleFlush(EmailDigest::digestDelay);
        return;
    }

    const bool critical = notification.importance == NotificationImportance::critical;
    if (config->scope == EmailScope::critical && !critical) return;
    {
        std::lock_guard guard(lock_);
        loadOutboxIfNeeded();
        auto& pending = outbox_.pending;
        // Ids are compared in upper case because flush stores the sent ones that way; two
        // spellings of one id count as the same notice.
        const std::string upperID = toUpper(notification.id);
        const bool known =
            std::any_of(pending.begin(), pending.end(),
                        [&](const EmailDigestItem& i) { return i.sourceID && toUpper(*i.sourceID) == upperID; }) ||
            std::find(outbox_.sentSourceIDs.begin(), outbox_.sentSourceIDs.end(), upperID) !=
                outbox_.sentSourceIDs.end();
        if (known) return;
        if (notification.dedupeKey) {
            const std::string& key = *notification.dedupeKey;
            if (auto it = outbox_.lastEmailedByKey.find(key); it != outbox_.lastEmailedByKey.end()) {
                // With a cooldown of 3600 s, a key mailed 600 s ago is left out, and at exactly
                // 3600 s it passes again.
                const double elapsed = now().sinceReferenceDate - it->second.sinceReferenceDate;
                if (elapsed < notification.effectiveCooldown()) return;
            }
            const bool waiting = std::any_of(pending.begin(), pending.end(), [&](const EmailDigestItem& i) {
                return i.dedupeKey == key && !i.isResolution;
            });
            if (waiting) return;
            // The problem is back, so its unsent resolution would be false. The key stays in
            // emailedUnresolvedKeys, since a mailed resolution is what takes it out.
            std::erase_if(pending, [&](const EmailDigestItem& i) { return i.dedupeKey == key && i.isResolution; });
        }
        appendPending(itemFor(notification, by, now()));
    }
    // Critical importance on a forwarded post does not shorten the wait; the quick delay is for
    // the helper's own notices.
    scheduleFlush(critical && !by ? EmailDigest::criticalDelay : EmailDigest::digestDelay);
}

// Activity is mailed under the widest scope alone, and without a check for repeats or cooldown, so
// two like events make two items.
void EmailNotifier::enqueueActivity(const HelperEvent& event) {
    auto config = storedConfiguration();
    if (!config || config->scope != EmailScope::everything) return;
    {
        std::lock_guard guard(lock_);
        loadOutboxIfNeeded();
        appendPending(EmailDigestItem::fromActivity(event));
    }
    scheduleFlush(EmailDigest::digestDelay);
}

void EmailNotifier::settingsDidChange() {
    if (storedConfiguration()) {
        size_t count = 0;
        {
            std::lock_guard guard(lock_);
            loadOutboxIfNeeded();
            // New settings may cure the failure, so the count and the retry time start afresh and
            // waiting mail is tried soon. failureReported stays as it is: the next successful mail
            // withdraws the report.
            outbox_.consecutiveFailures = 0;
            outbox_.retryNotBefore.reset();
            persistPending_ = false;
            persist();
            count = outbox_.pending.size();
        }
        if (count != 0) scheduleFlush(EmailDigest::criticalDelay);
        return;
    }
    bool wasReported = false;
    {
        std::lock_guard guard(lock_);
        loadOutboxIfNeeded();
        // E-mail is off, so waiting mail is dropped. The sent ids and cooldown times stay, so
        // turning it on again does not repeat what was already mailed.
        outbox_.pending.clear();
        outbox_.dropped = 0;
        outbox_.consecutiveFailures = 0;
        outbox_.retryNotBefore.reset();
        // Read before it is cleared; the resolver itself must wait until lock_ is free.
        wasReported = outbox_.failureReported;
        outbox_.failureReported = false;
        persistPending_ = false;
        persist();
    }
    if (wasReported) resolveReport();
    timerQueue_->async([weak = std::weak_ptr<EmailNotifier*>(self_)] {
        if (auto self = weak.lock()) {
            (*self)->flushTimer_.reset();
            (*self)->flushDue_.reset();
        }
    });
}

// Callers come from other threads, and the timer fields have no lock, so the request moves to the
// timer queue that owns them.
void EmailNotifier::scheduleFlush(double delaySeconds) {
    timerQueue_->async([weak = std::weak_ptr<EmailNotifier*>(self_), delaySeconds] {
        if (auto self = weak.lock()) (*self)->arm(delaySeconds);
    });
}

// Runs on the timer queue. The flush is due at the later of the asked delay and the retry time:
// asked for in 60 s with a retry allowed in 300 s, it waits 300 s, so new items do not break
// through a back-off.
void EmailNotifier::arm(double delaySeconds) {
    std::optional<Date> retryNotBefore;
    {
        std::lock_guard guard(lock_);
        loadOutboxIfNeeded();
        retryNotBefore = outbox_.retryNotBefore;
    }
    const Date current = now();
    Date due = current.adding(delaySeconds);
    if (retryNotBefore && *retryNotBefore > due) due = *retryNotBefore;
    const double wait = std::max(0.0, due.sinceReferenceDate - current.sinceReferenceDate);
    // One timer serves them all and the earliest due time wins: with 30 s to go, a request for 120
    // s changes nothing, while a request for 10 s replaces the timer.
    if (flushTimer_ && flushDue_ && !(*flushDue_ > due)) return;
    flushTimer_.reset();
    std::weak_ptr<EmailNotifier*> weak = self_;
    flushTimer_ = runtime::Timer::oneShot(
        timerQueue_, seconds(wait),
        [weak] {
            if (auto self = weak.lock()) (*self)->flush();
        },
        clock_);
    flushDue_ = due;
}

// The flag is set first, so a flush that has not yet begun to send turns back; a send under way is
// not cut short. Waiting items stay in the outbox for the next startUp.
void EmailNotifier::stop() {
    stopped_ = true;
    {
        std::lock_guard guard(lock_);
        if (persistPending_) {
            persistPending_ = false;
            persist();
        }
    }
    timerQueue_->async([weak = std::weak_ptr<EmailNotifier*>(self_)] {
        if (auto self = weak.lock()) {
            (*self)->flushTimer_.reset();
            (*self)->flushDue_.reset();
        }
    });
}

// Stopping threw the timer away, and items may have been read from disk, so a flush has to be
// armed again for them.
void EmailNotifier::startUp() {
    stopped_ = false;
    size_t count = 0;
    {
        std::lock_guard guard(lock_);
        loadOutboxIfNeeded();
        count = outbox_.pending.size();
    }
    if (count != 0) scheduleFlush(kStartUpDelay);
}

EmailDeliveryStatus EmailNotifier::deliveryStatus() {
    std::lock_guard guard(lock_);
    loadOutboxIfNeeded();
    return {outbox_.lastSentAt, outbox_.lastError, static_cast<int64_t>(outbox_.pending.size()),
            outbox_.consecutiveFailures};
}

EmailOutbox EmailNotifier::outboxSnapshot() {
    std::lock_guard guard(lock_);
    loadOutboxIfNeeded();
    return outbox_;
}

// Asks on the timer queue, so the call waits for work ahead of it there, a send under way
// included.
std::optional<Date> EmailNotifier::flushDue() {
    std::optional<Date> due;
    timerQueue_->sync([&] { due = flushTimer_ ? flushDue_ : std::nullopt; });
    return due;
}

void EmailNotifier::report(const std::string& host, const std::string& error) {
    std::function<void(const std::string&, const std::string&)> reporter;
    {
        std::lock_guard guard(hooksLock_);
        // Copied under the lock and called outside it, so the hook may set new hooks or call the
        // notifier without a deadlock.
        reporter = failureReporter_;
    }
    if (reporter) reporter(host, error);
}

void EmailNotifier::resolveReport() {
    std::function<void()> resolver;
    {
        std::lock_guard guard(hooksLock_);
        resolver = failureResolver_;
    }
    if (resolver) resolver();
}

EmailMessage EmailNotifier::message(const EmailNotificationConfiguration& config, std::string subject,
                                    std::string body) const {
    return EmailMessage{config.effectiveFromAddress(), "Tessarune", config.recipients, std::move(subject),
                        std::move(body), now(), "Tessarune"};
}

SMTPConfiguration EmailNotifier::connection(const EmailNotificationConfiguration& config, std::string password) const {
    SMTPConfiguration c;
    c.host = config.host;
    c.port = config.port;
    c.security = config.security;
    c.username = config.username;
    c.password = std::move(password);
    c.timeout = kSMTPTimeout;
    return c;
}

// Runs on the timer queue in three steps: select under lock_, send without it, then take it again
// to record the result. Items may join or leave the outbox during the send, so the last step works
// on the present outbox and not on the earlier state.
void EmailNotifier::flush() {
    // The timer that fired is spent; it goes when this returns.
    auto fired = std::move(flushTimer_);
    flushDue_.reset();
    if (stopped_) return;

    const auto config = settings_.configuration();
    std::vector<EmailDigestItem> selected;
    int64_t droppedAtSelection = 0;
    {
        std::unique_lock guard(lock_);
        loadOutboxIfNeeded();
        if (outbox_.pending.empty()) return;
        // E-mail was turned off after this flush was armed.
        if (!config.enabled) {
            outbox_.pending.clear();
            outbox_.dropped = 0;
            persistPending_ = false;
            persist();
            return;
        }
        // The items wait and no timer is set here: the next accepted item or a settings change
        // arms one. The problem is reported once, until failureReported is cleared.
        if (auto problem = config.configurationProblem()) {
            outbox_.lastError = *problem;
            const bool reportNow = !outbox_.failureReported;
            outbox_.failureReported = true;
            persistPending_ = false;
            persist();
            // The hook runs outside lock_, as report may lead back into the notifier.
            guard.unlock();
            if (reportNow) report(config.host, *problem);
            return;
        }
        selected = EmailDigest::selectForDelivery(outbox_.pending);
        droppedAtSelection = outbox_.dropped;
    }

    const int dropped = static_cast<int>(droppedAtSelection);
    // Building the digest can still be avoided if stop came while the items were being selected.
    if (stopped_) return;
    auto mail = message(config, EmailDigest::subject(selected, dropped, machineName_),
                        EmailDigest::body(selected, dropped, machineName_, appVersion_));
    const auto started = clock_.uptime();
    // This blocks the timer queue for as long as the server takes, but not lock_, so enqueue goes
    // on working.
    const auto failure = send_(connection(config, settings_.password()), mail);

    // Called with lock_ held. Removal goes by id, because positions may have shifted during the
    // send. The same holds for the count: 5 dropped at selection and 7 now leave 2 for the next
    // digest to mention.
    auto removeSelected = [&] {
        std::erase_if(outbox_.pending, [&](const EmailDigestItem& i) { return containsID(selected, i.id); });
        outbox_.dropped = std::max<int64_t>(0, outbox_.dropped - droppedAtSelection);
    };

    if (!failure) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.uptime() - started);
        HelperLog::info(msg::digestSent(static_cast<int64_t>(selected.size()),
                                        static_cast<int64_t>(config.recipients.size()), config.host, elapsed.count()));
        bool wasReported = false;
        size_t remaining = 0;
        {
            std::lock_guard guard(lock_);
            removeSelected();
            const Date sentAt = now();
            for (const auto& item : selected) {
                if (item.dedupeKey) {
                    // A mailed alert starts the cooldown and marks its key as unresolved, which
                    // lets a later resolve through. A mailed resolution removes the mark but
                    // leaves the cooldown time.
                    if (item.isResolution) {
                        outbox_.emailedUnresolvedKeys.erase(*item.dedupeKey);
                    } else {
                        outbox_.lastEmailedByKey[*item.dedupeKey] = sentAt;
                        outbox_.emailedUnresolvedKeys.insert(*item.dedupeKey);
                    }
                }
                if (item.sourceID) outbox_.sentSourceIDs.push_back(toUpper(*item.sourceID));
            }
            auto& sent = outbox_.sentSourceIDs;
            // The oldest ids go first, so a repeat is recognised within the last kMaxSentSourceIDs
            // sent notices.
            if (sent.size() > kMaxSentSourceIDs)
                sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(sent.size() - kMaxSentSourceIDs));
            pruneEmailedKeys();
            outbox_.lastSentAt = sentAt;
            outbox_.lastError.reset();
            outbox_.consecutiveFailures = 0;
            outbox_.retryNotBefore.reset();
            wasReported = outbox_.failureReported;
            outbox_.failureReported = false;
            persistPending_ = false;
            persist();
            remaining = outbox_.pending.size();
        }
        if (wasReported) resolveReport();
        // The selection may have left items behind, or new ones came in during the send. arm can
        // be called directly, as this is already the timer queue.
        if (remaining != 0) arm(kFollowUpAfterSuccess);
        return;
    }

    const std::string description = failure->localizedDescription();
    HelperLog::warn(msg::deliveryFailed(config.host, description));
    bool reportNow = false;
    bool gaveUp = false;
    size_t remaining = 0;
    {
        std::lock_guard guard(lock_);
        const int64_t n = ++outbox_.consecutiveFailures;
        outbox_.lastError = description;
        // While attempts remain, the items stay and the policy sets the wait for the nth failure
        // in a row. The report waits for failure number kFailuresBeforeReport, so a short outage
        // reaches just the log.
        if (!EmailRetryPolicy::shouldGiveUp(static_cast<int>(n))) {
            outbox_.retryNotBefore = now().adding(EmailRetryPolicy::delay(static_cast<int>(n)));
            if (n == kFailuresBeforeReport && !outbox_.failureReported) {
                outbox_.failureReported = true;
                reportNow = true;
            }
        } else {
            gaveUp = true;
            // Giving up drops the items of this digest alone. The count returns to zero and the
            // others get a fresh set of attempts, but not before the back-off has passed.
            removeSelected();
            outbox_.consecutiveFailures = 0;
            outbox_.retryNotBefore = now().adding(kGiveUpBackOff);
            if (!outbox_.failureReported) {
                outbox_.failureReported = true;
                reportNow = true;
            }
        }
        persistPending_ = false;
        persist();
        remaining = outbox_.pending.size();
    }
    if (reportNow) report(config.host, description);
    // After giving up with nothing left there is no reason to wake. Otherwise arm moves the time
    // back to retryNotBefore if that is later.
    if (!gaveUp || remaining != 0) arm(kFollowUpAfterFailure);
}

// Sends at once on the caller's thread. The outbox, the failure count and the hooks are not
// touched, so a failed test neither delays waiting mail nor raises a report. An empty result means
// it was sent.
std::optional<SMTPError> EmailNotifier::sendTestEmail() {
    const auto config = settings_.configuration();
    if (auto problem = config.configurationProblem()) return smtpError(*problem);
    const std::string body = "This is a test email from Tessarune on " + machineName_ + ".\n\n" +
                             "If you are reading it, email notifications are set up correctly.\n\n" +
                             EmailDigest::footer(machineName_, appVersion_);
    auto mail = message(config, "[Tessarune] Test email from " + machineName_, body);
    return send_(connection(config, settings_.password()), mail);
}

}  // namespace tr::notify
