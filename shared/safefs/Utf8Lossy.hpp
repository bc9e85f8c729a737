// Byte strings shown as text: file names and attribute names are bytes on
// Linux. Invalid UTF-8 sequences become U+FFFD, one per maximal invalid
// subpart, as the Unicode standard recommends.
#pragma once

#include <string>
#include <string_view>

namespace tr {

std::string decodeUTF8Lossy(std::string_view bytes);
bool isValidUTF8(std::string_view bytes);

}  // namespace tr
