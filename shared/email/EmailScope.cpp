/*
 * Holds the texts, stored names and default ports of the two enums in constant tables and looks
 * them up with the enum value as the index. The way back, from a stored name, walks the list of
 * values in the header and compares names. The rows therefore have to stand in the order of the
 * enumerators.
 */
#include "shared/email/EmailScope.hpp"

namespace tr {
namespace {

struct ScopeText {
    std::string_view raw, display, detail;
};
// The raw names are what the configuration JSON holds: after a rename, text written earlier no
// longer matches and decodes to the default scope.
constexpr std::array<ScopeText, 3> kScopes = {{
    {"critical", "Critical notifications only",
     "Failed snapshots and restores, mass-change alarms, a degraded background service, and volumes Tessarune can "
     "no longer keep space on. A critical email is sent within seconds."},
    {"notifications", "All notifications",
     "Everything that appears in the Notifications window: critical notices plus low-space warnings, storage "
     "advice, pruning, snapshots found on a drive, and snapshots left mounted."},
    {"everything", "All notifications and activities",
     "All notifications, plus every operation from the activity log: snapshots created, deleted, indexed, "
     "compared, mounted, restored, and protection or tag changes. Activities are grouped into one email per "
     "minute."},
}};

struct SecurityText {
    std::string_view raw, display;
    int64_t port;
};
// The configuration's own defaults, startTLS and 587, are written separately, so a change here
// does not reach them.
constexpr std::array<SecurityText, 3> kSecurities = {{
    {"tls", "SSL/TLS", 465},
    {"startTLS", "STARTTLS", 587},
    {"none", "None", 25},
}};

}  // namespace

std::string_view rawValue(EmailScope scope) { return kScopes[static_cast<size_t>(scope)].raw; }
std::string_view displayName(EmailScope scope) { return kScopes[static_cast<size_t>(scope)].display; }
std::string_view detail(EmailScope scope) { return kScopes[static_cast<size_t>(scope)].detail; }

std::optional<EmailScope> emailScopeFromRaw(std::string_view raw) {
    for (EmailScope s : kAllEmailScopes)
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

std::string_view rawValue(SMTPSecurity security) { return kSecurities[static_cast<size_t>(security)].raw; }
std::string_view displayName(SMTPSecurity security) { return kSecurities[static_cast<size_t>(security)].display; }
int64_t defaultPort(SMTPSecurity security) { return kSecurities[static_cast<size_t>(security)].port; }

// The match is exact: "starttls" and the display text "STARTTLS" both find nothing.
std::optional<SMTPSecurity> smtpSecurityFromRaw(std::string_view raw) {
    for (SMTPSecurity s : kAllSMTPSecurities)
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

}  // namespace tr
