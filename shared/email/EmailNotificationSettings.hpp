// The two records with which a client reads and changes the helper's e-mail
// settings over XPC. Dates inside are ISO 8601 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/core/Result.hpp"
#include "shared/email/EmailDeliveryStatus.hpp"
#include "shared/email/EmailNotificationConfiguration.hpp"

namespace tr {

// What the helper reports. The password itself never leaves the helper.
struct EmailNotificationSettingsSnapshot {
    EmailNotificationConfiguration configuration;
    bool hasPassword = false;
    EmailDeliveryStatus delivery;

    bool operator==(const EmailNotificationSettingsSnapshot&) const = default;
};

// What a client sends. An absent password keeps the stored one; a present
// one, the empty string included, replaces it.
struct EmailNotificationSettingsUpdate {
    EmailNotificationConfiguration configuration;
    std::optional<std::string> password;

    bool operator==(const EmailNotificationSettingsUpdate&) const = default;
};

// All three keys required.
void to_json(nlohmann::json& j, const EmailNotificationSettingsSnapshot& s);
void from_json(const nlohmann::json& j, EmailNotificationSettingsSnapshot& s);
// "configuration" required; "password" written only when present.
void to_json(nlohmann::json& j, const EmailNotificationSettingsUpdate& u);
void from_json(const nlohmann::json& j, EmailNotificationSettingsUpdate& u);

// Decodes one of the e-mail records from JSON text without throwing.
template <class T>
Result<T> decodeEmailRecord(std::string_view text) {
    try {
        return nlohmann::json::parse(text).get<T>();
    } catch (const std::exception& e) {
        return Error{"Tessarune.EmailSettings.Decoding", 4864,
                     std::string("The data couldn't be read because it isn't in the correct format. (") + e.what() +
                         ")"};
    }
}

}  // namespace tr
