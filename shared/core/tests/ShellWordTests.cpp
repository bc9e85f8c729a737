#include "shared/core/ShellWord.hpp"

#include <gtest/gtest.h>

#include "tests/support/TempDir.hpp"

namespace tr {
namespace {

// Each word, given to sh and to bash, comes back byte for byte; where the
// text holds something a terminal would act on, the word shows it as
// printable ASCII.
TEST(ShellWord, EveryShellReadsEveryWordBackUnchanged) {
    struct Case {
        std::string text;
        std::string word;  // "" where only the round trip is checked
    };
    const Case cases[] = {
        {"/media/alice/data", "/media/alice/data"},
        {"/media/alice/My Disk", "'/media/alice/My Disk'"},
        {"/mnt/it's", "'/mnt/it'\\''s'"},
        {"'lead", "\\''lead'"},
        {"/mnt/$HOME;rm `x` \"q\" \\n", "'/mnt/$HOME;rm `x` \"q\" \\n'"},
        {"/mnt/été", "'/mnt/été'"},
        // A substitution drops the newlines that end it: the byte after them goes in too.
        {"/mnt/a\nb", "'/mnt/a'\"$(printf '\\012\\142')\""},
        {"/mnt/a\n\nb c", "'/mnt/a'\"$(printf '\\012\\012\\142')\"' c'"},
        {"\n\xc3\xa9\n\x1b\n!", "\"$(printf '\\012\\303\\251\\012\\033\\012\\041')\""},
        {"/mnt/\x1b[2J'x", "'/mnt/'\"$(printf '\\033')\"'[2J'\\''x'"},
        {"\x01\x7f", "\"$(printf '\\001\\177')\""},
        // C1 controls (U+009B starts a control sequence) and a bidi override.
        {"/mnt/\xc2\x9b" "2J", "'/mnt/'\"$(printf '\\302\\233')\"'2J'"},
        {"/mnt/\xe2\x80\xae" "fdp.exe", "'/mnt/'\"$(printf '\\342\\200\\256')\"'fdp.exe'"},
        // Not UTF-8: the bytes themselves, never a replacement character.
        {"/mnt/caf\xe9", "'/mnt/caf'\"$(printf '\\351')\""},
        {"/mnt/\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", ""},
        {"/mnt/\xe2\x82", ""},
        // Newlines that end the text stay in the quotes.
        {"/mnt/a\n\n", "'/mnt/a\n\n'"},
        {"/mnt/\x1b\n", "'/mnt/'\"$(printf '\\033')\"'\n'"},
        {"%s%%\\0", "'%s%%\\0'"},
        {"", "''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string word = shellWord(c.text);
        if (!c.word.empty()) {
            EXPECT_EQ(word, c.word);
        }
        for (const char* shell : {"sh", "bash"}) {
            auto r = tr::testing::run({shell, "-c", "printf %s " + word});
            EXPECT_EQ(r.status, 0) << shell << ": " << r.err;
            EXPECT_EQ(r.out, c.text) << shell << " read " << word;
        }
    }
}

}  // namespace
}  // namespace tr
