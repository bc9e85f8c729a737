// The message text: ten header lines, an empty line and the body as base64,
// with CR LF line ends and dot-stuffing. Every header value from the message
// goes through headerSafe, so no field can start a header of its own.
#include <clocale>
#include <cmath>
#include <ctime>
#include <locale.h>

#include <optional>

#include <utf8proc.h>

#include "helper/smtp/SMTPClient.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/email/EmailAddress.hpp"
#include "shared/email/EmailText.hpp"

namespace tr {
namespace {

constexpr size_t kBodyLineLength = 76;
// An encoded word's payload stays below this many bytes, so the word fits
// the 75-character limit of a header word.
constexpr size_t kEncodedRunLimit = 46;
// Header lines: folded to this length where the words allow, never past the
// hard limit (both without the CR LF).
constexpr size_t kHeaderLineLength = 78;
constexpr size_t kHeaderLineLimit = 998;

// The text cut into user-perceived characters (grapheme clusters), as byte
// ranges. A byte that is not UTF-8 is a character of its own.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    for (size_t i = 0; i < text.size();) {
        utf8proc_int32_t cp = -1;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        size_t length = n > 0 ? static_cast<size_t>(n) : 1;
        bool breakBefore = previous < 0 || cp < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state);
        if (i > start && breakBefore) {
            out.push_back(text.substr(start, i - start));
            start = i;
        }
        if (cp < 0) state = 0;
        previous = cp;
        i += length;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// A character too long for one encoded word (a base with hundreds of marks)
// is split between code points: a broken cluster beats an endless line.
std::vector<std::string_view> encodableChunks(std::string_view text) {
    std::vector<std::string_view> out;
    for (auto character : characters(text)) {
        while (character.size() >= kEncodedRunLimit) {
            size_t cut = kEncodedRunLimit - 1;
            while (cut > 1 && (static_cast<unsigned char>(character[cut]) & 0xC0) == 0x80) --cut;
            out.push_back(character.substr(0, cut));
            character.remove_prefix(cut);
        }
        if (!character.empty()) out.push_back(character);
    }
    return out;
}

std::string encodedWords(std::string_view text) {
    std::vector<std::string> runs(1);
    for (auto chunk : encodableChunks(text)) {
        if (!runs.back().empty() && runs.back().size() + chunk.size() >= kEncodedRunLimit) runs.emplace_back();
        runs.back() += chunk;
    }
    std::string out;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (i) out += "\r\n ";
        out += "=?UTF-8?B?" + xpc::base64Encode(runs[i]) + "?=";
    }
    return out;
}

// Plain text folded before its spaces, `used` characters of the first line
// already taken by the field name; nothing when a word is too long even for
// a line of its own.
std::optional<std::string> foldedAtSpaces(size_t used, std::string_view text) {
    std::string out;
    size_t line = used;
    size_t start = 0;
    while (start < text.size()) {
        // A token: the spaces before a word, then the word.
        size_t end = start;
        while (end < text.size() && text[end] == ' ') ++end;
        const bool onlySpaces = end == text.size();
        while (end < text.size() && text[end] != ' ') ++end;
        const auto token = text.substr(start, end - start);
        // Fold only before a space, and never leave a line of spaces alone.
        if (line > used && token.front() == ' ' && !onlySpaces && line + token.size() > kHeaderLineLength) {
            out += "\r\n";
            line = 0;
        }
        out += token;
        line += token.size();
        if (line > kHeaderLineLimit) return std::nullopt;
        start = end;
    }
    return out;
}

// A header's value after "<name>: " as it goes on the wire.
std::string headerValue(std::string_view name, std::string_view text) {
    if (SMTPClient::needsEncoding(text)) return encodedWords(text);
    if (auto folded = foldedAtSpaces(name.size() + 2, text)) return *folded;
    return encodedWords(text);
}

std::string displayPart(const std::string& name) {
    if (name.empty()) return "";
    if (SMTPClient::needsEncoding(name)) return SMTPClient::encodedWord(name) + " ";
    if (!SMTPClient::needsQuoting(name)) return name + " ";
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\" ";
}

}  // namespace

bool SMTPClient::needsEncoding(std::string_view text) {
    for (unsigned char c : text)
        if (c < 32 || c > 126) return true;
    return false;
}

bool SMTPClient::needsQuoting(std::string_view text) {
    for (char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                     c == '-' || c == '.';
        if (!plain) return true;
    }
    return false;
}

std::string SMTPClient::encodedWord(std::string_view text) {
    if (!needsEncoding(text)) return std::string(text);
    return encodedWords(text);
}

std::string SMTPClient::rfc2822Date(Date date) {
    // Weekday and month in English whatever the process's locale.
    static const locale_t posix = newlocale(LC_ALL_MASK, "C", nullptr);
    std::time_t t = static_cast<std::time_t>(std::floor(date.unixTime()));
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    size_t n = strftime_l(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &local, posix);
    return std::string(buf, n);
}

std::string SMTPClient::dotStuffed(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 64);
    bool lineStart = true;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF below ends the line
        if (c == '\n') {
            out += "\r\n";
            lineStart = true;
            continue;
        }
        if (lineStart && c == '.') out += '.';
        lineStart = false;
        out += c;
    }
    return out;
}

std::string SMTPClient::buildMessage(const EmailMessage& message, std::string_view messageID) {
    using emailtext::headerSafe;
    std::string to;
    for (size_t i = 0; i < message.recipients.size(); ++i) {
        if (i) to += ",\r\n ";
        to += headerSafe(message.recipients[i]);
    }
    std::string domain = EmailAddress::domain(message.fromAddress).value_or("tessarune.local");
    std::string text;
    text += "From: " + displayPart(headerSafe(message.fromName)) + "<" + headerSafe(message.fromAddress) + ">\r\n";
    text += "To: " + to + "\r\n";
    text += "Subject: " + headerValue("Subject", headerSafe(message.subject)) + "\r\n";
    text += "Date: " + rfc2822Date(message.date) + "\r\n";
    text += "Message-ID: <" + headerSafe(messageID) + "@" + domain + ">\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += "Content-Type: text/plain; charset=utf-8\r\n";
    text += "Content-Transfer-Encoding: base64\r\n";
    text += "X-Mailer: " + headerValue("X-Mailer", headerSafe(message.mailer)) + "\r\n";
    text += "Auto-Submitted: auto-generated\r\n";
    text += "\r\n";
    std::string body = xpc::base64Encode(message.body);
    for (size_t i = 0; i < body.size(); i += kBodyLineLength) {
        if (i) text += "\r\n";
        text += body.substr(i, kBodyLineLength);
    }
    return dotStuffed(text);
}

}  // namespace tr
