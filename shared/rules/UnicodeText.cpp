/*
 * Decodes UTF-8 one scalar at a time and builds white-space trimming on top of it. nextScalar()
 * moves the caller's position by at least one byte whatever it finds, which is what ends the loops
 * that call it. It reads the byte at that position unchecked, so callers test for the end first.
 */
#include "shared/rules/UnicodeText.hpp"

namespace tr::unicode {

char32_t nextScalar(std::string_view s, size_t& pos) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    size_t len = 0;
    char32_t c = 0, min = 0;
    // `min` is the smallest value that needs this length; the later test against it refuses
    // overlong forms such as C0 80.
    if ((b0 & 0xE0) == 0xC0) { len = 2; c = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; c = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; c = b0 & 0x07; min = 0x10000; }
    if (len == 0 || pos + len > s.size()) {
        ++pos;
        return kReplacement;
    }
    for (size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        // Six bits per continuation byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += len;
    return c;
}

bool isWhitespaceOrNewline(char32_t c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!isWhitespaceOrNewline(nextScalar(text, next))) break;
        begin = next;
    }
    // UTF-8 is decoded forwards, so the end is found by remembering where the last non-space
    // scalar stopped. Text of white space alone gives an empty view.
    size_t end = begin;
    for (size_t pos = begin; pos < text.size();) {
        bool space = isWhitespaceOrNewline(nextScalar(text, pos));
        if (!space) end = pos;
    }
    return text.substr(begin, end - begin);
}

}  // namespace tr::unicode
