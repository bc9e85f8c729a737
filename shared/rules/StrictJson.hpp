// Strict readers for the rule records' decoders: nlohmann converts between
// numbers and Booleans silently, a stored file must not.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace tr::strict {

inline void fail(const nlohmann::json& j, const char* what) {
    throw nlohmann::json::type_error::create(302, std::string("expected ") + what, &j);
}

inline bool readBool(const nlohmann::json& j) {
    if (!j.is_boolean()) fail(j, "a Boolean");
    return j.get<bool>();
}

inline int64_t readInt(const nlohmann::json& j) {
    if (j.is_number_integer()) {
        if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            fail(j, "a 64-bit integer");
        return j.get<int64_t>();
    }
    fail(j, "an integer");
    return 0;
}

inline std::string readString(const nlohmann::json& j) {
    if (!j.is_string()) fail(j, "a string");
    return j.get<std::string>();
}

inline const nlohmann::json& readArray(const nlohmann::json& j) {
    if (!j.is_array()) fail(j, "an array");
    return j;
}

}  // namespace tr::strict
