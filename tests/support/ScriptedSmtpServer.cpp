/*
 * Plays a scripted mail conversation on a background thread. The constructor binds a loopback
 * listener and starts serve(), which accepts one client, does the TLS handshake if asked, then
 * works through the steps: read a line, record it, send the reply. Sockets are non-blocking, and
 * waits for input go through waitReadable() so that the stop flag and the lifetime are noticed.
 * pending_ and the TLS objects are used by that thread alone; received_ is guarded by the mutex.
 */
#include "tests/support/ScriptedSmtpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include <openssl/ssl.h>

#include "tests/support/SmtpTestServer.hpp"

namespace tr::testing {
namespace {

// Counted from construction, not from the moment a client connects.
constexpr auto kLifetime = std::chrono::seconds(60);
constexpr auto kSlice = std::chrono::milliseconds(20);

}  // namespace

bool ScriptedSmtpServer::sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A TLS write may first need bytes from the peer, so the poll below waits in whichever
        // direction OpenSSL asked for.
        short wait = POLLOUT;
        ssize_t n;
        if (ssl_) {
            size_t written = 0;
            int r = SSL_write_ex(ssl_.get(), bytes.data() + done, bytes.size() - done, &written);
            n = r == 1 ? static_cast<ssize_t>(written) : -1;
            int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
            if (e == SSL_ERROR_WANT_READ) wait = POLLIN;
            if (r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
        } else {
            // MSG_NOSIGNAL: writing to a client that has left gives an error here instead of a
            // SIGPIPE that would end the test process.
            n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        }
        if (n < 0) {
            pollfd p{fd, wait, 0};
            // A client that makes no room for 5 s ends the send as failed.
            if (::poll(&p, 1, 5000) <= 0) return false;
            continue;
        }
        if (n == 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

ssize_t ScriptedSmtpServer::receive(int fd, char* buffer, size_t size) {
    if (ssl_) {
        size_t got = 0;
        int r = SSL_read_ex(ssl_.get(), buffer, size, &got);
        if (r == 1) return static_cast<ssize_t>(got);
        int e = SSL_get_error(ssl_.get(), r);
        // An incomplete TLS record is "nothing yet"; an orderly close and a real error both count
        // as the client having gone.
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : 0;
    }
    ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EINTR ? -1 : 0;
}

bool ScriptedSmtpServer::startTLS(int fd) {
    context_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context_ || SSL_CTX_use_certificate_chain_file(context_.get(), SmtpTestServer::certificateFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_.get(), SmtpTestServer::keyFile().c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
    ssl_.reset(SSL_new(context_.get()), SSL_free);
    SSL_set_fd(ssl_.get(), fd);
    for (;;) {
        int r = SSL_accept(ssl_.get());
        if (r == 1) return true;
        int e = SSL_get_error(ssl_.get(), r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
        // After WANT_WRITE this merely lets up to one 20 ms slice pass before SSL_accept is tried
        // again.
        if (!waitReadable(fd, kSlice)) return false;
    }
}

std::string ScriptedSmtpServer::lines(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

ScriptedSmtpServer::ScriptedSmtpServer(std::vector<Step> steps, Options options)
    : steps_(std::move(steps)), options_(options), giveUp_(std::chrono::steady_clock::now() + kLifetime) {
    // Non-blocking: the accept loop must notice the stop flag when no
    // client ever comes.
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the zeroed address is 0, so the kernel picks one and getsockname reads it back.
    // Listening starts before the constructor returns, so a client may connect at once and wait in
    // the backlog.
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 4) != 0 || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("the scripted mail server could not listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ScriptedSmtpServer::received() {
    // Joining first makes the list complete. A later call finds nothing to join and returns the
    // same list. A client still connected holds this up until it leaves or the lifetime ends.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return received_;
}

// False means give up. True only means try again: the poll's result is not looked at, so a slice
// that ran out also gives true.
bool ScriptedSmtpServer::waitReadable(int fd, std::chrono::milliseconds slice) {
    if (stop_ || std::chrono::steady_clock::now() >= giveUp_) return false;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(slice.count()));
    return true;
}

bool ScriptedSmtpServer::readLine(int fd, std::string& line, bool wholeMessage) {
    const std::string end = wholeMessage ? "\r\n.\r\n" : "\r\n";
    for (;;) {
        // The buffer is searched before the socket is read, so commands sent together come out one
        // at a time: "NOOP\r\nQUIT\r\n" gives "NOOP" now and leaves "QUIT\r\n" for the next call.
        auto at = pending_.find(end);
        if (at != std::string::npos) {
            line = pending_.substr(0, at);
            pending_.erase(0, at + end.size());
            return true;
        }
        char buf[4096];
        ssize_t n = receive(fd, buf, sizeof buf);
        if (n == 0) return false;
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
        } else if (!waitReadable(fd, kSlice)) {
            return false;
        }
    }
}

void ScriptedSmtpServer::serve() {
    UniqueFd client;
    while (!client) {
        if (!waitReadable(listener_.get(), kSlice)) return;
        client.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    }
    int fd = client.get();
    if (options_.implicitTLS && !startTLS(fd)) return;
    bool afterData = false;
    auto record = [&](std::string line) {
        // Goes by the client's line alone, not by the reply to it. The message recorded next is
        // not equal to "DATA", so the read after it is by single lines again.
        afterData = line == "DATA";
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(line));
    };
    std::string line;
    for (const auto& step : steps_) {
        if (step.awaitLine) {
            if (!readLine(fd, line, afterData)) return;
            record(line);
        }
        if (!sendAll(fd, step.reply)) return;
        switch (step.then) {
            case Then::next: break;
            case Then::close: return;
            case Then::silence:
                while (readLine(fd, line, false)) record(line);
                return;
            case Then::trickle:
                for (;;) {
                    if (!waitReadable(fd, options_.trickleEvery)) return;
                    char probe;
                    // Peeking notices a client that has hung up without taking any bytes it sent;
                    // 0 means it closed its side.
                    if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
                    if (!sendAll(fd, "x")) return;
                }
        }
    }
    // The script is done: keep what the client still says, until it leaves.
    while (readLine(fd, line, afterData)) record(line);
}

}  // namespace tr::testing
