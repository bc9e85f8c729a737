#include <gtest/gtest.h>

#include <string>

#include "shared/core/Characters.hpp"

TEST(Characters, CountsWhatAUserSeesAsOneCharacter) {
    const struct {
        std::string text;
        size_t count;
    } cases[] = {
        {"", 0},
        {"snapshot-2026", 13},
        {"a\r\nb", 3},          // CR LF is one
        {"\r\r\n\n", 3},
        {"\n\r", 2},
        {"tab\there", 8},
        {"e\xCC\x81", 1},       // e with a combining acute
        {"caf\xC3\xA9s", 5},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},  // thumbs up with a skin tone
        {"a\xFF" "b", 3},       // an invalid byte is one
        {"\xC3", 1},            // a cut sequence is one
        {"a\r\n\xC3\xA9", 3},   // CR LF in text that is not ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(tr::characterCount(c.text), c.count) << c.text;
}
