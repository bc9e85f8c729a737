// Bytes on the helper's socket: the frame decoder as the helper reads a
// user (no reservation) and as a client reads the helper (reserving the
// declared length, data replies split out, a listing's text lifted out),
// each frame then classified.
// The first byte sets the size of the pieces the stream arrives in.
#include "fuzz/FuzzSupport.hpp"
#include "platform/xpc/Frame.hpp"
#include "platform/xpc/Message.hpp"

namespace {

void readStream(tr::xpc::FrameDecoder decoder, std::string_view stream, size_t piece) {
    using State = tr::xpc::FrameDecoder::State;
    for (;;) {
        const size_t n = std::min(piece, stream.size());
        decoder.append(stream.substr(0, n));
        stream.remove_prefix(n);
        for (;;) {
            tr::xpc::json frame;
            const State state = decoder.next(frame);
            if (state == State::needMore) break;
            if (state == State::malformed) return;
            auto message = tr::xpc::decodeMessage(std::move(frame));
            if (!message.ok()) continue;
            if (auto* reply = std::get_if<tr::xpc::Reply>(&*message)) {
                for (const auto& argument : reply->reply) {
                    (void)tr::xpc::readErrorArgument(argument);
                    if (argument.is_string()) (void)tr::xpc::base64Decode(argument.get_ref<const std::string&>());
                    if (argument.is_binary()) (void)tr::json::parseBounded(std::string_view(
                        reinterpret_cast<const char*>(argument.get_binary().data()), argument.get_binary().size()));
                }
            }
        }
        if (stream.empty()) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    const std::string_view stream = tr::fuzz::asText(data + 1, size - 1);
    readStream(tr::xpc::FrameDecoder(), stream, piece);
    // The client's decoder makes room for whatever length the helper
    // declares; giving it only streams that hold their first frame keeps
    // the sanitizer's cost of huge reservations out of every other run.
    if (stream.size() >= tr::xpc::kFrameHeaderBytes) {
        const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
        const size_t declared = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
        if (declared <= stream.size()) readStream(tr::xpc::FrameDecoder::reservingDeclaredLength(), stream, piece);
    }
    return 0;
}
