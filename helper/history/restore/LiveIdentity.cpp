/*
 * Records the status of an item, and of everything below it when it is a folder, in a map that can
 * be compared with a later reading. The path-based entry looks the item up first, then pins its
 * parent folder and hands over to the descriptor-based one, which files the item under "/" and
 * walks a folder recursively. The readings are separate system calls, not one atomic view, so an
 * entry that disappears or changes type on the way fails the reading instead of leaving a partial
 * tree.
 */
#include "helper/history/restore/LiveIdentity.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "helper/history/restore/RestoreErrors.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/rules/IndexPaths.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::history {

namespace {

Error changedDuringCheck() { return restoreError("The original changed while its identity was being checked"); }

// Walks a folder already recorded under `key`.
Status walkFolder(const SafeFS::Directory& folder, const std::string& key, LiveIdentityTree& tree) {
    auto names = SafeFS::rawEntries(folder);
    if (!names) return names.takeError();
    // The map orders its keys itself; sorting fixes the order of the walk, and so which failure is
    // met first.
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        const auto st = SafeFS::lstat(name, folder);
        // The name was listed a moment ago, so a failed lstat counts as a change whatever its
        // cause.
        if (!st) return changedDuringCheck();
        const std::string childKey = IndexPaths::childPath(key, name);
        tree[childKey] = LiveIdentity::of(*st);
        // A link to a folder is not a folder to lstat: it is recorded but never entered.
        if (!S_ISDIR(st->st_mode)) continue;
        auto child = SafeFS::openChildDirectory(name, folder);
        if (!child) {
            const int code = static_cast<int>(child.error().code);
            // Gone, or swapped for something else since the lstat.
            if (code == ENOENT || code == ENOTDIR || code == ELOOP) return changedDuringCheck();
            return child.takeError();
        }
        // The child stays open until its subtree is done, so the walk holds an open folder for
        // each level of depth.
        if (auto s = walkFolder(*child, childKey, tree); !s) return s;
    }
    return {};
}

}  // namespace

LiveIdentity LiveIdentity::of(const struct ::stat& st) {
    return LiveIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<uint16_t>(st.st_mode),  static_cast<int64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                        static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

Result<std::optional<LiveIdentity>> liveIdentity(const std::string& path) {
    struct ::stat st;
    if (::lstat(path.c_str(), &st) == 0) return std::optional<LiveIdentity>(LiveIdentity::of(st));
    // Only ENOENT means absent; a parent that is not a folder (ENOTDIR) is an error.
    if (errno == ENOENT) return std::optional<LiveIdentity>();
    return stores::posixError("lstat", path, errno);
}

Result<LiveIdentityTree> liveIdentityTree(const std::string& path) {
    auto first = liveIdentity(path);
    if (!first) return first.takeError();
    if (!*first) return LiveIdentityTree{};
    auto parent = SafeFS::pinParent(path);
    if (!parent) return parent.takeError();
    const auto& [folder, name] = *parent;
    auto tree = liveIdentityTreeAt(folder, name);
    // The item existed at the first lstat, so an empty tree means it vanished in between.
    if (tree && tree->empty()) return changedDuringCheck();
    return tree;
}

Result<LiveIdentityTree> liveIdentityTreeAt(const SafeFS::Directory& folder, const std::string& name) {
    LiveIdentityTree tree;
    struct ::stat st;
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return tree;
        return stores::posixError("lstat", name, errno);
    }
    tree["/"] = LiveIdentity::of(st);
    if (!S_ISDIR(st.st_mode)) return tree;
    auto item = SafeFS::openChildDirectory(name, folder);
    if (!item) {
        const int code = static_cast<int>(item.error().code);
        if (code == ENOENT || code == ENOTDIR || code == ELOOP) return changedDuringCheck();
        return item.takeError();
    }
    if (auto s = walkFolder(*item, "/", tree); !s) return s.takeError();
    return tree;
}

bool sameTreeMoved(const LiveIdentityTree& before, const LiveIdentityTree& moved) {
    if (before.size() != moved.size()) return false;
    // Equal sizes keep b from running past its end, and sorted keys pair the entries.
    for (auto a = before.begin(), b = moved.begin(); a != before.end(); ++a, ++b) {
        if (a->first != b->first) return false;
        LiveIdentity expected = a->second;
        if (a->first == "/") {
            // With "/" at ctime 100 before and 105 after, the trees still match; the same
            // difference at "/a" fails.
            expected.ctimeSec = b->second.ctimeSec;
            expected.ctimeNSec = b->second.ctimeNSec;
        }
        if (expected != b->second) return false;
    }
    return true;
}

}  // namespace tr::history
