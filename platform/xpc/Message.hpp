// The three messages that travel in frames:
//   call   {"id": <unsigned>, "method": "<selector>", "args": [...]}
//   reply  {"id": <unsigned>, "reply": [...]}      the reply block's arguments in order;
//                                                   an NSError argument is an Error object or null
//          {"id": <unsigned>, "error": {...}}      the call failed before its method ran
//                                                   (unknown method, caller not permitted,
//                                                   malformed arguments)
//   push   {"event": "<selector>", "args": [...]}
// Binary arguments travel as base64 strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/core/Error.hpp"
#include "shared/core/Result.hpp"

namespace tr::xpc {

using nlohmann::json;

struct Call {
    uint64_t id = 0;
    std::string method;
    json args = json::array();
};

struct Reply {
    uint64_t id = 0;
    json reply = json::array();   // used when `error` is absent
    std::optional<Error> error;   // a failure before the method ran
};

struct Event {
    std::string event;
    json args = json::array();
};

json toJSON(const Call& call);
json toJSON(const Reply& reply);
json toJSON(const Event& event);

using Message = std::variant<Call, Reply, Event>;

// Classifies a decoded frame. Anything that is none of the three shapes is
// malformed; the error names what was wrong. The arguments are moved out of
// `frame`, never copied: pass it as an rvalue where it is not needed after.
Result<Message> decodeMessage(json frame);

// Reply arguments: an Error or null in the slot of the reply block's error.
json errorArgument(const std::optional<Error>& error);
std::optional<Error> readErrorArgument(const json& value);

// Binary data as base64 text (RFC 4648, with padding).
std::string base64Encode(std::string_view bytes);
// The length of that text for `bytes` bytes.
constexpr size_t base64Length(size_t bytes) { return (bytes + 2) / 3 * 4; }
void appendBase64(std::string& out, std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tr::xpc
