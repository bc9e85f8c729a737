// The SMTP dialogue: connection, greeting, EHLO, STARTTLS, sign-in, the
// envelope, the message and QUIT, each wait bounded by `timeout` and the
// whole dialogue by the configuration's dialogue limit.
#include "helper/smtp/SMTPClient.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"
#include "helper/smtp/SMTPLog.hpp"
#include "platform/net/ListenerOwners.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/safefs/Utf8Lossy.hpp"

namespace tr {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Turns a configured number of seconds into a clock duration that nextWait and send can add to the
// current time.
SteadyClock::duration seconds(double s) {
    // The negated comparison also catches NaN, so zero, negative and NaN limits all become a
    // deadline that has already arrived.
    if (!(s > 0)) return SteadyClock::duration::zero();
    // A day is far past any sensible limit and keeps the arithmetic in range.
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(std::min(s, 86400.0)));
}

// The search resumes after the inserted text, so a replacement that itself contains `what` is not
// replaced again without end.
void replaceAll(std::string& text, const std::string& what, std::string_view with) {
    // An empty `what` matches at each position, and the loop would go on inserting text for ever.
    if (what.empty()) return;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

// Decides whether a local listener on an unencrypted connection may receive the password; dialogue
// asks this just before signing in. For ports from 1024 up, the answer is yes only if each address
// has listeners and all of them belong to uid 0.
bool SMTPClient::listenerRunBySystem(const std::vector<net::Address>& addresses, int64_t port) {
    // Only root may bind a port below 1024.
    if (port > 0 && port < 1024) return true;
    if (addresses.empty()) return false;
    for (const auto& address : addresses) {
        const auto uids = net::listenerUIDs(address, static_cast<uint16_t>(port));
        // An address with no known listener counts as a no, and so does one where root shares the
        // port with another user.
        if (uids.empty() || std::any_of(uids.begin(), uids.end(), [](uid_t uid) { return uid != 0; })) return false;
    }
    return true;
}

SMTPClient::SMTPClient(SMTPConfiguration config, net::ResolveFunction resolver)
    : config_(std::move(config)), resolver_(std::move(resolver)) {}

// Returns nothing on success and the error otherwise. SMTPError is the way out of any depth of the
// dialogue; it is caught here, so the connection is closed and the outcome logged in one place.
std::optional<SMTPError> SMTPClient::send(const EmailMessage& message) {
    if (auto problem = validate(config_, message)) return problem;
    // One fixed point in time for the whole dialogue, set before connecting because nextWait
    // compares each step's own timeout with it.
    dialogueDeadline_ = SteadyClock::now() + seconds(config_.dialogueLimit());
    std::optional<SMTPError> failure;
    try {
        dialogue(message);
    } catch (const SMTPError& e) {
        failure = e;
    }
    close();
    if (failure)
        HelperLog::info(HelperLog::smtp::dialogueFailed(config_.host, config_.port, failure->message));
    else
        HelperLog::info(HelperLog::smtp::messageSent(config_.host, config_.port, message.recipients.size()));
    return failure;
}

// Runs the steps in the order SMTP demands. Any refusal throws and ends the dialogue, so later
// steps can count on the earlier ones having been accepted.
void SMTPClient::dialogue(const EmailMessage& message) {
    connect();
    readGreeting();
    auto texts = hello();
    if (config_.security == SMTPSecurity::startTLS) {
        if (!offersSTARTTLS(texts))
            throw smtpError(fmt::format("{} does not offer STARTTLS on port {}. Use SSL/TLS with port 465, or check "
                                        "the port number.",
                                        config_.host, config_.port));
        command("STARTTLS", {220}, "STARTTLS");
        startTLS();
        // What the server announced before encryption no longer counts; the sign-in mechanisms
        // must come from this second answer.
        texts = hello();
    }
    if (!config_.username.empty()) {
        if (!maySendPassword(stream_.secure(), addresses_))
            throw smtpError(fmt::format("{} would receive the password without encryption. Choose SSL/TLS or "
                                        "STARTTLS, or leave the user name empty.",
                                        config_.host));
        // Without TLS, passing maySendPassword is not enough: whoever owns the listening port
        // would read the password, so the owner is checked too.
        if (!stream_.secure() && !listenerRunBySystem(addresses_, config_.port))
            throw smtpError(fmt::format("The mail server on {}:{} is not run by the system; Tessarune will not send "
                                        "the password to it.",
                                        config_.host, config_.port));
        authenticate(authMechanisms(texts));
    }
    command("MAIL FROM:<" + message.fromAddress + ">", {250}, "sender");
    // One refused recipient throws before DATA, so the message then goes to nobody. 251 means the
    // server will forward for a user who is not local.
    for (const auto& r : message.recipients) command("RCPT TO:<" + r + ">", {250, 251}, "recipient " + r);
    command("DATA", {354}, "message");
    auto id = toLower(makeUUIDString());
    // sendLine adds the last line break, so the text ends in CRLF, a dot and CRLF, which closes
    // the DATA section. The server's 250 to that is its acceptance of the message.
    expect([&] {
        sendLine(buildMessage(message, id) + "\r\n.");
        return readReply();
    }(), {250}, "message");
    try {
        sendLine("QUIT");
        readReply();
    } catch (const SMTPError&) {
        // The server has the message; how it says goodbye does not matter.
    }
}

// Picks the earlier of the step's timeout and the end of the dialogue, and records which one it
// was so failWait can word the error. With a timeout of 30 s and 10 s of the dialogue left, the
// wait is 10 s and the flag is true.
SMTPClient::Wait SMTPClient::nextWait() const {
    auto single = SteadyClock::now() + seconds(config_.timeout);
    if (dialogueDeadline_ <= single) return {dialogueDeadline_, true};
    return {single, false};
}

void SMTPClient::connect() {
    // Name lookup and connecting share this one wait: if the lookup takes 12 s of 30 s, 18 s
    // remain for the connection.
    auto wait = nextWait();
    auto timedOut = fmt::format("Timed out connecting to {} on port {}.", config_.host, config_.port);
    auto resolution = resolver_(config_.host, static_cast<uint16_t>(config_.port), wait.deadline);
    if (resolution.timedOut) failWait({net::StreamFailure::timedOut, 0}, wait, timedOut, "");
    // Kept beyond this call because dialogue judges by these addresses whether the password may be
    // sent.
    addresses_ = std::move(resolution.addresses);
    if (addresses_.empty()) throw smtpError("Could not open a connection to " + config_.host + ".");
    if (auto e = stream_.connect(addresses_, wait.deadline))
        failWait(*e, wait, timedOut, "Could not connect to " + config_.host + ".");
}

void SMTPClient::readGreeting() {
    try {
        // TLS from the first byte: the handshake is the first thing the
        // server answers, so its failures count as reading the greeting.
        if (config_.security == SMTPSecurity::tls) startTLS();
        expect(readReply(), {220}, "greeting");
    } catch (const SMTPError& e) {
        // The hint about the wrong mode fits only when the server stayed silent, hung up or sent
        // something unreadable. A reply code or a TLS failure already explains itself and is
        // passed on as it is.
        if (config_.security != SMTPSecurity::tls || e.replyCode || e.isTLSFailure) throw;
        throw smtpError(fmt::format("{} If {} expects STARTTLS on this port, choose STARTTLS instead of SSL/TLS; if "
                                    "it expects SSL/TLS, the usual port is 465.",
                                    e.message, config_.host));
    }
}

// Reached either right after connecting or after the server's 220 to STARTTLS; in both cases no
// unread bytes may remain.
void SMTPClient::startTLS() {
    // Bytes that came before the switch were not protected by TLS; read
    // later as replies, they would let anyone on the path answer for the
    // server.
    if (!buffer_.empty()) throw smtpError(config_.host + " sent an unreadable reply.");
    auto wait = nextWait();
    if (auto e = stream_.startTLS(config_.host, wait.deadline))
        failWait(*e, wait, "Timed out waiting for " + config_.host + " to respond.",
                 "The connection to " + config_.host + " failed.");
}

std::vector<std::string> SMTPClient::hello() {
    try {
        return command("EHLO " + clientName(), {250}, "EHLO").texts;
    } catch (const SMTPError& e) {
        // Only a server that answered and refused EHLO gets the older HELO. An error without a
        // reply code means the conversation itself broke, so a second try would be pointless.
        if (!e.replyCode) throw;
    }
    return command("HELO " + clientName(), {250}, "HELO").texts;
}

void SMTPClient::authenticate(const std::set<std::string>& mechanisms) {
    // PLAIN is also the choice when the server announced neither mechanism; LOGIN is used only
    // when it is offered without PLAIN.
    if (mechanisms.count("PLAIN") || !mechanisms.count("LOGIN")) {
        command("AUTH PLAIN " + plainCredentials(config_.username, config_.password), {235}, "sign-in");
        return;
    }
    // LOGIN takes three round trips: each 334 asks for the next item, first the user name and then
    // the password, and 235 confirms the sign-in.
    command("AUTH LOGIN", {334}, "sign-in");
    command(xpc::base64Encode(config_.username), {334}, "sign-in");
    command(xpc::base64Encode(config_.password), {235}, "sign-in");
}

void SMTPClient::close() {
    stream_.close();
    // Leftover bytes would otherwise be read as the greeting of the next connection, or make
    // startTLS refuse it.
    buffer_.clear();
}

// Words a stream error for the user. `fallback` is the caller's sentence for the step and serves
// where the error has nothing more exact to say.
SMTPError SMTPClient::described(const net::StreamError& error, const std::string& fallback) const {
    using net::StreamFailure;
    auto secure = [&](std::string_view reason) {
        return smtpError(fmt::format("Secure connection to {} failed ({}): {}", config_.host, error.code, reason), true);
    };
    switch (error.kind) {
        case StreamFailure::closed: return smtpError(config_.host + " closed the connection.");
        case StreamFailure::noConnection: return smtpError("Could not open a connection to " + config_.host + ".");
        case StreamFailure::timedOut: return smtpError(fallback);
        case StreamFailure::posix:
            // Code 0 is no system error, so strerror would add a misleading reason.
            if (!error.code) return smtpError(fallback);
            return smtpError(fmt::format("Could not connect to {} on port {}: {}.", config_.host, config_.port,
                                         std::strerror(error.code)));
        case StreamFailure::tlsCertificate:
            return secure("its certificate is not trusted: it is self-signed, expired, or issued for a different host "
                          "name.");
        case StreamFailure::tlsRefused:
            if (config_.security == SMTPSecurity::tls)
                return secure(fmt::format("it did not speak TLS on port {}. If it expects STARTTLS, choose STARTTLS "
                                          "with port 587.",
                                          config_.port));
            return secure("the TLS handshake was refused.");
        case StreamFailure::tlsOther: return secure("the TLS handshake failed.");
    }
    return smtpError(fallback);
}

// Never returns normally; callers rely on this and carry on after it as if the step had succeeded.
// `timedOut` is used only when the step's own timeout ran out, not the dialogue's.
void SMTPClient::failWait(const net::StreamError& error, const Wait& wait, const std::string& timedOut,
                          const std::string& fallback) const {
    if (error.kind == net::StreamFailure::timedOut)
        throw smtpError(wait.dialogueLimit ? "Timed out waiting for " + config_.host + " to respond." : timedOut);
    throw described(error, fallback);
}

void SMTPClient::sendLine(std::string_view text) {
    if (!stream_.connected()) throw smtpError("Not connected.");
    std::string line(text);
    line += "\r\n";
    auto wait = nextWait();
    if (auto e = stream_.writeAll(line, wait.deadline))
        failWait(*e, wait, "Timed out sending to " + config_.host + ".", "Sending to " + config_.host + " failed.");
}

void SMTPClient::fillBuffer() {
    if (!stream_.connected()) throw smtpError("Not connected.");
    auto wait = nextWait();
    if (auto e = stream_.read(buffer_, kReadChunk, wait.deadline))
        failWait(*e, wait, "Timed out waiting for " + config_.host + " to respond.",
                 "Reading from " + config_.host + " failed.");
}

// Takes one line off the front of buffer_ without its CRLF and reads more only when no complete
// line is there. Bytes after the line stay for the next call.
std::string SMTPClient::readLine() {
    size_t searched = 0;
    for (;;) {
        auto at = buffer_.find("\r\n", searched);
        if (at != std::string::npos) {
            auto line = decodeUTF8Lossy(std::string_view(buffer_).substr(0, at));
            buffer_.erase(0, at + 2);
            return line;
        }
        // Keeps a server that never ends its line from growing the buffer without limit.
        if (buffer_.size() > kMaxUnfinishedLine) throw smtpError(config_.host + " sent an unreadable reply.");
        // Steps back one byte because a CRLF can be split between two reads. With "250 OK\r" the
        // search resumes at 6, and once "\n" arrives the break is found there.
        searched = buffer_.empty() ? 0 : buffer_.size() - 1;
        fillBuffer();
    }
}

// Collects a reply of one or more lines. A hyphen after the code, as in "250-SIZE", announces
// another line; "250 HELP", a bare "250" or a line without a code ends the reply.
SMTPClient::Reply SMTPClient::readReply() {
    std::vector<std::string> lines;
    for (;;) {
        lines.push_back(readLine());
        const auto& line = lines.back();
        if (!replyCode(line) || line.size() < 4 || line[3] != '-') break;
        if (lines.size() >= kMaxReplyLines) throw smtpError(config_.host + " sent a reply that never ended.");
    }
    auto reply = parseReply(lines);
    if (!reply)
        throw smtpError(config_.host + " did not answer like a mail server: " + quoted({lines.front()}).front());
    return *reply;
}

// Returns quietly if the code is among the accepted ones; otherwise throws with the server's own
// words, passed through quoted first.
void SMTPClient::expect(const Reply& reply, std::initializer_list<int> accepted, std::string_view step) const {
    for (int code : accepted)
        if (reply.code == code) return;
    throw replyError(step, reply.code, quoted(reply.texts));
}

// Sends one line and waits for its reply. Errors name `step` rather than `text`, because during
// sign-in `text` holds the credentials.
SMTPClient::Reply SMTPClient::command(std::string_view text, std::initializer_list<int> accepted,
                                      std::string_view step) {
    sendLine(text);
    auto reply = readReply();
    expect(reply, accepted, step);
    return reply;
}

// Servers may echo what they were sent, so each form in which the password leaves this class is
// masked before the text reaches an error message.
std::string SMTPClient::hidden(std::string serverText) const {
    if (config_.password.empty()) return serverText;
    constexpr std::string_view kHidden = "[password hidden]";
    // The longest form goes first: a short password could also occur inside the encoded text, and
    // replacing it there would stop the encoded form from matching.
    replaceAll(serverText, plainCredentials(config_.username, config_.password), kHidden);
    replaceAll(serverText, xpc::base64Encode(config_.password), kHidden);
    replaceAll(serverText, config_.password, kHidden);
    return serverText;
}

// The byte budget is shared by all lines. With 10 bytes left, a line of 6 fits and leaves 4; a
// following line of 7 is cut to at most 4 plus an ellipsis, and the lines after it are dropped.
std::vector<std::string> SMTPClient::quoted(std::vector<std::string> serverTexts) const {
    size_t budget = kQuotedServerBytes;
    for (size_t i = 0; i < serverTexts.size(); ++i) {
        std::string& text = serverTexts[i];
        // Masking has to come before cutting, since a password cut in half would no longer be
        // recognised.
        text = hidden(std::move(text));
        if (text.size() <= budget) {
            budget -= text.size();
            continue;
        }
        // The text is longer than the budget here, so text[cut] exists. If "é" meets a budget of
        // 1, its second byte is a continuation byte and the cut moves back to 0.
        size_t cut = budget;
        // Never inside a character.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text += "…";
        serverTexts.resize(i + 1);
        break;
    }
    return serverTexts;
}

}  // namespace tr
