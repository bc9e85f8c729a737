/*
 * Checks the shared e-mail code from the single address up to the stored settings: validity and
 * list parsing, the scope and security tables, the configuration with its problem check,
 * normalization and JSON forms, and the folding of text for headers. Several tests walk a table of
 * cases and stream the input or case name, so a failure tells which row broke. Problem sentences
 * are compared in full, so rewording one means changing it here too. The configuration and
 * snapshot tests start from one usable configuration and change only what they are about.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/email/EmailAddress.hpp"
#include "shared/email/EmailNotificationConfiguration.hpp"
#include "shared/email/EmailNotificationSettings.hpp"
#include "shared/email/EmailScope.hpp"
#include "shared/email/EmailText.hpp"

using namespace tr;
using nlohmann::json;

// The check takes the text as it stands and repairs nothing: a leading space or a pair of angle
// brackets makes an address invalid here, although parseList accepts the bracketed form by
// stripping the brackets first.
TEST(EmailAddress, Validity) {
    struct Case { std::string text; bool valid; };
    for (const auto& c : std::vector<Case>{
             {"ann@example.com", true},
             {"a.b+tag@mail.example.co.uk", true},
             {"ann@example", false},        // no dot in the domain
             {"ann@.example.com", false},   // domain begins with a dot
             {"ann@example.com.", false},   // domain ends with a dot
             {"ann@example..com", false},   // two dots in a row
             {"@example.com", false},       // empty local part
             {"ann@bob@example.com", false},
             {"ann smith@example.com", false},
             {" ann@example.com", false},   // not trimmed
             {"j\xC3\xB6rg@example.com", false},
             {"ann\r\nBcc: x@evil.com@example.com", false},
             {"<ann@example.com>", false},
             {"ann;x@example.com", false},
             {"ann\\@example.com", false},
         }) {
        EXPECT_EQ(EmailAddress::isValid(c.text), c.valid) << c.text;
    }
    EXPECT_EQ(EmailAddress::domain("ann@example.com"), "example.com");
    // A domain without a dot counts as no domain at all, in line with the validity rule above.
    EXPECT_EQ(EmailAddress::domain("ann@example"), std::nullopt);
}

TEST(EmailAddress, ParseList) {
    struct Case { std::string text; std::vector<std::string> want; };
    // Duplicates are found without regard to case and the first spelling is kept, so the three
    // entries of the first row give two. Commas, semicolons and white space all separate,
    // including the no-break space and U+2028, and empty pieces are dropped. The parser does not
    // judge validity: plain words such as Ann come out as entries.
    for (const auto& c : std::vector<Case>{
             {"Ann@Example.com, <bob@example.com>; ann@example.COM",
              {"Ann@Example.com", "bob@example.com"}},
             {"<>", {}},
             {" , ;\n\t ;, ", {}},
             {"a@x.io\u00A0b@x.io\u2028c@x.io", {"a@x.io", "b@x.io", "c@x.io"}},
             // A display name falls apart into words, for the problem check to report.
             {"Ann Smith <ann@example.com>", {"Ann", "Smith", "ann@example.com"}},
         }) {
        EXPECT_EQ(EmailAddress::parseList(c.text), c.want) << c.text;
    }
}

TEST(EmailScopeAndSecurity, Tables) {
    EXPECT_EQ(displayName(EmailScope::critical), "Critical notifications only");
    EXPECT_EQ(displayName(EmailScope::everything), "All notifications and activities");
    // Only the first 23 characters are compared, exactly the length of the expected text, so the
    // rest of the sentence may be reworded freely.
    EXPECT_EQ(detail(EmailScope::everything).substr(0, 23), "All notifications, plus");
    EXPECT_EQ(emailScopeFromRaw("notifications"), EmailScope::notifications);
    // The lookup reports an unmatched text as nullopt and picks no default itself; falling back is
    // left to the configuration decoder, tested below.
    EXPECT_EQ(emailScopeFromRaw("Critical"), std::nullopt);
    // Each row ties together everything that depends on the security mode, and the raw text is
    // checked in both directions because it is the form kept in JSON.
    struct Case { SMTPSecurity s; const char* raw; const char* name; int64_t port; };
    for (auto c : {Case{SMTPSecurity::tls, "tls", "SSL/TLS", 465}, Case{SMTPSecurity::startTLS, "startTLS", "STARTTLS", 587},
                   Case{SMTPSecurity::none, "none", "None", 25}}) {
        EXPECT_EQ(rawValue(c.s), c.raw);
        EXPECT_EQ(displayName(c.s), c.name);
        EXPECT_EQ(defaultPort(c.s), c.port);
        EXPECT_EQ(smtpSecurityFromRaw(c.raw), c.s);
    }
}

namespace {

// A host, a sender and one recipient are enough for configurationProblem() to find nothing. Cases
// break a single thing from here, so this must stay free of problems or their expected messages no
// longer prove anything.
EmailNotificationConfiguration usable() {
    EmailNotificationConfiguration c;
    c.host = "smtp.example.com";
    c.fromAddress = "mac@example.com";
    c.recipients = {"ann@example.com"};
    return c;
}

}  // namespace

TEST(EmailConfiguration, ProblemsInOrder) {
    struct Case { const char* name; std::function<void(EmailNotificationConfiguration&)> change; std::optional<std::string> want; };
    std::vector<Case> cases{
        {"usable", [](auto&) {}, std::nullopt},
        {"blank host", [](auto& c) { c.host = " \n"; }, "Enter the mail server address."},
        {"port 0 with everything else wrong", [](auto& c) { c.port = 0; c.fromAddress = ""; c.recipients = {}; },
         "Enter a port between 1 and 65535."},
        {"port 65536", [](auto& c) { c.port = 65536; }, "Enter a port between 1 and 65535."},
        {"no sender", [](auto& c) { c.fromAddress = " "; c.username = "ann"; },
         "Enter a sender address, or a user name that is an email address."},
        {"sender from user name", [](auto& c) { c.fromAddress = ""; c.username = " me@example.com "; }, std::nullopt},
        {"bad sender", [](auto& c) { c.fromAddress = "not an address"; },
         "The sender address does not look like an email address."},
        {"no recipients", [](auto& c) { c.recipients = {" ; "}; }, "Enter at least one recipient."},
        {"display name", [](auto& c) { c.recipients = {"ok@example.com", "Ann <ann@example.com>"}; },
         "Ann does not look like an email address."},
        {"disabled still checked", [](auto& c) { c.enabled = false; c.host = ""; }, "Enter the mail server address."},
    };
    for (const auto& c : cases) {
        // A new copy for each row keeps one row's change from reaching the next.
        auto config = usable();
        c.change(config);
        EXPECT_EQ(config.configurationProblem(), c.want) << c.name;
    }
    auto fromUser = usable();
    // With the sender empty, the user name stands in for it, trimmed of its spaces.
    fromUser.fromAddress = "";
    fromUser.username = " me@example.com ";
    EXPECT_EQ(fromUser.effectiveFromAddress(), "me@example.com");
}

TEST(EmailConfiguration, Normalized) {
    EmailNotificationConfiguration c;
    c.enabled = true;
    c.port = 2525;
    c.recipients = {"a@x.io; <B@x.io>", " A@X.io ", "c@x.io"};
    c.fromAddress = " me@x.io\n";
    c.host = "\tsmtp.x.io ";
    c.username = " user ";
    auto n = c.normalized();
    EXPECT_EQ(n.recipients, (std::vector<std::string>{"a@x.io", "B@x.io", "c@x.io"}));
    EXPECT_EQ(n.fromAddress, "me@x.io");
    EXPECT_EQ(n.host, "smtp.x.io");
    EXPECT_EQ(n.username, "user");
    EXPECT_TRUE(n.enabled);
    EXPECT_EQ(n.port, 2525);
    EXPECT_EQ(c.host, "\tsmtp.x.io ");  // the original is unchanged
}

TEST(EmailConfiguration, JSON) {
    // Objects of this json type compare without regard to key order, so this fixes the keys and
    // values but not their sequence.
    EXPECT_EQ(json(EmailNotificationConfiguration::defaults()),
              json::parse(R"({"enabled":false,"scope":"notifications","recipients":[],"fromAddress":"",
                              "host":"","port":587,"security":"startTLS","username":""})"));
    EXPECT_EQ(json::parse("{}").get<EmailNotificationConfiguration>(), EmailNotificationConfiguration::defaults());
    // An unknown scope name and a null security fall back to the defaults without spoiling the
    // rest: port 2525 survives.
    auto odd = json::parse(R"({"scope":"sometimes","port":2525,"security":null})").get<EmailNotificationConfiguration>();
    auto want = EmailNotificationConfiguration::defaults();
    want.port = 2525;
    EXPECT_EQ(odd, want);
    // A wrong type is an error and not a reason for a default: text for the port, a number for a
    // flag, a fraction, or an array where an object belongs.
    for (const char* bad : {R"({"port":"587"})", R"({"enabled":1})", R"({"recipients":"a@b.c"})", R"({"port":1.5})",
                            "[1]"})
        EXPECT_FALSE(decodeEmailRecord<EmailNotificationConfiguration>(bad).ok()) << bad;
    auto c = usable();
    // Scope and security differ from the defaults, so the round trip would fail if either were
    // lost and refilled on reading.
    c.scope = EmailScope::everything;
    c.security = SMTPSecurity::tls;
    EXPECT_EQ(json(c).get<EmailNotificationConfiguration>(), c);
}

TEST(EmailSettingsRecords, PasswordPresenceAndRequiredKeys) {
    // A missing password and an empty one are different messages and must stay so in both
    // directions: no key reads as nullopt and is written as no key, while "" reads and writes as
    // an empty string.
    auto keep = decodeEmailRecord<EmailNotificationSettingsUpdate>(R"({"configuration":{}})");
    ASSERT_TRUE(keep.ok());
    EXPECT_EQ(keep->password, std::nullopt);
    auto clear = decodeEmailRecord<EmailNotificationSettingsUpdate>(R"({"configuration":{},"password":""})");
    ASSERT_TRUE(clear.ok());
    EXPECT_EQ(clear->password, std::string());
    EXPECT_FALSE(json(*keep).contains("password"));
    EXPECT_EQ(json(*clear)["password"], "");
    // The configuration key is required, even though the object under it may be empty.
    EXPECT_FALSE(decodeEmailRecord<EmailNotificationSettingsUpdate>(R"({"password":"x"})").ok());

    EmailNotificationSettingsSnapshot s;
    s.configuration = usable();
    s.hasPassword = true;
    s.delivery.lastSentAt = parseISO8601("2026-12-13T10:00:00Z");
    s.delivery.pendingCount = 3;
    json j = s;
    EXPECT_EQ(j["delivery"]["lastSentAt"], "2026-12-13T10:00:00Z");
    EXPECT_FALSE(j["delivery"].contains("lastError"));
    EXPECT_EQ(decodeEmailRecord<EmailNotificationSettingsSnapshot>(j.dump()).value(), s);
    // The snapshot is stricter than the configuration inside it: removing any one of these keys
    // from a good record makes decoding fail.
    for (const char* key : {"configuration", "hasPassword", "delivery"}) {
        json missing = j;
        missing.erase(key);
        EXPECT_FALSE(decodeEmailRecord<EmailNotificationSettingsSnapshot>(missing.dump()).ok()) << key;
    }
    // The same strictness reaches into the nested delivery object.
    json noCount = j;
    noCount["delivery"].erase("consecutiveFailures");
    EXPECT_FALSE(decodeEmailRecord<EmailNotificationSettingsSnapshot>(noCount.dump()).ok());
}

TEST(EmailText, HeaderSafeRemovesLineBreaks) {
    // CR and LF together become one space, so "Bcc:" stays part of the same header value and
    // cannot begin a line of its own.
    EXPECT_EQ(emailtext::headerSafe("Low space\r\nBcc: victim@example.com"), "Low space Bcc: victim@example.com");
    EXPECT_EQ(emailtext::headerSafe("a\rb\nc"), "a b c");
    // Every control character and separator folds, runs into one space;
    // other text, invalid bytes included, passes as it is.
    struct Case {
        // Raw UTF-8 bytes. A literal is split where the letter after an escape is a hex digit,
        // since "\x85b" would be read as a single escape.
        const char* in;
        const char* out;
    } cases[] = {{"a\tb\x1b[1mc\x7f", "a b [1mc "},
                 {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9\n\nd", "a b c d"},
                 {"caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok"},
                 {"bad\xC2", "bad\xC2"},
                 // Directional and other format characters fold too; the
                 // joiner of an emoji sequence stays.
                 {"invoice\xE2\x80\xAEgpj.exe\xE2\x80\xAC" "done", "invoice gpj.exe done"},
                 {"a\xE2\x81\xA6" "b\xE2\x81\xA9\xE2\x80\x8F" "c\xEF\xBB\xBF" "d\xD8\x9C" "e", "a b c d e"},
                 {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"}};
    // Nothing is trimmed: in the first row the final DEL leaves a space at the end. Only the ESC
    // byte of the terminal sequence folds, and its printable rest "[1m" stays.
    for (const auto& c : cases) EXPECT_EQ(emailtext::oneLine(c.in), c.out) << c.in;
    EXPECT_EQ(emailtext::trimmed("\u3000 text\u2029\n"), "text");
    // Lowercasing reaches beyond ASCII: the two bytes of Ä become those of ä.
    EXPECT_EQ(emailtext::lowercased("\xC3\x84" "BC"), "\xC3\xA4" "bc");
}
