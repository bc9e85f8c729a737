/*
 * Converts the two settings records; the nested configuration and delivery status go through their
 * own converters, so their rules for missing keys hold here too.
 */
#include "shared/email/EmailNotificationSettings.hpp"

#include "shared/core/Json.hpp"

namespace tr {

void to_json(nlohmann::json& j, const EmailNotificationSettingsSnapshot& s) {
    j = nlohmann::json{{"configuration", s.configuration}, {"hasPassword", s.hasPassword}, {"delivery", s.delivery}};
}

void from_json(const nlohmann::json& j, EmailNotificationSettingsSnapshot& s) {
    json::getRequired(j, "configuration", s.configuration);
    json::getRequired(j, "hasPassword", s.hasPassword);
    json::getRequired(j, "delivery", s.delivery);
}

void to_json(nlohmann::json& j, const EmailNotificationSettingsUpdate& u) {
    j = nlohmann::json{{"configuration", u.configuration}};
    // An absent password must leave no key, since an empty string would replace the stored one.
    json::putOptional(j, "password", u.password);
}

void from_json(const nlohmann::json& j, EmailNotificationSettingsUpdate& u) {
    json::getRequired(j, "configuration", u.configuration);
    json::getOptional(j, "password", u.password);
}

}  // namespace tr
