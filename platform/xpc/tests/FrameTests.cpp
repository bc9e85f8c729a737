#include <gtest/gtest.h>

#include "platform/xpc/Frame.hpp"
#include "platform/xpc/Message.hpp"

namespace tr::xpc {
namespace {

std::string header(uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(FrameDecoder, ReassemblesFramesFedOneByteAtATime) {
    std::string stream = *encodeFrame(json{{"a", 1}}) + *encodeFrame(json{{"b", "two"}});
    // The reserving decoder makes room for a frame from its header on: a
    // header split over pieces, and the next frame's, must not upset it.
    for (auto decoder : {FrameDecoder(), FrameDecoder::reservingDeclaredLength()}) {
        std::vector<json> frames;
        for (char c : stream) {
            decoder.append(&c, 1);
            json out;
            while (decoder.next(out) == FrameDecoder::State::frame) frames.push_back(out);
        }
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0]["a"], 1);
        EXPECT_EQ(frames[1]["b"], "two");
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

// Peers read the data reply written without a tree exactly as the one the
// tree writes: same bytes, whatever the data and the error slot hold.
TEST(DataReplyFrame, IsTheBytesOfTheTreesFrame) {
    Error warning = TessaruneError::auditWarning("could not \"persist\" \u00e9 \x01", Error{"d", 7, "why"});
    const std::string big(3 * 100000 + 1, '\xfe');
    const std::pair<std::string, json> cases[] = {
        {"", nullptr},
        {"f", nullptr},
        {"fo", json(warning)},
        {"foo", nullptr},
        {std::string("\0\xff\x10[\"]", 6), json(warning)},
        {big, nullptr},
    };
    for (uint64_t id : {uint64_t(0), uint64_t(42), UINT64_MAX}) {
        for (const auto& [data, second] : cases) {
            SCOPED_TRACE(std::to_string(id) + " " + std::to_string(data.size()));
            Reply reply;
            reply.id = id;
            reply.reply = json::array({base64Encode(data), second});
            EXPECT_EQ(encodeDataReplyFrame(id, data, second), encodeFrame(toJSON(reply)));
        }
    }
    EXPECT_FALSE(encodeDataReplyFrame(1, std::string(kMaxFrameBytes / 4 * 3, 'x'), nullptr).has_value());
}

// The client's decoder takes a large data reply's base64 text as it lies;
// whatever the frame holds, it must build the tree the plain parse builds.
TEST(DataReplyFrame, ReservingDecoderBuildsTheSameTree) {
    const std::string text = base64Encode(std::string(100000, '\x7f'));
    auto frameOf = [](const std::string& body) { return header(static_cast<uint32_t>(body.size())) + body; };
    const std::string frames[] = {
        *encodeDataReplyFrame(7, std::string(100000, '\x01'), nullptr),
        *encodeDataReplyFrame(8, std::string(100000, '\x02'), json(Error{"d", 1, "a \"reply\" went wrong"})),
        frameOf(R"({"id":9,"reply":[")" + text + R"(",null],"reply":["x",null]})"),
        frameOf(R"({"id":10,"reply":[")" + text.substr(0, 70000) + R"(\u0041",null]})"),
        frameOf(R"({"id":11,"reply":[")" + text + R"(",[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})"),
        frameOf(R"({"id":12,"reply":[")" + text + R"(",nul]})"),
    };
    for (const auto& frame : frames) {
        FrameDecoder plain;
        auto reserving = FrameDecoder::reservingDeclaredLength();
        json a, b;
        for (size_t at = 0; at < frame.size(); at += 65536) {
            plain.append(std::string_view(frame).substr(at, 65536));
            reserving.append(std::string_view(frame).substr(at, 65536));
        }
        const auto state = plain.next(a);
        SCOPED_TRACE(frame.substr(4, 12) + " " + std::to_string(static_cast<int>(state)));
        EXPECT_EQ(reserving.next(b), state);
        EXPECT_EQ(a, b);
        EXPECT_EQ(plain.refusal(), reserving.refusal());
    }
}

// The listing's text goes into the frame as it is: the frame is the one the
// tree of the same reply gives.
TEST(JSONTextReplyFrame, IsTheBytesOfTheTreesFrame) {
    Error warning = TessaruneError::auditWarning("could not \"persist\" \u00e9", Error{"d", 7, "why"});
    const std::string texts[] = {"[]", "[1,2]", R"([{"a":"x\"]}","b":[[],{}]}])", "[\"\\\\\",\"\\u0001\"]",
                                 R"({"hasMore":true,"items":[{"p":"}\""}]})"};
    for (const auto& text : texts) {
        for (const json& second : {json(nullptr), json(warning)}) {
            SCOPED_TRACE(text);
            Reply reply;
            reply.id = 42;
            reply.reply = json::array({json::parse(text), second});
            EXPECT_EQ(encodeJSONTextReplyFrame(42, text, second), encodeFrame(toJSON(reply)));
        }
    }
    EXPECT_FALSE(encodeJSONTextReplyFrame(1, "[\"" + std::string(kMaxFrameBytes, 'x') + "\"]", nullptr).has_value());
}

// The client's decoder lifts the array's text, or a large object's, out of
// the frame; put back as a tree, it is what the plain parse of the whole
// frame gives. Frames of other shapes, small objects (an error first, read
// as a tree), and texts it cannot see the end of, go through the parse.
TEST(JSONTextReplyFrame, ReservingDecoderLiftsTheTextOfWhatThePlainParseReads) {
    auto frameOf = [](const std::string& body) { return header(static_cast<uint32_t>(body.size())) + body; };
    const std::string big = "[" + std::string(200000, ' ') + "{\"name\":\"a]}\\\"[{\"}]";
    const std::string bigObject = R"({"hasMore":false,"items":[)" + std::string(200000, ' ') + R"({"p":"a}]\"{"}]})";
    struct Case {
        std::string frame;
        bool lifted;
    };
    const Case cases[] = {
        {*encodeJSONTextReplyFrame(1, "[]", nullptr), true},
        {*encodeJSONTextReplyFrame(2, big, nullptr), true},
        {*encodeJSONTextReplyFrame(3, R"([{"e":"\\"},"]\\\""])", json(Error{"d", 1, "a \"reply\" went wrong"})), true},
        {*encodeJSONTextReplyFrame(4, std::string(kMaxNestingDepth - 2, '[') + std::string(kMaxNestingDepth - 2, ']'),
                                   nullptr),
         true},
        // Deeper than a frame may nest: the parse refuses it.
        {*encodeJSONTextReplyFrame(5, std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']'),
                                   nullptr),
         false},
        {frameOf(R"({"id":6,"reply":[[1,2],null],"reply":["x",null]})"), false},
        {frameOf(R"({"id":7,"reply":[["unclosed],null]})"), false},
        {frameOf(R"({"id":8,"reply":[[1],nul]})"), false},
        {frameOf(R"({"id":9,"reply":["[1]",null]})"), false},
        {*encodeJSONTextReplyFrame(10, bigObject, nullptr), true},
        {*encodeJSONTextReplyFrame(11, R"({"hasMore":false,"items":[]})", nullptr), false},
        {frameOf(R"({"id":12,"reply":[{"domain":"d","code":1,"description":"x"}]})"), false},
        // The text ends inside a string, on a backslash.
        {frameOf(R"({"id":13,"reply":[["a\)"), false},
    };
    for (const auto& c : cases) {
        FrameDecoder plain;
        auto reserving = FrameDecoder::reservingDeclaredLength();
        plain.append(c.frame);
        reserving.append(c.frame);
        json a, b;
        const auto state = plain.next(a);
        SCOPED_TRACE(c.frame.substr(4, 12) + " " + std::to_string(static_cast<int>(state)));
        EXPECT_EQ(reserving.next(b), state);
        EXPECT_EQ(plain.refusal(), reserving.refusal());
        const bool lifted = b.is_object() && b.contains("reply") && b["reply"][0].is_binary();
        EXPECT_EQ(lifted, c.lifted);
        if (lifted) {
            const auto& bytes = b["reply"][0].get_binary();
            b["reply"][0] = json::parse(std::string(bytes.begin(), bytes.end()));
        }
        EXPECT_EQ(a, b);
    }
}

TEST(FrameDecoder, RefusesBadFramesAndStaysPoisoned) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"over the limit", header(kMaxFrameBytes + 1)},
        {"not JSON", header(3) + "{x}"},
        {"not an object", header(7) + "[1,2,3]"},
        {"empty body", header(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder decoder;
        decoder.append(c.bytes);
        json out;
        EXPECT_EQ(decoder.next(out), FrameDecoder::State::malformed);
        EXPECT_FALSE(decoder.problem().empty());
        // A good frame after a bad one is not trusted either.
        decoder.append(*encodeFrame(json::object()));
        EXPECT_EQ(decoder.next(out), FrameDecoder::State::malformed);
    }
}

TEST(FrameDecoder, AcceptsAFrameOfExactlyTheLimit) {
    // A frame whose length is the limit passes the header check (the body
    // is not sent here: the decoder waits for it).
    FrameDecoder decoder;
    decoder.append(header(kMaxFrameBytes));
    json out;
    EXPECT_EQ(decoder.next(out), FrameDecoder::State::needMore);
    EXPECT_FALSE(decoder.poisoned());
}

std::string nested(size_t levels, char open, char close, const std::string& leaf) {
    std::string text;
    text.reserve(levels * 6 + leaf.size());
    for (size_t i = 0; i < levels; ++i) text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    text += leaf;
    text.append(levels, close);
    return text;
}

// Deep input is refused while it is parsed: no deep tree is ever built (its
// copy or walk would overflow the stack), and the stream stays in step so
// the call can be answered.
TEST(FrameDecoder, RefusesDeepNestingButKeepsTheCallAndTheStream) {
    struct Case {
        const char* name;
        std::string args;
        bool refused;
    };
    const Case cases[] = {
        {"arrays at the limit", nested(kMaxNestingDepth - 1, '[', ']', "1"), false},
        {"objects at the limit", nested(kMaxNestingDepth - 1, '{', '}', "1"), false},
        {"arrays one deeper", nested(kMaxNestingDepth, '[', ']', "1"), true},
        {"200,000 arrays", nested(200000, '[', ']', "1"), true},
        {"200,000 objects", nested(200000, '{', '}', "1"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame itself is the first level.
        const std::string body = "{\"id\":7,\"method\":\"m:\",\"args\":" + c.args + "}";
        FrameDecoder decoder;
        decoder.append(header(static_cast<uint32_t>(body.size())) + body);
        decoder.append(*encodeFrame(json{{"id", 8}, {"method", "after:"}}));
        json out;
        ASSERT_EQ(decoder.next(out), c.refused ? FrameDecoder::State::refused : FrameDecoder::State::frame);
        EXPECT_EQ(out["id"], 7);
        EXPECT_EQ(out["method"], "m:");
        EXPECT_EQ(decoder.refusal().empty(), !c.refused);
        ASSERT_EQ(decoder.next(out), FrameDecoder::State::frame);
        EXPECT_EQ(out["method"], "after:");
        auto message = decodeMessage(std::move(out));
        ASSERT_TRUE(message.ok());
    }
}

TEST(FrameEncoder, RefusesMessagesOverTheLimit) {
    json big{{"data", std::string(kMaxFrameBytes, 'x')}};
    EXPECT_FALSE(encodeFrame(big).has_value());
}

TEST(Message, DecodesTheThreeShapesAndRefusesOthers) {
    struct Case {
        const char* text;
        int kind;  // 0 call, 1 reply, 2 event, -1 malformed
    };
    const Case cases[] = {
        {R"({"id":1,"method":"protocolVersionWithReply:","args":[]})", 0},
        {R"({"id":2,"method":"x:"})", 0},
        {R"({"id":3,"reply":[18]})", 1},
        {R"({"id":3,"error":{"domain":"d","code":1060,"description":"t"}})", 1},
        {R"({"event":"snapshotsChangedWithVolumeUUID:","args":["u"]})", 2},
        {R"({"id":-1,"method":"x:"})", -1},
        {R"({"id":"1","method":"x:"})", -1},
        {R"({"method":"x:"})", -1},
        {R"({"id":1,"method":""})", -1},
        {R"({"id":1,"method":"x:","args":{}})", -1},
        {R"({"id":1,"reply":{}})", -1},
        {R"({"id":1,"error":{"description":"no code"}})", -1},
        {R"({"event":7})", -1},
        {R"({"hello":1})", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = decodeMessage(json::parse(c.text));
        if (c.kind < 0) {
            EXPECT_FALSE(m.ok());
        } else {
            ASSERT_TRUE(m.ok());
            EXPECT_EQ(static_cast<int>(m->index()), c.kind);
        }
    }
}

TEST(Message, ErrorsKeepTheAuditWarningFlagAcrossTheWire) {
    Reply r;
    r.id = 9;
    r.reply = json::array({"name", errorArgument(TessaruneError::auditWarning("done, no record"))});
    auto decoded = decodeMessage(json::parse(toJSON(r).dump()));
    ASSERT_TRUE(decoded.ok());
    const auto& reply = std::get<Reply>(*decoded);
    auto err = readErrorArgument(reply.reply[1]);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(TessaruneError::isAuditWarning(*err));
    EXPECT_FALSE(readErrorArgument(nullptr).has_value());
}

TEST(Base64, RoundTripsAndRefusesBadText) {
    const std::pair<std::string, std::string> known[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const auto& [plain, encoded] : known) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64Decode(encoded), plain);
    }
    for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9!", "=Zm9"}) {
        EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace tr::xpc
