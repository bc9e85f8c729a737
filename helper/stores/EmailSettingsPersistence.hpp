// The helper's e-mail settings and the SMTP password, in one root-only file.
// The password never leaves the helper: clients learn only hasPassword, and
// only the notifier reads it, right before it sends.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "shared/core/Result.hpp"
#include "shared/email/EmailNotificationSettings.hpp"

namespace tr::stores {

class EmailSettingsPersistence {
public:
    struct Stored {
        EmailNotificationConfiguration configuration;
        std::string password;  // empty: none
    };

    // For readers that copy several values at once: take lock(), loadIfNeeded().
    std::mutex& lock() { return lock_; }
    void loadIfNeeded();
    const std::optional<std::string>& loadFailureDescription() const { return loadFailureDescription_; }

    // Each takes the lock and loads. A store without settings (also a
    // degraded one) answers the defaults: e-mail is off.
    EmailNotificationConfiguration configuration();
    bool hasPassword();
    // For the notifier's delivery only; never logged, never sent to a client.
    std::string password();
    std::optional<std::string> currentFailureDescription();

    // Stores new settings and returns the configuration as stored. An absent
    // password keeps the stored one only while the server and account stay
    // the same (host, port, security, user name); a present one, also the
    // empty string, replaces it.
    Result<EmailNotificationConfiguration> apply(const EmailNotificationSettingsUpdate& update);

private:
    Status write(const Stored& stored);

    std::optional<Stored> cached_;
    bool loaded_ = false;
    std::optional<std::string> loadFailureDescription_;
    std::mutex lock_;
};

}  // namespace tr::stores
