// Volume and snapshot operands: "<volume>@<ref>" split, a volume found in
// the local listing by UUID, device, mount path or name, and a snapshot
// found among a volume's snapshots by HEAD~n, XID, full name or label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "shared/core/Error.hpp"
#include "shared/core/Result.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::cli {

struct SelectorError {
    enum class Kind { unknownVolume, ambiguousVolume, missingSnapshotReference };
    Kind kind;
    std::string text;  // the selector, or the whole operand
    std::string description() const;
};

template <class T>
using Selected = std::variant<T, SelectorError>;

// Where "<volume>@<ref>" splits: the first "@" that is not the operand's
// first character, so subvolumes named "@data" (as installers lay them out)
// can be named. npos when there is none.
size_t selectorSplit(const std::string& operand);
Selected<std::pair<std::string, std::string>> splitSelector(const std::string& operand);
Selected<volumes::APFSVolume> resolveVolume(const std::string& selector, const std::vector<volumes::APFSVolume>& list);
std::optional<int64_t> parseHeadReference(const std::string& ref);
// Nothing when no snapshot matches; the 1022 error for a shared label.
Result<std::optional<protocol::SnapshotRecord>> resolveSnapshot(const std::string& ref,
                                                                const std::vector<protocol::SnapshotRecord>& snapshots);
// A reference that names an own snapshot in full: when that snapshot exists
// the listing resolves the reference to it, and otherwise still hands the
// helper the reference itself unless a label or display name matches.
bool isFullOwnName(const std::string& ref);
// The name to hand the helper, given the volume's listing.
Result<std::string> resolveSnapshotNameIn(const std::string& ref, const std::vector<protocol::SnapshotRecord>& snapshots);

// "~" at the start expanded, "." and repeated or trailing "/" removed,
// ".." resolved in absolute paths.
std::string standardizingPath(const std::string& path);

Error snapshotNotFound(std::string description);

}  // namespace tr::cli
