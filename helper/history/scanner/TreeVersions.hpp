// Content versions of a read-only snapshot's files from its tree's extent
// maps, read on a thread of its own while the walk runs: one pass over the
// tree instead of an open and an extent-map call for every file.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dirlist/FileExtents.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/rules/ContentVersion.hpp"
#include "shared/rules/SnapshotIndex.hpp"

namespace tr::history {

class TreeVersions {
public:
    // Starts reading when `root` is open on a read-only subvolume's root,
    // whose tree cannot change during the scan; null otherwise.
    static std::unique_ptr<TreeVersions> startIfReadOnlySubvolume(UniqueFd root);
    ~TreeVersions();
    TreeVersions(const TreeVersions&) = delete;
    TreeVersions& operator=(const TreeVersions&) = delete;

    // Waits for the read, then gives every file of `entries` that has data
    // the version contentVersionAt would give it. The walk left each file
    // its status-change time, which stays where the data is inline; a file
    // the tree could not tell about is opened (below the root, following no
    // link) and asked itself.
    void apply(SnapshotIndex::ShardedEntries& entries);
    // The same for one batch of a streamed scan, on the calling thread; the
    // first call waits for the read.
    void apply(std::vector<SnapshotIndex::Entry>& entries);

private:
    struct Fact {
        uint64_t inode = 0;
        int64_t version = 0;
        dirlist::ExtentKind kind = dirlist::ExtentKind::unknown;
    };

    TreeVersions(UniqueFd root, uint64_t first, uint64_t last);
    void join();
    int64_t askFile(const std::string& path) const;
    void giveVersion(SnapshotIndex::Entry& entry) const;

    // The tree is read in this many inode ranges at once.
    static constexpr size_t kReaders = 4;

    UniqueFd root_;
    std::vector<Fact> facts_;  // in inode order, once joined
    std::vector<std::vector<Fact>> parts_;
    std::vector<std::thread> readers_;
};

}  // namespace tr::history
