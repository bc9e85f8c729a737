// A hostile local user's client, as any user can build one: the helper
// checks which executable a peer runs, and any user may run the installed
// `trune` with this library preloaded:
//   env LD_PRELOAD=<this library> TR_HOSTILE_SOCKET=<socket> <prefix>/bin/trune <mode> <arguments...>
// The library's constructor runs inside that trusted executable before its
// main, speaks raw frames to the helper and exits; `trune` itself never runs.
// Modes (each prints its findings on standard output, one line each):
//   deep <levels> array|object     a call whose argument nests <levels> deep,
//                                  then an ordinary call on the same connection
//   call <method> <args> <n> <bytes>  <n> calls on one connection; "@BIG@" in
//                                  <args> becomes <bytes> letters x, "@MARKS@"
//                                  one character of about <bytes> bytes
//   hold <n>                       opens up to <n> connections without a
//                                  word, prints "ready <opened>", and holds
//                                  them until standard input ends
//   partial <n> <bytes>            <n> connections, each sending <bytes> of a
//                                  frame that announces 64 MiB; prints per
//                                  connection whether the helper closed it,
//                                  then waits (up to 60 s) for the first one
//                                  to be closed and prints "first closed"
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int connectTo(const char* path, bool wait) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS &&
        errno != EAGAIN) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string header(uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string frame(const std::string& body) { return header(static_cast<uint32_t>(body.size())) + body; }

bool readExactly(int fd, char* out, size_t size, int timeoutMs) {
    size_t got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The next frame that is not a push, or "closed".
std::string reply(int fd) {
    for (;;) {
        char h[4];
        if (!readExactly(fd, h, 4, 20000)) return "closed";
        const uint32_t n = (uint32_t(uint8_t(h[0])) << 24) | (uint32_t(uint8_t(h[1])) << 16) |
                           (uint32_t(uint8_t(h[2])) << 8) | uint32_t(uint8_t(h[3]));
        std::string body(n, '\0');
        if (!readExactly(fd, body.data(), n, 20000)) return "closed";
        if (body.find("\"event\"") == std::string::npos) return body;
    }
}

std::string call(uint64_t id, const std::string& method, const std::string& args) {
    return frame("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"args\":" + args + "}");
}

void line(const std::string& text) {
    std::string out = text.size() > 400 ? text.substr(0, 400) + "..." : text;
    out += "\n";
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

void waitForEndOfInput() {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
}

// Pushed events (the scheduler's free-space updates reach every client) are
// read and skipped: only the end of the connection counts.
bool closedByPeer(int fd, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN) || (p.revents & (POLLHUP | POLLERR))) return true;
    }
}

int run(const std::vector<std::string>& a, const char* socketPath) {
    if (a.empty()) return 64;
    const std::string& mode = a[0];
    if (mode == "deep" && a.size() == 3) {
        const size_t levels = std::strtoul(a[1].c_str(), nullptr, 10);
        const bool objects = a[2] == "object";
        std::string arg;
        arg.reserve(levels * 6);
        for (size_t i = 0; i < levels; ++i) arg += objects ? "{\"k\":" : "[";
        arg += "1";
        arg.append(levels, objects ? '}' : ']');
        int fd = connectTo(socketPath, true);
        if (fd < 0) return 69;
        line(sendAll(fd, call(1, "protocolVersionWithReply:", "[" + arg + "]")) ? reply(fd) : "closed");
        line(sendAll(fd, call(2, "protocolVersionWithReply:", "[]")) ? reply(fd) : "closed");
        return 0;
    }
    if (mode == "call" && a.size() == 5) {
        std::string args = a[2];
        const size_t count = std::strtoul(a[3].c_str(), nullptr, 10);
        const size_t bytes = std::strtoul(a[4].c_str(), nullptr, 10);
        if (auto at = args.find("@BIG@"); at != std::string::npos) args.replace(at, 5, std::string(bytes, 'x'));
        if (auto at = args.find("@MARKS@"); at != std::string::npos) {
            // One character however long: "e" and combining acute accents.
            std::string marks = "e";
            while (marks.size() + 2 <= bytes) marks += "\xcc\x81";
            args.replace(at, 7, marks);
        }
        int fd = connectTo(socketPath, true);
        if (fd < 0) return 69;
        for (size_t i = 0; i < count; ++i) {
            if (!sendAll(fd, call(i + 1, a[1], args))) {
                line("closed");
                return 0;
            }
            line(reply(fd));
        }
        return 0;
    }
    if (mode == "hold" && a.size() == 2) {
        const size_t wanted = std::strtoul(a[1].c_str(), nullptr, 10);
        std::vector<int> fds;
        for (size_t i = 0; i < wanted; ++i) {
            int fd = connectTo(socketPath, false);
            if (fd >= 0) fds.push_back(fd);
        }
        line("ready " + std::to_string(fds.size()));
        waitForEndOfInput();
        return 0;
    }
    if (mode == "partial" && a.size() == 3) {
        const size_t count = std::strtoul(a[1].c_str(), nullptr, 10);
        const std::string part = header(64u << 20) + std::string(std::strtoul(a[2].c_str(), nullptr, 10), ' ');
        std::vector<int> fds;
        for (size_t i = 0; i < count; ++i) {
            int fd = connectTo(socketPath, true);
            if (fd < 0) return 69;
            // Let the helper accept and read before the next connection starts.
            (void)sendAll(fd, part);
            fds.push_back(fd);
        }
        for (int fd : fds) line(closedByPeer(fd, 2000) ? "closed" : "open");
        const auto start = std::chrono::steady_clock::now();
        if (closedByPeer(fds[0], 60000))
            line("first closed after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()) +
                 " s");
        else
            line("first still open");
        return 0;
    }
    return 64;
}

__attribute__((constructor)) void hostile(int argc, char** argv, char**) {
    const char* socketPath = std::getenv("TR_HOSTILE_SOCKET");
    if (!socketPath) return;  // loaded by something else: stay out of the way
    std::vector<std::string> args(argv + 1, argv + argc);
    ::_exit(run(args, socketPath));
}

}  // namespace
