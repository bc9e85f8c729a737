/*
 * Formats a byte count by dividing by 1000 until a unit fits, counting a negative size as zero.
 */
#include "shared/core/ByteCount.hpp"

#include <cstdio>

namespace tr {

std::string byteCountText(int64_t bytes) {
    if (bytes < 0) bytes = 0;
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    static const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    size_t unit = 0;
    // The limit is 999.95 because one decimal would print that as 1000.0: 999,950,000 bytes moves
    // on from MB and reads "1 GB".
    while (value >= 999.95 && unit < 5) {
        value /= 1000;
        ++unit;
    }
    char buf[64];
    // Whole numbers for kB, one decimal above, a trailing ".0" dropped.
    if (unit == 0) std::snprintf(buf, sizeof buf, "%.0f", value);
    else {
        std::snprintf(buf, sizeof buf, "%.1f", value);
        std::string s = buf;
        if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
        return s + " " + units[unit];
    }
    return std::string(buf) + " " + units[unit];
}

}  // namespace tr
