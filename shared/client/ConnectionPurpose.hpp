// The purposes the client keeps one helper connection each for.
#pragma once

#include <array>
#include <string_view>

namespace tr::client {

enum class ConnectionPurpose { query, mutation, history, mount };

// Kept by hand: a new purpose needs an entry here, a larger array size and a case in toString.
inline constexpr std::array<ConnectionPurpose, 4> kAllConnectionPurposes = {
    ConnectionPurpose::query, ConnectionPurpose::mutation, ConnectionPurpose::history, ConnectionPurpose::mount};

constexpr std::string_view toString(ConnectionPurpose p) {
    switch (p) {
        case ConnectionPurpose::query: return "query";
        case ConnectionPurpose::mutation: return "mutation";
        case ConnectionPurpose::history: return "history";
        case ConnectionPurpose::mount: return "mount";
    }
    // Reached only by a value outside the enumerators, since each named one returns above.
    return "query";
}

}  // namespace tr::client
