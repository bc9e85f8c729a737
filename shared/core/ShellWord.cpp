#include "shared/core/ShellWord.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tr {

namespace {

bool isPlain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string shellWord(std::string_view text) {
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isPlain(c); })) return std::string(text);
    const bool controls = std::any_of(text.begin(), text.end(), [](char c) { return isControl(c); });
    std::string out = controls ? "$'" : "'";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!controls) {
            out += c == '\'' ? std::string("'\\''") : std::string(1, ch);
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        default:
            if (isControl(c)) out += fmt::format("\\x{:02x}", c);
            else out += ch;
        }
    }
    return out + "'";
}

}  // namespace tr
