// A mail server's side of the dialogue: a loopback server sends the input
// as its whole answer and closes; the mail client runs its dialogue
// against it (line splitting, multi-line replies, EHLO keywords, sign-in).
// The first byte picks plain text or STARTTLS, and whether to sign in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "fuzz/FuzzSupport.hpp"
#include "helper/smtp/SMTPClient.hpp"
#include "shared/core/UniqueFd.hpp"

namespace {

class ScriptServer {
public:
    ScriptServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 4) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    uint16_t port() const { return port_; }
    void setAnswer(std::string_view bytes) {
        std::lock_guard guard(lock_);
        answer_.assign(bytes);
    }

private:
    void serve() {
        for (;;) {
            tr::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) continue;
            std::string answer;
            {
                std::lock_guard guard(lock_);
                answer = answer_;
            }
            std::string_view rest = answer;
            while (!rest.empty()) {
                const ssize_t n = ::send(peer.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                rest.remove_prefix(static_cast<size_t>(n));
            }
            ::shutdown(peer.get(), SHUT_WR);
            char sink[4096];
            while (::recv(peer.get(), sink, sizeof sink, 0) > 0) {
            }
        }
    }

    tr::UniqueFd listener_;
    uint16_t port_ = 0;
    std::mutex lock_;
    std::string answer_;
};

ScriptServer& server() {
    static auto* s = new ScriptServer;  // lives as long as its thread
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    server().setAnswer(tr::fuzz::asText(data + 1, size - 1));
    tr::SMTPConfiguration config;
    config.host = "127.0.0.1";
    config.port = server().port();
    config.security = (data[0] & 1) ? tr::SMTPSecurity::startTLS : tr::SMTPSecurity::none;
    if (data[0] & 2) {
        config.username = "ann";
        config.password = "secret";
    }
    config.timeout = 5;
    tr::EmailMessage message;
    message.fromAddress = "helper@example.test";
    message.fromName = "Tessarune";
    message.recipients = {"ann@example.test"};
    message.subject = "Subject";
    message.body = "Body";
    message.mailer = "Tessarune";
    // A fixed address: name resolution runs a thread per lookup.
    static const auto addresses = tr::net::literalAddresses({"127.0.0.1"}, server().port());
    tr::SMTPClient client(config, [](const std::string&, uint16_t, tr::net::Deadline) {
        return tr::net::Resolution{addresses};
    });
    (void)client.send(message);
    return 0;
}
