#include "platform/xpc/Frame.hpp"

#include "platform/xpc/Message.hpp"
#include "shared/core/Json.hpp"

namespace tr::xpc {
namespace {
constexpr size_t kRetainedCapacity = 1u << 20;
constexpr size_t kLargeDataBytes = 64 * 1024;

bool isBase64Text(std::string_view text) {
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '='))
            return false;
    return true;
}

// Where the first argument of a reply begins in a body that opens as
// {"id":<digits>,"reply":[ followed by `first`, as our encoders write it;
// npos for any other opening.
size_t firstReplyArgument(std::string_view body, char first) {
    constexpr std::string_view kHead = "{\"id\":", kReply = ",\"reply\":[";
    if (!body.starts_with(kHead)) return std::string_view::npos;
    size_t i = kHead.size();
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == kHead.size() || body.substr(i, kReply.size()) != kReply) return std::string_view::npos;
    i += kReply.size();
    return i < body.size() && body[i] == first ? i : std::string_view::npos;
}

// The body with [start, end) replaced by `filler`; false when what is left
// holds a second "reply" key (the lifted part would then not be the reply).
bool bodyAround(std::string_view body, size_t start, size_t end, std::string_view filler, std::string& rest) {
    rest.reserve(start + filler.size() + (body.size() - end));
    rest.assign(body.substr(0, start));
    rest.append(filler);
    rest.append(body.substr(end));
    return rest.find("\"reply\"") == rest.rfind("\"reply\"");
}

// A large data reply as encodeDataReplyFrame writes it, split into its
// base64 text and the body around it with that string left empty. Parsing
// the rest and putting the text back gives the tree the whole body parses
// to: base64 text is its own JSON string content. Anything else (another
// shape, a second "reply" key, a character outside base64): false.
bool splitDataReply(std::string_view body, std::string_view& data, std::string& rest) {
    const size_t quote = firstReplyArgument(body, '"');
    if (quote == std::string_view::npos) return false;
    const size_t start = quote + 1;
    const size_t end = body.find('"', start);
    if (end == std::string_view::npos || end - start < kLargeDataBytes) return false;
    data = body.substr(start, end - start);
    if (!isBase64Text(data)) return false;
    return bodyAround(body, start, end, "", rest);
}

// Just past the bracket that closes the array or object at `at`, or npos
// when the text ends first or nests deeper than the frame allows. Strings are
// skipped whole; whether the rest is JSON is left to the reader of the text.
size_t endOfContainer(std::string_view text, size_t at) {
    int depth = 0;
    for (size_t i = at; i < text.size(); ++i) {
        switch (text[i]) {
            case '"':
                // A plain loop: find_first_of calls memchr once per character.
                for (++i; i < text.size() && text[i] != '"'; ++i)
                    if (text[i] == '\\') ++i;
                if (i >= text.size()) return std::string_view::npos;
                break;
            case '[':
            case '{':
                if (++depth > kMaxNestingDepth - 2) return std::string_view::npos;  // below the object and "reply"
                break;
            case ']':
            case '}':
                if (--depth == 0) return i + 1;
                break;
            default:
                break;
        }
    }
    return std::string_view::npos;
}

// A reply as encodeJSONTextReplyFrame writes it, split into its array or
// object text and the body around it with null in the text's place.
// Anything else (a second "reply" key, text that does not close): false.
bool splitJSONTextReply(std::string_view body, std::string_view& text, std::string& rest) {
    const size_t array = firstReplyArgument(body, '[');
    const size_t start = array != std::string_view::npos ? array : firstReplyArgument(body, '{');
    if (start == std::string_view::npos) return false;
    const size_t end = endOfContainer(body, start);
    if (end == std::string_view::npos) return false;
    // A small object first is an error or a record its reader takes as a
    // tree; only a large one (a search result) is worth lifting as text.
    if (array == std::string_view::npos && end - start < kLargeDataBytes) return false;
    text = body.substr(start, end - start);
    return bodyAround(body, start, end, "null", rest);
}
}  // namespace

namespace {
std::string compactText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// `frame` holds room for the header, then the body.
std::optional<std::string> withHeader(std::string frame) {
    const size_t body = frame.size() - kFrameHeaderBytes;
    if (body > kMaxFrameBytes) return std::nullopt;
    const auto n = static_cast<uint32_t>(body);
    frame[0] = static_cast<char>((n >> 24) & 0xFF);
    frame[1] = static_cast<char>((n >> 16) & 0xFF);
    frame[2] = static_cast<char>((n >> 8) & 0xFF);
    frame[3] = static_cast<char>(n & 0xFF);
    return frame;
}

// The body length a header at `header` announces, as withHeader writes it.
uint32_t frameLength(const char* header) {
    const auto* p = reinterpret_cast<const unsigned char*>(header);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
}  // namespace

std::optional<std::string> encodeFrame(const json& message) {
    std::string body = compactText(message);
    if (body.size() > kMaxFrameBytes) return std::nullopt;
    std::string frame;
    frame.reserve(kFrameHeaderBytes + body.size());
    frame.assign(kFrameHeaderBytes, '\0');
    frame += body;
    return withHeader(std::move(frame));
}

std::optional<std::string> encodeDataReplyFrame(uint64_t id, std::string_view data, const json& second) {
    // Keys in the order the tree writes them ("id" < "reply"); base64 text
    // needs no escaping.
    const std::string head = "{\"id\":" + std::to_string(id) + ",\"reply\":[\"";
    const std::string tail = "\"," + compactText(second) + "]}";
    const size_t encoded = base64Length(data.size());
    if (head.size() + encoded + tail.size() > kMaxFrameBytes) return std::nullopt;
    std::string frame;
    frame.reserve(kFrameHeaderBytes + head.size() + encoded + tail.size());
    frame.assign(kFrameHeaderBytes, '\0');
    frame += head;
    appendBase64(frame, data);
    frame += tail;
    return withHeader(std::move(frame));
}

std::optional<std::string> encodeJSONTextReplyFrame(uint64_t id, std::string_view jsonText, const json& second) {
    const std::string head = "{\"id\":" + std::to_string(id) + ",\"reply\":[";
    const std::string tail = "," + compactText(second) + "]}";
    if (head.size() + jsonText.size() + tail.size() > kMaxFrameBytes) return std::nullopt;
    std::string frame;
    frame.reserve(kFrameHeaderBytes + head.size() + jsonText.size() + tail.size());
    frame.assign(kFrameHeaderBytes, '\0');
    frame += head;
    frame += jsonText;
    frame += tail;
    return withHeader(std::move(frame));
}

void FrameDecoder::append(const char* data, size_t size) {
    if (poisoned()) return;
    // Drop what was consumed before growing, so a long-lived connection
    // does not keep every byte it ever received.
    if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    buffer_.append(data, size);
    // Room for the whole frame once its header is in: a listing arrives in
    // many pieces, and growing by doubling would copy it over and again.
    if (reserves_ && buffer_.size() - consumed_ >= kFrameHeaderBytes) {
        const size_t length = frameLength(buffer_.data() + consumed_);
        if (length <= kMaxFrameBytes && buffer_.capacity() < consumed_ + kFrameHeaderBytes + length)
            buffer_.reserve(consumed_ + kFrameHeaderBytes + length);
    }
}

FrameDecoder::State FrameDecoder::next(json& out) {
    if (poisoned()) return State::malformed;
    const size_t available = buffer_.size() - consumed_;
    if (available < kFrameHeaderBytes) return State::needMore;
    const uint32_t length = frameLength(buffer_.data() + consumed_);
    if (length > kMaxFrameBytes) {
        problem_ = "frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                   std::to_string(kMaxFrameBytes) + " bytes";
        return State::malformed;
    }
    if (available - kFrameHeaderBytes < length) return State::needMore;
    std::string_view body(buffer_.data() + consumed_ + kFrameHeaderBytes, length);
    consumed_ += kFrameHeaderBytes + length;
    // The parser itself keeps no recursion; dropping containers past the
    // limit here keeps the tree shallow for everything after it.
    bool tooDeep = false;
    auto parse = [&tooDeep](std::string_view text) {
        return tr::json::parseDroppingDeeper(text, kMaxNestingDepth, tooDeep);
    };
    json parsed;
    std::string_view data;
    std::string rest;
    // Only from the helper: a listing's megabytes of base64 would otherwise
    // go through the lexer byte by byte.
    if (reserves_ && splitJSONTextReply(body, data, rest)) {
        parsed = parse(rest);
        auto reply = parsed.is_object() ? parsed.find("reply") : parsed.end();
        if (reply != parsed.end() && reply->is_array() && !reply->empty() && reply->front().is_null())
            reply->front() = json::binary(json::binary_t::container_type(data.begin(), data.end()));
        else
            parsed = parse(body);
    } else if (reserves_ && splitDataReply(body, data, rest)) {
        parsed = parse(rest);
        auto reply = parsed.is_object() ? parsed.find("reply") : parsed.end();
        if (reply != parsed.end() && reply->is_array() && !reply->empty() && reply->front() == "")
            reply->front() = std::string(data);
        else
            parsed = parse(body);
    } else {
        parsed = parse(body);
    }
    if (parsed.is_discarded()) {
        problem_ = "frame body is not valid JSON";
        return State::malformed;
    }
    if (!parsed.is_object()) {
        problem_ = "frame body is not a JSON object";
        return State::malformed;
    }
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
        // A large frame must not pin its memory for the life of the connection.
        if (buffer_.capacity() > kRetainedCapacity) buffer_.shrink_to_fit();
    }
    out = std::move(parsed);
    if (tooDeep) {
        refusal_ = "nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels";
        return State::refused;
    }
    refusal_.clear();
    return State::frame;
}

}  // namespace tr::xpc
