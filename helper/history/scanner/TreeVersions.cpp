/*
 * Finds the content versions of a read-only subvolume's files by reading its extent maps in bulk
 * while the walk runs. Several readers each cover a part of the inode range and collect facts in a
 * list of their own. The first apply waits for them and joins the lists, then looks up each entry
 * by inode. A file without a usable fact is opened and asked directly.
 */
#include "helper/history/scanner/TreeVersions.hpp"

#include <fcntl.h>

#include <algorithm>

#include "shared/runtime/DispatchQueue.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::history {

using SnapshotIndex::Entry;
using SnapshotIndex::EntryType;

std::unique_ptr<TreeVersions> TreeVersions::startIfReadOnlySubvolume(UniqueFd root) {
    if (!root || !dirlist::isReadOnlySubvolumeRoot(root.get())) return nullptr;
    // A tree that cannot be searched (no right to) leaves the walk to ask
    // every file itself, from its folder.
    uint64_t first = 0, last = 0;
    if (dirlist::inodeRange(root.get(), first, last) != 0) return nullptr;
    return std::unique_ptr<TreeVersions>(new TreeVersions(std::move(root), first, last));
}

TreeVersions::TreeVersions(UniqueFd root, uint64_t first, uint64_t last) : root_(std::move(root)) {
    // Rounded up so the parts cover the whole range: inodes 0 to 9 over four readers would give a
    // span of 3, so 0-2, 3-5, 6-8 and 9.
    const uint64_t span = (last - first) / kReaders + 1;
    // Sized before the first thread starts and not resized while they run, so each reader can
    // append to its own list without a lock.
    parts_.resize(kReaders);
    for (size_t i = 0; i < kReaders; ++i) {
        const uint64_t from = first + i * span;
        const uint64_t to = i + 1 == kReaders ? last : from + span - 1;
        readers_.emplace_back([this, i, from, to] {
            // A read that fails part-way still holds true facts for what it
            // read; the files it missed are asked themselves.
            (void)dirlist::forEachFileExtents(root_.get(), from, to, [this, i](const dirlist::FileExtents& f) {
                Fact fact{f.inode, 0, f.kind};
                if (f.kind == dirlist::ExtentKind::mapped) {
                    SnapshotIndex::ExtentVersion v;
                    for (const auto& e : f.extents) v.add(e.logical, e.physical, e.length);
                    fact.version = v.value();
                }
                parts_[i].push_back(fact);
            });
        });
    }
}

TreeVersions::~TreeVersions() { join(); }

void TreeVersions::join() {
    for (auto& reader : readers_)
        if (reader.joinable()) reader.join();
    readers_.clear();
    // A later call finds no readers and no parts and returns here, so apply can run for every
    // batch.
    if (parts_.empty()) return;
    size_t total = 0;
    for (const auto& part : parts_) total += part.size();
    facts_.reserve(total);
    // Joined in reader order, which is inode order by range. The binary search in giveVersion also
    // needs each reader to report its files in rising inode order.
    for (auto& part : parts_) facts_.insert(facts_.end(), part.begin(), part.end());
    parts_.clear();
}

int64_t TreeVersions::askFile(const std::string& path) const {
    // A duplicate is handed over, so root_ stays open for the next file.
    auto dir = SafeFS::adoptDirectory(UniqueFd(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0)));
    if (!dir.ok()) return 0;
    auto fd = SafeFS::openResolved(*dir, std::string_view(path).substr(1), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                                   SafeFS::kResolveConfined | SafeFS::kResolveNoMagicLinks);
    return fd.ok() ? SnapshotIndex::contentVersionOfOpenFile(fd->get()) : 0;
}

void TreeVersions::giveVersion(Entry& e) const {
    if (e.type != EntryType::file || e.size <= 0) return;
    auto it = std::lower_bound(facts_.begin(), facts_.end(), e.inode,
                               [](const Fact& f, uint64_t inode) { return f.inode < inode; });
    if (it == facts_.end() || it->inode != e.inode || it->kind == dirlist::ExtentKind::unknown) {
        e.generation = askFile(e.path);
        return;
    }
    // A known file whose kind is not mapped keeps the version the walk gave it.
    if (it->kind == dirlist::ExtentKind::mapped) e.generation = it->version;
}

void TreeVersions::apply(SnapshotIndex::ShardedEntries& entries) {
    join();
    runtime::DispatchQueue::concurrentPerform(SnapshotIndex::ShardedEntries::shardCount, [&](size_t shard) {
        // Only the path is the shard's key: changing the version in place
        // leaves the map intact.
        for (const Entry& stored : entries.shards[shard]) giveVersion(const_cast<Entry&>(stored));
    });
}

void TreeVersions::apply(std::vector<Entry>& entries) {
    join();
    for (Entry& e : entries) giveVersion(e);
}

}  // namespace tr::history
