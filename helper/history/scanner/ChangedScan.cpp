#include "helper/history/scanner/ChangedScan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs_tree.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "helper/history/scanner/DirectoryListing.hpp"
#include "platform/btrfs/ChangedInodes.hpp"
#include "platform/dirlist/BulkDirectory.hpp"
#include "platform/dirlist/FileExtents.hpp"
#include "shared/core/Cancellation.hpp"
#include "shared/rules/IndexPaths.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::history {

using SnapshotIndex::Entry;
using SnapshotIndex::EntryType;

namespace {

// Folders whose head rows and listings are held at once.
constexpr size_t kFoldersPerWindow = 512;

Error doubt(const std::string& root, const std::string& why) {
    return scannerError(3, "Cannot take the changes of " + root + " from its tree: " + why);
}

class ChangeWalk {
public:
    ChangeWalk(const SnapshotScanner& scanner, HeadView& head, const ScanOptions& options)
        : scanner_(scanner), head_(head), options_(options),
          rules_(options.exclusions && !options.exclusions->isEmpty() ? options.exclusions : nullptr) {}

    listing::Context ctx;
    ScanStats stats;
    std::map<std::string, Entry> scanned;  // what the snapshot holds, where it was looked at
    std::map<std::string, Entry> before;   // the head's rows of the same places
    uint64_t folders = 0;
    uint64_t entries = 1;  // read from the snapshot, the root's included

    void see(Entry entry) {
        std::string key = entry.path;
        scanned.insert_or_assign(std::move(key), std::move(entry));
    }
    void had(std::vector<Entry>& rows) {
        for (auto& row : rows) {
            std::string key = row.path;
            before.insert_or_assign(std::move(key), std::move(row));
        }
        rows.clear();
    }

    bool excluded(const std::string& folder) const {
        return rules_ && excludedFolder(*rules_, options_.rootComponents, folder);
    }
    // A folder the full walk never lists: it or a folder above it excluded.
    bool hidden(const std::string& folder) const {
        if (!rules_ || folder == "/") return false;
        for (size_t cut = folder.find('/', 1); cut != std::string::npos; cut = folder.find('/', cut + 1))
            if (excluded(folder.substr(0, cut))) return true;
        return excluded(folder);
    }
    bool insideWalked(const std::string& folder) const {
        for (std::string at = folder;; at = std::string(IndexPaths::parentFolder(at))) {
            if (walked_.contains(at)) return true;
            if (at == "/") return false;
        }
    }

    // One folder read again, not yet compared with the head.
    struct Relisted {
        Status status;
        std::vector<listing::Child> children;
        // Of a folder read whole: the head's names whose rows the comparison
        // needs (changed or gone), and how many names were as the head has
        // them and left out.
        std::vector<std::string> unsettled;
        uint64_t leftOut = 0;
    };

    // Reads `folder` again (only the names of `only` when given, else
    // whole, beside the head's names of it in byte order), giving the files
    // whose inode changed their content version. Runs on several workers
    // at once.
    Relisted read(const SafeFS::Directory& root, const std::string& folder, const std::vector<std::string>& headNames,
                  const std::vector<std::string>* only, std::vector<char>& buffer) const {
        Relisted out;
        listing::Folder target;
        if (folder == "/") {
            target = listing::Folder{nullptr, std::string(), rootInode};
        } else {
            const std::string parent(IndexPaths::parentFolder(folder));
            auto opened = SafeFS::openResolved(root, parent == "/" ? std::string(".") : parent.substr(1),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW, SafeFS::kResolveConfined);
            if (!opened) {
                out.status = opened.takeError();
                return out;
            }
            struct statx st {};
            const std::string name(IndexPaths::lastComponent(folder));
            if (int e = dirlist::statEntry(opened->get(), name.c_str(), st); e != 0) {
                out.status = posixScanError("lstat", listing::absolutePath(ctx.root, folder), e);
                return out;
            }
            if (!S_ISDIR(st.stx_mode)) {
                out.status = doubt(ctx.root, folder + " is no folder");
                return out;
            }
            target = listing::Folder{std::make_shared<const UniqueFd>(std::move(*opened)), folder, st.stx_ino};
        }
        // A name the head has, of an inode the tree search did not name, is
        // the head's entry: a name cannot come to an inode without writing
        // it. Neither its row nor statx is read. (A compared folder is the
        // head's own inode: one replaced is walked whole from its parent.)
        // Not so a folder's record: a nested subvolume's names the other
        // tree's root, which no write of this tree names, so a folder is
        // always asked.
        std::vector<char> settled(headNames.size());
        auto headName = [&](std::string_view name) -> std::optional<size_t> {
            auto it = std::lower_bound(headNames.begin(), headNames.end(), name);
            if (it == headNames.end() || *it != name) return std::nullopt;
            return size_t(it - headNames.begin());
        };
        listing::Context local = ctx;
        if (!only) {
            local.unchanged = [&](std::string_view name, uint64_t inode, unsigned char type) {
                if (type == DT_DIR || type == DT_UNKNOWN || changed.contains(inode)) return false;
                const auto k = headName(name);
                if (!k) return false;
                settled[*k] = 1;
                return true;
            };
        }
        auto listed = only ? listing::listNamed(local, target, *only, out.children)
                           : listing::listChildren(local, target, buffer, out.children);
        if (!listed) {
            out.status = listed.takeError();
            return out;
        }
        if (!only) {
            // Both listings leave out what this settles; a name listed
            // anyway is asked for its row, whatever was settled.
            for (const auto& child : out.children)
                if (const auto k = headName(nameOf(child))) settled[*k] = 0;
            for (size_t k = 0; k < headNames.size(); ++k) {
                if (settled[k]) ++out.leftOut;
                else out.unsettled.push_back(headNames[k]);
            }
        }
        if (ctx.contentVersions && *listed)
            for (auto& child : out.children)
                if (child.entry.type == EntryType::file && changed.contains(child.entry.inode))
                    child.entry.generation = SnapshotIndex::contentVersionAt((*listed)->get(), nameOf(child), 0);
        return out;
    }

    // Compares a folder read again with the head's children, walking in
    // full what appeared under a new or replaced folder.
    Status compare(const SafeFS::Directory& root, const std::string& folder, std::vector<Entry>& rows,
                   Relisted& listed) {
        ++folders;
        std::vector<listing::Child>& children = listed.children;
        for (const auto& name : listed.unsettled)
            if (auto row = head_.entry(IndexPaths::childPath(folder, name))) rows.push_back(std::move(*row));
        std::unordered_map<std::string_view, const listing::Child*> byPath;
        for (const auto& child : children) byPath.emplace(child.entry.path, &child);
        std::unordered_map<std::string_view, const Entry*> headByPath;
        for (const auto& row : rows) headByPath.emplace(row.path, &row);

        // A file whose inode the tree search did not name still has the
        // extents the head's version was taken from: it is not opened.
        if (ctx.contentVersions) {
            for (auto& child : children) {
                if (child.entry.type != EntryType::file || changed.contains(child.entry.inode)) continue;
                auto it = headByPath.find(child.entry.path);
                if (it != headByPath.end() && it->second->type == EntryType::file &&
                    it->second->inode == child.entry.inode) {
                    child.entry.generation = it->second->generation;
                    continue;
                }
                // Not seen there before, yet unchanged: asked itself.
                auto opened = SafeFS::openResolved(root, folder == "/" ? std::string(".") : folder.substr(1),
                                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW, SafeFS::kResolveConfined);
                if (!opened) return opened.takeError();
                child.entry.generation = SnapshotIndex::contentVersionAt(opened->get(), nameOf(child), 0);
            }
        }
        std::vector<std::string> walkAgain;
        for (const auto& row : rows) {
            if (row.type != EntryType::directory) continue;
            auto it = byPath.find(row.path);
            const bool entered = it != byPath.end() && walks(*it->second);
            if (entered && it->second->entry.inode == row.inode) continue;  // the same folder: its own changes
            if (!entered) {
                std::vector<Entry> below;
                head_.descendants(row.path, below);
                had(below);
            }
        }
        for (const auto& child : children) {
            if (!walks(child)) continue;
            auto it = headByPath.find(child.entry.path);
            if (it == headByPath.end() || it->second->type != EntryType::directory ||
                it->second->inode != child.entry.inode)
                walkAgain.push_back(child.entry.path);
        }
        // What is as the head has it changes nothing: neither side is kept
        // for the final comparison.
        entries += children.size() + listed.leftOut;
        std::vector<bool> sameRow(rows.size()), sameChild(children.size());
        for (size_t i = 0; i < children.size(); ++i) {
            auto it = headByPath.find(children[i].entry.path);
            if (it == headByPath.end() || !(*it->second == children[i].entry)) continue;
            sameChild[i] = true;
            sameRow[size_t(it->second - rows.data())] = true;
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            if (sameRow[i]) continue;
            std::string key = rows[i].path;
            before.insert_or_assign(std::move(key), std::move(rows[i]));
        }
        rows.clear();
        for (size_t i = 0; i < children.size(); ++i)
            if (!sameChild[i]) see(std::move(children[i].entry));
        children.clear();
        for (const auto& path : walkAgain)
            if (auto s = walkSubtree(path); !s) return s;
        return {};
    }

    uint64_t rootInode = 0;
    std::unordered_set<uint64_t> changed;  // what the tree search named

private:
    // The name ends where the path does: its text is terminated too.
    static const char* nameOf(const listing::Child& child) {
        return IndexPaths::lastComponent(child.entry.path).data();
    }
    bool walks(const listing::Child& child) const { return child.descend && !excluded(child.entry.path); }

    // Everything below a folder the head does not have there: both sides in
    // full, as the full walk would see it.
    Status walkSubtree(const std::string& folder) {
        walked_.insert(folder);
        std::vector<Entry> below;
        head_.descendants(folder, below);
        had(below);
        ScanOptions sub = options_;
        std::string_view rest(folder);
        while (!rest.empty()) {
            rest.remove_prefix(1);
            const size_t cut = rest.find('/');
            sub.rootComponents.emplace_back(rest.substr(0, cut));
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
        }
        sub.progress = nullptr;
        sub.expectedEntries = 0;
        auto entries = scanner_.scan(ctx.root + folder, sub);
        if (!entries) return entries.takeError();
        entries->forEachEntry([&](const Entry& e) {
            if (e.path == "/") return;  // the folder's own entry came from its parent
            ++this->entries;
            Entry moved = e;
            moved.path = folder + e.path;
            see(std::move(moved));
        });
        return {};
    }

    const SnapshotScanner& scanner_;
    HeadView& head_;
    const ScanOptions& options_;
    const ExclusionRules* rules_;
    std::set<std::string> walked_;
};

}  // namespace

Result<ChangedScan> scanChangesSince(const SnapshotScanner& scanner, const std::string& rootPath, uint64_t since,
                                     HeadView& head, const ScanOptions& options) {
    std::string root = rootPath;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty() || root.front() != '/') return doubt(root, std::strerror(EINVAL));
    auto rootDir = SafeFS::openDirectoryResolved(root, SafeFS::kResolveNoMagicLinks);
    if (!rootDir) return doubt(root, rootDir.error().description);
    // Only a tree that cannot change under the walk can be searched once
    // and listed afterwards.
    if (!dirlist::isReadOnlySubvolumeRoot(rootDir->fd())) return doubt(root, "not a read-only snapshot's root");
    struct statx st {};
    if (int e = dirlist::statDescriptor(rootDir->fd(), st); e != 0) return doubt(root, std::strerror(e));

    ChangedScan out;
    using Clock = std::chrono::steady_clock;
    auto since_ = Clock::now();
    auto lap = [&since_] {
        const auto now = Clock::now();
        const double s = std::chrono::duration<double>(now - since_).count();
        since_ = now;
        return s;
    };
    std::vector<btrfs::ChangedInode> changed;
    if (int e = btrfs::changedInodesSince(rootDir->fd(), since, changed); e != 0)
        return doubt(root, std::string("tree search: ") + std::strerror(e));
    out.changedInodes = changed.size();
    // A folder whose own inode changed is listed whole: a name may have
    // come, gone or moved. Any other holds the names it held, each for the
    // inode it had, so only its changed inodes' names are looked at (and
    // their head rows read): a name coming or going writes its folder's
    // inode, which the search then names.
    std::set<std::string> whole;
    std::map<std::string, std::vector<std::string>> named;  // folder: its changed names
    const size_t workers = !options.parallel                ? 1
                           : options.workerCount            ? options.workerCount
                                                            : SnapshotScanner::parallelWorkerCount();
    // The inodes' paths, one lookup each, on several threads: a block of
    // inodes at a time, so that a delta touching most of the tree never
    // holds all their paths at once.
    constexpr size_t kInodesPerBlock = 4096;
    std::vector<std::vector<std::string>> pathsOf(std::min(changed.size(), kInodesPerBlock));
    std::vector<int> failures(pathsOf.size());
    for (size_t from = 0; from < changed.size(); from += kInodesPerBlock) {
        const size_t count = std::min(changed.size() - from, kInodesPerBlock);
        std::atomic<size_t> next{0};
        runtime::DispatchQueue::concurrentPerform(std::min(workers, count), [&](size_t) {
            for (size_t i; (i = next++) < count;) {
                const auto& c = changed[from + i];
                failures[i] = c.inode == BTRFS_FIRST_FREE_OBJECTID ? 0 : btrfs::inodePaths(rootDir->fd(), c.inode, pathsOf[i]);
            }
        });
        for (size_t i = 0; i < count; ++i) {
            const auto& c = changed[from + i];
            if (c.inode == BTRFS_FIRST_FREE_OBJECTID) {
                whole.insert("/");
                continue;
            }
            // An inode with no name left (open while it was deleted) is not
            // in the tree anyone can walk.
            if (const int e = failures[i]; e != 0 && e != ENOENT)
                return doubt(root, "paths of inode " + std::to_string(c.inode) + ": " + std::strerror(e));
            if (failures[i] == ENOENT) continue;
            for (auto& p : pathsOf[i]) {
                if (c.isDirectory) whole.insert(p);
                named[std::string(IndexPaths::parentFolder(p))].emplace_back(IndexPaths::lastComponent(p));
            }
        }
    }
    std::set<std::string> folders = whole;
    for (auto& [folder, names] : named) {
        folders.insert(folder);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }

    out.searchSeconds = lap();
    ChangeWalk walk(scanner, head, options);
    walk.ctx.root = root;
    walk.ctx.rootDevMajor = st.stx_dev_major;
    walk.ctx.rootDevMinor = st.stx_dev_minor;
    walk.ctx.skipUnreadable = options.skipUnreadable;
    walk.ctx.contentVersions = options.contentVersions;
    // Versions are settled after each listing, from the head where the
    // inode did not change.
    walk.ctx.provisionalVersions = true;
    for (const auto& c : changed) walk.changed.insert(c.inode);
    walk.ctx.stats = &walk.stats;
    walk.rootInode = st.stx_ino;

    walk.see(listing::makeEntry(st, "/", 0, 0));
    if (auto row = head.entry("/")) walk.before.emplace("/", std::move(*row));
    // Sorted, so a folder comes before everything below it. The folders
    // are read on the scan's workers; the comparison, which reads the head
    // and may walk subtrees, then goes through them in order.
    std::vector<std::string> order;
    std::vector<const std::vector<std::string>*> onlyNames;  // null: listed whole
    for (const auto& folder : folders) {
        if (walk.hidden(folder)) continue;
        order.push_back(folder);
        onlyNames.push_back(whole.contains(folder) ? nullptr : &named.at(folder));
    }
    // The head's children of each, read on this thread (the connection
    // serves one) in folder order while the workers list the folders whose
    // rows are in: a reader uses them to skip unchanged entries. A window of
    // folders at a time, compared and let go before the next: rows and
    // listings of the whole volume are never held at once.
    std::shared_ptr<runtime::DispatchQueue> queue;
    if (workers > 1 && order.size() > 1) queue = runtime::DispatchQueue::concurrent(kScanQueueLabel, options.qos, workers);
    std::vector<std::vector<Entry>> rows(std::min(order.size(), kFoldersPerWindow));
    std::vector<std::vector<std::string>> headNames(rows.size());
    std::vector<ChangeWalk::Relisted> relisted(rows.size());
    for (size_t from = 0; from < order.size(); from += kFoldersPerWindow) {
        const size_t count = std::min(order.size() - from, kFoldersPerWindow);
        std::atomic<size_t> taken{0};
        size_t rowsRead = 0;
        bool headFailed = false;
        std::mutex rowsLock;
        std::condition_variable rowsIn;
        auto reader = [&] {
            std::vector<char> buffer(dirlist::kBatchBytes);
            for (size_t i; (i = taken++) < count;) {
                {
                    std::unique_lock l(rowsLock);
                    rowsIn.wait(l, [&] { return rowsRead > i || headFailed; });
                    if (headFailed) return;
                }
                if (options.isCancelled && options.isCancelled()) relisted[i].status = cancelledOperationError();
                else relisted[i] = walk.read(*rootDir, order[from + i], headNames[i], onlyNames[from + i], buffer);
            }
        };
        auto readHead = [&] {
            for (size_t i = 0; i < count; ++i) {
                const std::string& folder = order[from + i];
                if (const auto* names = onlyNames[from + i]) {
                    for (const auto& name : *names)
                        if (auto row = head.entry(IndexPaths::childPath(folder, name))) rows[i].push_back(std::move(*row));
                } else {
                    head.childNames(folder, headNames[i]);
                    std::sort(headNames[i].begin(), headNames[i].end());
                }
                std::lock_guard l(rowsLock);
                rowsRead = i + 1;
                rowsIn.notify_all();
            }
        };
        auto headStart = Clock::now();
        if (!queue || count < 2) {
            readHead();
            out.headSeconds += std::chrono::duration<double>(Clock::now() - headStart).count();
            reader();
        } else {
            runtime::DispatchGroup group;
            for (size_t i = 0; i < workers; ++i) queue->async(group, reader);
            try {
                readHead();
            } catch (...) {
                {
                    std::lock_guard l(rowsLock);
                    headFailed = true;
                    rowsIn.notify_all();
                }
                group.wait();
                throw;
            }
            out.headSeconds += std::chrono::duration<double>(Clock::now() - headStart).count();
            group.wait();
        }
        const auto compareStart = Clock::now();
        for (size_t i = 0; i < count; ++i) {
            if (walk.insideWalked(order[from + i])) continue;
            if (!relisted[i].status) return relisted[i].status.takeError();
            if (auto s = walk.compare(*rootDir, order[from + i], rows[i], relisted[i]); !s) return s.takeError();
        }
        for (size_t i = 0; i < count; ++i) {
            relisted[i] = {};
            rows[i] = {};
            headNames[i] = {};
        }
        out.compareSeconds += std::chrono::duration<double>(Clock::now() - compareStart).count();
    }
    out.readSeconds = lap() - out.headSeconds - out.compareSeconds;

    out.listed = walk.entries;
    out.folders = walk.folders;
    for (auto& [path, after] : walk.scanned) {
        auto it = walk.before.find(path);
        if (it == walk.before.end()) {
            out.changes.emplace(path, PathTransition{std::nullopt, std::move(after)});
            continue;
        }
        if (!(it->second == after)) out.changes.emplace(path, PathTransition{std::move(it->second), std::move(after)});
        walk.before.erase(it);
    }
    for (auto& [path, row] : walk.before) out.changes.emplace(path, PathTransition{std::move(row), std::nullopt});
    return out;
}

}  // namespace tr::history
