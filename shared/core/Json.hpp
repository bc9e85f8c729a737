// JSON conventions of every record: key names equal field names, absent
// optionals omitted, null read as absent, unknown keys ignored.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"

namespace tr::json {

using nlohmann::json;

template <class T>
void putOptional(json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

template <class T>
void getOptional(const json& j, const char* key, std::optional<T>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        out.reset();
        return;
    }
    out = it->template get<T>();
}

template <class T>
void getRequired(const json& j, const char* key, T& out) {
    out = j.at(key).template get<T>();
}

// Protocol dates: seconds since 2001-01-01 as a number.
inline json referenceDate(Date d) { return d.sinceReferenceDate; }
Date readReferenceDate(const json& j);
void putReferenceDate(json& j, const char* key, const std::optional<Date>& d);
void getReferenceDate(const json& j, const char* key, std::optional<Date>& out);
void getReferenceDate(const json& j, const char* key, Date& out);

// Log and notification dates: ISO 8601 text.
void putISODate(json& j, const char* key, const std::optional<Date>& d);
void getISODate(const json& j, const char* key, std::optional<Date>& out);
void getISODate(const json& j, const char* key, Date& out);

// No record, state file or argument of ours nests deeper; text from a peer
// or a file that does is refused while it is parsed, before a tree of that
// depth is built (each level costs the parser an allocation).
inline constexpr int kMaxNestingDepth = 64;

// Parses text as JSON without throwing (a discarded value when it is not
// JSON). Containers at depth `maxDepth` are left out of the tree, with all
// they hold, and set `tooDeep` (which is never cleared).
json parseDroppingDeeper(std::string_view text, int maxDepth, bool& tooDeep);

// Parses text as JSON without throwing: a discarded value when the text is
// not JSON or nests deeper than kMaxNestingDepth.
json parseBounded(std::string_view text);

// parseBounded; the error names what was wrong.
Result<json> parse(std::string_view text);

}  // namespace tr::json
