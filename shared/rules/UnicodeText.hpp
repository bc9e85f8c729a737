// The small amount of Unicode the rules need: walking scalars of UTF-8 text
// and the white-space-and-newline set (categories Zs, Zl, Zp, plus
// U+0009...U+000D and U+0085).
#pragma once

#include <cstddef>
#include <string_view>

namespace tr::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar at `pos` and advances past it; malformed bytes decode
// as U+FFFD, one byte at a time.
char32_t nextScalar(std::string_view text, size_t& pos);

bool isWhitespaceOrNewline(char32_t c);

// Removes white space and newlines from both ends.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

}  // namespace tr::unicode
