// Sends one plain-text message per dialogue to the configured mail server:
// TLS from the first byte, an upgrade through STARTTLS, or plain; sign-in
// with AUTH PLAIN or LOGIN. One client per message; `send` blocks its thread
// for the dialogue, which ends within the configuration's dialogue limit.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/smtp/EmailMessage.hpp"
#include "helper/smtp/SMTPConfiguration.hpp"
#include "helper/smtp/SMTPError.hpp"
#include "platform/net/Resolver.hpp"
#include "platform/net/Stream.hpp"
#include "shared/core/Date.hpp"

namespace tr {

class SMTPClient {
public:
    struct Reply {
        int code = 0;
        std::vector<std::string> texts;
        bool operator==(const Reply&) const = default;
    };

    // Nothing is opened until `send`. `resolver` turns the host into
    // addresses; tests put in a fixed list.
    explicit SMTPClient(SMTPConfiguration config, net::ResolveFunction resolver = net::resolve);
    SMTPClient(const SMTPClient&) = delete;
    SMTPClient& operator=(const SMTPClient&) = delete;

    // Runs one dialogue; nothing when the server accepted the message. No
    // connection is left open afterwards.
    std::optional<SMTPError> send(const EmailMessage& message);

    // The machine's host name reduced to ASCII letters, digits, "-" and ".";
    // "tessarune.local" when nothing remains. Computed once per process.
    static const std::string& clientName();
    static std::string clientName(std::string_view hostName);

    // The configuration and message checks, before any network traffic.
    static std::optional<SMTPError> validate(const SMTPConfiguration& config, const EmailMessage& message);

    // Reply handling.
    static std::optional<int> replyCode(std::string_view line);
    static std::optional<Reply> parseReply(const std::vector<std::string>& lines);
    static bool offersSTARTTLS(const std::vector<std::string>& texts);
    static std::set<std::string> authMechanisms(const std::vector<std::string>& texts);
    static std::string plainCredentials(std::string_view username, std::string_view password);
    static SMTPError replyError(std::string_view step, int code, const std::vector<std::string>& texts);

    // The password goes only to a server behind TLS, or to one whose every
    // address is on this machine.
    static bool maySendPassword(bool underTLS, const std::vector<net::Address>& addresses);
    // Without TLS the password goes only to a server on this machine that
    // root runs (a privileged port, or every listener it may reach owned by
    // root): any user could bind a free port while the relay is down.
    static bool listenerRunBySystem(const std::vector<net::Address>& addresses, int64_t port);

    // The message text, ready to follow DATA (without the end-of-data mark).
    static std::string buildMessage(const EmailMessage& message, std::string_view messageID);
    static bool needsEncoding(std::string_view text);
    static bool needsQuoting(std::string_view text);
    static std::string encodedWord(std::string_view text);
    static std::string rfc2822Date(Date date);
    static std::string dotStuffed(std::string_view text);

    static constexpr size_t kReadChunk = 4096;
    static constexpr size_t kMaxUnfinishedLine = 65536;
    static constexpr size_t kMaxReplyLines = 201;
    static constexpr size_t kQuotedServerBytes = 512;

private:
    struct Wait {
        net::Deadline deadline;
        bool dialogueLimit = false;  // the dialogue's deadline comes first
    };

    void dialogue(const EmailMessage& message);
    void connect();
    void readGreeting();
    std::vector<std::string> hello();
    void startTLS();
    void authenticate(const std::set<std::string>& mechanisms);
    void close();

    Wait nextWait() const;
    [[noreturn]] void failWait(const net::StreamError& error, const Wait& wait, const std::string& timedOut,
                               const std::string& fallback) const;
    SMTPError described(const net::StreamError& error, const std::string& fallback) const;

    void sendLine(std::string_view text);
    void fillBuffer();
    std::string readLine();
    Reply readReply();
    Reply command(std::string_view text, std::initializer_list<int> accepted, std::string_view step);
    void expect(const Reply& reply, std::initializer_list<int> accepted, std::string_view step) const;
    // Server text can echo what it was sent; no error carries the password
    // or the credentials made from it.
    std::string hidden(std::string serverText) const;
    // Server texts as an error may quote them: hidden, and cut together to
    // kQuotedServerBytes with "…" (the error reaches the log, every client
    // and the notices).
    std::vector<std::string> quoted(std::vector<std::string> serverTexts) const;

    const SMTPConfiguration config_;
    net::ResolveFunction resolver_;
    net::Stream stream_;
    std::string buffer_;
    std::vector<net::Address> addresses_;
    net::Deadline dialogueDeadline_{};
};

}  // namespace tr
