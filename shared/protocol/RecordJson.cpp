/*
 * Holds the strict readers for timestamps and UUIDs, the error for a failed decode, and the
 * functions that append JSON text straight to a caller's string.
 */
#include "shared/protocol/RecordJson.hpp"

#include <algorithm>
#include <charconv>

#include "shared/core/Uuid.hpp"

namespace tr::protocol {

Date field::asUTCTimestamp(const Json& v) {
    std::string text = asString(v);
    // "2001-01-01T00:00:00Z" has exactly 20 characters, so the length and the final Z turn away
    // added fractions and numeric offsets before parseISO8601 sees them.
    auto parsed = text.size() == 20 && text.back() == 'Z' ? parseISO8601(text) : std::nullopt;
    if (!parsed) fail(v, "an ISO 8601 date in UTC to the whole second");
    return *parsed;
}

std::string field::asUUID(const Json& v) {
    std::string text = asString(v);
    if (!isValidVolumeUUID(text)) fail(v, "a UUID");
    return toUpper(text);
}

Error decodeError(std::string_view detail) {
    Error underlying;
    underlying.domain = "Tessarune.JSONDecoding";
    underlying.code = 0;
    // The specific detail travels in the underlying error; the outer message is the same for each
    // failed decode.
    underlying.description = std::string(detail);
    return TessaruneError::make(TessaruneErrorCode::internalError,
                                "The data couldn’t be read because it isn’t in the correct format.", underlying);
}

void text::appendString(std::string& out, const std::string& value) {
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out += value;
        out += '"';
    } else {
        out += Json(value).dump();
    }
}

void text::appendUnsigned(std::string& out, uint64_t value) {
    // The largest uint64_t has 20 digits, so to_chars cannot run out of room and its error code
    // needs no check.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void text::appendSigned(std::string& out, int64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void text::appendMember(std::string& out, std::string_view key) {
    // The key is copied unescaped, so a caller must pass one without quotes, backslashes or
    // control characters.
    out += ",\"";
    out += key;
    out += "\":";
}

}  // namespace tr::protocol
