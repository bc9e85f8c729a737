/*
 * Cleans, checks and serialises the mail settings. normalized and configurationProblem read the
 * recipients the same way, joining the entries and parsing the result again, so the check also
 * works on settings that were not normalized before. Decoding does neither: it takes texts and
 * port as they come, and range and address errors show up only in configurationProblem.
 */
#include "shared/email/EmailNotificationConfiguration.hpp"

#include <nlohmann/json.hpp>

#include "shared/email/EmailAddress.hpp"
#include "shared/email/EmailText.hpp"

namespace tr {
namespace {

// The comma is a separator for parseList, so entries holding several recipients are split and
// repeats are found across entries: {"ann;bob", "Ann"} becomes "ann;bob,Ann" and is read as ann
// and bob.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",";
        out += items[i];
    }
    return out;
}

}  // namespace

EmailNotificationConfiguration EmailNotificationConfiguration::normalized() const {
    EmailNotificationConfiguration c = *this;
    c.recipients = EmailAddress::parseList(joined(recipients));
    c.fromAddress = emailtext::trimmed(fromAddress);
    c.host = emailtext::trimmed(host);
    c.username = emailtext::trimmed(username);
    return c;
}

std::string EmailNotificationConfiguration::effectiveFromAddress() const {
    std::string from = emailtext::trimmed(fromAddress);
    // A sender that is filled in wins even when malformed, so configurationProblem can report it
    // instead of the user name silently taking its place.
    if (!from.empty()) return from;
    std::string user = emailtext::trimmed(username);
    if (EmailAddress::isValid(user)) return user;
    return "";
}

// Returns the first problem found, so the order of the checks decides which message is shown.
// enabled is not looked at.
std::optional<std::string> EmailNotificationConfiguration::configurationProblem() const {
    if (emailtext::trimmed(host).empty()) return "Enter the mail server address.";
    if (port < 1 || port > 65535) return "Enter a port between 1 and 65535.";
    std::string from = effectiveFromAddress();
    if (from.empty()) return "Enter a sender address, or a user name that is an email address.";
    if (!EmailAddress::isValid(from)) return "The sender address does not look like an email address.";
    auto list = EmailAddress::parseList(joined(recipients));
    if (list.empty()) return "Enter at least one recipient.";
    for (const auto& address : list)
        if (!EmailAddress::isValid(address)) return address + " does not look like an email address.";
    return std::nullopt;
}

void to_json(nlohmann::json& j, const EmailNotificationConfiguration& c) {
    j = nlohmann::json{{"enabled", c.enabled},
                       {"scope", rawValue(c.scope)},
                       {"recipients", c.recipients},
                       {"fromAddress", c.fromAddress},
                       {"host", c.host},
                       {"port", c.port},
                       {"security", rawValue(c.security)},
                       {"username", c.username}};
}

void from_json(const nlohmann::json& j, EmailNotificationConfiguration& c) {
    // Comes before the type check, so a failed decode also overwrites the target.
    c = EmailNotificationConfiguration::defaults();
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "configuration is not an object", &j);
    auto get = [&](const char* key) -> const nlohmann::json* {
        auto it = j.find(key);
        return it == j.end() || it->is_null() ? nullptr : &*it;
    };
    // get<T>() throws type_error for a value of the wrong JSON type.
    if (auto v = get("enabled")) c.enabled = v->get<bool>();
    // c.scope still holds the default here, so an unknown name falls back to it; a value that is
    // not a string throws.
    if (auto v = get("scope")) c.scope = emailScopeFromRaw(v->get<std::string>()).value_or(c.scope);
    if (auto v = get("recipients")) c.recipients = v->get<std::vector<std::string>>();
    if (auto v = get("fromAddress")) c.fromAddress = v->get<std::string>();
    if (auto v = get("host")) c.host = v->get<std::string>();
    if (auto v = get("port")) {
        // get<int64_t>() alone would accept 587.9 and cut it to 587.
        if (!v->is_number_integer()) throw nlohmann::json::type_error::create(302, "port is not an integer", v);
        c.port = v->get<int64_t>();
    }
    if (auto v = get("security")) c.security = smtpSecurityFromRaw(v->get<std::string>()).value_or(c.security);
    if (auto v = get("username")) c.username = v->get<std::string>();
}

}  // namespace tr
