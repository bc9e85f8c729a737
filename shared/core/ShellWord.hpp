// A path or name as one word a POSIX shell (sh, dash, bash) reads back
// unchanged, for commands the user is told to copy
// ("btrfs quota enable <mount point>").
#pragma once

#include <string>
#include <string_view>

namespace tr {

// Unchanged when every byte is a letter, digit or one of "@%+=:,./_-";
// otherwise in single quotes (a quote inside as '\''). Bytes a terminal
// would act on or show as something else (C0 and C1 controls, DEL, the
// bidirectional embeddings, overrides and isolates, bytes that are not
// UTF-8) are written as "$(printf '\ooo')", so the word stays printable
// ASCII there and a copy pastes the same bytes. A command substitution drops
// the newlines that end it, so the byte after a newline goes into the same
// printf, and newlines that end the text stay literal in the quotes.
// Empty text is ''.
std::string shellWord(std::string_view text);

}  // namespace tr
