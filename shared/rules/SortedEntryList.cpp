/*
 * Packs entries by front coding and unpacks them in the same order. push_back() compares each path
 * with lastPath_, stores the common length in a record and appends the remainder to the current
 * block; forEach() replays the records, rebuilding each path from the one before. Reading
 * therefore has to start at the first record, and both sides must agree on when a new block
 * begins.
 */
#include "shared/rules/SortedEntryList.hpp"

#include <algorithm>

namespace tr::SnapshotIndex {

SortedEntryList::SortedEntryList(const std::vector<Entry>& entries) {
    reserve(entries.size());
    for (const auto& e : entries) push_back(e);
}

void SortedEntryList::push_back(const Entry& entry) {
    const std::string& path = entry.path;
    const size_t limit = std::min(path.size(), lastPath_.size());
    // Counted in bytes: "a/b/d" after "a/b/c" shares 4 and stores 1. A repeated path stores
    // nothing.
    size_t shared = 0;
    while (shared < limit && path[shared] == lastPath_[shared]) ++shared;
    Record r;
    r.inode = entry.inode;
    r.parentInode = entry.parentInode;
    r.size = entry.size;
    r.mtimeNS = entry.mtimeNS;
    r.metaBits = entry.metaBits;
    r.generation = entry.generation;
    r.sharedLength = uint32_t(shared);
    r.restLength = uint32_t(path.size() - shared);
    r.type = entry.type;
    records_.push_back(r);
    // Starting a new block before the capacity is exceeded means a filled block is never
    // reallocated.
    if (blocks_.empty() || blocks_.back().size() + r.restLength > blocks_.back().capacity()) {
        blocks_.emplace_back();
        blocks_.back().reserve(std::max<size_t>(kBlockBytes, r.restLength));
    }
    blocks_.back().append(path, shared, std::string::npos);
    lastPath_.assign(path);
}

void SortedEntryList::forEach(const std::function<void(const Entry&)>& visit) const {
    Entry e;
    auto block = blocks_.begin();
    size_t at = 0;
    for (const Record& r : records_) {
        // Blocks are filled in order; a rest that did not fit began the next.
        if (r.restLength > 0 && at + r.restLength > block->size()) {
            ++block;
            at = 0;
        }
        // The shared length never exceeds the previous path's, so this only shortens what the last
        // round left in `e`.
        e.path.resize(r.sharedLength);
        e.path.append(*block, at, r.restLength);
        at += r.restLength;
        e.type = r.type;
        e.inode = r.inode;
        e.parentInode = r.parentInode;
        e.size = r.size;
        e.mtimeNS = r.mtimeNS;
        e.metaBits = r.metaBits;
        e.generation = r.generation;
        visit(e);
    }
}

std::vector<Entry> SortedEntryList::entries() const {
    std::vector<Entry> out;
    out.reserve(records_.size());
    forEach([&](const Entry& e) { out.push_back(e); });
    return out;
}

}  // namespace tr::SnapshotIndex
