// Reading what an installed probe printed: "key=value" lines.
#pragma once

#include <string>
#include <vector>

namespace tr::app::testing {

// The value of the first line for `key`, empty when there is none.
inline std::string probeLine(const std::string& out, const std::string& key) {
    auto at = out.find(key + "=");
    if (at == std::string::npos) return {};
    auto end = out.find('\n', at);
    return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// The values of every line that starts with `key`, in order.
inline std::vector<std::string> probeLines(const std::string& out, const std::string& key) {
    std::vector<std::string> found;
    for (size_t at = out.find(key + "="); at != std::string::npos; at = out.find(key + "=", at + 1)) {
        if (at > 0 && out[at - 1] != '\n') continue;
        auto end = out.find('\n', at);
        found.push_back(out.substr(at + key.size() + 1, end - at - key.size() - 1));
    }
    return found;
}

}  // namespace tr::app::testing
