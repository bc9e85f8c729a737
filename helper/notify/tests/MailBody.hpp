// A delivered message's body as the reader sees it: after the header, the
// base64 lines decoded.
#pragma once

#include <string>

#include "platform/xpc/Message.hpp"

namespace tr::notify::testing {

inline std::string bodyOf(const std::string& content) {
    const auto start = content.find("\r\n\r\n");
    if (start == std::string::npos) return {};
    std::string encoded;
    for (char c : content.substr(start + 4))
        if (c != '\r' && c != '\n') encoded += c;
    return xpc::base64Decode(encoded).value_or("");
}

}  // namespace tr::notify::testing
