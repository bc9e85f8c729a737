/*
 * Checks plain ASCII email addresses and splits free text into distinct entries; domain() relies
 * on isValid(), while parseList() does not, so the entries it returns may be invalid.
 */
#include "shared/email/EmailAddress.hpp"

#include <algorithm>
#include <unordered_set>

#include <utf8proc.h>

#include "shared/email/EmailText.hpp"

namespace tr::EmailAddress {

bool isValid(std::string_view text) {
    size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos) return false;
    std::string_view domainPart = text.substr(at + 1);
    // The search for a dot comes first, so front() and back() never run on an empty domain.
    if (domainPart.find('.') == std::string_view::npos || domainPart.front() == '.' || domainPart.back() == '.' ||
        domainPart.find("..") != std::string_view::npos)
        return false;
    constexpr std::string_view forbidden = "<>,;\"()[]\\";
    return std::all_of(text.begin(), text.end(), [&](char ch) {
        auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up fail, so non-ASCII names are refused.
        return c >= 0x21 && c <= 0x7E && forbidden.find(ch) == std::string_view::npos;
    });
}

std::optional<std::string> domain(std::string_view text) {
    if (!isValid(text)) return std::nullopt;
    return std::string(text.substr(text.find('@') + 1));
}

std::vector<std::string> parseList(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    for (size_t i = 0; i < text.size();) {
        utf8proc_int32_t cp = -1;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        // Bytes that are not valid UTF-8 are kept one at a time, so the loop still moves forward.
        size_t length = n > 0 ? static_cast<size_t>(n) : 1;
        bool separator = n > 0 && (cp == ',' || cp == ';' || emailtext::isWhitespaceOrNewline(static_cast<char32_t>(cp)));
        if (separator) {
            pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(i, length));
        }
        i += length;
    }
    pieces.push_back(std::move(current));

    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    for (auto& raw : pieces) {
        std::string piece = emailtext::trimmed(raw);
        // Brackets are stripped before the empty check, so an empty pair is dropped too.
        if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') piece = piece.substr(1, piece.size() - 2);
        if (piece.empty()) continue;
        // Entries are compared in lower case and the first spelling stays: Bob followed by bob
        // gives just Bob.
        if (!seen.insert(emailtext::lowercased(piece)).second) continue;
        result.push_back(std::move(piece));
    }
    return result;
}

}  // namespace tr::EmailAddress
