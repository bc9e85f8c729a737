// A reader of the binary property-list format over bytes in memory. It
// builds no tree: callers walk containers by reference and read the
// scalars they need. Every offset, count and reference is checked against
// the buffer, so hostile input yields an error, never a read out of bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/core/Result.hpp"

namespace tr::plist {

inline constexpr const char* kBinaryPlistErrorDomain = "Tessarune.BinaryPlist";

class BinaryPlistReader {
public:
    using Ref = uint64_t;

    enum class Kind { null, boolean, integer, real, date, data, string, array, dictionary, other };

    // A container's place in the buffer: `count` references from `refs`;
    // a dictionary's values follow its keys.
    struct Container {
        uint64_t count = 0;
        uint64_t refs = 0;
    };

    // Checks the header, the trailer and the offset table. `bytes` must
    // outlive the reader.
    static Result<BinaryPlistReader> open(std::string_view bytes);

    Ref top() const { return top_; }
    uint64_t objectCount() const { return objectCount_; }

    Result<Kind> kind(Ref ref) const;
    Result<bool> boolean(Ref ref) const;
    Result<int64_t> integer(Ref ref) const;
    // Non-negative integers, up to 2^64 - 1.
    Result<uint64_t> unsignedInteger(Ref ref) const;
    Result<double> real(Ref ref) const;
    Result<double> date(Ref ref) const;
    Result<std::string> data(Ref ref) const;
    // Text as UTF-8; unpaired surrogates become U+FFFD.
    Result<std::string> string(Ref ref) const;
    // True when `ref` is a string equal to `text` (ASCII text compares
    // without decoding).
    bool stringEquals(Ref ref, std::string_view text) const;

    Result<Container> array(Ref ref) const;
    Result<Container> dictionary(Ref ref) const;
    // The i-th reference of an array, or of a dictionary's keys.
    Ref element(const Container& c, uint64_t i) const { return readRef(c.refs + i * refSize_); }
    // The i-th value of a dictionary.
    Ref value(const Container& c, uint64_t i) const { return readRef(c.refs + (c.count + i) * refSize_); }
    // The value stored under a string key, or nothing.
    std::optional<Ref> lookup(const Container& dictionary, std::string_view key) const;

private:
    BinaryPlistReader() = default;
    struct Object {
        uint8_t marker = 0;
        uint64_t count = 0;    // the marker's count, extended when 0xF
        uint64_t payload = 0;  // offset of the bytes after the marker (and count)
    };
    Result<Object> object(Ref ref) const;
    Result<Container> container(Ref ref, uint8_t type, uint64_t perEntry) const;
    // Where an integer object's big-endian bytes start and how many (1 to 16).
    struct IntegerBytes {
        uint64_t at = 0;
        unsigned width = 0;
    };
    Result<IntegerBytes> integerBytes(Ref ref) const;
    uint64_t readUInt(uint64_t at, unsigned width) const;
    Ref readRef(uint64_t at) const { return readUInt(at, refSize_); }
    Error failure(std::string message) const;

    std::string_view bytes_;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    uint64_t objectCount_ = 0;
    uint64_t top_ = 0;
    uint64_t tableOffset_ = 0;
};

}  // namespace tr::plist
