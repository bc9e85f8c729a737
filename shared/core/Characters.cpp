#include "shared/core/Characters.hpp"

#include <algorithm>

#include <utf8proc.h>

namespace tr {

size_t characterCount(std::string_view text) {
    // Names and table cells are nearly always ASCII, where every byte is a
    // cluster of its own but for CR LF, which is one. Long listings count
    // thousands of cells, so that case skips the Unicode tables.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        size_t count = text.size();
        for (size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\r' && text[i + 1] == '\n') --count;
        return count;
    }
    size_t count = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t c;
        auto n = utf8proc_iterate(p, left, &c);
        if (n <= 0) {
            ++count;
            previous = -1;
            ++p;
            --left;
            continue;
        }
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, c, &state)) ++count;
        previous = c;
        p += n;
        left -= n;
    }
    return count;
}

}  // namespace tr
