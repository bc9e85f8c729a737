/*
 * Checks and makes UUID text and changes the case of ASCII-style names. The check looks at length,
 * hyphens and hex digits alone, so either case and any version pass.
 */
#include "shared/core/Uuid.hpp"

#include <sys/random.h>

#include <cctype>
#include <cstdio>

namespace tr {

bool isValidVolumeUUID(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::string makeUUIDString() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        // getrandom may give fewer bytes or be interrupted; only bytes received move the position
        // on.
        if (n > 0) got += static_cast<size_t>(n);
    }
    // Sets the version and variant bits and keeps the other random ones: A7 becomes 47 in byte 6,
    // FF becomes BF in byte 8.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string toLower(std::string_view t) {
    std::string r(t);
    // tolower is undefined for negative values, which a plain char above 0x7F can have.
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

std::string toUpper(std::string_view t) {
    std::string r(t);
    for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

}  // namespace tr
