// A streaming writer of the binary property-list format ("bplist00").
// Objects are written as they are made, children before their container,
// so a large list never sits whole in memory as a tree; only the offset
// table (8 bytes an object) and the interned strings are kept.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/core/Result.hpp"
#include "shared/plist/ByteSink.hpp"

namespace tr::plist {

class BinaryPlistWriter {
public:
    using Ref = uint64_t;

    // `objectCountBound` is an upper bound of the objects that will be
    // written; it fixes the width of every object reference.
    BinaryPlistWriter(ByteSink& sink, uint64_t objectCountBound);
    BinaryPlistWriter(const BinaryPlistWriter&) = delete;
    BinaryPlistWriter& operator=(const BinaryPlistWriter&) = delete;

    // Text is UTF-8; invalid sequences are written as U+FFFD.
    Ref string(std::string_view utf8);
    // One object per distinct text, for keys and enumeration values.
    Ref uniqueString(std::string_view utf8);
    Ref integer(int64_t value);
    Ref unsignedInteger(uint64_t value);
    Ref boolean(bool value);
    Ref real(double value);
    Ref date(double secondsSinceReferenceDate);
    Ref data(std::string_view bytes);
    Ref array(std::span<const Ref> elements);
    Ref dictionary(std::span<const Ref> keys, std::span<const Ref> values);

    // Writes the offset table and the trailer naming `top` as the root.
    Status finish(Ref top);

    uint64_t objectCount() const { return offsets_.size(); }
    bool failed() const { return !error_.empty(); }

    // Worst-case number of objects a caller can use as the bound.
    static constexpr uint64_t kMaxObjects = (uint64_t(1) << 62);

private:
    Ref begin();
    void put(std::string_view bytes);
    void putByte(uint8_t b);
    void putMarker(uint8_t type, uint64_t count);
    void putSizedInt(uint64_t value, unsigned width);
    void putRef(Ref ref);
    void fail(std::string message);

    ByteSink& sink_;
    uint64_t bound_;
    unsigned refSize_;
    uint64_t position_ = 0;
    std::vector<uint64_t> offsets_;
    std::unordered_map<std::string, Ref> unique_;
    Ref true_ = UINT64_MAX, false_ = UINT64_MAX;
    std::string scratch_;
    std::string error_;
};

// Smallest number of bytes that holds `value` (1, 2, 4 or 8).
unsigned byteWidth(uint64_t value);

}  // namespace tr::plist
