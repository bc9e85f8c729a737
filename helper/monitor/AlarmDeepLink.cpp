/*
 * Builds an alarm link from a volume, a snapshot name and a root, and splits such a link back into
 * names and values. Writing escapes each value byte by byte. Reading cuts the query at '&' and '='
 * first and decodes the pieces afterwards, so an escaped separator inside a value is not mistaken
 * for a real one.
 */
#include "helper/monitor/AlarmDeepLink.hpp"

namespace tr::monitor {
namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: "%4" at the end of the text fails here, before a read past
        // the end.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "%2F", hi is 2 and lo is 15, which gives 47, the byte '/'.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace

std::string percentEncodeQueryValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Unsigned, so that a byte such as 0xC3 gives the table indexes 12 and 3 and not a negative
    // one.
    for (unsigned char c : value) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string alarmDeepLink(const std::optional<std::string>& volumeUUID, const std::string& snapshot,
                          const std::string& root) {
    // The '=' is written only with a UUID, so decodeQuery can tell a missing volume from an empty
    // one.
    std::string link = "tessarune://alarm?volume";
    if (volumeUUID) link += "=" + percentEncodeQueryValue(*volumeUUID);
    link += "&snapshot=" + percentEncodeQueryValue(snapshot);
    link += "&root=" + percentEncodeQueryValue(root);
    return link;
}

std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> decodeQuery(std::string_view link) {
    const auto question = link.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    std::string_view rest = link.substr(question + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const auto eq = item.find('=');
        auto name = percentDecode(item.substr(0, eq));
        // One bad escape rejects the whole link, so a caller does not get a partial list.
        if (!name) return std::nullopt;
        if (eq == std::string_view::npos) {
            items.emplace_back(*name, std::nullopt);
            continue;
        }
        auto value = percentDecode(item.substr(eq + 1));
        if (!value) return std::nullopt;
        items.emplace_back(*name, *value);
    }
    return items;
}

}  // namespace tr::monitor
