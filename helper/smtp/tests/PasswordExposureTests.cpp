// The password leaves the client only towards the server: no error sentence
// and no log line of a dialogue holds it, in clear or in base64.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/log/HelperLog.hpp"
#include "helper/smtp/SMTPClient.hpp"
#include "platform/xpc/Message.hpp"
#include "tests/support/ScriptedSmtpServer.hpp"
#include "tests/support/SmtpTestServer.hpp"
#include "tests/support/TempDir.hpp"

namespace tr {
namespace {

using testing::ScopedCertFile;
using testing::ScriptedSmtpServer;
using testing::SmtpTestServer;

EmailMessage oneRecipientMessage() {
    EmailMessage m;
    m.fromAddress = "helper@example.test";
    m.fromName = "Tessarune";
    m.recipients = {"ann@example.test"};
    m.subject = "Test";
    m.body = "Body";
    m.date = Date::now();
    m.mailer = "Tessarune";
    return m;
}

TEST(SMTPPassword, NeverInErrorsOrLogLines) {
    testing::TempDir dir("tessarune-smtp-log");
    auto logPath = dir.file("helper.log");
    UniqueFd logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(logFd);
    HelperLog::testing::setOutput(logFd.get(), false);
    ScopedCertFile trust(SmtpTestServer::trustingCAFile());

    const std::string user = SmtpTestServer::kUser;
    const std::string password = SmtpTestServer::kPassword;
    const std::string blob = SMTPClient::plainCredentials(user, password);
    std::vector<std::string> errors;

    auto send = [&](SMTPConfiguration c, std::vector<std::string> addresses = {}) {
        c.username = user;
        c.password = password;
        c.timeout = 5;
        auto literal = net::literalAddresses(addresses, static_cast<uint16_t>(c.port));
        auto client = addresses.empty()
                          ? SMTPClient(c)
                          : SMTPClient(c, [&](const std::string&, uint16_t, net::Deadline) { return net::Resolution{literal}; });
        auto error = client.send(oneRecipientMessage());
        if (error) errors.push_back(error->message);
        return error;
    };
    auto configFor = [](uint16_t port, SMTPSecurity security, std::string host = "localhost") {
        SMTPConfiguration c;
        c.host = std::move(host);
        c.port = port;
        c.security = security;
        return c;
    };

    {
        SmtpTestServer server(SmtpTestServer::Mode::implicitTLS);
        EXPECT_FALSE(send(configFor(server.port(), SMTPSecurity::tls)));
    }
    {
        SmtpTestServer server(SmtpTestServer::Mode::startTLS, {.loginOnly = true});
        EXPECT_FALSE(send(configFor(server.port(), SMTPSecurity::startTLS)));
    }
    {
        // A server that quotes what it was sent in its refusal.
        ScriptedSmtpServer server({ScriptedSmtpServer::greeting("220 hi\r\n"),
                                   ScriptedSmtpServer::on("250-hi\r\n250 AUTH PLAIN\r\n"),
                                   ScriptedSmtpServer::on("535 AUTH PLAIN " + blob + " (" + password + ", " +
                                                          xpc::base64Encode(password) + ") refused\r\n")});
        auto error = send(configFor(server.port(), SMTPSecurity::none, "127.0.0.1"), {"127.0.0.1"});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->replyCode, 535);
        EXPECT_NE(error->message.find("[password hidden]"), std::string::npos) << error->message;
    }
    {
        ScriptedSmtpServer server({ScriptedSmtpServer::greeting("220 hi\r\n"),
                                   ScriptedSmtpServer::on("250-hi\r\n250 AUTH LOGIN\r\n"),
                                   ScriptedSmtpServer::on("334 VXNlcm5hbWU6\r\n"),
                                   ScriptedSmtpServer::on("334 UGFzc3dvcmQ6\r\n"),
                                   ScriptedSmtpServer::on("535 not " + xpc::base64Encode(password) + "\r\n")});
        EXPECT_TRUE(send(configFor(server.port(), SMTPSecurity::none, "127.0.0.1"), {"127.0.0.1"}));
    }
    {
        ScriptedSmtpServer server({ScriptedSmtpServer::greeting("220 hi\r\n"),
                                   ScriptedSmtpServer::on("250-hi\r\n250 AUTH PLAIN\r\n")});
        EXPECT_TRUE(send(configFor(server.port(), SMTPSecurity::none, "127.0.0.1"), {"127.0.0.1", "192.0.2.1"}));
        for (const auto& line : server.received()) EXPECT_EQ(line.find(blob), std::string::npos);
    }
    {
        ScopedCertFile distrust(SmtpTestServer::untrustedCAFile());
        SmtpTestServer server(SmtpTestServer::Mode::implicitTLS);
        EXPECT_TRUE(send(configFor(server.port(), SMTPSecurity::tls)));
    }

    HelperLog::testing::setOutput(-1, false);
    auto log = testing::readFile(logPath);
    EXPECT_NE(log.find("SMTP: "), std::string::npos) << "the dialogues logged nothing";
    for (const auto& secret : {password, xpc::base64Encode(password), blob}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
        for (const auto& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << secret << " in: " << e;
    }
}

}  // namespace
}  // namespace tr
