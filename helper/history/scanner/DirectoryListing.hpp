// Listing one folder of a scan into its children: getdents64 batches with
// one statx each, falling back to readdir where the bulk listing gives up,
// retrying interrupted calls, and absorbing vanished and (on request)
// unreadable folders below the root. Used by the walker only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "helper/history/scanner/SnapshotScanner.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::history::listing {

// One listed object. `descend`: a folder on the scanned volume that is not
// a mount root, so the walk may enter it.
struct Child {
    bool isDirectory = false;
    bool descend = false;
    SnapshotIndex::Entry entry;
};

// What every listing of one scan shares.
struct Context {
    std::string root;        // the scanned root, for messages only
    uint32_t rootDevMajor = 0, rootDevMinor = 0;
    bool skipUnreadable = false;
    bool contentVersions = true;
    // Files get their status-change time as a provisional content version
    // (what an extent map that cannot be read gives); the scan replaces it
    // from the tree's extent maps at the end.
    bool provisionalVersions = false;
    ScanStats* stats = nullptr;
    const std::function<void(const std::string&)>* beforeOpening = nullptr;
    // When set: whether a listed name, inode and type (DT_*) are known to be
    // as the caller holds them already; such a name is left out, without
    // statx, by every listing.
    std::function<bool(std::string_view name, uint64_t inode, unsigned char type)> unchanged;
    // When set: asked every kEntriesBetweenCancelChecks entries while a
    // folder is listed, so one very large folder cannot keep a cancelled
    // scan going; true ends the listing with the cancellation error.
    const std::function<bool()>* isCancelled = nullptr;
};

inline constexpr size_t kEntriesBetweenCancelChecks = 64;

// A folder waiting to be listed: its parent's descriptor (none for the
// root, which is opened by its path) and its entry path, whose last
// component is the name to open.
struct Folder {
    std::shared_ptr<const UniqueFd> parent;
    std::string relative;  // "" for the root
    uint64_t inode = 0;
};

// The root joined with an entry path: a folder's absolute path, for messages.
std::string absolutePath(const std::string& root, std::string_view relative);

// Lists one folder into `children` (emptied first; a worker reuses one
// vector, so its room is allocated once). `buffer` is the worker's batch
// buffer. Returns the listed folder's descriptor, to be held while its
// subfolders wait; null when the listing was absorbed (vanished, replaced
// or skipped as unreadable), and then `children` is empty.
Result<std::shared_ptr<const UniqueFd>> listChildren(const Context& ctx, const Folder& folder, std::span<char> buffer,
                                                     std::vector<Child>& children);

// Only `names` of the folder (its listing's other names left out), each
// as the listing gives it; a name no longer there is left out. Fails where
// listChildren would absorb (the folder vanished, replaced or unreadable)
// or fall back to a directory stream.
Result<std::shared_ptr<const UniqueFd>> listNamed(const Context& ctx, const Folder& folder,
                                                  const std::vector<std::string>& names, std::vector<Child>& children);

// Parses one getdents64 batch of the folder open at `fd`, appending its
// children; code 2 when a record is malformed.
Status parseBatch(const Context& ctx, const Folder& folder, int fd, std::span<const char> batch,
                  std::vector<Child>& out);

// The entry of `name` under the folder from its statx attributes.
SnapshotIndex::Entry makeEntry(const struct statx& st, std::string path, uint64_t parentInode, int64_t generation);
SnapshotIndex::EntryType entryType(uint16_t mode);

}  // namespace tr::history::listing
