// The wire frame shared by the helper and every client: a 4-byte big-endian
// length followed by that many bytes of one JSON object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/core/Json.hpp"

namespace tr::xpc {

using nlohmann::json;

inline constexpr size_t kFrameHeaderBytes = 4;
inline constexpr size_t kMaxFrameBytes = 64u << 20;
// No message of ours nests deeper; deeper input is refused while it is
// parsed, so no deep tree is ever built, copied or walked.
inline constexpr int kMaxNestingDepth = tr::json::kMaxNestingDepth;

// The frame of one message: header and compact JSON text. A message larger
// than kMaxFrameBytes yields nothing: the peer would refuse it anyway.
std::optional<std::string> encodeFrame(const json& message);
// The frame of the reply {"id": id, "reply": [<data as base64>, second]}:
// the very bytes of encodeFrame on that message, written straight from the
// data. A listing's data runs to megabytes; a tree would copy and escape it.
std::optional<std::string> encodeDataReplyFrame(uint64_t id, std::string_view data, const json& second);
// The frame of the reply {"id": id, "reply": [<jsonText>, second]}: JSON
// text (an array, as a listing is, or an object, as a search result is)
// written into the frame as it is, neither escaped nor in base64. The text
// must be one valid JSON array or object.
std::optional<std::string> encodeJSONTextReplyFrame(uint64_t id, std::string_view jsonText, const json& second);

// Reassembles frames from a byte stream that arrives in pieces of any size.
// A decoder that reserves (the client's) hands the array or object of a JSON
// text reply (encodeJSONTextReplyFrame) over as its text, copied once out of the
// frame into a binary value in the reply's first slot, never as a tree:
// what reads it reads the text straight. Every other decoder, and any frame
// of another shape, gives the tree the whole body parses to.
// A frame whose length exceeds the maximum, or whose body is not a JSON
// object, poisons the decoder: the stream can no longer be trusted. A frame
// that nests deeper than kMaxNestingDepth is `refused`: the stream stays in
// step, `out` holds the frame without its too-deep values (enough to answer
// its id) and `refusal()` says why.
class FrameDecoder {
public:
    enum class State { needMore, frame, malformed, refused };

    FrameDecoder() = default;
    // A decoder that makes room for a whole frame as soon as its header says
    // how long it is: for a client reading the helper, never for the helper
    // reading users, whose claimed lengths cost nothing until they send.
    static FrameDecoder reservingDeclaredLength() {
        FrameDecoder d;
        d.reserves_ = true;
        return d;
    }

    void append(const char* data, size_t size);
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }

    // Takes the next complete frame; `out` holds it when the state is `frame`.
    State next(json& out);

    bool poisoned() const { return !problem_.empty(); }
    const std::string& problem() const { return problem_; }
    const std::string& refusal() const { return refusal_; }
    size_t buffered() const { return buffer_.size() - consumed_; }

private:
    std::string buffer_;
    size_t consumed_ = 0;
    std::string problem_;
    std::string refusal_;
    bool reserves_ = false;
};

}  // namespace tr::xpc
