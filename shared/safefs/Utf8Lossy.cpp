/*
 * Scans bytes as UTF-8 with one shared helper. The decoder copies each well-formed sequence and
 * writes U+FFFD for each faulty stretch, while the validity check stops at the first fault.
 */
#include "shared/safefs/Utf8Lossy.hpp"

#include <cstdint>

namespace tr {
namespace {

// Length of the well-formed sequence at `i`, or 0 and the length of the
// maximal invalid subpart in `bad`.
size_t sequenceLength(std::string_view s, size_t i, size_t& bad) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t b0 = byte(i);
    bad = 1;
    if (b0 < 0x80) return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // The second byte has narrower limits after some lead bytes: E0 and F0 exclude overlong
        // forms, ED excludes surrogates and F4 excludes values above U+10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return 0;
        uint8_t b = byte(i + k);
        uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // Counts the bytes accepted so far: E2 82 at the end of input leaves 2, so both become one
        // replacement.
        bad = k + 1;
    }
    return need;
}

}  // namespace

std::string decodeUTF8Lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t bad;
        size_t n = sequenceLength(s, i, bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // At least 1, so the loop moves on.
            i += bad;
        }
    }
    return out;
}

bool isValidUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t bad;
        size_t n = sequenceLength(s, i, bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

}  // namespace tr
