// Log lines of the e-mail notifier and the notification poster. Host names
// come from the settings and go through HelperLog::escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"

namespace tr::HelperLog::notices {

inline std::string outboxUnreadable(std::string_view error) {
    return fmt::format("email: outbox unreadable, starting empty: {}", error);
}
inline std::string outboxNotPersisted(std::string_view error) {
    return fmt::format("email: could not persist outbox: {}", error);
}
inline std::string digestSent(int64_t items, int64_t recipients, std::string_view host, int64_t ms) {
    return fmt::format("email: sent {} item(s) to {} recipient(s) via {} in {}ms", items, recipients,
                       HelperLog::escaped(host), ms);
}
inline std::string deliveryFailed(std::string_view host, std::string_view error) {
    return fmt::format("email: delivery via {} failed: {}", HelperLog::escaped(host), HelperLog::escaped(error));
}
inline std::string notificationLogAppendFailed(std::string_view error) {
    return fmt::format("notification log append failed: {}", error);
}

}  // namespace tr::HelperLog::notices
