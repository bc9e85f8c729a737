/*
 * Builds and reads snapshot names, which are dot-separated: prefix, kind token, UTC time stamp,
 * then an optional label. compose() joins the results of kindToken(), formatTimestamp() and
 * sanitizeLabel(); parse() splits a name again and hands the pieces to parseTimestamp() and
 * joinLabel(). kindOf() walks the same components without building a list, and has to reach the
 * same kind as parse(), so a changed rule belongs in both. A malformed name is not an error: it
 * reads as manual, or as unknown when the prefix is absent.
 */
#include "shared/rules/SnapshotNameInfo.hpp"

#include <cmath>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "shared/rules/UnicodeText.hpp"

namespace tr::SnapshotNameInfo {

std::string formatTimestamp(Date date) {
    // Flooring matters before 1970: -0.5 becomes -1, the second it lies in, where a plain cast
    // would round towards zero and name the next one.
    time_t t = static_cast<time_t>(std::floor(date.unixTime()));
    struct tm tm {};
    gmtime_r(&t, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<Date> parseTimestamp(std::string_view s) {
    // yyyy-MM-ddTHH-mm-ssZ, exactly.
    static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-ddZ";
    if (s.size() != shape.size()) return std::nullopt;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = s[i] >= '0' && s[i] <= '9';
        // A 'd' in the shape stands for a digit and other characters must match exactly, so num()
        // below can subtract '0' unchecked.
        if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return std::nullopt;
    }
    auto num = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    struct tm tm {};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // timegm rewrites its argument, so the fields as read are kept for comparison: 2025-02-30
    // comes back as 2 March, differs and is refused.
    struct tm want = tm;
    time_t t = timegm(&tm);
    // timegm normalises out-of-range fields; a real date survives unchanged.
    if (tm.tm_year != want.tm_year || tm.tm_mon != want.tm_mon || tm.tm_mday != want.tm_mday ||
        tm.tm_hour != want.tm_hour || tm.tm_min != want.tm_min || tm.tm_sec != want.tm_sec)
        return std::nullopt;
    return Date::fromUnix(static_cast<double>(t));
}

namespace {

// Empty pieces are dropped, so "a..b" gives "a" and "b". The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> components(std::string_view rest) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t dot = rest.find('.', start);
        if (dot == std::string_view::npos) dot = rest.size();
        if (dot > start) out.push_back(rest.substr(start, dot - start));
        start = dot + 1;
    }
    return out;
}

// A label may itself hold dots: "v1.2" arrives as two parts and is put together again. No part at
// `from` means no label rather than an empty one.
std::optional<std::string> joinLabel(const std::vector<std::string_view>& parts, size_t from) {
    if (parts.size() <= from) return std::nullopt;
    std::string label(parts[from]);
    for (size_t i = from + 1; i < parts.size(); ++i) {
        label += '.';
        label += parts[i];
    }
    return label;
}

}  // namespace

Parsed parse(std::string_view name) {
    if (!name.starts_with(prefix)) return Parsed{Kind::unknown(), std::nullopt, std::nullopt};
    // With the prefix a name is always ours; what cannot be read further is manual.
    const Parsed unreadable{Kind::manual(), std::nullopt, std::nullopt};
    auto parts = components(name.substr(prefix.size()));
    if (parts.empty()) return unreadable;

    if (parts[0] == manualToken || parts[0] == safetyToken) {
        Kind kind = parts[0] == manualToken ? Kind::manual() : Kind::safety();
        if (parts.size() < 2) return Parsed{kind, std::nullopt, std::nullopt};
        // An unreadable time stamp costs neither the kind nor the label; the second component is
        // taken as the stamp's place either way.
        return Parsed{kind, parseTimestamp(parts[1]), joinLabel(parts, 2)};
    }
    if (parts[0] == autoToken) {
        if (parts.size() < 3) return unreadable;
        auto cadence = SnapshotCadence::fromRaw(parts[1]);
        if (!cadence) return unreadable;
        return Parsed{Kind::automatic(*cadence), parseTimestamp(parts[2]), joinLabel(parts, 3)};
    }
    return unreadable;
}

// parse() without the time stamp and the label: the pruning rules ask this of
// every snapshot of a volume, once per cadence.
Kind kindOf(std::string_view name) {
    if (!name.starts_with(prefix)) return Kind::unknown();
    std::string_view rest = name.substr(prefix.size());
    // The dot after a component stays at the front of `rest`. Skipping runs of dots on entry then
    // gives the same pieces as components().
    auto next = [&rest]() -> std::optional<std::string_view> {
        while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
        const size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
        return part;
    };
    const auto first = next();
    if (!first) return Kind::manual();
    if (*first == manualToken) return Kind::manual();
    if (*first == safetyToken) return Kind::safety();
    if (*first != autoToken) return Kind::manual();
    const auto cadenceText = next();
    if (!cadenceText) return Kind::manual();
    const auto cadence = SnapshotCadence::fromRaw(*cadenceText);
    // parse() reads an automatic name of fewer than three components as manual, so a third must
    // exist here too, though its content is not examined.
    if (!cadence || !next()) return Kind::manual();
    return Kind::automatic(*cadence);
}

// A run of white space becomes one dash, also across dropped characters: "a é b" gives "a-b".
// Dashes in the input are kept, so "a - b" gives "a--b". Malformed UTF-8 decodes to U+FFFD and is
// dropped with the rest.
std::string sanitizeLabel(std::string_view label) {
    std::string out;
    bool lastWasDash = false;
    for (size_t pos = 0; pos < label.size();) {
        char32_t c = unicode::nextScalar(label, pos);
        if (unicode::isWhitespaceOrNewline(c)) {
            if (!lastWasDash) out += '-';
            lastWasDash = true;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_') {
            out += static_cast<char>(c);
            lastWasDash = c == '-';
        }
        // Everything else is dropped and leaves the flag as it was.
    }
    return out;
}

std::string kindToken(const Kind& kind) {
    switch (kind.kind) {
    case Kind::Case::automatic:
        return std::string(autoToken) + "." + std::string(kind.cadence.rawValue());
    case Kind::Case::safety:
        return std::string(safetyToken);
    case Kind::Case::manual:
    case Kind::Case::unknown:
        break;
    }
    return std::string(manualToken);
}

std::string compose(const Kind& kind, std::string_view label, Date date) {
    std::string name = std::string(prefix) + kindToken(kind) + "." + formatTimestamp(date);
    std::string clean = sanitizeLabel(label);
    if (!clean.empty()) name += "." + clean;
    // The cut falls in the label: a 25-byte prefix, "manual", two dots and a 20-byte time stamp
    // take 53 bytes and leave it 187.
    if (name.size() > maxComposedNameLength) name.resize(maxComposedNameLength);
    return name;
}

}  // namespace tr::SnapshotNameInfo
