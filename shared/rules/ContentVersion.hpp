// The pieces of a file's content version for callers that read extent maps
// some other way than contentVersionAt does.
#pragma once

#include <cstdint>

namespace tr::SnapshotIndex {

// The version of a file already open for reading (contentVersionAt's).
int64_t contentVersionOfOpenFile(int fd);

// The extent hash: fed each extent as FIEMAP reports it, in order, it gives
// what contentVersionAt gives for a file whose map it can read.
class ExtentVersion {
public:
    void add(uint64_t logical, uint64_t physical, uint64_t length) {
        h_ = (h_ ^ logical) * kPrime;
        h_ = (h_ ^ physical) * kPrime;
        h_ = (h_ ^ length) * kPrime;
    }
    int64_t value() const { return static_cast<int64_t>(h_); }

private:
    static constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
    static constexpr uint64_t kPrime = 0x100000001b3ull;
    uint64_t h_ = kOffsetBasis;
};

}  // namespace tr::SnapshotIndex
