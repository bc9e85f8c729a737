// A notifier and a poster under a temporary root, on a FakeClock, with the
// e-mail settings stored as each test needs them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/notify/EmailNotifier.hpp"
#include "helper/notify/HelperNotifications.hpp"
#include "helper/stores/EmailSettingsPersistence.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/events/NotificationLog.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::notify::testing {

using namespace std::chrono_literals;

inline EmailNotificationConfiguration mailTo(uint16_t port, EmailScope scope = EmailScope::notifications) {
    EmailNotificationConfiguration c;
    c.enabled = true;
    c.scope = scope;
    c.recipients = {"ops@example.test"};
    c.fromAddress = "helper@example.test";
    c.host = "127.0.0.1";
    c.port = port;
    c.security = SMTPSecurity::none;
    return c;
}

// Each call makes a new id, so two notices with equal title and key are still different notices; a
// test of a repeated id must pass the same object twice. The timestamp is real time and does not
// follow the fixture's FakeClock.
inline HelperNotification notice(std::string title, NotificationImportance importance = NotificationImportance::normal,
                                 std::optional<std::string> key = std::nullopt) {
    HelperNotification n;
    n.id = makeUUIDString();
    n.timestamp = Date::now();
    n.title = std::move(title);
    // Reads n.title because the parameter title has already been moved from.
    n.message = "detail of " + n.title;
    n.importance = importance;
    n.dedupeKey = std::move(key);
    return n;
}

inline HelperEvent activity(std::string volume) {
    HelperEvent e;
    e.id = makeUUIDString();
    e.timestamp = Date::now();
    e.kind = HelperEvent::Kind::createSnapshot;
    e.client = HelperEvent::Client::helper;
    e.volumeName = std::move(volume);
    e.volumeUUID = "7C3A1E52-8F0B-4C4E-9B61-0D2A5A7F3E10";
    e.succeeded = true;
    return e;
}

class NoticeTest : public ::testing::Test {
protected:
    // No notifier is built here: it comes with the first call of notifier(), which leaves the test
    // room to store its settings before that.
    void SetUp() override {
        paths::setRootForTesting(root_.path());
        NotificationLog::resetForTesting();
    }
    // The poster is built on the notifier, so it goes first. Both must go here, not with the
    // members: sent_ and sentTo_ are declared after notifier_ and would be destroyed before it,
    // while its sender still refers to them.
    void TearDown() override {
        poster_.reset();
        notifier_.reset();
        NotificationLog::resetForTesting();
    }

    // Only stores the settings; a notifier that is already running hears of them when the test
    // calls settingsDidChange().
    void storeSettings(const EmailNotificationConfiguration& c, std::optional<std::string> password = std::nullopt) {
        ASSERT_TRUE(settings_.apply({c, std::move(password)}).ok());
    }

    // Built on the first call and then reused, so send counts only when no notifier exists yet.
    // After notifier_.reset() the next call builds a new one over the same files, which is how
    // tests imitate a restart.
    EmailNotifier& notifier(EmailNotifier::Sender send = nullptr) {
        if (!notifier_) {
            EmailNotifier::Options o;
            o.clock = &clock_;
            // Records instead of connecting, and the empty optional reports success.
            o.send = send ? std::move(send) : EmailNotifier::Sender([this](const auto& config, const auto& message) {
                sent_.push_back(message);
                sentTo_.push_back(config);
                return std::optional<SMTPError>{};
            });
            o.machineName = "testbox";
            o.appVersion = "9.9";
            o.drainID = "";
            notifier_ = std::make_unique<EmailNotifier>(settings_, o);
        }
        return *notifier_;
    }
    // Calls notifier() without a sender; a test that needs its own must call notifier(send) before
    // this.
    HelperNotifications& poster() {
        if (!poster_) poster_ = std::make_unique<HelperNotifications>(notifier(), clock_);
        return *poster_;
    }

    // Lets the notifier's queues run what was posted to them.
    void settle() {
        if (!notifier_) return;
        // An empty sync returns once the work queued before it has run. The timer queue gets a
        // second turn for work the persist queue hands back to it.
        notifier_->timerQueue()->sync([] {});
        notifier_->persistQueue()->sync([] {});
        notifier_->timerQueue()->sync([] {});
    }
    // Settles first so that timers still being armed count from the old time, and again afterwards
    // so that what came due has finished before the test looks.
    void advance(std::chrono::milliseconds step) {
        settle();
        clock_.advance(step);
        settle();
    }
    Date now() const { return Date::fromTimePoint(clock_.now()); }
    // Seconds from now until the armed flush, or nothing.
    std::optional<double> flushIn() {
        settle();
        auto due = notifier_->flushDue();
        if (!due) return std::nullopt;
        return due->sinceReferenceDate - now().sinceReferenceDate;
    }
    // Reads one JSON notice per line. A log that cannot be read gives an empty list, and a line
    // that does not parse is skipped.
    std::vector<HelperNotification> loggedNotices() {
        std::vector<HelperNotification> out;
        auto read = stores::readWholeFile(NotificationLog::logPath());
        if (read.outcome != stores::FileRead::Outcome::read) return out;
        size_t start = 0;
        while (start < read.data.size()) {
            auto end = read.data.find('\n', start);
            // A last line without a newline still counts; start then passes the size and the loop
            // ends.
            if (end == std::string::npos) end = read.data.size();
            if (auto n = HelperNotification::fromJSON(std::string_view(read.data).substr(start, end - start)); n.ok())
                out.push_back(*n);
            start = end + 1;
        }
        return out;
    }

    tr::testing::TempDir root_;
    runtime::FakeClock clock_;
    stores::EmailSettingsPersistence settings_;
    std::unique_ptr<EmailNotifier> notifier_;
    std::unique_ptr<HelperNotifications> poster_;
    // Filled together with sentTo_, so sent_[i] went out with the configuration sentTo_[i].
    std::vector<EmailMessage> sent_;
    std::vector<SMTPConfiguration> sentTo_;
};

}  // namespace tr::notify::testing
