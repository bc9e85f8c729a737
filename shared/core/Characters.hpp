// Characters as users count them: grapheme clusters, not bytes or scalars.
#pragma once

#include <cstddef>
#include <string_view>

namespace tr {

// An invalid byte counts as one character.
size_t characterCount(std::string_view text);

}  // namespace tr
