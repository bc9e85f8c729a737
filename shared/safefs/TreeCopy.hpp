// Copies one item of a mounted snapshot, with everything below it, into a
// folder: descriptor-relative, links recreated as links with their exact
// bytes, file data cloned where the file system can, metadata kept except
// the set-ID bits. The helper's restores and the application's copies made
// as the user share this one walk.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "shared/core/Result.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr {

// Failures the walk words itself (a special file, a vanished source, a
// failed data copy); SafeFS failures keep their own domain, and a
// cancellation is cancelledOperationError().
inline constexpr const char* kTreeCopyErrorDomain = "Tessarune.TreeCopy";

// Progress and cancellation of one copy, asked from the copying thread.
class TreeCopyProgress {
public:
    virtual ~TreeCopyProgress() = default;
    // Asked before every item; true stops the copy with the cancellation.
    virtual bool cancelRequested() const = 0;
    virtual void addCopied(int64_t items, int64_t bytes) = 0;
    // Runs before each item (tests change the source or cancel there).
    virtual void beforeItem() {}
};

// `metadata.clearSetID` is always applied: a copy never carries set-ID bits.
Status copyTree(const SafeFS::Directory& sourceFolder, std::string_view sourceName,
                const SafeFS::Directory& targetFolder, std::string_view targetName, TreeCopyProgress& progress,
                SafeFS::MetadataOptions metadata = {});

}  // namespace tr
