// The JSON rules of every protocol record: keys equal field names, written
// in table order, absent optionals left out, null read as absent, unknown
// keys ignored, wrong types and unknown raw values fail the whole decode,
// unsigned 64-bit values exact, protocol dates as seconds since 2001.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/core/Date.hpp"
#include "shared/core/Json.hpp"
#include "shared/core/Result.hpp"

namespace tr::protocol {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace field {

[[noreturn]] inline void fail(const Json& j, const std::string& what) {
    throw Json::type_error::create(302, "expected " + what, &j);
}

// The member, or nullptr when missing or null.
inline const Json* find(const Json& j, const char* key) {
    if (!j.is_object()) fail(j, "an object");
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

inline const Json& need(const Json& j, const char* key) {
    const Json* v = find(j, key);
    if (!v) throw Json::out_of_range::create(403, std::string("key '") + key + "' not found", &j);
    return *v;
}

inline std::string asString(const Json& v) {
    if (!v.is_string()) fail(v, "a string");
    return v.get<std::string>();
}
inline bool asBool(const Json& v) {
    if (!v.is_boolean()) fail(v, "a Boolean");
    return v.get<bool>();
}
inline uint64_t asUInt64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    fail(v, "an unsigned 64-bit integer");
}
inline int64_t asInt64(const Json& v) {
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail(v, "a 64-bit integer");
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    fail(v, "an integer");
}
inline Date asDate(const Json& v) {
    if (!v.is_number()) fail(v, "a date (seconds since 2001)");
    return Date{v.get<double>()};
}

// Enumerations: a raw value read exactly, case-sensitive.
template <class E, class FromRaw>
E asEnum(const Json& v, FromRaw fromRaw) {
    auto e = fromRaw(asString(v));
    if (!e) fail(v, "a known raw value");
    return *e;
}

// The enumerator whose raw value stands at its index in `names`.
template <class E, size_t N>
std::optional<E> enumFromTable(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == raw) return static_cast<E>(i);
    return std::nullopt;
}

// Log records: exactly "yyyy-MM-ddTHH:mm:ssZ", the writer's form and no other.
Date asUTCTimestamp(const Json& v);
// Log records: a UUID in any case, returned upper-case.
std::string asUUID(const Json& v);

inline std::string str(const Json& j, const char* k) { return asString(need(j, k)); }
inline bool boolean(const Json& j, const char* k) { return asBool(need(j, k)); }
inline uint64_t u64(const Json& j, const char* k) { return asUInt64(need(j, k)); }
inline int64_t i64(const Json& j, const char* k) { return asInt64(need(j, k)); }
inline Date date(const Json& j, const char* k) { return asDate(need(j, k)); }

inline std::optional<std::string> optStr(const Json& j, const char* k) {
    const Json* v = find(j, k);
    return v ? std::optional(asString(*v)) : std::nullopt;
}
inline std::optional<uint64_t> optU64(const Json& j, const char* k) {
    const Json* v = find(j, k);
    return v ? std::optional(asUInt64(*v)) : std::nullopt;
}
inline std::optional<int64_t> optI64(const Json& j, const char* k) {
    const Json* v = find(j, k);
    return v ? std::optional(asInt64(*v)) : std::nullopt;
}
inline std::optional<Date> optDate(const Json& j, const char* k) {
    const Json* v = find(j, k);
    return v ? std::optional(asDate(*v)) : std::nullopt;
}
inline bool boolOr(const Json& j, const char* k, bool fallback) {
    const Json* v = find(j, k);
    return v ? asBool(*v) : fallback;
}
inline uint64_t u64Or(const Json& j, const char* k, uint64_t fallback) {
    const Json* v = find(j, k);
    return v ? asUInt64(*v) : fallback;
}
inline int64_t i64Or(const Json& j, const char* k, int64_t fallback) {
    const Json* v = find(j, k);
    return v ? asInt64(*v) : fallback;
}

template <class T>
std::vector<T> list(const Json& j, const char* k) {
    const Json& v = need(j, k);
    if (!v.is_array()) fail(v, "an array");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(e.template get<T>());
    return out;
}

template <class T>
void putOpt(OrderedJson& j, const char* k, const std::optional<T>& v) {
    if (v) j[k] = *v;
}
inline void putDate(OrderedJson& j, const char* k, Date d) { j[k] = d.sinceReferenceDate; }
inline void putOptDate(OrderedJson& j, const char* k, const std::optional<Date>& d) {
    if (d) j[k] = d->sinceReferenceDate;
}

}  // namespace field

// The error a payload that does not decode becomes.
Error decodeError(std::string_view detail);

// Compact JSON text of a record, or of a vector / map of records.
template <class T>
std::string encodeJSON(const T& value) {
    OrderedJson j = value;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// JSON text written straight, for replies of thousands of records: the
// bytes equal those of the library's compact dump of the same values.
namespace text {
// Plain ASCII needs no escape; anything else is left to the JSON library so
// that escapes and the handling of invalid UTF-8 stay exactly its own.
void appendString(std::string& out, const std::string& value);
void appendUnsigned(std::string& out, uint64_t value);
void appendSigned(std::string& out, int64_t value);
// ,"key": (a member after the first)
void appendMember(std::string& out, std::string_view key);
}  // namespace text

// A complete value or an error: never a partial array.
template <class T>
Result<T> decodeJSON(std::string_view text) {
    Json j = tr::json::parseBounded(text);
    if (j.is_discarded()) return decodeError("not valid JSON, or nested too deep");
    try {
        return j.template get<T>();
    } catch (const Json::exception& e) {
        return decodeError(e.what());
    }
}

}  // namespace tr::protocol
