/*
 * Turns text into one shell word by walking it one UTF-8 sequence at a time. Harmless sequences go
 * into single quotes, while the others collect as octal escapes that are written as one printf
 * substitution when literal text follows or the text ends. Text made of plain bytes alone skips
 * all this.
 */
#include "shared/core/ShellWord.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tr {

namespace {

bool isPlain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
}

// The length of the well-formed UTF-8 sequence at `at` and its scalar; 0
// when the bytes there are not one.
size_t sequenceAt(std::string_view text, size_t at, char32_t& scalar) {
    // The lead byte gives the length and the top bits, and each further byte adds six: E2 80 AE
    // gives 2, then 0x80, then 0x202E.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        scalar = lead;
        return 1;
    }
    size_t length = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, minimum = 0x80, scalar = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, minimum = 0x800, scalar = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, minimum = 0x10000, scalar = lead & 0x07;
    else return 0;
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        scalar = (scalar << 6) | (byte(at + i) & 0x3F);
    }
    // Refuses overlong forms, values past Unicode's end and surrogates, which the lead byte alone
    // lets through: E0 80 80 gives 0, below the minimum 0x800.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0;
    return length;
}

bool actsOnATerminal(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string shellWord(std::string_view text) {
    // all_of is true for an empty range, so empty text must be kept out of this branch.
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isPlain(c); })) return std::string(text);
    if (text.empty()) return "''";
    // Newlines that end the text: a command substitution would drop them.
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') --end;

    std::string out, escaped;
    bool quoted = false;
    auto flushEscaped = [&] {
        if (escaped.empty()) return;
        out += "\"$(printf '" + escaped + "')\"";
        escaped.clear();
    };
    auto literal = [&](std::string_view bytes) {
        flushEscaped();
        for (char ch : bytes) {
            if (ch == '\'') {
                // Nothing can be escaped inside single quotes: the open quote is closed first,
                // then \' stands outside. The next ordinary byte opens a new quote.
                out += quoted ? "'\\'" : "\\'";
                quoted = false;
                continue;
            }
            if (!quoted) out += '\'';
            quoted = true;
            out += ch;
        }
    };
    // A substitution that ends in a newline loses it: after one, the escaped
    // run goes on to the next byte that is no newline.
    bool afterNewline = false;
    for (size_t at = 0; at < end;) {
        char32_t scalar = 0;
        size_t length = sequenceAt(text, at, scalar);
        if (length != 0 && !actsOnATerminal(scalar) && !afterNewline) {
            literal(text.substr(at, length));
            at += length;
            continue;
        }
        // The quote closes before the run starts, since the substitution has to stand outside
        // single quotes to be expanded.
        if (quoted) out += '\'';
        quoted = false;
        length = std::max<size_t>(length, 1);
        for (size_t i = 0; i < length; ++i)
            escaped += fmt::format("\\{:03o}", static_cast<unsigned char>(text[at + i]));
        // "a\nb" becomes 'a'"$(printf '\012\142')": the b is escaped too, so that the newline does
        // not end the output.
        afterNewline = text[at + length - 1] == '\n';
        at += length;
    }
    // Needed even when no newlines are left over: this call also writes out a pending escaped run.
    literal(text.substr(end));
    if (quoted) out += '\'';
    return out;
}

}  // namespace tr
