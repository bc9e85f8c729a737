/*
 * Converts calls, replies and events to JSON trees and back, and holds the base64 coder for binary
 * data. Outgoing structs pass through the toJSON overloads; an incoming tree passes through
 * decodeMessage, which picks the shape by the keys present and returns either a typed message or
 * an error naming the first mismatch. The error-argument pair maps an optional Error to a reply
 * slot and back. Nothing here keeps state between calls; the decoding table is a compile-time
 * constant.
 */
#include "platform/xpc/Message.hpp"

#include <array>

namespace tr::xpc {
namespace {

Error malformed(std::string what) {
    return TessaruneError::make(TessaruneErrorCode::internalError, "Malformed message: " + std::move(what) + ".");
}

bool readId(const json& frame, uint64_t& id) {
    auto it = frame.find("id");
    // The library stores a parsed 5 as unsigned, but a tree built in code from a signed int holds
    // it as a signed integer, so that form is accepted too when not negative. Values such as -1,
    // 5.0 or "5" give false and leave `id` untouched.
    if (it == frame.end() || !it->is_number_unsigned()) {
        // Small non-negative integers parse as unsigned; anything else is wrong.
        if (it != frame.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
            id = static_cast<uint64_t>(it->get<int64_t>());
            return true;
        }
        return false;
    }
    id = it->get<uint64_t>();
    return true;
}

}  // namespace

json toJSON(const Call& call) {
    return json{{"id", call.id}, {"method", call.method}, {"args", call.args}};
}

json toJSON(const Reply& reply) {
    json j{{"id", reply.id}};
    // Exactly one of the two keys is written; when an error is set, whatever `reply` holds is
    // dropped.
    if (reply.error) j["error"] = *reply.error;
    else j["reply"] = reply.reply;
    return j;
}

json toJSON(const Event& event) {
    return json{{"event", event.event}, {"args", event.args}};
}

Result<Message> decodeMessage(json frame) {
    if (!frame.is_object()) return malformed("not an object");
    // The order of these tests decides mixed frames: one with both "method" and "reply" is taken
    // as a call. Keys that a shape does not use are ignored.
    if (frame.contains("method")) {
        Call call;
        if (!readId(frame, call.id)) return malformed("a call without an unsigned id");
        const auto& m = frame["method"];
        if (!m.is_string() || m.get_ref<const std::string&>().empty()) return malformed("a call without a method name");
        call.method = m.get<std::string>();
        auto args = frame.find("args");
        // Absent arguments mean an empty list, but an explicit null is not an array and is
        // refused.
        if (args == frame.end()) call.args = json::array();
        else if (args->is_array()) call.args = std::move(*args);
        else return malformed("call arguments that are not a list");
        return Message(std::move(call));
    }
    if (frame.contains("event")) {
        Event event;
        const auto& e = frame["event"];
        if (!e.is_string() || e.get_ref<const std::string&>().empty()) return malformed("an event without a name");
        event.event = e.get<std::string>();
        auto args = frame.find("args");
        if (args == frame.end()) event.args = json::array();
        else if (args->is_array()) event.args = std::move(*args);
        else return malformed("event arguments that are not a list");
        return Message(std::move(event));
    }
    if (frame.contains("reply") || frame.contains("error")) {
        Reply reply;
        if (!readId(frame, reply.id)) return malformed("a reply without an unsigned id");
        // A null "error" counts as no error, so the frame must then carry a "reply" array.
        if (auto err = frame.find("error"); err != frame.end() && !err->is_null()) {
            if (!err->is_object() || !err->contains("domain") || !err->contains("code"))
                return malformed("a reply error without domain and code");
            // Having both keys does not prove their types; the conversion throws on a mismatch,
            // which becomes an ordinary malformed result here.
            try {
                reply.error = err->get<Error>();
            } catch (const std::exception&) {
                return malformed("a reply error of the wrong shape");
            }
            return Message(std::move(reply));
        }
        auto r = frame.find("reply");
        if (r == frame.end() || !r->is_array()) return malformed("reply arguments that are not a list");
        reply.reply = std::move(*r);
        return Message(std::move(reply));
    }
    return malformed("neither a call, a reply nor an event");
}

json errorArgument(const std::optional<Error>& error) {
    if (!error) return nullptr;
    return json(*error);
}

// Null, a non-object and an object that does not convert all give nullopt; no exception from the
// conversion gets out.
std::optional<Error> readErrorArgument(const json& value) {
    if (!value.is_object() || !value.contains("domain") || !value.contains("code")) return std::nullopt;
    try {
        return value.get<Error>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the alphabet: 'A' gives 0 and '/' gives 63. Every other byte, '=' included, gives -1,
// and 256 entries cover any unsigned char index.
constexpr std::array<int8_t, 256> decodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kDecode = decodeTable();
}  // namespace

// `bytes` must not view `out` itself, since the resize may move its storage. Each three bytes form
// a 24-bit number cut into four 6-bit indexes: "Man" becomes "TWFu".
void appendBase64(std::string& out, std::string_view bytes) {
    // Written by index into room made once: listings run to megabytes.
    const size_t start = out.size();
    out.resize(start + base64Length(bytes.size()));
    char* o = out.data() + start;
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 0) return;
    // One or two bytes remain, placed at the top of the 24 bits with zeros below: "M" gives "TQ=="
    // and "Ma" gives "TWE=".
    const uint32_t v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    appendBase64(out, bytes);
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Padding only in the last group, only at its end.
    size_t pad = 0;
    // A non-empty text has at least four characters by now, so looking two from the end stays in
    // range.
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out(text.size() / 4 * 3 - pad, '\0');
    char* o = out.data();
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const size_t given = last ? 4 - pad : 4;
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k) {
            int v = 0;
            // Padding places add zero bits yet still shift, keeping the first byte at bits 16 to
            // 23. A '=' anywhere else reaches the table and is refused.
            if (k < given) {
                v = kDecode[static_cast<unsigned char>(text[i + k])];
                if (v < 0) return std::nullopt;
            }
            n = (n << 6) | static_cast<uint32_t>(v);
        }
        *o++ = static_cast<char>((n >> 16) & 0xFF);
        // Two, three or four given characters yield one, two or three bytes, which fills `out`
        // exactly: "TWE=" has one pad, so 4 / 4 * 3 - 1 = 2 bytes, "Ma".
        if (given > 2) *o++ = static_cast<char>((n >> 8) & 0xFF);
        if (given > 3) *o++ = static_cast<char>(n & 0xFF);
    }
    return out;
}

}  // namespace tr::xpc
