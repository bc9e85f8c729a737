/*
 * Turns a JSON value into one log line's text, replacing invalid UTF-8 instead of throwing;
 * appendLine adds the line feed.
 */
#include "shared/logs/JSONLinesLog.hpp"

namespace tr {

std::string encodeJSONLine(const nlohmann::ordered_json& j) {
    std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace tr
