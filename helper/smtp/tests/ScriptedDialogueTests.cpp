// Whole dialogues against a server that plays a table of replies on
// 127.0.0.1: what the client sends, and the sentence it ends with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <future>

#include "helper/smtp/SMTPClient.hpp"
#include "platform/xpc/Message.hpp"
#include "tests/support/ScriptedSmtpServer.hpp"
#include "tests/support/SmtpTestServer.hpp"

namespace tr {
namespace {

using testing::ScriptedSmtpServer;
using Step = ScriptedSmtpServer::Step;
using Then = ScriptedSmtpServer::Then;
using Lines = std::vector<std::string>;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Drives SMTPClient through dialogues described by tables. A Case pairs the replies that the
// server plays with changes to the configuration and the expected outcome; run() starts the
// server, sends one message through a fixed resolver, and compares the error and the lines the
// server received. The small functions before it only shorten the tables. Replies are matched to
// commands by position, so a change in what the client sends, or in its order, shifts the rest of
// a script. The last two tests build their clients themselves, as they need a port that refuses
// and a lookup that hangs.
const std::string kEhlo = "EHLO " + SMTPClient::clientName();

// Two recipients let a case show what happens to the second when the first is refused.
EmailMessage twoRecipientMessage() {
    EmailMessage m;
    m.fromAddress = "helper@example.test";
    m.fromName = "Tessarune";
    m.recipients = {"ann@x.test", "bob@x.test"};
    m.subject = "Test";
    m.body = "Body";
    m.date = Date::now();
    m.mailer = "Tessarune";
    return m;
}

// Stands first in a script, since an SMTP server speaks before the client does; the steps made
// with on() answer what the client sends.
Step greeting(std::string reply = "220 scripted ready\r\n", Then then = Then::next) {
    return ScriptedSmtpServer::greeting(std::move(reply), then);
}
Step on(std::string reply, Then then = Then::next) { return ScriptedSmtpServer::on(std::move(reply), then); }
std::string lines(std::initializer_list<std::string> l) { return ScriptedSmtpServer::lines(l); }

// Everything after the hello: the envelope, the message and QUIT.
std::vector<Step> envelope() {
    // The replies answer, in order, MAIL FROM, the two RCPT TO, DATA, the message itself and QUIT.
    // The 251 for the second recipient checks that this code counts as accepted too.
    return {on("250 sender ok\r\n"), on("250 ok\r\n"), on("251 will forward\r\n"), on("354 go on\r\n"),
            on("250 queued\r\n"), on("221 bye\r\n")};
}

// Joins the opening of a dialogue to its tail. A case that ends in an unusual way passes its own
// tail in place of the default envelope.
std::vector<Step> script(std::vector<Step> head, std::vector<Step> tail = envelope()) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// One dialogue and its expected end. The tables use designated initialisers, which must follow the
// order of these fields, so a new field belongs where the existing cases still compile.
struct Case {
    std::string name;
    std::vector<Step> steps;
    // Does nothing by default, like the check below, so that run() can call both without testing
    // for an empty function, which would throw.
    std::function<void(SMTPConfiguration&)> configure = [](SMTPConfiguration&) {};
    // Expected sentence ("{port}" stands for the server's port); empty: sent.
    std::string error;
    std::optional<int> replyCode = std::nullopt;
    bool tlsFailure = false;
    std::function<void(const Lines&)> check = [](const Lines&) {};
    // What the resolver returns for the host, whatever its name. The loopback default is what
    // allows a sign-in without TLS; a case adds a second address to take that permission away.
    std::vector<std::string> addresses = {"127.0.0.1"};
    bool serverTLS = false;  // the server speaks TLS from the first byte
};

void replacePort(std::string& text, uint16_t port) {
    // The 6 is the length of "{port}". The loop ends because the digits put in never form the mark
    // again.
    for (size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
}

// Plays one case from start to end; the trace names the case in each failure.
void run(const Case& c) {
    SCOPED_TRACE(c.name);
    // Optional, because only a server that speaks TLS needs its CA trusted; it has to be in place
    // before the client connects and stay until the end of the dialogue.
    std::optional<testing::ScopedCertFile> trust;
    if (c.serverTLS) trust.emplace(testing::SmtpTestServer::trustingCAFile());
    // The server starts first, since its port goes into the configuration, the addresses and the
    // expected sentence.
    ScriptedSmtpServer server(c.steps, {.implicitTLS = c.serverTLS});
    SMTPConfiguration config;
    config.host = "127.0.0.1";
    config.port = server.port();
    config.security = SMTPSecurity::none;
    config.timeout = 5;
    // Runs after the defaults are set, so that whatever the case sets wins.
    c.configure(config);
    auto addresses = net::literalAddresses(c.addresses, server.port());
    SMTPClient client(config, [&](const std::string&, uint16_t, net::Deadline) { return net::Resolution{addresses}; });
    auto error = client.send(twoRecipientMessage());
    if (c.error.empty()) {
        // The message is read only when the expectation fails, which is when there is an error to
        // read.
        EXPECT_FALSE(error) << error->message;
    } else {
        std::string expected = c.error;
        replacePort(expected, server.port());
        // Leaves run() when the error is missing, before it is read. The loop in the test still
        // goes on to the next case.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, expected);
        EXPECT_EQ(error->replyCode, c.replyCode);
        EXPECT_EQ(error->isTLSFailure, c.tlsFailure);
    }
    // Looks at the received lines after success and after an expected error alike, so that a
    // failing case can also prove what was not sent.
    c.check(server.received());
}

TEST(SMTPDialogue, DeliveryAndReplyHandling) {
    // Sits on the limit for one reply: 200 continuation lines and an end are read, while one more
    // continuation line gives the error about a reply that never ended.
    std::string continuation200;
    for (int i = 0; i < 200; ++i) continuation200 += "220-line\r\n";
    // Besides plain delivery, the cases fix some less obvious rules. A refused EHLO is followed by
    // HELO. Each byte that is not UTF-8 becomes one replacement character, three bytes in the
    // sentence. Once the server has accepted the message it counts as sent, so neither a 500 to
    // QUIT nor a dropped connection is an error: reporting one could lead to a second delivery.
    const Case cases[] = {
        {.name = "sends, one command per line, and quits",
         .steps = script({greeting(), on("250 hello\r\n")}),
         .check =
             [](const Lines& got) {
                 // Hello, sender, two recipients, DATA, message and QUIT make seven. The count is
                 // asserted first because the lines below index into the list.
                 ASSERT_EQ(got.size(), 7u);
                 EXPECT_EQ(Lines(got.begin(), got.begin() + 5),
                           (Lines{kEhlo, "MAIL FROM:<helper@example.test>", "RCPT TO:<ann@x.test>",
                                  "RCPT TO:<bob@x.test>", "DATA"}));
                 // The whole message arrives as one entry, with its line ends inside.
                 EXPECT_THAT(got[5], StartsWith("From: Tessarune <helper@example.test>\r\n"));
                 EXPECT_EQ(got[6], "QUIT");
             }},
        {.name = "greeting refused",
         .steps = {greeting("554 go away\r\n")},
         .error = "The server rejected the greeting: 554 go away",
         .replyCode = 554},
        {.name = "EHLO refused, HELO accepted, no STARTTLS offered",
         .steps = {greeting(), on("502 not here\r\n"), on("250 hello\r\n")},
         .configure = [](SMTPConfiguration& c) { c.security = SMTPSecurity::startTLS; },
         .error = "127.0.0.1 does not offer STARTTLS on port {port}. Use SSL/TLS with port 465, or check the port number.",
         .check = [](const Lines& got) { EXPECT_EQ(got, (Lines{kEhlo, "HELO " + SMTPClient::clientName()})); }},
        {.name = "bytes that are not UTF-8",
         .steps = {greeting("554 caf\xE9 \xFF closed\r\n")},
         .error = "The server rejected the greeting: 554 caf\xEF\xBF\xBD \xEF\xBF\xBD closed",
         .replyCode = 554},
        {.name = "250 and 251 in one reply",
         .steps = {greeting(), on(lines({"250-first", "251 second"}))},
         .error = "127.0.0.1 did not answer like a mail server: 250-first"},
        {.name = "200 continuation lines and an end",
         .steps = script({greeting(continuation200 + "220 end\r\n"), on("250 hello\r\n")})},
        {.name = "201 continuation lines",
         .steps = {greeting(continuation200 + "220-one more\r\n220 end\r\n")},
         .error = "127.0.0.1 sent a reply that never ended."},
        {.name = "70000 bytes without a line end",
         .steps = {greeting(std::string(70000, '2'))},
         .error = "127.0.0.1 sent an unreadable reply."},
        {.name = "silence",
         .steps = {greeting("", Then::silence)},
         .configure = [](SMTPConfiguration& c) { c.timeout = 0.5; },
         .error = "Timed out waiting for 127.0.0.1 to respond."},
        {.name = "QUIT answered 500",
         .steps = script({greeting(), on("250 hello\r\n")},
                         {on("250 ok\r\n"), on("250 ok\r\n"), on("250 ok\r\n"), on("354 go\r\n"), on("250 ok\r\n"),
                          on("500 what\r\n")})},
        {.name = "connection dropped after the message was accepted",
         .steps = script({greeting(), on("250 hello\r\n")},
                         {on("250 ok\r\n"), on("250 ok\r\n"), on("250 ok\r\n"), on("354 go\r\n"),
                          on("250 ok\r\n", Then::close)})},
        {.name = "recipient refused",
         .steps = {greeting(), on("250 hello\r\n"), on("250 ok\r\n"), on("550 no such user\r\n")},
         .error = "The server rejected the recipient ann@x.test: 550 no such user",
         .replyCode = 550,
         .check =
             [](const Lines& got) {
                 // One refused recipient stops the whole send: the next is not tried and DATA is
                 // never sent, so nobody gets the message when one address is bad.
                 EXPECT_THAT(got, Not(Contains("RCPT TO:<bob@x.test>")));
                 EXPECT_THAT(got, Not(Contains("DATA")));
             }},
        {.name = "message refused",
         .steps = {greeting(), on("250 hello\r\n"), on("250 ok\r\n"), on("250 ok\r\n"), on("250 ok\r\n"),
                   on("354 go\r\n"), on("552 too big\r\n")},
         .error = "The server rejected the message: 552 too big",
         .replyCode = 552},
    };
    for (const auto& c : cases) run(c);
}

TEST(SMTPDialogue, SignIn) {
    // Returns a function that holds copies of both strings; references would dangle once this call
    // has returned.
    auto withUser = [](std::string user, std::string password) {
        return [=](SMTPConfiguration& c) {
            c.username = user;
            c.password = password;
        };
    };
    // PLAIN is taken when it is offered, wherever it stands in the list, and also when no
    // mechanism is named; LOGIN is used when it is offered without PLAIN. An empty user name skips
    // the sign-in even if the server offers one, while an empty password does not.
    const Case cases[] = {
        {.name = "AUTH=LOGIN leads to AUTH LOGIN",
         .steps = script({greeting(), on(lines({"250-hello", "250 AUTH=LOGIN"})), on("334 VXNlcm5hbWU6\r\n"),
                          on("334 UGFzc3dvcmQ6\r\n"), on("235 welcome\r\n")}),
         .configure = withUser("user", "pass"),
         .check =
             [](const Lines& got) {
                 // Entry 0 is the hello. The command goes alone, then the user name and the
                 // password follow on lines of their own, each in base64.
                 EXPECT_EQ(Lines(got.begin() + 1, got.begin() + 4), (Lines{"AUTH LOGIN", "dXNlcg==", "cGFzcw=="}));
             }},
        {.name = "auth login plain leads to AUTH PLAIN",
         .steps = script({greeting(), on(lines({"250-hello", "250 auth login plain"})), on("235 welcome\r\n")}),
         .configure = withUser("user", "pass"),
         .check = [](const Lines& got) { EXPECT_EQ(got[1], "AUTH PLAIN AHVzZXIAcGFzcw=="); }},
        {.name = "no mechanisms offered: PLAIN",
         .steps = script({greeting(), on("250 hello\r\n"), on("235 welcome\r\n")}),
         .configure = withUser("user", "pass"),
         .check = [](const Lines& got) { EXPECT_EQ(got[1], "AUTH PLAIN AHVzZXIAcGFzcw=="); }},
        {.name = "empty password still signs in",
         .steps = script({greeting(), on(lines({"250-hello", "250 AUTH PLAIN"})), on("235 welcome\r\n")}),
         .configure = withUser("user", ""),
         .check = [](const Lines& got) { EXPECT_EQ(got[1], "AUTH PLAIN AHVzZXIA"); }},
        {.name = "empty user name: no sign-in",
         .steps = script({greeting(), on(lines({"250-hello", "250 AUTH PLAIN LOGIN"}))}),
         .check = [](const Lines& got) { EXPECT_EQ(got[1], "MAIL FROM:<helper@example.test>"); }},
        {.name = "sign-in refused",
         .steps = {greeting(), on(lines({"250-hello", "250 AUTH LOGIN"})), on("334 x\r\n"), on("334 y\r\n"),
                   on("535 5.7.8 no\r\n")},
         .configure = withUser("user", "pass"),
         .error = "Sign-in failed: 535 5.7.8 no. Check the user name and password. Gmail and iCloud accounts need an "
                  "app-specific password, not the account password.",
         .replyCode = 535},
        {.name = "plain text to a host that is not only this machine: no password",
         .steps = {greeting(), on(lines({"250-hello", "250 AUTH PLAIN"}))},
         .configure = withUser("user", "pass"),
         .error = "127.0.0.1 would receive the password without encryption. Choose SSL/TLS or STARTTLS, or leave the "
                  "user name empty.",
         .check = [](const Lines& got) { EXPECT_EQ(got, Lines{kEhlo}); },
         // The first address accepts; the second is never contacted.
         .addresses = {"127.0.0.1", "192.0.2.1"}},
        {.name = "after the HELO fallback the same rule holds",
         .steps = {greeting(), on("502 no\r\n"), on("250 hello\r\n")},
         .configure = withUser("user", "pass"),
         .error = "127.0.0.1 would receive the password without encryption. Choose SSL/TLS or STARTTLS, or leave the "
                  "user name empty.",
         .check = [](const Lines& got) { EXPECT_EQ(got.size(), 2u); },
         .addresses = {"127.0.0.1", "2001:db8::1"}},
    };
    for (const auto& c : cases) run(c);
}

TEST(SMTPDialogue, TransportFailures) {
    // The short wait keeps the cases with a silent server quick.
    auto tls = [](SMTPConfiguration& c) {
        c.security = SMTPSecurity::tls;
        c.timeout = 0.5;
    };
    // Text that arrives together with the STARTTLS go-ahead came before encryption, so it must not
    // be taken for a reply given under TLS; the client stops there. The advice on ports is added
    // when a TLS dialogue times out or is closed before any reply. A greeting refused with 554
    // shows that the port was right, so it gets none.
    const Case cases[] = {
        {.name = "plain bytes after the STARTTLS go-ahead",
         .steps = {greeting(), on(lines({"250-hello", "250 STARTTLS"})),
                   on(lines({"220 go ahead", "250-injected", "250 AUTH PLAIN"}), Then::silence)},
         .configure = [](SMTPConfiguration& c) { c.security = SMTPSecurity::startTLS; },
         .error = "127.0.0.1 sent an unreadable reply.",
         .check = [](const Lines& got) { EXPECT_EQ(got, (Lines{kEhlo, "STARTTLS"})); }},
        {.name = "a server that trickles one byte per wait",
         .steps = {greeting("220-slow", Then::trickle)},
         .configure =
             [](SMTPConfiguration& c) {
                 // Each byte arrives within the 0.5 seconds allowed for one wait, so that limit
                 // alone would never end the dialogue. The 1.5 seconds for the whole dialogue do.
                 c.timeout = 0.5;
                 c.dialogueTimeout = 1.5;
             },
         .error = "Timed out waiting for 127.0.0.1 to respond."},
        {.name = "SSL/TLS to a server that waits: time-out and advice",
         .steps = {greeting("", Then::silence)},
         .configure = tls,
         .error = "Timed out waiting for 127.0.0.1 to respond. If 127.0.0.1 expects STARTTLS on this port, choose "
                  "STARTTLS instead of SSL/TLS; if it expects SSL/TLS, the usual port is 465."},
        {.name = "SSL/TLS to a server that speaks plain text",
         .steps = {greeting("220 plain\r\n", Then::silence)},
         .configure = tls,
         .error = "Secure connection to 127.0.0.1 failed (267): it did not speak TLS on port {port}. If it expects "
                  "STARTTLS, choose STARTTLS with port 587.",
         .tlsFailure = true},
        {.name = "SSL/TLS, greeting refused: no advice",
         .steps = {greeting("554 go away\r\n")},
         .configure = tls,
         .error = "The server rejected the greeting: 554 go away",
         .replyCode = 554,
         .serverTLS = true},
        {.name = "SSL/TLS, closed after the handshake: advice",
         .steps = {greeting("", Then::close)},
         .configure = tls,
         .error = "127.0.0.1 closed the connection. If 127.0.0.1 expects STARTTLS on this port, choose STARTTLS "
                  "instead of SSL/TLS; if it expects SSL/TLS, the usual port is 465.",
         .serverTLS = true},
        {.name = "SSL/TLS delivers, signing in",
         .steps = script({greeting(), on(lines({"250-hello", "250 AUTH PLAIN"})), on("235 welcome\r\n")}),
         .configure =
             [](SMTPConfiguration& c) {
                 // Under TLS the addresses no longer matter: the same pair that makes the client
                 // withhold the password in plain text is accepted here.
                 c.security = SMTPSecurity::tls;
                 c.username = "user";
                 c.password = "pass";
             },
         .check = [](const Lines& got) { EXPECT_EQ(got[1], "AUTH PLAIN AHVzZXIAcGFzcw=="); },
         .addresses = {"127.0.0.1", "192.0.2.1"},  // the second is never contacted
         .serverTLS = true},
        {.name = "closed while waiting for the greeting",
         .steps = {greeting("", Then::close)},
         .error = "127.0.0.1 closed the connection."},
    };
    for (const auto& c : cases) run(c);
}

TEST(SMTPDialogue, ConnectionFailures) {
    EmailMessage m = twoRecipientMessage();
    struct Case {
        std::string host;
        std::string error;
    };
    // A bound socket that does not listen: connections to its port are
    // refused, and no other test can take the port meanwhile.
    UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The bind left the port at zero for the kernel to choose, so the real number has to be read
    // back.
    ASSERT_EQ(::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    uint16_t closedPort = ntohs(a.sin_port);
    // A refused connection names the port and the system's reason; the other two hosts get a
    // shorter sentence without either. One holds a control character, the other is longer than the
    // 253 characters a DNS name may have. The dot after \x01 also ends the escape, which would
    // otherwise swallow any hex digits that follow.
    const Case cases[] = {
        {"127.0.0.1", "Could not connect to 127.0.0.1 on port " + std::to_string(closedPort) + ": Connection refused."},
        {"mail\x01.example.test", "Could not open a connection to mail\x01.example.test."},
        {std::string(300, 'a'), "Could not open a connection to " + std::string(300, 'a') + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        SMTPConfiguration config;
        config.host = c.host;
        config.port = closedPort;
        config.security = SMTPSecurity::none;
        config.timeout = 5;
        // No resolver is given, so the odd host names go through the client's own lookup.
        auto error = SMTPClient(config).send(m);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, c.error);
        EXPECT_FALSE(error->isTLSFailure);
    }
}

TEST(SMTPDialogue, NameResolutionIsBounded) {
    struct Case {
        std::string name;
        double timeout, dialogueTimeout;
        std::string error;
    };
    // The shorter limit decides, and each has its own sentence: 0.2 seconds for one wait reports
    // the connection, 0.2 for the whole dialogue reports the response. A dialogueTimeout of 0 does
    // not end the dialogue at once, as the first case shows.
    const Case cases[] = {
        {"the wait", 0.2, 0, "Timed out connecting to mail.example.test on port 25."},
        {"the dialogue", 30, 0.2, "Timed out waiting for mail.example.test to respond."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        auto gate = release.get_future().share();
        // Stands for a lookup that gives no answer. It holds its own copy of the shared future, so
        // it can go on waiting after the client has given up on it.
        auto hanging = [gate](const std::string&, uint16_t) {
            gate.wait();
            return std::vector<net::Address>{};
        };
        SMTPConfiguration config;
        config.host = "mail.example.test";
        config.port = 25;
        config.security = SMTPSecurity::none;
        config.timeout = c.timeout;
        config.dialogueTimeout = c.dialogueTimeout;
        // Passes on the deadline that the client worked out; this is how its time limits reach the
        // lookup.
        SMTPClient client(config, [&](const std::string& host, uint16_t port, net::Deadline deadline) {
            return net::resolveWith(host, port, deadline, hanging);
        });
        auto error = client.send(twoRecipientMessage());
        // Comes after send(), which therefore returned while the lookup was still blocked, and
        // before the ASSERT, so that a failed check does not skip the release.
        release.set_value();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, c.error);
    }
}

}  // namespace
}  // namespace tr
