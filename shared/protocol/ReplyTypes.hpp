// The argument and reply types that cross the helper's socket, as the
// protocol interfaces take them. A reply callback is called at most once;
// when the connection goes away first it is never called.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/core/Error.hpp"

namespace tr::protocol {

// A payload: the UTF-8 JSON text of a record, an array of records or an
// object keyed by text. Travels base64 on the wire; a type of its own so it
// is never mixed up with a text argument.
struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
};

using TextArray = std::vector<std::string>;

// (text): never fails.
using TextReply = std::function<void(std::string)>;
// (Boolean): never fails.
using BoolReply = std::function<void(bool)>;
// (Int64): never fails.
using Int64Reply = std::function<void(int64_t)>;
// (error): no error means success.
using ErrorReply = std::function<void(std::optional<Error>)>;
// (text, error): the text on success; the error on failure. Both are set
// only for an audit warning (TessaruneError::isAuditWarning), a success.
using TextErrorReply = std::function<void(std::optional<std::string>, std::optional<Error>)>;
// (data, error): as (text, error) with a payload.
using DataErrorReply = std::function<void(std::optional<Data>, std::optional<Error>)>;
// (Boolean, error): false with the error on failure.
using BoolErrorReply = std::function<void(bool, std::optional<Error>)>;

}  // namespace tr::protocol
