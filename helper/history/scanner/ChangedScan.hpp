// The delta of a read-only snapshot against the index of an earlier
// snapshot of the same subvolume, without walking the whole tree: the tree
// search names the inodes written after the earlier snapshot's transaction,
// their folders are listed again, and only the subtrees that appeared under
// a new or replaced folder are walked. The answer is the one a full scan
// compared with the head would give; anything it cannot vouch for is a
// failure, after which the caller scans in full.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/history/scanner/SnapshotScanner.hpp"
#include "helper/history/store/PathTransition.hpp"

namespace tr::history {

// The index the delta is taken against, as the entries of the earlier
// snapshot's full scan.
class HeadView {
public:
    virtual ~HeadView() = default;
    virtual std::optional<SnapshotIndex::Entry> entry(const std::string& path) = 0;
    // The names directly in `folder` ("/" for the root), in byte order.
    virtual void childNames(const std::string& folder, std::vector<std::string>& out) = 0;
    // Every entry below `folder`, at any depth.
    virtual void descendants(const std::string& folder, std::vector<SnapshotIndex::Entry>& out) = 0;
};

struct ChangedScan {
    ChangeMap changes;
    uint64_t listed = 0;          // entries read from the snapshot
    uint64_t changedInodes = 0;   // what the tree search named
    uint64_t folders = 0;         // folders listed again
    // Where the time went, in seconds: the tree search and the inodes'
    // paths, the head's children (folders are read meanwhile), reading the
    // folders left after that, the comparison.
    double searchSeconds = 0, headSeconds = 0, readSeconds = 0, compareSeconds = 0;
};

// `root`: the read-only snapshot's mount; `since`: the transaction that
// created the snapshot `head` was built from, with the same `options`
// (exclusions included). Fails (caller scans in full) when the tree cannot
// be searched or an inode's paths cannot all be read.
Result<ChangedScan> scanChangesSince(const SnapshotScanner& scanner, const std::string& root, uint64_t since,
                                     HeadView& head, const ScanOptions& options);

}  // namespace tr::history
