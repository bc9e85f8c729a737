// Dialogues with a real mail server (aiosmtpd) on 127.0.0.1: implicit TLS,
// STARTTLS and plain, sign-in, and the certificate checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/smtp/SMTPClient.hpp"
#include "platform/xpc/Message.hpp"
#include "tests/support/SmtpTestServer.hpp"

namespace tr {
namespace {

using testing::ScopedCertFile;
using testing::SmtpTestServer;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Mode = SmtpTestServer::Mode;

// Runs SMTPClient::send against a live server and compares what the server recorded, or the error
// the client returned, with a table of cases. weeklyReportMessage and config build the input;
// Delivers holds the dialogues that must succeed, Refusals those that must end in a known error
// with nothing delivered. Each case starts a server of its own and takes the port from it, so the
// server has to exist before the configuration is made. A ScopedCertFile with the CA file for the
// case is in place before the client runs.
EmailMessage weeklyReportMessage() {
    EmailMessage m;
    m.fromAddress = "helper@example.test";
    m.fromName = "Tessarune";
    m.recipients = {"ann@example.test", "bob@example.test"};
    // The two bytes outside ASCII force the subject through the encoded-word path, which Delivers
    // looks for.
    m.subject = "Zo\xC3\xAB's weekly report";
    // The line with a single dot would end the message if it went out as it stands. As base64 it
    // can't, since that alphabet has no dot, and the test expects it back unchanged.
    m.body = "Three snapshots were taken.\n.\nNothing was deleted.";
    m.date = Date::now();
    m.mailer = "Tessarune";
    return m;
}

SMTPConfiguration config(const SmtpTestServer& server, std::string host, SMTPSecurity security,
                         bool signIn = true) {
    SMTPConfiguration c;
    c.host = std::move(host);
    c.port = server.port();
    c.security = security;
    if (signIn) {
        c.username = SmtpTestServer::kUser;
        c.password = SmtpTestServer::kPassword;
    }
    c.timeout = 10;
    return c;
}

std::vector<std::string> headerNames(const std::string& content) {
    std::vector<std::string> names;
    size_t start = 0;
    // Stops at the empty line that ends the headers, where the next line break sits right at the
    // start of the line. Lines that begin with a space continue the header before them and give no
    // name.
    for (size_t at; (at = content.find("\r\n", start)) != std::string::npos && at != start; start = at + 2) {
        auto line = content.substr(start, at - start);
        if (line[0] != ' ') names.push_back(line.substr(0, line.find(':')));
    }
    return names;
}

TEST(SMTPMailServer, Delivers) {
    struct Case {
        std::string name;
        Mode mode;
        SmtpTestServer::Options options;
        std::string host;
        SMTPSecurity security;
    };
    // Covers the three security settings; implicit TLS runs once with a host name and once with an
    // address.
    const Case cases[] = {
        {"implicit TLS, PLAIN", Mode::implicitTLS, {}, "localhost", SMTPSecurity::tls},
        {"implicit TLS to an address literal", Mode::implicitTLS, {}, "127.0.0.1", SMTPSecurity::tls},
        {"STARTTLS, LOGIN", Mode::startTLS, {.loginOnly = true}, "localhost", SMTPSecurity::startTLS},
        {"plain to this machine, with sign-in", Mode::plain, {}, "127.0.0.1", SMTPSecurity::none},
    };
    ScopedCertFile trust(SmtpTestServer::trustingCAFile());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTestServer server(c.mode, c.options);
        auto error = SMTPClient(config(server, c.host, c.security)).send(weeklyReportMessage());
        // A failed ASSERT leaves the whole test function, so the cases after it don't run. It also
        // keeps the checks below from reading a delivery that never came.
        ASSERT_FALSE(error) << error->message;
        auto got = server.deliveries();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].mailFrom, "helper@example.test");
        EXPECT_EQ(got[0].recipients, (std::vector<std::string>{"ann@example.test", "bob@example.test"}));
        EXPECT_EQ(got[0].signedInAs, SmtpTestServer::kUser);
        EXPECT_EQ(got[0].overTLS, c.security != SMTPSecurity::none);
        EXPECT_EQ(headerNames(got[0].content),
                  (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                            "Content-Type", "Content-Transfer-Encoding", "X-Mailer",
                                            "Auto-Submitted"}));
        // The leading line break ties the match to the start of a line. It works because Subject
        // is never the first header.
        EXPECT_THAT(got[0].content, HasSubstr("\r\nSubject: =?UTF-8?B?"));
        EXPECT_THAT(got[0].content, HasSubstr("@example.test>\r\n"));
        // Skips the empty line between headers and body. The body's 50 bytes make 68 base64
        // characters, which fit one line of 76, so once the trailing line ends are removed no line
        // break is left inside the text to decode.
        auto body = got[0].content.substr(got[0].content.find("\r\n\r\n") + 4);
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        EXPECT_EQ(xpc::base64Decode(body), weeklyReportMessage().body);
    }
}

TEST(SMTPMailServer, Refusals) {
    using Certificate = SmtpTestServer::Certificate;
    struct Case {
        std::string name;
        Mode mode;
        Certificate certificate;
        std::string caFile;
        SMTPSecurity security;
        std::string password;
        // Any of these, "{port}" standing for the server's port.
        std::vector<std::string> errors;
        // One flag per case, compared only when the error isn't a timeout.
        bool tlsFailure;
        // Set for the wrong password alone, the one case here that ends with the server's reply
        // code in the error.
        std::optional<int> replyCode;
    };
    // The shared ending of both certificate errors; the number in front of it differs between the
    // two cases.
    const std::string untrusted =
        "its certificate is not trusted: it is self-signed, expired, or issued for a different host name.";
    // SSL/TLS against a plain server has two accepted sentences, because the attempt may end in a
    // failed handshake or in a wait that runs out.
    const Case cases[] = {
        {"certificate for another name", Mode::implicitTLS, Certificate::otherName, SmtpTestServer::trustingCAFile(),
         SMTPSecurity::tls, SmtpTestServer::kPassword, {"Secure connection to localhost failed (62): " + untrusted},
         true, std::nullopt},
        {"certificate from a CA that is not trusted", Mode::startTLS, Certificate::localhost,
         SmtpTestServer::untrustedCAFile(), SMTPSecurity::startTLS, SmtpTestServer::kPassword,
         {"Secure connection to localhost failed (18): " + untrusted}, true, std::nullopt},
        {"SSL/TLS against a plain server", Mode::plain, Certificate::localhost, SmtpTestServer::trustingCAFile(),
         SMTPSecurity::tls, SmtpTestServer::kPassword,
         {"Secure connection to localhost failed (267): it did not speak TLS on port {port}. If it expects STARTTLS, "
          "choose STARTTLS with port 587.",
          "Timed out waiting for localhost to respond. If localhost expects STARTTLS on this port, choose STARTTLS "
          "instead of SSL/TLS; if it expects SSL/TLS, the usual port is 465."},
         true, std::nullopt},
        {"STARTTLS against a plain server", Mode::plain, Certificate::localhost, SmtpTestServer::trustingCAFile(),
         SMTPSecurity::startTLS, SmtpTestServer::kPassword,
         {"localhost does not offer STARTTLS on port {port}. Use SSL/TLS with port 465, or check the port number."},
         false, std::nullopt},
        {"wrong password", Mode::implicitTLS, Certificate::localhost, SmtpTestServer::trustingCAFile(),
         SMTPSecurity::tls, "not the password",
         {"Sign-in failed: 535 5.7.8 Authentication credentials invalid. Check the user name and password. Gmail and "
          "iCloud accounts need an app-specific password, not the account password."},
         false, 535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, since the cases differ in the CA file they use.
        ScopedCertFile trust(c.caFile);
        SmtpTestServer server(c.mode, {.certificate = c.certificate});
        auto cfg = config(server, "localhost", c.security);
        cfg.password = c.password;
        // Shorter than the 10 seconds from config, so a case that waits in vain ends soon. With
        // dialogueTimeout left at 0, the whole dialogue is limited to 30 seconds.
        cfg.timeout = 3;
        auto error = SMTPClient(cfg).send(weeklyReportMessage());
        ASSERT_TRUE(error);
        std::vector<std::string> expected;
        // Takes a copy because the table is const and the port is known only once the server runs.
        // Replacing the first "{port}" is enough, as no sentence has two.
        for (auto e : c.errors) {
            if (auto at = e.find("{port}"); at != std::string::npos) e.replace(at, 6, std::to_string(server.port()));
            expected.push_back(e);
        }
        // The full sentence has to match one of the accepted ones, not just a part of it.
        EXPECT_THAT(std::vector<std::string>{error->message}, ::testing::ElementsAre(::testing::AnyOfArray(expected)));
        // The table's flag describes the handshake failure; the timeout sentence is another
        // outcome of the same case and isn't held to it.
        if (error->message.rfind("Timed out", 0) != 0) {
            EXPECT_EQ(error->isTLSFailure, c.tlsFailure);
        }
        EXPECT_EQ(error->replyCode, c.replyCode);
        // A refused dialogue must not leave a message behind on the server.
        EXPECT_TRUE(server.deliveries().empty());
    }
}

}  // namespace
}  // namespace tr
