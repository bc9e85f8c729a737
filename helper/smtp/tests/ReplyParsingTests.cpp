// Validation before any traffic, reply parsing, the sign-in helpers and the
// rule for sending a password.
#include <gtest/gtest.h>

#include "helper/smtp/SMTPClient.hpp"

namespace tr {
namespace {

using Lines = std::vector<std::string>;

// Checks the rules of SMTPClient that need no server, each with a table of inputs and expected
// results. They cover the stages of a dialogue: validating the configuration and message, reading
// reply lines into a code and texts, finding the offered extensions, wording a rejection, and
// deciding whether the password may be sent. Only the validation test also calls send(), with a
// resolver that fails the test when it is reached.
TEST(SMTPValidation, RefusesBeforeAnyConnection) {
    struct Case {
        std::string host;
        // Wider than a port, so that 65536 reaches the validation as it is and does not wrap to 0.
        int64_t port;
        std::string from;
        Lines recipients;
        std::optional<std::string> error;
    };
    // A host of blanks counts as empty. Ports 0 and 65536 lie just outside the range and 65535
    // just inside. With several bad recipients the sentence names the first, so "bad" is reported
    // and "worse" is not.
    const Case cases[] = {
        {"", 587, "a@b.test", {"c@d.test"}, "No mail server is configured."},
        {" \t ", 587, "a@b.test", {"c@d.test"}, "No mail server is configured."},
        {"mail.test", 0, "a@b.test", {"c@d.test"}, "The port must be between 1 and 65535."},
        {"mail.test", 65536, "a@b.test", {"c@d.test"}, "The port must be between 1 and 65535."},
        {"mail.test", 25, "a@", {"c@d.test"}, "The sender address is not a valid email address."},
        {"mail.test", 25, "a@b.test", {}, "There are no recipients."},
        {"mail.test", 25, "a@b.test", {"c@d.test", "bad", "worse"}, "bad is not a valid email address."},
        {"mail.test", 65535, "a@b.test", {"c@d.test"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SMTPConfiguration config;
        config.host = c.host;
        config.port = c.port;
        EmailMessage m;
        m.fromAddress = c.from;
        m.recipients = c.recipients;
        auto error = SMTPClient::validate(config, m);
        EXPECT_EQ(error ? std::optional(error->message) : std::nullopt, c.error) << c.host << " " << c.port;
        if (error) {
            // No server has answered yet, so there is no code to report.
            EXPECT_FALSE(error->replyCode);
            EXPECT_FALSE(error->isTLSFailure);
            // send() answers the same without touching the network: the
            // resolver would fail the test.
            SMTPClient client(config, [](const std::string&, uint16_t, net::Deadline) -> net::Resolution {
                ADD_FAILURE() << "resolved before validation";
                return {};
            });
            EXPECT_EQ(client.send(m), error);
        }
    }
}

TEST(SMTPReplies, ReplyCodes) {
    struct Case {
        std::string line;
        std::optional<int> code;
    };
    // A code is three digits followed by the end of the line, a space or a dash, so "250ok" has
    // none. The digits are read as a decimal number without a check of the range: "099 x" gives
    // 99.
    const Case cases[] = {{"250", 250},     {"250 ok", 250}, {"250-more", 250}, {"25", std::nullopt},
                          {"2x0 ok", std::nullopt}, {"250ok", std::nullopt}, {"", std::nullopt}, {"099 x", 99}};
    for (const auto& c : cases) EXPECT_EQ(SMTPClient::replyCode(c.line), c.code) << c.line;
}

TEST(SMTPReplies, ParsedReplies) {
    using Reply = SMTPClient::Reply;
    struct Case {
        Lines lines;
        std::optional<Reply> reply;
    };
    // The lines of one reply must share one code, otherwise there is no reply at all. The code and
    // its separator are cut from each text, and a bare "250" still yields one empty text.
    const Case cases[] = {
        {{"250-first", "250-STARTTLS", "250 AUTH PLAIN LOGIN"}, Reply{250, {"first", "STARTTLS", "AUTH PLAIN LOGIN"}}},
        {{"250"}, Reply{250, {""}}},
        {{"250-first", "251 second"}, std::nullopt},
        {{"250-first", "no code"}, std::nullopt},
        {{"hello"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SMTPClient::parseReply(c.lines), c.reply) << c.lines.front();
}

TEST(SMTPReplies, ExtensionsOffered) {
    struct Case {
        Lines texts;
        bool startTLS;
        std::set<std::string> mechanisms;
    };
    // Keywords match in either case and with blanks around them, and mechanisms may be separated
    // by "=" as well as by spaces. The whole word must match: AUTHENTICATE is not AUTH, and
    // STARTTLS followed by an argument does not count.
    const Case cases[] = {
        {{"mail.test", "AUTH=LOGIN"}, false, {"LOGIN"}},
        {{"auth login plain", " starttls\t"}, true, {"LOGIN", "PLAIN"}},
        {{"AUTH PLAIN=LOGIN  CRAM-MD5"}, false, {"PLAIN", "LOGIN", "CRAM-MD5"}},
        {{"AUTHENTICATE X", "STARTTLS now"}, false, {}},
        {{}, false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SMTPClient::offersSTARTTLS(c.texts), c.startTLS);
        EXPECT_EQ(SMTPClient::authMechanisms(c.texts), c.mechanisms);
    }
}

TEST(SMTPReplies, RejectionSentences) {
    // The texts of a reply of several lines are joined with single spaces after the code.
    auto e = SMTPClient::replyError("recipient b@x.test", 550, {"no such", "user"});
    EXPECT_EQ(e, (SMTPError{"The server rejected the recipient b@x.test: 550 no such user", 550, false}));
    // The subject "sign-in" selects a different sentence, which adds advice on the credentials.
    e = SMTPClient::replyError("sign-in", 535, {"5.7.8 bad credentials"});
    EXPECT_EQ(e.message,
              "Sign-in failed: 535 5.7.8 bad credentials. Check the user name and password. Gmail and iCloud accounts "
              "need an app-specific password, not the account password.");
    EXPECT_EQ(e.replyCode, 535);
}

TEST(SMTPReplies, PlainCredentials) {
    // Encodes NUL, user, NUL, pass: 10 bytes, hence the padding. With an empty password the second
    // NUL stays, which makes 6 bytes and no padding.
    EXPECT_EQ(SMTPClient::plainCredentials("user", "pass"), "AHVzZXIAcGFzcw==");
    EXPECT_EQ(SMTPClient::plainCredentials("user", ""), "AHVzZXIA");
}

TEST(SMTPClientName, KeepsLettersDigitsDashAndDot) {
    struct Case {
        std::string host, name;
    };
    // Other bytes are dropped, not replaced, so "my_host name" closes up to "myhostname". When
    // nothing is left, the fixed name stands in, since EHLO needs an argument.
    const Case cases[] = {{"backup-01.example.test", "backup-01.example.test"},
                          {"my_host name", "myhostname"},
                          {"\xC3\xA9\xC3\xA9", "tessarune.local"},
                          {"", "tessarune.local"},
                          {"caf\xC3\xA9", "caf"}};
    for (const auto& c : cases) EXPECT_EQ(SMTPClient::clientName(c.host), c.name) << c.host;
    // Without an argument the name depends on the machine, so the test can only ask that it is not
    // empty.
    EXPECT_FALSE(SMTPClient::clientName().empty());
}

TEST(SMTPSignInRule, PasswordOnlyUnderTLSOrToThisMachine) {
    struct Case {
        bool underTLS;
        std::vector<std::string> addresses;
        bool allowed;
    };
    // Without TLS every address must be loopback, because the client may connect to any of them.
    // All of 127.x.x.x counts, as does ::1, and a mapped IPv6 address is judged by the IPv4
    // address inside it. An empty list is refused, although "all are loopback" would hold for it
    // trivially.
    const Case cases[] = {
        {true, {"192.0.2.10"}, true},
        {false, {"127.0.0.1"}, true},
        {false, {"127.1.2.3", "::1"}, true},
        {false, {"::ffff:127.0.0.1"}, true},
        {false, {"127.0.0.1", "192.0.2.10"}, false},
        {false, {"::1", "2001:db8::1"}, false},
        {false, {"0.0.0.0"}, false},
        {false, {"::ffff:192.0.2.10"}, false},
        {false, {"128.0.0.1"}, false},
        {false, {}, false},
    };
    for (const auto& c : cases) {
        auto addresses = net::literalAddresses(c.addresses, 25);
        // An address that failed to parse would vanish from the list and quietly turn the case
        // into another one.
        ASSERT_EQ(addresses.size(), c.addresses.size());
        EXPECT_EQ(SMTPClient::maySendPassword(c.underTLS, addresses), c.allowed)
            << c.underTLS << " " << (c.addresses.empty() ? "" : c.addresses.back());
    }
}

}  // namespace
}  // namespace tr
