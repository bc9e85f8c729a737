// What a restore remembers of the original it is about to replace, so that
// changes made to it while the copy ran are never destroyed: lstat's answer
// for the item, and for a folder the same for every item below it. The
// status change time is kept too: a user can put a modification time back,
// never a status change time, and a safety snapshot is judged to hold the
// item by it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "shared/core/Result.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::history {

struct LiveIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint16_t mode = 0;
    int64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNSec = 0;
    int64_t ctimeSec = 0;
    int64_t ctimeNSec = 0;
    bool operator==(const LiveIdentity&) const = default;

    static LiveIdentity of(const struct ::stat& st);
    bool isFolder() const { return S_ISDIR(mode); }
};

// Keys are byte-exact: "/" for the item, "/a/b" below it.
using LiveIdentityTree = std::map<std::string, LiveIdentity>;

// lstat of an absolute path: nothing when nothing is there, a POSIX error
// (NSPOSIXErrorDomain, the errno) for any other failure.
Result<std::optional<LiveIdentity>> liveIdentity(const std::string& path);

// The tree of a path; empty when nothing is there. Folders are listed
// through descriptors that never follow a link; an entry that vanishes
// during the walk fails with "The original changed while its identity was
// being checked".
Result<LiveIdentityTree> liveIdentityTree(const std::string& path);
// The same for the entry `name` of a folder held open: the descriptor an
// exchange with that entry goes through.
Result<LiveIdentityTree> liveIdentityTreeAt(const SafeFS::Directory& folder, const std::string& name);

// Whether `moved` is the tree `before` once renamed: a rename sets the
// moved item's own status change time and nothing else, while any write
// sets its modification time too.
bool sameTreeMoved(const LiveIdentityTree& before, const LiveIdentityTree& moved);

}  // namespace tr::history
