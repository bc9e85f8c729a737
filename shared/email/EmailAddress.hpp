// What counts as an e-mail address, and how a typed list of recipients is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr::EmailAddress {

// One "@", a non-empty local part, a dotted domain, printable ASCII only and
// none of < > , ; " ( ) [ ] \. The text is not trimmed.
bool isValid(std::string_view text);
// Splits at ",", ";" and white space, unwraps "<...>", drops empty pieces and
// case-insensitive repeats; keeps the first spelling and the order. Nothing
// is validated here.
std::vector<std::string> parseList(std::string_view text);
// The text after the "@" of a valid address.
std::optional<std::string> domain(std::string_view text);

}  // namespace tr::EmailAddress
