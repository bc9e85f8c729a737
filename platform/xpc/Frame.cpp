#include "platform/xpc/Frame.hpp"

namespace tr::xpc {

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
    json parsed = json::parse(body, nullptr, false);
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
    }
    out = std::move(parsed);
    return State::frame;
}

}  // namespace tr::xpc
