#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tr {

// True when the text has exactly 36 characters and parses as a UUID.
bool isValidVolumeUUID(std::string_view text);
// A new random (version 4) UUID in upper case, as Foundation prints one.
std::string makeUUIDString();
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

}  // namespace tr
