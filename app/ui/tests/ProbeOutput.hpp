// The value of a "key=value" line that a probe printed; "" when absent.
#pragma once

#include <string>

namespace tr::app {

inline std::string probeValue(const std::string& out, const std::string& key) {
    auto at = out.find(key + "=");
    if (at == std::string::npos) return {};
    auto end = out.find('\n', at);
    return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

}  // namespace tr::app
