// Text helpers of the e-mail models: Unicode whitespace, case folding for
// comparison, and header-safe text.
#pragma once

#include <string>
#include <string_view>

namespace tr::emailtext {

// Unicode white space or a line break (tabs, spaces of every width, LF, CR,
// NEL, the line and paragraph separators).
bool isWhitespaceOrNewline(char32_t c);
// Without leading and trailing white space and line breaks.
std::string trimmed(std::string_view text);
// Unicode lower case, for comparisons.
std::string lowercased(std::string_view text);
// Text on one line: every run of control characters (C0, DEL, C1), line
// or paragraph separators and format characters (the directional controls
// among them; not the zero-width joiners) becomes one space, so text from
// outside can neither start a line of its own, hide in one, nor reorder
// how the rest of it reads.
std::string oneLine(std::string_view text);
// Text for a mail header: every run of CR and LF becomes one space, so
// nothing a notification carries can start a header of its own. Other
// control characters stay: the header's encoded words carry them.
std::string headerSafe(std::string_view text);

}  // namespace tr::emailtext
