// A TCP connection for a line protocol, plain or under TLS, where every wait
// ends at a deadline the caller gives. The socket is non-blocking and
// close-on-exec; waits are poll(2) on it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/Resolver.hpp"
#include "platform/net/StreamError.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::net {

class TlsSession;

class Stream {
public:
    Stream();
    ~Stream();
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;

    // Tries the addresses in order until one accepts; the last refusal's
    // errno when none does, `noConnection` for an empty list.
    std::optional<StreamError> connect(const std::vector<Address>& addresses, Deadline deadline);
    // The TLS handshake on the connected socket; afterwards every read and
    // write is encrypted. `host` is what the certificate must name.
    std::optional<StreamError> startTLS(const std::string& host, Deadline deadline);
    // Appends at least one and at most `maximum` bytes.
    std::optional<StreamError> read(std::string& into, size_t maximum, Deadline deadline);
    std::optional<StreamError> writeAll(std::string_view bytes, Deadline deadline);

    bool connected() const { return fd_.valid(); }
    bool secure() const { return tls_ != nullptr; }
    void close();

private:
    UniqueFd fd_;
    std::unique_ptr<TlsSession> tls_;
};

}  // namespace tr::net
