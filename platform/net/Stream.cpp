/*
 * Opens a TCP connection to the first address that accepts, can put a TLS session over it, and
 * moves bytes both ways under the caller's deadline. Reads, writes and the handshake try first,
 * poll only when told they would block, then try again. The descriptor comes from connect and the
 * session from startTLS; once a session is there, reads and writes go through it.
 */
#include "platform/net/Stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/net/TlsSession.hpp"

namespace tr::net {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events` or the deadline passes.
std::optional<StreamError> waitFor(int fd, short events, Deadline deadline) {
    // The time left is worked out anew in each round, so an interrupted poll does not lengthen the
    // wait. Rounding up turns a last 0.4 ms into 1 ms instead of ending early. With 90 s left it
    // polls for 60 s, then for about 30 s.
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return StreamError{StreamFailure::timedOut, 0};
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (r > 0) return std::nullopt;  // errors and hang-ups show in the next call
        if (r < 0 && errno != EINTR) return StreamError{StreamFailure::posix, errno};
    }
}

// TLS may need the other direction, such as reading during a write, so the session's answer picks
// the event.
std::optional<StreamError> waitForTLS(int fd, TlsSession::Want want, Deadline deadline) {
    return waitFor(fd, want == TlsSession::Want::writable ? POLLOUT : POLLIN, deadline);
}

}  // namespace

// Defined here because the header only declares TlsSession, and destroying a unique_ptr needs the
// complete type.
Stream::Stream() = default;
Stream::~Stream() { close(); }
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

std::optional<StreamError> Stream::connect(const std::vector<Address>& addresses, Deadline deadline) {
    close();
    int lastErrno = 0;
    for (const auto& address : addresses) {
        UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            lastErrno = errno;
            continue;
        }
        int r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
        if (r < 0 && errno != EINPROGRESS) {
            lastErrno = errno;
            continue;
        }
        if (r < 0) {
            // One deadline covers the whole list, so running out of time here ends the call
            // without trying the next address.
            if (auto e = waitFor(fd.get(), POLLOUT, deadline)) return e;
            // Writable means only that the attempt is over; SO_ERROR tells whether it worked. If
            // one address refuses and the next is unreachable, the second errno is returned.
            int soError = 0;
            socklen_t len = sizeof soError;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) < 0) soError = errno;
            if (soError) {
                lastErrno = soError;
                continue;
            }
        }
        fd_ = std::move(fd);
        return std::nullopt;
    }
    if (lastErrno) return StreamError{StreamFailure::posix, lastErrno};
    return StreamError{StreamFailure::noConnection, 0};
}

std::optional<StreamError> Stream::startTLS(const std::string& host, Deadline deadline) {
    if (!fd_) return StreamError{StreamFailure::closed, 0};
    StreamError error;
    auto session = TlsSession::create(fd_.get(), host, error);
    if (!session) return error;
    for (;;) {
        auto out = session->handshake();
        if (out.error) return out.error;
        if (out.want == TlsSession::Want::nothing) break;
        if (auto e = waitForTLS(fd_.get(), out.want, deadline)) return e;
    }
    // The session is kept only after a finished handshake, so after a failure secure() stays false
    // while the socket is still open.
    tls_ = std::move(session);
    return std::nullopt;
}

std::optional<StreamError> Stream::read(std::string& into, size_t maximum, Deadline deadline) {
    if (!fd_) return StreamError{StreamFailure::closed, 0};
    char buf[4096];
    size_t capacity = std::min(maximum, sizeof buf);
    for (;;) {
        // Trying before waiting matters under TLS: the session can hold decrypted bytes that a
        // poll on the socket would not show.
        if (tls_) {
            auto out = tls_->read(buf, capacity);
            if (out.error) return out.error;
            if (out.want == TlsSession::Want::nothing) {
                into.append(buf, out.bytes);
                return std::nullopt;
            }
            if (auto e = waitForTLS(fd_.get(), out.want, deadline)) return e;
            continue;
        }
        ssize_t n = ::recv(fd_.get(), buf, capacity, MSG_DONTWAIT);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            return std::nullopt;
        }
        if (n == 0) return StreamError{StreamFailure::closed, 0};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return StreamError{StreamFailure::posix, errno};
        if (auto e = waitFor(fd_.get(), POLLIN, deadline)) return e;
    }
}

std::optional<StreamError> Stream::writeAll(std::string_view bytes, Deadline deadline) {
    if (!fd_) return StreamError{StreamFailure::closed, 0};
    while (!bytes.empty()) {
        if (tls_) {
            auto out = tls_->write(bytes.data(), bytes.size());
            if (out.error) return out.error;
            if (out.want == TlsSession::Want::nothing) {
                // Only accepted bytes are dropped. After a want, the same bytes go in again, as
                // OpenSSL requires for a repeated write.
                bytes.remove_prefix(out.bytes);
                continue;
            }
            if (auto e = waitForTLS(fd_.get(), out.want, deadline)) return e;
            continue;
        }
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return StreamError{StreamFailure::closed, 0};
        if (errno == EINTR) continue;
        if (errno == EPIPE) return StreamError{StreamFailure::closed, 0};
        if (errno != EAGAIN && errno != EWOULDBLOCK) return StreamError{StreamFailure::posix, errno};
        if (auto e = waitFor(fd_.get(), POLLOUT, deadline)) return e;
    }
    return std::nullopt;
}

void Stream::close() {
    // close_notify needs the open socket, and the session holds its bare number, so the session
    // goes before the descriptor.
    if (tls_) tls_->shutdown();
    tls_.reset();
    fd_.reset();
}

}  // namespace tr::net
