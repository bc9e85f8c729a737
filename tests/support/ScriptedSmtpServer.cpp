#include "tests/support/ScriptedSmtpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace tr::testing {
namespace {

constexpr auto kLifetime = std::chrono::seconds(60);
constexpr auto kSlice = std::chrono::milliseconds(20);

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string ScriptedSmtpServer::lines(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

ScriptedSmtpServer::ScriptedSmtpServer(std::vector<Step> steps, std::chrono::milliseconds trickleEvery)
    : steps_(std::move(steps)), trickleEvery_(trickleEvery), giveUp_(std::chrono::steady_clock::now() + kLifetime) {
    // Non-blocking: the accept loop must notice the stop flag when no
    // client ever comes.
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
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
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return received_;
}

bool ScriptedSmtpServer::waitReadable(int fd, std::chrono::milliseconds slice) {
    if (stop_ || std::chrono::steady_clock::now() >= giveUp_) return false;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(slice.count()));
    return true;
}

bool ScriptedSmtpServer::readLine(int fd, std::string& line, bool wholeMessage) {
    const std::string end = wholeMessage ? "\r\n.\r\n" : "\r\n";
    for (;;) {
        auto at = pending_.find(end);
        if (at != std::string::npos) {
            line = pending_.substr(0, at);
            pending_.erase(0, at + end.size());
            return true;
        }
        if (!waitReadable(fd, kSlice)) return false;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n > 0) pending_.append(buf, static_cast<size_t>(n));
    }
}

void ScriptedSmtpServer::serve() {
    UniqueFd client;
    while (!client) {
        if (!waitReadable(listener_.get(), kSlice)) return;
        client.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    }
    int fd = client.get();
    bool afterData = false;
    auto record = [&](std::string line) {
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
                    if (!waitReadable(fd, trickleEvery_)) return;
                    char probe;
                    if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
                    if (!sendAll(fd, "x")) return;
                }
        }
    }
    // The script is done: keep what the client still says, until it leaves.
    while (readLine(fd, line, afterData)) record(line);
}

}  // namespace tr::testing
