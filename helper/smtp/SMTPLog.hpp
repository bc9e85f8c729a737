// Log lines of the mail client. Host and server texts come from settings and
// from the network: escaped, so they cannot forge a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"

namespace tr::HelperLog::smtp {

inline std::string messageSent(std::string_view host, int64_t port, size_t recipients) {
    return fmt::format("SMTP: {}:{} accepted the message for {} recipient{}", escaped(host), port, recipients,
                       recipients == 1 ? "" : "s");
}
inline std::string dialogueFailed(std::string_view host, int64_t port, std::string_view message) {
    return fmt::format("SMTP: dialogue with {}:{} failed: {}", escaped(host), port, escaped(message));
}

}  // namespace tr::HelperLog::smtp
