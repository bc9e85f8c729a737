#include "platform/xpc/Message.hpp"

#include <array>

namespace tr::xpc {
namespace {

Error malformed(std::string what) {
    return TessaruneError::make(TessaruneErrorCode::internalError, "Malformed message: " + std::move(what) + ".");
}

bool readId(const json& frame, uint64_t& id) {
    auto it = frame.find("id");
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
    if (reply.error) j["error"] = *reply.error;
    else j["reply"] = reply.reply;
    return j;
}

json toJSON(const Event& event) {
    return json{{"event", event.event}, {"args", event.args}};
}

Result<Message> decodeMessage(json frame) {
    if (!frame.is_object()) return malformed("not an object");
    if (frame.contains("method")) {
        Call call;
        if (!readId(frame, call.id)) return malformed("a call without an unsigned id");
        const auto& m = frame["method"];
        if (!m.is_string() || m.get_ref<const std::string&>().empty()) return malformed("a call without a method name");
        call.method = m.get<std::string>();
        auto args = frame.find("args");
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
        if (auto err = frame.find("error"); err != frame.end() && !err->is_null()) {
            if (!err->is_object() || !err->contains("domain") || !err->contains("code"))
                return malformed("a reply error without domain and code");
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

constexpr std::array<int8_t, 256> decodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kDecode = decodeTable();
}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding only in the last group, only at its end.
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;
            v[k] = kDecode[static_cast<unsigned char>(c)];
            if (v[k] < 0) return std::nullopt;
        }
        const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out += static_cast<char>((n >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

}  // namespace tr::xpc
