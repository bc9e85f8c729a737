// How the system sends e-mail about its notifications and activities. The
// SMTP password is not part of it: only the settings update carries one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/email/EmailScope.hpp"

namespace tr {

struct EmailNotificationConfiguration {
    bool enabled = false;
    EmailScope scope = EmailScope::notifications;
    std::vector<std::string> recipients;
    std::string fromAddress;
    std::string host;
    int64_t port = 587;
    SMTPSecurity security = SMTPSecurity::startTLS;
    std::string username;

    static EmailNotificationConfiguration defaults() { return {}; }

    // Recipients split, unwrapped and de-duplicated again; sender, host and
    // user name trimmed.
    EmailNotificationConfiguration normalized() const;
    // The trimmed sender, else the trimmed user name when it is an address,
    // else "".
    std::string effectiveFromAddress() const;
    // The one message the user sees, or nothing when mail can be sent.
    std::optional<std::string> configurationProblem() const;

    bool operator==(const EmailNotificationConfiguration&) const = default;
};

// All eight keys always written. Decoding: a missing or null key, or an
// unknown scope or security name, takes the default; a wrong type fails.
void to_json(nlohmann::json& j, const EmailNotificationConfiguration& c);
void from_json(const nlohmann::json& j, EmailNotificationConfiguration& c);

}  // namespace tr
