// A failed dialogue: one sentence for the user, naming the server and, where
// the settings are likely wrong, the remedy.
#pragma once

#include <optional>
#include <string>

namespace tr {

struct SMTPError {
    std::string message;
    std::optional<int> replyCode;  // set only when a step refused the server's reply
    bool isTLSFailure = false;

    const std::string& localizedDescription() const { return message; }
    bool operator==(const SMTPError&) const = default;
};

inline SMTPError smtpError(std::string message, bool isTLSFailure = false) {
    return SMTPError{std::move(message), std::nullopt, isTLSFailure};
}

}  // namespace tr
