#include "platform/xpc/Frame.hpp"

namespace tr::xpc {
namespace {
constexpr size_t kRetainedCapacity = 1u << 20;
}  // namespace

std::optional<std::string> encodeFrame(const json& message) {
    std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    if (body.size() > kMaxFrameBytes) return std::nullopt;
    std::string frame;
    frame.reserve(kFrameHeaderBytes + body.size());
    const auto n = static_cast<uint32_t>(body.size());
    frame.push_back(static_cast<char>((n >> 24) & 0xFF));
    frame.push_back(static_cast<char>((n >> 16) & 0xFF));
    frame.push_back(static_cast<char>((n >> 8) & 0xFF));
    frame.push_back(static_cast<char>(n & 0xFF));
    frame += body;
    return frame;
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
}

FrameDecoder::State FrameDecoder::next(json& out) {
    if (poisoned()) return State::malformed;
    const size_t available = buffer_.size() - consumed_;
    if (available < kFrameHeaderBytes) return State::needMore;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + consumed_);
    const uint32_t length = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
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
    json parsed = json::parse(
        body,
        [&tooDeep](int depth, json::parse_event_t event, json&) {
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                depth >= kMaxNestingDepth) {
                tooDeep = true;
                return false;
            }
            return true;
        },
        false);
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
