// A path or name as one word a POSIX shell reads back unchanged, for
// commands the user is told to copy ("btrfs quota enable <mount point>").
#pragma once

#include <string>
#include <string_view>

namespace tr {

// Unchanged when every byte is a letter, digit or one of "@%+=:,./_-";
// otherwise in single quotes (a quote inside as '\''), or, when it holds a
// control character, as $'…' with C escapes, which also keeps a terminal
// from acting on it. Empty text is ''.
std::string shellWord(std::string_view text);

}  // namespace tr
