// The password leaves the client only towards the server: no error sentence
// and no log line of a dialogue holds it, in clear or in base64.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

// Plays sign-in dialogues between SMTPClient and local listeners, then searches what the client
// leaves behind for the credentials. The first test sends the helper's log to a temporary file,
// gathers the error sentence of each failed dialogue and scans both at its end. The second feeds
// echoing or oversized replies to the sign-in and checks each sentence as it comes. The third
// forks a child that listens as another user and reports through two pipes, first its port and
// later what it heard. The tests share the message built here, which is valid, so a failure comes
// from the dialogue and not from validation.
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
    // The descriptor stays owned here and the log gets only its number, so it must stay open until
    // the output is set back to -1 below.
    UniqueFd logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(logFd);
    HelperLog::testing::setOutput(logFd.get(), false);
    ScopedCertFile trust(SmtpTestServer::trustingCAFile());

    const std::string user = SmtpTestServer::kUser;
    const std::string password = SmtpTestServer::kPassword;
    // The argument of AUTH PLAIN is the base64 of a NUL, the user name, a NUL and the password. It
    // is searched for separately, because it contains the base64 of the password alone only when
    // the bytes before the password are a multiple of three.
    const std::string blob = SMTPClient::plainCredentials(user, password);
    std::vector<std::string> errors;

    // Runs one dialogue with the shared credentials and keeps its error for the scan at the end.
    // Without addresses the client resolves the host itself; with them a fixed resolver hands them
    // over, and the local list it refers to lives until send() has returned.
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
        // No error means that the message was sent, so this dialogue carried the password through
        // a sign-in that succeeded and contributes only log lines.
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
        // The marker shows that the secrets were replaced inside the server's text. Dropping the
        // whole text would also pass the searches below, but would lose the reason for the
        // refusal.
        EXPECT_NE(error->message.find("[password hidden]"), std::string::npos) << error->message;
    }
    {
        // AUTH LOGIN sends the user name and the password as separate base64 lines, each after a
        // 334 reply. The refusal echoes the password line, a form that hiding only the PLAIN
        // argument would miss.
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
        // One address outside loopback is enough to withhold the password, even though the
        // connection goes to 127.0.0.1. The loop below then confirms it from the server's side.
        EXPECT_TRUE(send(configFor(server.port(), SMTPSecurity::none, "127.0.0.1"), {"127.0.0.1", "192.0.2.1"}));
        for (const auto& line : server.received()) EXPECT_EQ(line.find(blob), std::string::npos);
    }
    {
        // This CA file takes the place of the trusting one for this block, so the TLS connection
        // has to fail and its error joins the scan.
        ScopedCertFile distrust(SmtpTestServer::untrustedCAFile());
        SmtpTestServer server(SmtpTestServer::Mode::implicitTLS);
        EXPECT_TRUE(send(configFor(server.port(), SMTPSecurity::tls)));
    }

    // Detaches the log before the file is read and before the descriptor goes away at the end of
    // the test.
    HelperLog::testing::setOutput(-1, false);
    auto log = testing::readFile(logPath);
    // An empty log would pass each search below, so the test first makes sure that something was
    // written.
    EXPECT_NE(log.find("SMTP: "), std::string::npos) << "the dialogues logged nothing";
    for (const auto& secret : {password, xpc::base64Encode(password), blob}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
        for (const auto& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << secret << " in: " << e;
    }
}

// What a server says comes back in errors that reach the log, every client
// and the notices: hidden, and cut short however much the server sent.
TEST(SMTPPassword, ServerTextIsHiddenAndCut) {
    const std::string user = "ann";
    const std::string password = "s3cretPass";
    // With "ann" five bytes come before the password, so its base64 falls on other boundaries in
    // the blob than on its own, and neither string covers the other.
    const std::string blob = SMTPClient::plainCredentials(user, password);
    const std::string huge(60000, 'x');
    std::string hugeRefusal;
    // Builds 200 continuation lines and one final line, about 12 MB in all. The length of the
    // reply is what is tested: only a limit on the kept text can keep the sentence short.
    for (int i = 0; i < 200; ++i) hugeRefusal += "535-" + huge + "\r\n";
    hugeRefusal += "535 " + huge + "\r\n";
    // Each case puts a secret or a flood where a simple filter could miss it. In the second, 500
    // fill bytes and the 12 of " AUTH PLAIN " follow the code, so the blob starts at byte 512 of
    // the text, right at the cut. Cutting before hiding could leave part of a secret that no
    // longer matches.
    struct Case {
        const char* name;
        std::string authReply;
    } cases[] = {
        {"an echo that is no reply", "you sent AUTH PLAIN " + blob + " with " + password + "\r\n"},
        {"an echo past the cut", "535 " + std::string(500, 'y') + " AUTH PLAIN " + blob + "\r\n"},
        {"a long line that is no reply", std::string(60000, 'z') + password + "\r\n"},
        {"201 long lines", hugeRefusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server({ScriptedSmtpServer::greeting("220 hi\r\n"),
                                   ScriptedSmtpServer::on("250-hi\r\n250 AUTH PLAIN\r\n"),
                                   ScriptedSmtpServer::on(c.authReply, ScriptedSmtpServer::Then::close)});
        SMTPConfiguration config;
        config.host = "127.0.0.1";
        config.port = server.port();
        config.security = SMTPSecurity::none;
        config.username = user;
        config.password = password;
        config.timeout = 5;
        auto literal = net::literalAddresses({"127.0.0.1"}, server.port());
        SMTPClient client(config,
                          [&](const std::string&, uint16_t, net::Deadline) { return net::Resolution{literal}; });
        auto error = client.send(oneRecipientMessage());
        ASSERT_TRUE(error);
        for (const auto& secret : {password, xpc::base64Encode(password), blob})
            EXPECT_EQ(error->message.find(secret), std::string::npos) << error->message;
        // The server's part is at most 512 bytes; the sentence around it adds little.
        EXPECT_LT(error->message.size(), 800u) << error->message.substr(0, 1000);
    }
}

// A user binds the relay's port while the relay is down: the password must
// not reach that user's listener.
TEST(SMTPPassword, APlainSignInGoesOnlyToAListenerRootRuns) {
    // Both pipes must exist before the fork, so that parent and child share them.
    int portPipe[2], heardPipe[2];
    ASSERT_EQ(::pipe(portPipe), 0);
    ASSERT_EQ(::pipe(heardPipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group is given up before the user, because setgid would be refused once root is gone;
    // the test therefore has to run as root. The child leaves only through _exit, so it never runs
    // the parent's remaining test code or flushes its buffered output a second time.
    if (child == 0) {
        // The listener of a user who is not root.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the kernel picks a free one and getsockname reads it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ::_exit(3);
        const uint16_t port = ntohs(address.sin_port);
        (void)!::write(portPipe[1], &port, sizeof port);
        const int peer = ::accept(listener, nullptr, nullptr);
        const std::string greeting = "220 hi\r\n", hello = "250-hi\r\n250 AUTH PLAIN\r\n";
        (void)!::write(peer, greeting.data(), greeting.size());
        std::string heard;
        char buffer[512];
        bool greeted = false;
        // Reads until the client closes, not just up to the hello, so that a password sent later
        // would be heard too. Offering AUTH PLAIN after the first full line gives the client every
        // reason to sign in.
        for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;) {
            heard.append(buffer, static_cast<size_t>(n));
            if (!greeted && heard.find("\r\n") != std::string::npos) {
                greeted = true;
                (void)!::write(peer, hello.data(), hello.size());
            }
        }
        (void)!::write(heardPipe[1], heard.data(), heard.size());
        ::_exit(0);
    }
    ::close(portPipe[1]);
    ::close(heardPipe[1]);
    uint16_t port = 0;
    // The parent has closed its own write end, so a child that exits early makes this read return
    // 0 and fail instead of hanging.
    ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(portPipe[0]);

    SMTPConfiguration config;
    config.host = "127.0.0.1";
    config.port = port;
    config.security = SMTPSecurity::none;
    config.username = "ann";
    config.password = "s3cretPass";
    config.timeout = 5;
    // No resolver is passed. The address is loopback, so the rule on addresses would allow the
    // password; what must stop it is the check on who runs the listener.
    SMTPClient client(config);
    auto error = client.send(oneRecipientMessage());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "The mail server on 127.0.0.1:" + std::to_string(port) +
                                  " is not run by the system; Tessarune will not send the password to it.");
    std::string heard;
    char buffer[512];
    // Ends when the child exits and the last write end of the pipe closes.
    for (ssize_t n; (n = ::read(heardPipe[0], buffer, sizeof buffer)) > 0;)
        heard.append(buffer, static_cast<size_t>(n));
    ::close(heardPipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit status of 2 means that the child could not change its identity, 3 that it could not
    // set up the listener.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Hearing EHLO proves that the client did talk to this listener, so the missing AUTH is a
    // refusal and not a connection that never happened.
    EXPECT_NE(heard.find("EHLO"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("AUTH"), std::string::npos) << heard;
}

}  // namespace
}  // namespace tr
