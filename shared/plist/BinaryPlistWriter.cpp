/*
 * Encodes objects one after another as a binary property list: header, objects, offset table,
 * trailer. Each value method takes the next index from begin, which records the current byte
 * position, then sends marker and payload through put, which gathers bytes in scratch_ and passes
 * them to the sink in chunks. The returned index is what array and dictionary take, so children
 * have to be written before their container. The first error stays in error_, stops further sink
 * writes and is reported by finish, which comes last.
 */
#include "shared/plist/BinaryPlistWriter.hpp"

#include <cstring>

#include <fmt/format.h>

#include "shared/safefs/Utf8Lossy.hpp"

namespace tr::plist {
namespace {

// A threshold, not a limit: one large put can carry the buffer far past it, and the whole buffer
// then goes out in a single write.
constexpr size_t kFlushAt = 64 * 1024;

// The high four bits give the type. The low four are free for a count or a size, except in kFalse,
// kTrue and kDate, which are complete bytes.
enum Marker : uint8_t {
    kFalse = 0x08,
    kTrue = 0x09,
    kInt = 0x10,
    kReal = 0x20,
    kDate = 0x33,
    kData = 0x40,
    kASCII = 0x50,
    kUTF16 = 0x60,
    kArray = 0xA0,
    kDict = 0xD0,
};

bool isASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Valid UTF-8 to UTF-16 code units.
void appendUTF16(std::string_view utf8, std::u16string& out) {
    size_t i = 0;
    while (i < utf8.size()) {
        // Reads ahead without a bounds check, so the input has to be valid UTF-8; string repairs
        // other text before calling.
        auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(utf8[i + k])); };
        uint32_t cp;
        uint32_t b0 = b(0);
        if (b0 < 0x80) {
            cp = b0;
            i += 1;
        } else if (b0 < 0xE0) {
            cp = ((b0 & 0x1F) << 6) | (b(1) & 0x3F);
            i += 2;
        } else if (b0 < 0xF0) {
            cp = ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
            i += 3;
        } else {
            cp = ((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
            i += 4;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here: the top ten bits are 0x3D and the low ten 0x200, giving
            // the pair D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
}

}  // namespace

unsigned byteWidth(uint64_t value) {
    if (value <= 0xFF) return 1;
    if (value <= 0xFFFF) return 2;
    if (value <= 0xFFFFFFFFull) return 4;
    return 8;
}

// References are written before the final count is known, so their width comes from the highest
// index the bound allows: 256 objects need one byte, 257 need two. A bound of zero is kept from
// wrapping around.
BinaryPlistWriter::BinaryPlistWriter(ByteSink& sink, uint64_t objectCountBound)
    : sink_(sink), bound_(objectCountBound), refSize_(byteWidth(objectCountBound ? objectCountBound - 1 : 0)) {
    scratch_.reserve(kFlushAt + 4096);
    // An exact bound spares the offset table its growth copies.
    if (objectCountBound <= (uint64_t(1) << 26)) offsets_.reserve(objectCountBound);
    // Going through put counts these eight bytes in position_, so the first object's offset is 8.
    put("bplist00");
}

void BinaryPlistWriter::fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
}

void BinaryPlistWriter::put(std::string_view bytes) {
    scratch_.append(bytes);
    // Counts bytes even after a failure and regardless of flushes, because offsets are positions
    // in the whole output.
    position_ += bytes.size();
    if (scratch_.size() >= kFlushAt) {
        if (error_.empty() && !sink_.write(scratch_)) fail("the property list could not be written");
        scratch_.clear();
    }
}

void BinaryPlistWriter::putByte(uint8_t b) { put(std::string_view(reinterpret_cast<const char*>(&b), 1)); }

void BinaryPlistWriter::putSizedInt(uint64_t value, unsigned width) {
    char buf[8];
    // Most significant byte first: 0x0102 in two bytes gives 01, then 02.
    for (unsigned i = 0; i < width; ++i) buf[i] = static_cast<char>(value >> (8 * (width - 1 - i)));
    put(std::string_view(buf, width));
}

void BinaryPlistWriter::putMarker(uint8_t type, uint64_t count) {
    // Low bits of 15 announce that the count follows as an integer, so 15 itself needs the long
    // form: a 15-character ASCII string starts 5F 10 0F.
    if (count < 15) {
        putByte(static_cast<uint8_t>(type | count));
        return;
    }
    putByte(static_cast<uint8_t>(type | 0x0F));
    unsigned width = byteWidth(count);
    putByte(static_cast<uint8_t>(kInt | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
    putSizedInt(count, width);
}

void BinaryPlistWriter::putRef(Ref ref) { putSizedInt(ref, refSize_); }

BinaryPlistWriter::Ref BinaryPlistWriter::begin() {
    // An index past the bound might not fit refSize_. The error is only recorded and an index
    // still returned, so callers need no check of their own.
    if (offsets_.size() >= bound_) fail(fmt::format("more than the {} objects announced", bound_));
    offsets_.push_back(position_);
    return offsets_.size() - 1;
}

BinaryPlistWriter::Ref BinaryPlistWriter::string(std::string_view utf8) {
    Ref ref = begin();
    if (isASCII(utf8)) {
        putMarker(kASCII, utf8.size());
        put(utf8);
        return ref;
    }
    std::u16string units;
    if (isValidUTF8(utf8)) {
        appendUTF16(utf8, units);
    } else {
        appendUTF16(decodeUTF8Lossy(utf8), units);
    }
    // The count is in UTF-16 units, not characters or bytes, so one emoji counts as two.
    putMarker(kUTF16, units.size());
    std::string be(units.size() * 2, '\0');
    for (size_t i = 0; i < units.size(); ++i) {
        be[2 * i] = static_cast<char>(units[i] >> 8);
        be[2 * i + 1] = static_cast<char>(units[i] & 0xFF);
    }
    put(be);
    return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::uniqueString(std::string_view utf8) {
    // Only texts written through this method are found again; an equal text from string remains a
    // separate object.
    auto it = unique_.find(std::string(utf8));
    if (it != unique_.end()) return it->second;
    Ref ref = string(utf8);
    unique_.emplace(std::string(utf8), ref);
    return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::integer(int64_t value) {
    if (value >= 0) return unsignedInteger(static_cast<uint64_t>(value));
    Ref ref = begin();
    // Negative values take the full eight bytes, since the format reads shorter integers as
    // unsigned.
    putByte(kInt | 3);
    putSizedInt(static_cast<uint64_t>(value), 8);
    return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::unsignedInteger(uint64_t value) {
    Ref ref = begin();
    if (value > static_cast<uint64_t>(INT64_MAX)) {
        // Eight-byte integers are signed: larger values take sixteen bytes.
        putByte(kInt | 4);
        putSizedInt(0, 8);
        putSizedInt(value, 8);
        return ref;
    }
    unsigned width = byteWidth(value);
    putByte(static_cast<uint8_t>(kInt | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
    putSizedInt(value, width);
    return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::boolean(bool value) {
    // A reference to the member, so the assignment below fills the cache and later calls reuse the
    // object.
    Ref& cached = value ? true_ : false_;
    if (cached != UINT64_MAX) return cached;
    cached = begin();
    putByte(value ? kTrue : kFalse);
    return cached;
}

BinaryPlistWriter::Ref BinaryPlistWriter::real(double value) {
    Ref ref = begin();
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    putByte(kReal | 3);
    putSizedInt(bits, 8);
    return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::date(double seconds) {
    Ref ref = begin();
    uint64_t bits;
    std::memcpy(&bits, &seconds, 8);
    putByte(kDate);
    putSizedInt(bits, 8);
    return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::data(std::string_view bytes) {
    Ref ref = begin();
    putMarker(kData, bytes.size());
    put(bytes);
    return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::array(std::span<const Ref> elements) {
    Ref ref = begin();
    putMarker(kArray, elements.size());
    for (Ref e : elements) {
        // The container already holds its own index, so this also rejects a reference to itself
        // and rules out cycles.
        if (e >= ref) fail("an array refers to an object written after it");
        putRef(e);
    }
    return ref;
}

BinaryPlistWriter::Ref BinaryPlistWriter::dictionary(std::span<const Ref> keys, std::span<const Ref> values) {
    Ref ref = begin();
    if (keys.size() != values.size()) fail("a dictionary needs as many values as keys");
    putMarker(kDict, keys.size());
    for (Ref k : keys) {
        if (k >= ref) fail("a dictionary refers to an object written after it");
        putRef(k);
    }
    for (Ref v : values) {
        if (v >= ref) fail("a dictionary refers to an object written after it");
        putRef(v);
    }
    return ref;
}

Status BinaryPlistWriter::finish(Ref top) {
    if (top >= offsets_.size()) fail("the root object was never written");
    // Taken before the table is written, as put moves position_. Object offsets are all smaller,
    // so its width fits them too.
    uint64_t tableOffset = position_;
    unsigned offsetSize = byteWidth(tableOffset);
    for (uint64_t offset : offsets_) putSizedInt(offset, offsetSize);
    char trailer[32] = {};
    trailer[6] = static_cast<char>(offsetSize);
    trailer[7] = static_cast<char>(refSize_);
    auto be64 = [&](size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) trailer[at + i] = static_cast<char>(v >> (8 * (7 - i)));
    };
    be64(8, offsets_.size());
    be64(16, top);
    be64(24, tableOffset);
    put(std::string_view(trailer, 32));
    // Sends what stayed below the threshold. On failure the sink may already hold earlier chunks.
    if (error_.empty() && !scratch_.empty() && !sink_.write(scratch_)) fail("the property list could not be written");
    scratch_.clear();
    if (!error_.empty()) return Error{"Tessarune.BinaryPlist", 1, error_};
    return {};
}

}  // namespace tr::plist
