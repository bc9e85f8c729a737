/*
 * Reads single objects out of a binary property list held in memory. open() checks the header,
 * trailer and offset table once, and the later arithmetic relies on those checks. Every typed read
 * then goes through object(), which turns a reference into a marker, a count and a payload
 * position, and checks for itself that the payload ends before the offset table. Containers are
 * returned as positions only; callers step through them with element() and value() and pass the
 * references back in. Nothing is cached, so reading an object twice decodes it twice.
 */
#include "shared/plist/BinaryPlistReader.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tr::plist {
namespace {

// Splits the code point into groups of six bits, lowest last, behind a lead byte that tells the
// length. U+00E9 takes the second branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29
// give 0xA9.
void appendUTF8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

Error BinaryPlistReader::failure(std::string message) const {
    return Error{kBinaryPlistErrorDomain, 1, "The data couldn't be read because it isn't in the correct format. (" +
                                                  message + ")"};
}

// Big-endian: bytes 01 02 with width 2 give 258. It checks no bounds, so callers must have shown
// that at + width lies inside the buffer, and a width above 8 would push the leading bytes out of
// the result.
uint64_t BinaryPlistReader::readUInt(uint64_t at, unsigned width) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(bytes_[at + i]);
    return v;
}

Result<BinaryPlistReader> BinaryPlistReader::open(std::string_view bytes) {
    BinaryPlistReader r;
    r.bytes_ = bytes;
    // The smallest possible input: 8 bytes of header, one object byte and the 32-byte trailer, 41
    // in all. It also keeps the subtraction below from wrapping.
    if (bytes.size() < 8 + 1 + 32 || bytes.substr(0, 8) != "bplist00") return r.failure("not a binary property list");
    uint64_t trailer = bytes.size() - 32;
    r.offsetSize_ = static_cast<uint8_t>(bytes[trailer + 6]);
    r.refSize_ = static_cast<uint8_t>(bytes[trailer + 7]);
    r.objectCount_ = r.readUInt(trailer + 8, 8);
    r.top_ = r.readUInt(trailer + 16, 8);
    r.tableOffset_ = r.readUInt(trailer + 24, 8);
    auto validWidth = [](unsigned w) { return w == 1 || w == 2 || w == 4 || w == 8; };
    if (!validWidth(r.offsetSize_) || !(r.refSize_ >= 1 && r.refSize_ <= 8)) return r.failure("bad trailer");
    if (r.objectCount_ == 0 || r.top_ >= r.objectCount_) return r.failure("bad trailer");
    // 9 leaves room for at least one object byte after the header.
    if (r.tableOffset_ < 9 || r.tableOffset_ > trailer) return r.failure("bad offset table");
    // Dividing the room avoids the overflow that multiplying an untrusted count could cause. Once
    // this holds, object() can compute ref * offsetSize_ for any ref below the count and stay in
    // front of the trailer.
    if (r.objectCount_ > (trailer - r.tableOffset_) / r.offsetSize_) return r.failure("bad offset table");
    // References must be wide enough to name the last object. With 257 objects and one-byte
    // references, 256 >> 8 is 1 and the list is refused. Width 8 is left out because shifting a
    // 64-bit value by 64 is undefined.
    if (r.refSize_ < 8 && (r.objectCount_ - 1) >> (8 * r.refSize_) != 0) return r.failure("bad trailer");
    return r;
}

Result<BinaryPlistReader::Object> BinaryPlistReader::object(Ref ref) const {
    if (ref >= objectCount_) return failure(fmt::format("reference {} out of range", ref));
    uint64_t offset = readUInt(tableOffset_ + ref * offsetSize_, offsetSize_);
    // Objects live between the header and the offset table. As offset is below tableOffset_, the
    // payload position is at most equal to it, so the `tableOffset_ - payload` subtractions
    // elsewhere cannot wrap.
    if (offset < 8 || offset >= tableOffset_) return failure(fmt::format("object {} out of range", ref));
    Object o;
    o.marker = static_cast<uint8_t>(bytes_[offset]);
    o.count = o.marker & 0x0F;
    o.payload = offset + 1;
    uint8_t type = o.marker & 0xF0;
    // Only for these types is the low nibble a length. For integers and reals it is the power of
    // two of the width, so 0x0F has no special meaning there.
    bool counted = type == 0x40 || type == 0x50 || type == 0x60 || type == 0x70 || type == 0xA0 || type == 0xB0 ||
                   type == 0xC0 || type == 0xD0;
    // A nibble of 0x0F means that the real count follows as an integer object. Bytes 5F 10 14 are
    // an ASCII string of 20 characters: 0x10 says one byte, 0x14 is the count, and the payload
    // moves to offset + 3.
    if (counted && o.count == 0x0F) {
        if (o.payload >= tableOffset_) return failure("truncated count");
        uint8_t intMarker = static_cast<uint8_t>(bytes_[o.payload]);
        // Widths stop at 8 bytes, the most readUInt can hold.
        if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3) return failure("bad count");
        unsigned width = 1u << (intMarker & 0x0F);
        if (o.payload + 1 + width > tableOffset_) return failure("truncated count");
        o.count = readUInt(o.payload + 1, width);
        o.payload += 1 + width;
    }
    return o;
}

// Judged by the marker alone. A kind returned here does not promise that the value can be read:
// the payload is checked by the typed method.
Result<BinaryPlistReader::Kind> BinaryPlistReader::kind(Ref ref) const {
    auto o = object(ref);
    if (!o) return o.takeError();
    switch (o->marker & 0xF0) {
    case 0x00:
        if (o->marker == 0x00) return Kind::null;
        if (o->marker == 0x08 || o->marker == 0x09) return Kind::boolean;
        return Kind::other;
    case 0x10: return Kind::integer;
    case 0x20: return Kind::real;
    case 0x30: return o->marker == 0x33 ? Kind::date : Kind::other;
    case 0x40: return Kind::data;
    case 0x50:
    case 0x60:
    case 0x70: return Kind::string;
    case 0xA0: return Kind::array;
    case 0xD0: return Kind::dictionary;
    default: return Kind::other;
    }
}

Result<bool> BinaryPlistReader::boolean(Ref ref) const {
    auto o = object(ref);
    if (!o) return o.takeError();
    if (o->marker == 0x08) return false;
    if (o->marker == 0x09) return true;
    return failure("expected a Boolean");
}

Result<BinaryPlistReader::IntegerBytes> BinaryPlistReader::integerBytes(Ref ref) const {
    auto o = object(ref);
    if (!o) return o.takeError();
    if ((o->marker & 0xF0) != 0x10) return failure("expected an integer");
    unsigned n = o->marker & 0x0F;
    if (n > 4) return failure("bad integer width");
    // The nibble is an exponent: 0 to 4 stand for 1, 2, 4, 8 and 16 bytes.
    unsigned width = 1u << n;
    if (o->payload + width > tableOffset_) return failure("truncated integer");
    return IntegerBytes{o->payload, width};
}

Result<int64_t> BinaryPlistReader::integer(Ref ref) const {
    auto b = integerBytes(ref);
    if (!b) return b.takeError();
    // Integers of 1, 2 and 4 bytes are unsigned in this format, so a lone FF is 255 and not -1.
    // Only the 8- and 16-byte forms carry a sign.
    if (b->width <= 4) return static_cast<int64_t>(readUInt(b->at, b->width));
    if (b->width == 8) return static_cast<int64_t>(readUInt(b->at, 8));
    uint64_t high = readUInt(b->at, 8), low = readUInt(b->at + 8, 8);
    bool negative = static_cast<int64_t>(low) < 0;
    // A 16-byte value fits when its upper half merely repeats the sign of the lower. Sixteen FF
    // bytes give -1, while an upper half of 0 with a lower half of 2^63 is refused here;
    // unsignedInteger() accepts that one.
    if (high == (negative ? UINT64_MAX : 0)) return static_cast<int64_t>(low);
    return failure("integer does not fit in 64 bits");
}

Result<uint64_t> BinaryPlistReader::unsignedInteger(Ref ref) const {
    auto b = integerBytes(ref);
    if (!b) return b.takeError();
    if (b->width <= 4) return readUInt(b->at, b->width);
    if (b->width == 8) {
        uint64_t v = readUInt(b->at, 8);
        // An 8-byte integer is signed, so a set top bit means a negative number. Values from 2^63
        // up arrive in the 16-byte form with an upper half of zero.
        if (static_cast<int64_t>(v) < 0) return failure("negative number where an unsigned one belongs");
        return v;
    }
    uint64_t high = readUInt(b->at, 8), low = readUInt(b->at + 8, 8);
    if (high != 0) return failure("integer does not fit in 64 bits");
    return low;
}

Result<double> BinaryPlistReader::real(Ref ref) const {
    auto o = object(ref);
    if (!o) return o.takeError();
    if ((o->marker & 0xF0) != 0x20) return failure("expected a real number");
    unsigned n = o->marker & 0x0F;
    if (n != 2 && n != 3) return failure("bad real width");
    unsigned width = 1u << n;
    if (o->payload + width > tableOffset_) return failure("truncated real");
    uint64_t bits = readUInt(o->payload, width);
    if (width == 4) {
        uint32_t b32 = static_cast<uint32_t>(bits);
        float f;
        // readUInt has already put the bytes in numeric order, so copying the bits gives the float
        // on any host; memcpy avoids the undefined behaviour of a pointer cast.
        std::memcpy(&f, &b32, 4);
        return static_cast<double>(f);
    }
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

Result<double> BinaryPlistReader::date(Ref ref) const {
    auto o = object(ref);
    if (!o) return o.takeError();
    // Dates have one form, an 8-byte double. The stored number is returned as it is, with no epoch
    // applied.
    if (o->marker != 0x33) return failure("expected a date");
    if (o->payload + 8 > tableOffset_) return failure("truncated date");
    uint64_t bits = readUInt(o->payload, 8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

Result<std::string> BinaryPlistReader::data(Ref ref) const {
    auto o = object(ref);
    if (!o) return o.takeError();
    if ((o->marker & 0xF0) != 0x40) return failure("expected data");
    // Compared by subtraction, because payload + count could overflow with a count near 2^64.
    if (o->count > tableOffset_ - o->payload) return failure("truncated data");
    return std::string(bytes_.substr(o->payload, o->count));
}

Result<std::string> BinaryPlistReader::string(Ref ref) const {
    auto o = object(ref);
    if (!o) return o.takeError();
    uint8_t type = o->marker & 0xF0;
    uint64_t room = tableOffset_ - o->payload;
    if (type == 0x50) {
        if (o->count > room) return failure("truncated string");
        std::string s(bytes_.substr(o->payload, o->count));
        for (char& c : s)
            if (static_cast<unsigned char>(c) >= 0x80) return failure("non-ASCII byte in an ASCII string");
        return s;
    }
    if (type == 0x70) {  // UTF-8 text, written by some encoders
        if (o->count > room) return failure("truncated string");
        return std::string(bytes_.substr(o->payload, o->count));
    }
    if (type != 0x60) return failure("expected a string");
    // For this type the count is in UTF-16 units of two bytes, not in bytes. The check also bounds
    // the reserve below by the size of the buffer.
    if (o->count > room / 2) return failure("truncated string");
    std::string out;
    out.reserve(o->count);
    for (uint64_t i = 0; i < o->count; ++i) {
        uint32_t u = static_cast<uint32_t>(readUInt(o->payload + 2 * i, 2));
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < o->count) {
            uint32_t low = static_cast<uint32_t>(readUInt(o->payload + 2 * (i + 1), 2));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i skips
                // the low half just used.
                appendUTF8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
                ++i;
                continue;
            }
        }
        // Reached by a low surrogate on its own or a high one without its partner. Only this unit
        // is replaced; the following one is decoded in its own turn.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        appendUTF8(u, out);
    }
    return out;
}

bool BinaryPlistReader::stringEquals(Ref ref, std::string_view text) const {
    auto o = object(ref);
    if (!o) return false;
    uint8_t type = o->marker & 0xF0;
    if (type == 0x50 || type == 0x70) {
        // Comparing lengths first settles most mismatches in a key search without touching the
        // text.
        if (o->count != text.size() || o->count > tableOffset_ - o->payload) return false;
        return bytes_.substr(o->payload, o->count) == text;
    }
    if (type != 0x60) return false;
    auto s = string(ref);
    // A string that fails to decode counts as not equal, so the error is not reported to the
    // caller.
    return s && *s == text;
}

Result<BinaryPlistReader::Container> BinaryPlistReader::container(Ref ref, uint8_t type, uint64_t perEntry) const {
    auto o = object(ref);
    if (!o) return o.takeError();
    if ((o->marker & 0xF0) != type) return failure(type == 0xA0 ? "expected an array" : "expected a dictionary");
    uint64_t room = tableOffset_ - o->payload;
    // Once this passes, element() and value() stay in bounds for every i below count, which they
    // do not check themselves. A dictionary takes two references per entry: with 3 entries and
    // 2-byte references it needs 12 bytes, and value 1 sits at refs + (3 + 1) * 2 = refs + 8.
    if (o->count > room / (perEntry * refSize_)) return failure("truncated container");
    return Container{o->count, o->payload};
}

Result<BinaryPlistReader::Container> BinaryPlistReader::array(Ref ref) const { return container(ref, 0xA0, 1); }

Result<BinaryPlistReader::Container> BinaryPlistReader::dictionary(Ref ref) const {
    return container(ref, 0xD0, 2);
}

std::optional<BinaryPlistReader::Ref> BinaryPlistReader::lookup(const Container& dictionary,
                                                                 std::string_view key) const {
    // A linear search in which the first match wins if a key occurs twice; keys that are not
    // strings are passed over. The container must come from dictionary(), since an array has no
    // values after its references. The returned reference is not yet checked; object() does that
    // when it is read.
    for (uint64_t i = 0; i < dictionary.count; ++i)
        if (stringEquals(element(dictionary, i), key)) return value(dictionary, i);
    return std::nullopt;
}

}  // namespace tr::plist
