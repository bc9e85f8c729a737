#include "shared/core/ShellWord.hpp"

#include <gtest/gtest.h>

#include "tests/support/TempDir.hpp"

namespace tr {
namespace {

// Each word, given to sh, comes back byte for byte.
TEST(ShellWord, AShellReadsEveryWordBackUnchanged) {
    struct Case {
        std::string text;
        std::string word;
    };
    const Case cases[] = {
        {"/media/alice/data", "/media/alice/data"},
        {"/media/alice/My Disk", "'/media/alice/My Disk'"},
        {"/mnt/it's", "'/mnt/it'\\''s'"},
        {"/mnt/$HOME;rm", "'/mnt/$HOME;rm'"},
        {"/mnt/a\nb", "$'/mnt/a\\nb'"},
        {"/mnt/\x1b[2J'x", "$'/mnt/\\x1b[2J\\'x'"},
        {"", "''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shellWord(c.text), c.word);
        auto r = tr::testing::run({"bash", "-c", "printf %s " + shellWord(c.text)});
        EXPECT_EQ(r.out, c.text);
    }
}

}  // namespace
}  // namespace tr
