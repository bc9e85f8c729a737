/*
 * Reads and writes dates as JSON in two forms, reference seconds and ISO 8601 text, and parses
 * text with a limit on nesting. The date readers report bad input by throwing, while the parsers
 * return a discarded value or an error result.
 */
#include "shared/core/Json.hpp"

namespace tr::json {

Date readReferenceDate(const json& j) {
    if (!j.is_number()) throw nlohmann::json::type_error::create(302, "date must be a number", &j);
    return Date{j.get<double>()};
}

void putReferenceDate(json& j, const char* key, const std::optional<Date>& d) {
    if (d) j[key] = d->sinceReferenceDate;
}

void getReferenceDate(const json& j, const char* key, std::optional<Date>& out) {
    auto it = j.find(key);
    // A missing key and null both clear the date; a value of another type still throws.
    if (it == j.end() || it->is_null()) {
        out.reset();
        return;
    }
    out = readReferenceDate(*it);
}

void getReferenceDate(const json& j, const char* key, Date& out) { out = readReferenceDate(j.at(key)); }

// The text holds whole seconds, so a fraction is lost on the way out.
void putISODate(json& j, const char* key, const std::optional<Date>& d) {
    if (d) j[key] = formatISO8601(*d);
}

static Date readISO(const json& j) {
    if (!j.is_string()) throw nlohmann::json::type_error::create(302, "date must be ISO 8601 text", &j);
    auto d = parseISO8601(j.get<std::string>());
    if (!d) throw nlohmann::json::other_error::create(501, "invalid ISO 8601 date", &j);
    return *d;
}

void getISODate(const json& j, const char* key, std::optional<Date>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        out.reset();
        return;
    }
    out = readISO(*it);
}

void getISODate(const json& j, const char* key, Date& out) { out = readISO(j.at(key)); }

// A syntax error gives a discarded value, not an exception. tooDeep is only ever set to true, so
// the caller must start it at false.
json parseDroppingDeeper(std::string_view text, int maxDepth, bool& tooDeep) {
    // Refusing a container at the limit keeps everything below it out of
    // the tree; the parser itself walks on without recursion.
    return json::parse(
        text,
        [&tooDeep, maxDepth](int depth, json::parse_event_t event, json&) {
            // The outermost container has depth 0: with maxDepth 2, the third array of [[[1]]] is
            // refused.
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                depth >= maxDepth) {
                tooDeep = true;
                return false;
            }
            return true;
        },
        false);
}

json parseBounded(std::string_view text) {
    bool tooDeep = false;
    auto j = parseDroppingDeeper(text, kMaxNestingDepth, tooDeep);
    // A tree with parts dropped is never handed out; too deep looks the same to callers as
    // malformed.
    if (tooDeep) return json(json::value_t::discarded);
    return j;
}

Result<json> parse(std::string_view text) {
    auto j = parseBounded(text);
    if (j.is_discarded())
        return TessaruneError::make(TessaruneErrorCode::internalError, "The data couldn’t be read because it isn’t in the correct format.");
    return j;
}

}  // namespace tr::json
