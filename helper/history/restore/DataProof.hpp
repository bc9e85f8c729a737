// Whether a snapshot's copy of a file holds the live file's data, judged
// from the data and never from its status: a write sets the file's status
// and modification times when it begins, so a snapshot taken while its data
// was still being copied in has the finished file's inode, times and size
// but only part of its data.
#pragma once

#include <functional>

namespace tr::history {

enum class DataProof {
    holds,       // the same data, proven
    differs,     // other extents, other bytes or another size
    unprovable,  // neither could be shown
};

// How far the bytes are compared where the maps prove nothing.
enum class ByteComparison {
    small,  // up to 1 MiB: a larger file stays unprovable, so costs little
    whole,  // every byte: unprovable only where a read fails
};

// `live` and `copy` are regular files open for reading. The live file's map
// is read after its data is on disk (a write in progress ends first); the
// copy shares every extent with it, or, where a map has no stable addresses
// (inline, compressed, delayed, preallocated), the bytes are compared; a
// comparison that `stop` ends early proves nothing.
DataProof proveCopyHoldsData(int live, int copy, ByteComparison comparison = ByteComparison::small,
                             const std::function<bool()>& stop = {});

}  // namespace tr::history
