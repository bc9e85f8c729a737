/*
 * Turns a stream error into a short text, adding the number where `code` carries one: an errno
 * also gets the system's wording, while TLS kinds show the bare verify result or reason.
 */
#include "platform/net/StreamError.hpp"

#include <cstring>

namespace tr::net {

std::string describe(const StreamError& error) {
    switch (error.kind) {
        case StreamFailure::closed: return "closed";
        case StreamFailure::timedOut: return "timed out";
        case StreamFailure::noConnection: return "no connection";
        case StreamFailure::posix: return std::string("errno ") + std::to_string(error.code) + " (" + std::strerror(error.code) + ")";
        case StreamFailure::tlsCertificate: return "certificate not trusted (" + std::to_string(error.code) + ")";
        case StreamFailure::tlsRefused: return "peer does not speak TLS (" + std::to_string(error.code) + ")";
        case StreamFailure::tlsOther: return "TLS failure (" + std::to_string(error.code) + ")";
    }
    // Reached only by a value outside the enumeration; leaving out a default label lets the
    // compiler warn about an enumerator without a case.
    return "unknown";
}

}  // namespace tr::net
