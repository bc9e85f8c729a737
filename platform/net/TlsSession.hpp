// One OpenSSL client session over a connected non-blocking socket. It never
// waits itself: each call says whether it needs the socket readable or
// writable, and the stream does the waiting with its deadline.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/StreamError.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tr::net {

class TlsSession {
public:
    enum class Want { nothing, readable, writable };
    struct Outcome {
        Want want = Want::nothing;
        size_t bytes = 0;
        std::optional<StreamError> error;
    };

    // TLS 1.2 or later, the system's trust store (SSL_CERT_FILE and
    // SSL_CERT_DIR of the process's own environment apply), the peer's
    // certificate checked against `host`: as an IP address for a literal,
    // else as a name, which is also sent as SNI.
    static std::unique_ptr<TlsSession> create(int fd, const std::string& host, StreamError& error);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    Outcome handshake();
    Outcome read(char* buffer, size_t capacity);
    Outcome write(const char* bytes, size_t length);
    // Sends close_notify once, without waiting for the peer's.
    void shutdown();

    struct Io {
        int fd = -1;
        int lastErrno = 0;
        bool eof = false;
    };

private:
    TlsSession() = default;
    Outcome fail(int result, bool handshaking);

    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    Io io_;
};

}  // namespace tr::net
