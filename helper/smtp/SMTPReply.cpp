// Validation, reply parsing and the sign-in helpers of the mail client.
#include <unistd.h>

#include <climits>

#include "helper/smtp/SMTPClient.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/email/EmailAddress.hpp"

namespace tr {
namespace {

// Turns the raw lines of a server reply into a code and texts, and reads the server's offers out
// of such texts. replyCode judges a single line, parseReply applies it to every line of a reply,
// and offersSTARTTLS and authMechanisms search the texts without regard to letter case. The other
// functions check the input before a dialogue, build the sign-in string and word the error for a
// refused step. No state is kept between calls except the cached client name.
std::string_view trimmedSpacesAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Changes only a to z, so the result doesn't depend on the process's locale and bytes above 127
// stay as they are.
std::string upperASCII(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ' ';
        out += texts[i];
    }
    return out;
}

}  // namespace

std::string SMTPClient::clientName(std::string_view hostName) {
    std::string out;
    for (char c : hostName)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')
            out += c;
    return out.empty() ? "tessarune.local" : out;
}

const std::string& SMTPClient::clientName() {
    static const std::string name = [] {
        char buf[HOST_NAME_MAX + 1] = {};
        // The buffer is zeroed and its last byte is held back from the call, so even a name cut to
        // fit ends in a null. A failed call leaves an empty name, which becomes the fallback.
        if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
        return clientName(buf);
    }();
    return name;
}

std::optional<SMTPError> SMTPClient::validate(const SMTPConfiguration& config, const EmailMessage& message) {
    if (trimmedSpacesAndTabs(config.host).empty()) return smtpError("No mail server is configured.");
    if (config.port < 1 || config.port > 65535) return smtpError("The port must be between 1 and 65535.");
    if (!EmailAddress::isValid(message.fromAddress))
        return smtpError("The sender address is not a valid email address.");
    if (message.recipients.empty()) return smtpError("There are no recipients.");
    // One bad address refuses the whole message, and the error names the first one found.
    for (const auto& r : message.recipients)
        if (!EmailAddress::isValid(r)) return smtpError(r + " is not a valid email address.");
    return std::nullopt;
}

std::optional<int> SMTPClient::replyCode(std::string_view line) {
    if (line.size() < 3) return std::nullopt;
    for (size_t i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
    // A bare "250" counts as a reply line, while "2500" doesn't: a fourth character has to be a
    // space or "-".
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return std::nullopt;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::optional<SMTPClient::Reply> SMTPClient::parseReply(const std::vector<std::string>& lines) {
    if (lines.empty()) return std::nullopt;
    auto first = replyCode(lines.front());
    if (!first) return std::nullopt;
    Reply reply{*first, {}};
    for (const auto& line : lines) {
        // Compares optionals, so a line without a code fails here just like a line whose code
        // differs from the first.
        if (replyCode(line) != first) return std::nullopt;
        // The text starts after the code and its separator: "250-SIZE 100" gives "SIZE 100". The
        // length test matters for a bare "250", where substr(4) would throw.
        reply.texts.push_back(line.size() < 5 ? std::string() : line.substr(4));
    }
    return reply;
}

bool SMTPClient::offersSTARTTLS(const std::vector<std::string>& texts) {
    for (const auto& t : texts)
        if (upperASCII(trimmedSpacesAndTabs(t)) == "STARTTLS") return true;
    return false;
}

std::set<std::string> SMTPClient::authMechanisms(const std::vector<std::string>& texts) {
    std::set<std::string> out;
    for (const auto& t : texts) {
        auto text = upperASCII(trimmedSpacesAndTabs(t));
        // Accepts "AUTH PLAIN" as well as the older "AUTH=PLAIN" form. The fifth character is part
        // of the test, so a longer keyword such as "AUTHX" is passed over.
        if (text.rfind("AUTH ", 0) != 0 && text.rfind("AUTH=", 0) != 0) continue;
        // The separator stays in front: "AUTH=LOGIN PLAIN" becomes "=LOGIN PLAIN", then " LOGIN
        // PLAIN", and yields LOGIN and PLAIN. Empty pieces between spaces are skipped below.
        text.erase(0, 4);
        for (auto& c : text)
            if (c == '=') c = ' ';
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) out.insert(text.substr(start, end - start));
            start = end + 1;
        }
    }
    return out;
}

std::string SMTPClient::plainCredentials(std::string_view username, std::string_view password) {
    std::string raw;
    // Appended as a char, because a "\0" literal would add nothing. The field before this first
    // null is left empty; the user name and password follow, parted by the second null.
    raw += '\0';
    raw += username;
    raw += '\0';
    raw += password;
    return xpc::base64Encode(raw);
}

SMTPError SMTPClient::replyError(std::string_view step, int code, const std::vector<std::string>& texts) {
    std::string message;
    // The step is matched by its exact text, so a caller has to pass "sign-in" to get the advice
    // about passwords.
    if (step == "sign-in") {
        message = "Sign-in failed: " + std::to_string(code) + " " + joined(texts) +
                  ". Check the user name and password. Gmail and iCloud accounts need an app-specific password, "
                  "not the account password.";
    } else {
        message = "The server rejected the " + std::string(step) + ": " + std::to_string(code) + " " + joined(texts);
    }
    return SMTPError{std::move(message), code, false};
}

bool SMTPClient::maySendPassword(bool underTLS, const std::vector<net::Address>& addresses) {
    return underTLS || net::allLoopback(addresses);
}

}  // namespace tr
