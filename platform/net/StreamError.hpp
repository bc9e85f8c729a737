// Why a network stream operation did not succeed, in the classes the mail
// client turns into its sentences.
#pragma once

#include <chrono>

namespace tr::net {

using Deadline = std::chrono::steady_clock::time_point;

enum class StreamFailure {
    closed,          // the peer ended the stream
    timedOut,        // the wait reached its deadline
    noConnection,    // the name does not resolve, or no address could be tried
    posix,           // `code` is an errno
    tlsCertificate,  // `code` is the X509 verify result
    tlsRefused,      // the peer does not speak TLS; `code` is the SSL reason
    tlsOther,        // any other TLS failure; `code` is the SSL reason
};

struct StreamError {
    StreamFailure kind = StreamFailure::closed;
    int code = 0;

    bool isTLS() const {
        return kind == StreamFailure::tlsCertificate || kind == StreamFailure::tlsRefused ||
               kind == StreamFailure::tlsOther;
    }
    bool operator==(const StreamError&) const = default;
};

}  // namespace tr::net
