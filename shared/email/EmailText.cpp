#include "shared/email/EmailText.hpp"

#include <utf8proc.h>

namespace tr::emailtext {
namespace {

// Decodes one scalar at `i`; an invalid byte reads as itself with length 1
// and is never white space.
char32_t next(std::string_view s, size_t i, size_t& length) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
        length = 1;
        return 0xFFFFFFFF;
    }
    length = static_cast<size_t>(n);
    return static_cast<char32_t>(cp);
}

}  // namespace

bool isWhitespaceOrNewline(char32_t c) {
    if (c == 0xFFFFFFFF) return false;
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85) return true;
    auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

std::string trimmed(std::string_view text) {
    size_t start = 0, end = text.size();
    while (start < end) {
        size_t n;
        if (!isWhitespaceOrNewline(next(text, start, n))) break;
        start += n;
    }
    // Walk forward to find the last scalar that is not white space.
    size_t lastEnd = start;
    for (size_t i = start; i < end;) {
        size_t n;
        char32_t c = next(text, i, n);
        i += n;
        if (!isWhitespaceOrNewline(c)) lastEnd = i;
    }
    return std::string(text.substr(start, lastEnd - start));
}

std::string lowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n;
        char32_t c = next(text, i, n);
        if (c == 0xFFFFFFFF) {
            out.append(text.substr(i, n));
        } else {
            utf8proc_uint8_t buf[4];
            auto len = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)), buf);
            out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
        }
        i += n;
    }
    return out;
}

std::string oneLine(std::string_view text) {
    // Bytes of the control character or separator starting at `i`; 0 for
    // anything else (invalid UTF-8 included, which is passed on as it is).
    auto controlAt = [&](size_t i) -> size_t {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return 1;
        const auto byte = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
        if (c == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return 2;                        // C1, NEL included
        if (c == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) return 3;  // U+2028, U+2029
        if (c < 0x80) return 0;
        // Format characters are invisible, and the directional ones reorder
        // how the rest of the line reads: "gpj.exe" shown as "exe.jpg". The
        // joiners stay, as emoji sequences and some scripts need them.
        size_t n = 0;
        const char32_t scalar = next(text, i, n);
        if (scalar == 0xFFFFFFFF || scalar == 0x200C || scalar == 0x200D) return 0;
        return utf8proc_category(static_cast<utf8proc_int32_t>(scalar)) == UTF8PROC_CATEGORY_CF ? n : 0;
    };
    std::string out;
    out.reserve(text.size());
    bool inRun = false;
    for (size_t i = 0; i < text.size();) {
        if (const size_t n = controlAt(i)) {
            if (!inRun) out.push_back(' ');
            inRun = true;
            i += n;
            continue;
        }
        inRun = false;
        out.push_back(text[i++]);
    }
    return out;
}

std::string headerSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inBreak = false;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!inBreak) out.push_back(' ');
            inBreak = true;
            continue;
        }
        inBreak = false;
        out.push_back(c);
    }
    return out;
}

}  // namespace tr::emailtext
