#include "helper/history/restore/DataProof.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/dirlist/FileExtents.hpp"

namespace tr::history {

namespace {

// Inline data never exceeds a few KiB; compressed files are compared by
// their bytes only up to this much, unless the whole file is asked for.
constexpr int64_t kComparedBytes = 1 << 20;
constexpr size_t kChunk = 64 << 10;

DataProof compareBytes(int live, int copy, int64_t size, const std::function<bool()>& stop) {
    std::vector<char> a(kChunk), b(kChunk);
    for (int64_t at = 0; at < size;) {
        // A whole large file takes a while: a cancel must not wait for it.
        // One read in a single chunk ends as soon as the check would.
        if (at > 0 && stop && stop()) return DataProof::unprovable;
        const size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, size - at));
        const ssize_t n = ::pread(live, a.data(), want, at);
        const ssize_t m = ::pread(copy, b.data(), want, at);
        if (n <= 0 || m <= 0) return DataProof::unprovable;
        if (n != m || std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0) return DataProof::differs;
        at += n;
    }
    return DataProof::holds;
}

}  // namespace

DataProof proveCopyHoldsData(int live, int copy, ByteComparison comparison, const std::function<bool()>& stop) {
    std::vector<dirlist::FileExtent> liveExtents, copyExtents;
    dirlist::ExtentKind liveKind{}, copyKind{};
    if (dirlist::readFileExtents(live, true, liveExtents, liveKind) != 0 ||
        dirlist::readFileExtents(copy, false, copyExtents, copyKind) != 0)
        return DataProof::unprovable;
    // Read after the flush: the size a finished write left.
    struct stat liveStat {}, copyStat {};
    if (::fstat(live, &liveStat) != 0 || ::fstat(copy, &copyStat) != 0) return DataProof::unprovable;
    if (liveStat.st_size != copyStat.st_size) return DataProof::differs;
    if (liveKind == dirlist::ExtentKind::mapped && copyKind == dirlist::ExtentKind::mapped)
        return liveExtents == copyExtents ? DataProof::holds : DataProof::differs;
    if (comparison == ByteComparison::small && liveStat.st_size > kComparedBytes) return DataProof::unprovable;
    return compareBytes(live, copy, liveStat.st_size, stop);
}

}  // namespace tr::history
