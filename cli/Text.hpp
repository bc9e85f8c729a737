// Text rules of the tool's output and operands: lower case and case-blind
// comparison over Unicode, character counts as a terminal shows them, and a
// quoted form of paths that would otherwise break one line into several.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/core/Characters.hpp"

namespace tr::cli {

bool isValidUTF8(std::string_view text);
std::string lowercased(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
using tr::characterCount;
// Ascending order of Unicode scalars after canonical composition.
bool displayLess(std::string_view a, std::string_view b);

// Text that came from a user or the helper (paths, names, labels, tags):
// when its control characters, backslash or double quote could break a line
// or rewrite the terminal, it is printed in double quotes with C escapes;
// any other text is returned unchanged.
std::string quotedText(std::string_view text);
// The same C escapes for control characters only, without quotes: for whole
// sentences (error descriptions, warnings) whose own quotes must stay.
std::string escapedControls(std::string_view text);

// A signed decimal integer: optional "+" or "-", then digits only, within
// the signed 64-bit range.
std::optional<int64_t> parseSignedInteger(std::string_view text);
// An unsigned decimal: optional "+", then digits only.
std::optional<uint64_t> parseUnsignedInteger(std::string_view text);

// The on/off words: on, true, yes, 1 / off, false, no, 0 (any case).
std::optional<bool> parseBool(std::string_view text);
// A signed count with an optional decimal unit: 30G, 30gb, 30000M, 30000000000;
// with a unit also a decimal fraction (1.5G), rounded toward zero to a byte.
std::optional<int64_t> parseByteSize(std::string_view text);

}  // namespace tr::cli
