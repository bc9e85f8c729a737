#include "cli/Text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "shared/diff/DiffResult.hpp"

namespace tr::cli {

namespace {

template <class F>
std::string mapScalars(std::string_view text, F f) {
    std::string out;
    out.reserve(text.size());
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t c;
        auto n = utf8proc_iterate(p, left, &c);
        if (n <= 0) {  // not UTF-8: keep the byte as it is
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        utf8proc_uint8_t buf[4];
        auto w = utf8proc_encode_char(f(c), buf);
        out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(w));
        p += n;
        left -= n;
    }
    return out;
}

std::string caseFolded(std::string_view text) {
    utf8proc_uint8_t* out = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                          static_cast<utf8proc_ssize_t>(text.size()), &out,
                          static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_COMPOSE | UTF8PROC_STABLE));
    if (n < 0) return mapScalars(text, [](utf8proc_int32_t c) { return utf8proc_tolower(c); });
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    std::free(out);
    return s;
}

}  // namespace

bool isValidUTF8(std::string_view text) {
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t c;
        auto n = utf8proc_iterate(p, left, &c);
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

std::string lowercased(std::string_view text) {
    return mapScalars(text, [](utf8proc_int32_t c) { return utf8proc_tolower(c); });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return caseFolded(a) == caseFolded(b); }

bool displayLess(std::string_view a, std::string_view b) { return displaySortKey(a) < displaySortKey(b); }

namespace {

// Appends the C escape of a control character, backslash or double quote.
void appendEscaped(std::string& out, unsigned char c) {
    switch (c) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\\': out += "\\\\"; return;
        case '"': out += "\\\""; return;
        default: {
            static const char* digits = "01234567";
            out += '\\';
            out += digits[(c >> 6) & 7];
            out += digits[(c >> 3) & 7];
            out += digits[c & 7];
        }
    }
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Scalars beyond ASCII that a terminal acts on or that reorder what it
// shows: C1 controls (U+009B starts a control sequence on its own) and the
// bidirectional embeddings, overrides and isolates.
bool isInvisibleControl(utf8proc_int32_t c) {
    return (c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Walks the text once: `escape(byte)` decides for ASCII bytes, the scalars
// above always escape as \u{X}; bytes that are not UTF-8 pass unchanged.
// Returns false when nothing needed an escape (and `out` is then unused).
template <class Escapes>
bool escapeText(std::string_view text, Escapes escape, std::string& out) {
    // Nearly every name a listing prints is plain ASCII that needs nothing:
    // one pass over the bytes settles it without decoding or copying.
    if (std::none_of(text.begin(), text.end(), [&](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return c >= 0x80 || escape(c);
        }))
        return false;
    bool changed = false;
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t c = -1;
        auto n = utf8proc_iterate(p, left, &c);
        if (n <= 0) n = 1, c = -1;
        if (c >= 0 && c < 0x80 && escape(static_cast<unsigned char>(c))) {
            appendEscaped(out, static_cast<unsigned char>(c));
            changed = true;
        } else if (c >= 0 && isInvisibleControl(c)) {
            out += fmt::format("\\u{{{:X}}}", c);
            changed = true;
        } else {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        }
        p += n;
        left -= n;
    }
    return changed;
}

}  // namespace

std::string quotedText(std::string_view text) {
    std::string out = "\"";
    if (!escapeText(text, [](unsigned char c) { return isControl(c) || c == '\\' || c == '"'; }, out))
        return std::string(text);
    return out + "\"";
}

std::string escapedControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (!escapeText(text, isControl, out)) return std::string(text);
    return out;
}

std::optional<int64_t> parseSignedInteger(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i >= text.size()) return std::nullopt;
    uint64_t value = 0;
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative) return value == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(value);
    return static_cast<int64_t>(value);
}

std::optional<uint64_t> parseUnsignedInteger(std::string_view text) {
    size_t i = (!text.empty() && text[0] == '+') ? 1 : 0;
    if (i >= text.size()) return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<bool> parseBool(std::string_view text) {
    std::string t = lowercased(text);
    if (t == "on" || t == "true" || t == "yes" || t == "1") return true;
    if (t == "off" || t == "false" || t == "no" || t == "0") return false;
    return std::nullopt;
}

std::optional<int64_t> parseByteSize(std::string_view text) {
    std::string t = lowercased(text);
    struct Unit {
        std::string_view suffix;
        int64_t bytes;
        size_t digits;  // of a fraction that still counts whole bytes
    };
    static constexpr Unit units[] = {
        {"gb", 1'000'000'000, 9}, {"g", 1'000'000'000, 9}, {"mb", 1'000'000, 6}, {"m", 1'000'000, 6}};
    Unit unit{"", 1, 0};
    // The unit is the suffix alone: a letter inside ("1g5g") makes no count.
    for (const auto& u : units)
        if (t.size() >= u.suffix.size() && std::string_view(t).substr(t.size() - u.suffix.size()) == u.suffix) {
            t.resize(t.size() - u.suffix.size());
            unit = u;
            break;
        }
    const size_t point = t.find('.');
    auto whole = parseSignedInteger(std::string_view(t).substr(0, point));
    if (!whole) return std::nullopt;
    int64_t out;
    if (__builtin_mul_overflow(*whole, unit.bytes, &out)) return std::nullopt;
    if (point == std::string::npos) return out;
    // A fraction of a unit, as sizes are shown ("7.5 GB"); what falls below
    // a byte is dropped. Bytes alone are whole.
    const std::string_view fraction = std::string_view(t).substr(point + 1);
    if (unit.digits == 0 || fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int64_t part = 0;
    for (size_t i = 0; i < unit.digits; ++i) part = part * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    if (__builtin_add_overflow(out, t[0] == '-' ? -part : part, &out)) return std::nullopt;
    return out;
}

}  // namespace tr::cli
