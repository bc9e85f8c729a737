// The message text: header lines, encoded words, the base64 body and
// dot-stuffing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "helper/smtp/SMTPClient.hpp"
#include "platform/xpc/Message.hpp"

namespace tr {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

EmailMessage sample() {
    EmailMessage m;
    m.fromAddress = "helper@example.test";
    m.fromName = "Tessarune";
    m.recipients = {"ann@example.test"};
    m.subject = "Snapshot failed";
    m.body = "Hello";
    // A fixed moment, so no expected text depends on the clock.
    m.date = Date::fromUnix(1'800'000'000);
    m.mailer = "Tessarune";
    return m;
}

std::vector<std::string> splitCRLF(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
        out.push_back(text.substr(start, at - start));
    // What follows the last line break is added even when it is empty: "a\r\n" gives "a" and "",
    // and an empty text gives one empty line.
    out.push_back(text.substr(start));
    return out;
}

// Returns the name and value with any folded lines, without the final line break, or an empty
// string when the header is absent.
std::string header(const std::string& text, const std::string& name) {
    // Searching with the line break in front finds the name only at the start of a line. The very
    // first header has no break before it and is handled on its own.
    auto at = text.find("\r\n" + name + ": ");
    if (text.rfind(name + ": ", 0) == 0) at = 0;
    else if (at == std::string::npos) return "";
    else at += 2;
    // A header ends at the first line break not followed by folding white space.
    size_t end = at;
    while ((end = text.find("\r\n", end)) != std::string::npos && end + 2 < text.size() && text[end + 2] == ' ')
        end += 2;
    return text.substr(at, end - at);
}

// The payloads of the encoded words of a header value.
std::vector<std::string> decodedWords(const std::string& value) {
    std::vector<std::string> out;
    // The opening mark is 10 characters long, hence the offsets below. Base64 contains no "?", so
    // the next "?=" is the end of that word.
    for (size_t at = 0; (at = value.find("=?UTF-8?B?", at)) != std::string::npos;) {
        auto end = value.find("?=", at + 10);
        out.push_back(*xpc::base64Decode(value.substr(at + 10, end - at - 10)));
        at = end + 2;
    }
    return out;
}

TEST(MessageFormat, HeadersInOrderThenBody) {
    auto text = SMTPClient::buildMessage(sample(), "0f1e2d3c-aaaa-4bbb-8ccc-123456789abc");
    auto lines = splitCRLF(text);
    std::vector<std::string> names;
    // None of the sample's headers is folded, so every line up to the empty one is a header of its
    // own.
    for (const auto& l : lines) {
        if (l.empty()) break;
        names.push_back(l.substr(0, l.find(':')));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                               "Content-Type", "Content-Transfer-Encoding", "X-Mailer",
                                               "Auto-Submitted"}));
    EXPECT_EQ(header(text, "Message-ID"), "Message-ID: <0f1e2d3c-aaaa-4bbb-8ccc-123456789abc@example.test>");
    EXPECT_EQ(header(text, "Content-Type"), "Content-Type: text/plain; charset=utf-8");
    EXPECT_EQ(header(text, "Auto-Submitted"), "Auto-Submitted: auto-generated");
    // "Hello" in base64. The text ends with the body itself, with no line break or end-of-data
    // mark after it.
    EXPECT_EQ(lines.back(), "SGVsbG8=");
}

TEST(MessageFormat, FromLineDisplayName) {
    struct Case {
        std::string name, from;
    };
    // The formatter tests for encoding before quoting, so the tab leads to an encoded word
    // although it is ASCII. An empty name also drops the space before the address. Hyphen, dot and
    // space need no quotes, a comma does, and quotes and backslashes inside them gain a backslash.
    const Case cases[] = {
        {"Tessarune", "From: Tessarune <helper@example.test>"},
        {"", "From: <helper@example.test>"},
        {"Backup-Team 2.0", "From: Backup-Team 2.0 <helper@example.test>"},
        {"Ann, Bee", "From: \"Ann, Bee\" <helper@example.test>"},
        {"say \"hi\" \\o/", "From: \"say \\\"hi\\\" \\\\o/\" <helper@example.test>"},
        {"Zo\xC3\xAB", "From: =?UTF-8?B?Wm/Dqw==?= <helper@example.test>"},
        {"tab\there", "From: =?UTF-8?B?dGFiCWhlcmU=?= <helper@example.test>"},
    };
    for (const auto& c : cases) {
        auto m = sample();
        m.fromName = c.name;
        EXPECT_EQ(header(SMTPClient::buildMessage(m, "id"), "From"), c.from) << c.name;
    }
}

TEST(MessageFormat, SubjectEncodingAndFolding) {
    auto twoByte = std::string();
    for (int i = 0; i < 30; ++i) twoByte += "\xC3\xA9";  // é
    auto fourByte = std::string();
    for (int i = 0; i < 12; ++i) fourByte += "\xF0\x9F\x98\x80";  // 😀
    std::string ascii120(120, 'a');

    auto subjectOf = [](const std::string& subject) {
        auto m = sample();
        m.subject = subject;
        return header(SMTPClient::buildMessage(m, "id"), "Subject");
    };

    // Plain ASCII without a space offers no place to fold. With the field name the line has 129
    // characters, over 78 but under 998, so it stays whole.
    EXPECT_EQ(subjectOf(ascii120), "Subject: " + ascii120);

    auto folded = subjectOf(twoByte);
    EXPECT_THAT(folded, HasSubstr("?=\r\n =?UTF-8?B?"));
    auto words = decodedWords(folded);
    ASSERT_EQ(words.size(), 2u);
    // 22 characters of two bytes make 44; one more would reach 46, which a word must stay below,
    // so the remaining 8 go into a second word.
    EXPECT_EQ(words[0].size(), 44u);  // 22 characters
    EXPECT_EQ(words[1].size(), 16u);  // 8 characters

    words = decodedWords(subjectOf(fourByte));
    ASSERT_EQ(words.size(), 2u);
    // The same limit with four bytes each: 11 characters take 44 bytes and the twelfth would make
    // 48.
    EXPECT_EQ(words[0], fourByte.substr(0, 44));  // 11 whole characters, none split
    EXPECT_EQ(words[1], fourByte.substr(44));

    // A base letter and its combining accent stay in one word.
    std::string combining(43, 'x');
    // The first 42 characters take 43 bytes. The letter alone would still fit at 44, but with its
    // two-byte accent the cluster reaches 46 and moves to the second word as a whole.
    combining = "\xC3\xA9" + combining.substr(0, 41) + "e\xCC\x81" + "z";
    words = decodedWords(subjectOf(combining));
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1], "e\xCC\x81z");
}

// Header lines stay within 78 characters where spaces allow and never pass
// 998; the reader unfolds and decodes the same text.
TEST(MessageFormat, LongHeaderValuesFold) {
    std::string words;
    while (words.size() < 1100) words += "snapshot ";
    // Drops the trailing space, leaving 1106 bytes, too long for a single line of 998.
    words.pop_back();
    // Ends up as one letter with 550 accents, 1101 bytes that count as a single character. It can
    // only be sent by cutting between code points: the first piece holds the letter and 22
    // accents, 45 bytes.
    std::string marks = "e";
    while (marks.size() < 1100) marks += "\xCC\x81";
    struct Case {
        const char* name;
        std::string subject;
        // False where the subject becomes encoded words. A full word of 45 bytes takes 60 base64
        // characters and 12 for its marks; with "Subject: " in front the first line has 81.
        bool within78;
    } cases[] = {
        {"words", words, true},
        {"one long word", std::string(1100, 'a'), false},
        {"words and a long word", "Backup " + std::string(1000, 'b') + " failed", false},
        {"a character of many marks", marks, false},
        {"accented words", "\xC3\xA9t\xC3\xA9 " + words, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = sample();
        m.subject = c.subject;
        // The long mailer goes with every subject, so folding at spaces is checked in each case.
        m.mailer = words;
        const auto text = SMTPClient::buildMessage(m, "id");
        const auto headers = text.substr(0, text.find("\r\n\r\n"));
        for (const auto& line : splitCRLF(headers)) {
            EXPECT_LE(line.size(), 998u);
            const bool foldable = line.rfind("X-Mailer:", 0) == 0 || (c.within78 && line.rfind("Subject:", 0) == 0);
            EXPECT_TRUE(!foldable || line.size() <= 78u) << line;
        }
        // Cuts off "Subject: ", which is 9 characters.
        auto subject = header(text, "Subject").substr(9);
        std::string unfolded;
        if (subject.rfind("=?UTF-8?B?", 0) == 0) {
            // The line break and space between encoded words aren't part of the text, so the
            // payloads are simply joined.
            for (const auto& w : decodedWords(subject)) unfolded += w;
        } else {
            // Removes only the line breaks. The space that starts each folded line is the one that
            // stood between the words, and has to stay.
            for (size_t at; (at = subject.find("\r\n")) != std::string::npos;) subject.erase(at, 2);
            unfolded = subject;
        }
        EXPECT_EQ(unfolded, c.subject);
    }
}

TEST(MessageFormat, HeaderValuesCannotStartHeaders) {
    // buildMessage is called without validate, so the line breaks reach it in every field and it
    // has to deal with them itself.
    auto m = sample();
    m.subject = "Weekly report\r\nBcc: x@y.test";
    m.fromName = "Ann\nBcc: y@y.test";
    m.mailer = "Tessarune\rX-Evil: 1";
    m.recipients = {"ann@example.test\r\nBcc: z@y.test"};
    auto text = SMTPClient::buildMessage(m, "id\r\nX-Id: 2");
    // The CR LF pair turns into one space, not two, and the rest stays as part of the subject.
    EXPECT_EQ(header(text, "Subject"), "Subject: Weekly report Bcc: x@y.test");
    // Only the start of a line counts, as the words may remain inside a value. A bare LF that got
    // through would show up too, since dotStuffed makes it a full line break.
    for (const auto& line : splitCRLF(text)) {
        EXPECT_FALSE(line.rfind("Bcc", 0) == 0) << line;
        EXPECT_FALSE(line.rfind("X-Evil", 0) == 0) << line;
        EXPECT_FALSE(line.rfind("X-Id", 0) == 0) << line;
    }
}

TEST(MessageFormat, RecipientsFoldOnePerLine) {
    auto m = sample();
    m.recipients = {"a@x.test", "b@x.test", "c@x.test"};
    // The fold comes after the comma, and the space that opens each further line marks it as a
    // continuation.
    EXPECT_EQ(header(SMTPClient::buildMessage(m, "id"), "To"), "To: a@x.test,\r\n b@x.test,\r\n c@x.test");
}

TEST(MessageFormat, BodyLinesAndEnd) {
    struct Case {
        size_t bodyBytes;
        std::vector<size_t> lineLengths;
    };
    // 57 bytes fill one line exactly, 57 / 3 * 4 = 76, and add no empty line after it. One byte
    // more starts a line of 4 characters, padding included.
    const Case cases[] = {{0, {}}, {1, {4}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}}, {115, {76, 76, 4}}};
    for (const auto& c : cases) {
        auto m = sample();
        m.body = std::string(c.bodyBytes, 'b');
        auto text = SMTPClient::buildMessage(m, "id");
        auto bodyAt = text.find("\r\n\r\n") + 4;
        auto body = text.substr(bodyAt);
        std::vector<size_t> lengths;
        // splitCRLF would report one line of length 0 for an empty body, where the table expects
        // none.
        if (!body.empty())
            for (const auto& l : splitCRLF(body)) lengths.push_back(l.size());
        EXPECT_EQ(lengths, c.lineLengths) << c.bodyBytes;
        // Every LF is part of a CR LF.
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') {
                // The text starts with "From", so there is a character before every LF.
                EXPECT_EQ(text[i - 1], '\r') << c.bodyBytes << " at " << i;
            }
    }
}

TEST(MessageFormat, DotStuffing) {
    struct Case {
        std::string in, out;
    };
    // A dot is doubled only at the start of a line, so "..\n." becomes "...\r\n..". A lone LF is
    // widened to CR LF and then starts a line, while a lone CR stays as it is and starts none.
    const Case cases[] = {
        {"a\r\n.b", "a\r\n..b"}, {".", ".."},         {"a\nb", "a\r\nb"},         {"a\rb", "a\rb"},
        {"a\r\n\r\n.", "a\r\n\r\n.."}, {"x.y", "x.y"}, {"..\n.", "...\r\n.."}, {"a\r", "a\r"},
    };
    for (const auto& c : cases) EXPECT_EQ(SMTPClient::dotStuffed(c.in), c.out) << c.in;
}

TEST(MessageFormat, MessageIDDomainFallsBackForInvalidSender) {
    auto m = sample();
    // No domain can be taken from this sender, so the Message-ID uses the fixed one. The message
    // is still built.
    m.fromAddress = "not an address";
    EXPECT_EQ(header(SMTPClient::buildMessage(m, "id"), "Message-ID"), "Message-ID: <id@tessarune.local>");
}

TEST(MessageFormat, DateInLocalZoneWithEnglishNames) {
    const char* old = std::getenv("TZ");
    // Copied at once, because the pointer from getenv may no longer hold after setenv. Later the
    // pointer serves only to tell an unset variable from an empty one.
    std::string saved = old ? old : "";
    struct Case {
        const char* zone;
        std::string expected;
    };
    // 2027-01-15 08:00:00 UTC.
    const Case cases[] = {{"UTC", "Fri, 15 Jan 2027 08:00:00 +0000"},
                          {"America/New_York", "Fri, 15 Jan 2027 03:00:00 -0500"},
                          {"Asia/Kolkata", "Fri, 15 Jan 2027 13:30:00 +0530"}};
    // The zone takes effect through tzset, since localtime_r isn't bound to read TZ again by
    // itself. The same moment is 08:00, 03:00 (five hours behind) and 13:30 (five and a half
    // ahead).
    for (const auto& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(SMTPClient::rfc2822Date(Date::fromUnix(1'800'000'000)), c.expected) << c.zone;
    }
    // Reached even when a case fails, as EXPECT doesn't leave the function, so later tests in the
    // process get their time zone back.
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace tr
