/*
 * Builds the tree in phases whose order matters. build inserts the rows, finding folders through a
 * hash of paths and linking children in lists; orderChildren renumbers the nodes so that siblings
 * are adjacent; totalUp replaces the spent links with sums; reindex refills the hash with the new
 * numbers. The reading methods rely on that final layout. Node paths are views into the prepared
 * result or into ownedPaths_, so they last only as long as the tree that holds both.
 */
#include "app/core/comparison/DiffTree.hpp"

#include <QCollatorSortKey>

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <numeric>

#include "app/core/common/FileNameCollator.hpp"

namespace tr::app {

namespace {

constexpr uint32_t kCheckEvery = 4096;

// A path the tree can take spans of as it is: "/a/b", no empty component.
bool isClean(std::string_view path) {
    // The size test excludes both "" and "/". A path without a leading slash fails as well, and
    // cleaned() then gives it one.
    return path.size() > 1 && path.front() == '/' && path.back() != '/' && path.find("//") == std::string_view::npos;
}

// "//a///b/" becomes "/a/b"; only slashes or nothing becomes "".
std::string cleaned(std::string_view path) {
    std::string out;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (end > pos) out.append("/").append(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    // Saturates upwards only, which suits sums of sizes that fileSizeOf has already kept from
    // being negative.
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

}  // namespace

void* DiffTree::mapPages(size_t bytes) {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, not null, and a standard container expects its
    // allocator to throw.
    if (at == MAP_FAILED) throw std::bad_alloc();
    return at;
}

void DiffTree::unmapPages(void* at, size_t bytes) { ::munmap(at, bytes); }

uint32_t DiffTree::add(const Record& r) {
    // A new chunk starts at every 4096th node: node 4096 is slot 0 of chunk 1. Growing chunks_
    // moves the chunks' buffers by pointer, so references to records stay valid across add.
    if ((count_ & kChunkMask) == 0) chunks_.emplace_back(size_t{1} << kChunkBits);
    mut(count_) = r;
    return count_++;
}

std::string_view DiffTree::pathOf(const Record& r) const {
    const size_t length = r.lengthAndType >> 3;
    // Must come before the owned test, because kRootPath has all bits set and so the kOwnedPath
    // bit too.
    if (r.pathSource == kRootPath) return "/";
    if (r.pathSource & kOwnedPath) return std::string_view(ownedPaths_[r.pathSource & ~kOwnedPath].path).substr(0, length);
    // A folder borrows the path of a row below it: "/a" may hold the index of the row "/a/b/c"
    // with length 2.
    return std::string_view(source_->row(r.pathSource).path).substr(0, length);
}

// Holds only once orderChildren has run. If node 0 has firstChild 1 and node 1 has firstChild 3,
// node 0 has the children 1 and 2.
uint32_t DiffTree::childCountOf(uint32_t i) const {
    // Children are handed out in node order, so the next node's first child
    // ends this node's children.
    return (i + 1 < count_ ? record(i + 1).firstChild : count_) - record(i).firstChild;
}

uint32_t DiffTree::rowOf(const Record& r) const {
    // Without the row bit, pathSource merely lends the node its name, and the row it points to
    // belongs to a node further down.
    if (!(r.lengthAndType & 4)) return kNone;
    return r.pathSource & kOwnedPath ? ownedPaths_[r.pathSource & ~kOwnedPath].row : r.pathSource;
}

int64_t DiffTree::fileSizeOf(const Record& r) const {
    const uint32_t index = rowOf(r);
    if (index == kNone || static_cast<DiffResult::EntryType>(r.lengthAndType & 3) != DiffResult::EntryType::file)
        return 0;
    const auto& row = source_->row(index);
    // A deleted entry counts with its old size, as does one with no new size recorded; if neither
    // is known it counts 0.
    const int64_t size = (row.kind == ChangeKind::deleted || !row.newSize) ? row.oldSize.value_or(0) : *row.newSize;
    return std::max<int64_t>(size, 0);
}

DiffTree::Node DiffTree::node(uint32_t i) const {
    const Record& r = record(i);
    Node n;
    const auto path = pathOf(r);
    n.pathData = path.data();
    n.pathLength = static_cast<uint32_t>(path.size());
    // For "/a/bc" the last slash is at 2, so the name starts at 3.
    n.nameOffset = i == kRoot ? 1 : static_cast<uint32_t>(path.rfind('/') + 1);
    n.fileSize = fileSizeOf(r);
    n.changedFileSize = r.changedFileSize;
    n.changeCount = r.changeCount;
    n.parent = r.parent;
    n.row = rowOf(r);
    n.firstChild = r.firstChild;
    n.childCount = childCountOf(i);
    n.position = position(i);
    n.type = static_cast<DiffResult::EntryType>(r.lengthAndType & 3);
    return n;
}

std::string_view DiffTree::displayName(uint32_t i) const {
    if (i == kRoot) return volumeName_;
    const auto path = pathOf(record(i));
    return path.substr(path.rfind('/') + 1);
}

// Gives the slot that holds the path, or the empty one where it belongs. The table size must be a
// power of two for the mask, and one slot must be empty or the probe for a new path would not end.
// The pointer is invalid after grow().
uint32_t* DiffTree::slot(std::string_view path, size_t hash) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask)
        if (slots_[i] == kNone || pathOf(record(slots_[i])) == path) return &slots_[i];
}

void DiffTree::grow() {
    // Sizes run 64, 128, 256, ..., which keeps them powers of two.
    PageVector<uint32_t> old(std::max<size_t>(slots_.size() * 2, 64), kNone);
    // After the swap slot() probes the new, empty table, while `old` keeps the entries still to be
    // placed.
    old.swap(slots_);
    for (uint32_t id : old)
        if (id != kNone) {
            const auto path = pathOf(record(id));
            *slot(path, std::hash<std::string_view>{}(path)) = id;
        }
}

uint32_t DiffTree::find(std::string_view path) const {
    // Needed before the mask is formed: a size of 0 would wrap it to the largest value.
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(path) & mask;; i = (i + 1) & mask) {
        if (slots_[i] == kNone) return kNone;
        if (pathOf(record(slots_[i])) == path) return slots_[i];
    }
}

std::shared_ptr<const DiffTree> DiffTree::build(const DiffPresentation& presentation, std::string volumeName,
                                                const std::atomic<bool>* cancelled) {
    const std::function<bool()> stopped = [cancelled] {
        return cancelled && cancelled->load(std::memory_order_relaxed);
    };
    std::shared_ptr<DiffTree> tree(new DiffTree);
    auto& t = *tree;
    t.source_ = presentation.source;
    t.volumeName_ = std::move(volumeName);
    t.generation_ = presentation.generation;
    constexpr uint32_t kDirectory = static_cast<uint32_t>(DiffResult::EntryType::directory);
    Record root{};
    root.link = {kNone, kNone};
    root.pathSource = kRootPath;
    root.lengthAndType = 1u << 3 | kDirectory;
    root.firstChild = root.parent = kNone;
    t.add(root);
    t.grow();
    *t.slot("/", std::hash<std::string_view>{}("/")) = kRoot;

    // Consecutive rows mostly share folders (results come in path order):
    // the nodes of the previous path's components are reused without a hash.
    std::string_view previous;
    // After "/a/b/c" the chain holds the ends 2, 4 and 6. For "/a/b/d" the first two components
    // are reused; the third has the same end but other text, so only it is hashed.
    std::vector<std::pair<size_t, uint32_t>> chain;  // component end in `previous`, node

    for (size_t k = 0; k < presentation.rows.size(); ++k) {
        if (k % kCheckEvery == 0 && stopped()) return nullptr;
        const uint32_t rowIndex = presentation.rows[k];
        const auto& row = presentation.source->row(rowIndex);
        std::string_view path = row.path;
        uint32_t source = rowIndex;
        if (!isClean(path)) {
            auto fixed = cleaned(path);
            if (fixed.empty()) continue;
            source = kOwnedPath | static_cast<uint32_t>(t.ownedPaths_.size());
            // The view must point at the string inside the deque, not at `fixed`, because nodes go
            // on naming themselves by it.
            path = t.ownedPaths_.emplace_back(OwnedPath{std::move(fixed), rowIndex}).path;
        }
        if (path.size() >= (size_t{1} << 29)) continue;  // beyond what the length field holds; no file system makes one
        uint32_t current = kRoot;
        bool reusing = true;
        size_t depth = 0;
        for (size_t pos = 1; pos <= path.size(); ++depth) {
            size_t end = path.find('/', pos);
            if (end == std::string_view::npos) end = path.size();
            // Comparing this one component is enough: `reusing` is still set only if all before it
            // matched at the same positions.
            if (reusing && depth < chain.size() && chain[depth].first == end &&
                previous.compare(pos, end - pos, path.substr(pos, end - pos)) == 0) {
                current = chain[depth].second;
            } else {
                // Once a component differs, the deeper chain entries lie under another folder,
                // even where their names agree.
                reusing = false;
                const auto prefix = path.substr(0, end);
                const size_t hash = std::hash<std::string_view>{}(prefix);
                uint32_t* at = t.slot(prefix, hash);
                if (*at == kNone) {
                    Record n{};
                    n.link = {kNone, kNone};
                    n.pathSource = source;
                    // A new node counts as a directory without a row until a row with exactly this
                    // path sets both.
                    n.lengthAndType = static_cast<uint32_t>(end) << 3 | kDirectory;
                    n.firstChild = kNone;
                    const uint32_t id = t.add(n);
                    auto& parent = t.mut(current);
                    // lastChild makes appending constant in time, and nextSibling keeps the
                    // children in the order met.
                    if (parent.firstChild == kNone) parent.firstChild = id;
                    else t.mut(parent.link.lastChild).link.nextSibling = id;
                    parent.link.lastChild = id;
                    *at = id;
                    // Grows beyond three quarters full: with 64 slots, at the 49th node. It has to
                    // follow the write through `at`, which grow() leaves dangling.
                    if (size_t(t.count_) * 4 > t.slots_.size() * 3) t.grow();
                    current = id;
                } else {
                    current = *at;
                }
                if (depth < chain.size()) chain.resize(depth);
                chain.emplace_back(end, current);
            }
            pos = end + 1;
        }
        // A path shorter than the previous one leaves entries too many: "/a" after "/a/b/c" keeps
        // just the first.
        chain.resize(depth);
        previous = path;
        auto& n = t.mut(current);
        // A later row with the same path replaces an earlier one.
        n.pathSource = source;
        // The length bits stay as they are, since the row's path is the very text the node already
        // had. The type is replaced, so a node first met as a folder takes the row's own type.
        n.lengthAndType = (n.lengthAndType & ~7u) | 4u | static_cast<uint32_t>(row.type);
    }

    if (!t.orderChildren(stopped)) return nullptr;
    t.totalUp();
    t.reindex();
    return tree;
}

bool DiffTree::orderChildren(const std::function<bool()>& stopped) {
    // Nodes renumbered breadth first, each node's children in file-name
    // order, so that siblings sit side by side and need no list of their
    // own. order[new] = old.
    PageVector<uint32_t> order(count_);
    // `order` is the queue of the breadth-first walk and its result at once: children are appended
    // at `next` while k reads from the front.
    order[0] = kRoot;
    uint32_t next = 1;
    const QCollator& collator = fileNameCollator();
    std::vector<uint32_t> group;
    std::vector<QCollatorSortKey> keys;
    std::vector<uint32_t> sorted;
    for (uint32_t k = 0; k < count_; ++k) {
        if (k % kCheckEvery == 0 && stopped()) return false;
        auto& n = mut(order[k]);
        group.clear();
        // The list has to be read out before the next statement overwrites firstChild, its head.
        for (uint32_t c = n.firstChild; c != kNone; c = record(c).link.nextSibling) group.push_back(c);
        // From here on a number in the new order. It is set for childless nodes too, because
        // childCountOf takes the difference between neighbours.
        n.firstChild = next;
        if (group.size() > 1) {
            keys.clear();
            for (uint32_t c : group) {
                const auto path = pathOf(record(c));
                const auto name = path.substr(path.rfind('/') + 1);
                // Sort keys are made once per child, so the sort compares finished keys instead of
                // collating the names each time.
                keys.push_back(collator.sortKey(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))));
            }
            sorted.resize(group.size());
            std::iota(sorted.begin(), sorted.end(), 0u);
            // Sorts positions in `group`, so keys and nodes stay paired. Names the collator holds
            // equal keep the order in which they were met.
            std::stable_sort(sorted.begin(), sorted.end(),
                             [&](uint32_t a, uint32_t b) { return keys[a].compare(keys[b]) < 0; });
            for (uint32_t s : sorted) order[next++] = group[s];
        } else {
            for (uint32_t c : group) order[next++] = c;
        }
    }
    keys = {};

    // The records moved into the new order in place, one cycle at a time.
    for (uint32_t k = 0; k < count_; ++k) {
        // Either the record is already in its place or an earlier cycle has put it there.
        if (order[k] == k) continue;
        // The cycle overwrites position k first, so its record is saved for the end. With order 0,
        // 2, 3, 1, position 1 takes record 2, position 2 takes record 3, and position 3 gets the
        // saved record 1.
        const Record first = record(k);
        uint32_t j = k;
        for (;;) {
            const uint32_t from = order[j];
            order[j] = j;
            if (from == k) {
                mut(j) = first;
                break;
            }
            mut(j) = record(from);
            j = from;
        }
    }
    return true;
}

// Needs the final numbering from orderChildren. The first loop sets parents and each node's own
// share, the second adds the children's totals. The root gets no parent and keeps kNone.
void DiffTree::totalUp() {
    for (uint32_t i = 0; i < count_; ++i) {
        auto& n = mut(i);
        const uint32_t end = i + 1 < count_ ? record(i + 1).firstChild : count_;
        for (uint32_t c = n.firstChild; c < end; ++c) mut(c).parent = i;
        n.changedFileSize = fileSizeOf(n);  // the build's links are spent
        n.changeCount = rowOf(n) == kNone ? 0 : 1;
    }
    // Children come after their parent: the last nodes are summed first.
    for (uint32_t i = count_; i-- > 0;) {
        auto& n = mut(i);
        const uint32_t first = n.firstChild, count = childCountOf(i);
        for (uint32_t c = first; c < first + count; ++c) {
            // A folder without a row, holding changed files of 5 and 7 bytes, ends with a size of
            // 12 and a count of 2.
            n.changedFileSize = saturatingAdd(n.changedFileSize, record(c).changedFileSize);
            n.changeCount += record(c).changeCount;
        }
    }
}

void DiffTree::reindex() {
    // The slots still hold the numbers from before the reordering. The table keeps its size, since
    // the number of nodes is unchanged.
    std::fill(slots_.begin(), slots_.end(), kNone);
    for (uint32_t i = 0; i < count_; ++i) {
        const auto path = pathOf(record(i));
        *slot(path, std::hash<std::string_view>{}(path)) = i;
    }
}

std::vector<std::pair<uint32_t, int>> DiffTree::flatten(const std::set<std::string, std::less<>>& expanded) const {
    std::vector<std::pair<uint32_t, int>> out;
    auto visit = [&](auto& self, uint32_t i, int depth) -> void {
        out.emplace_back(i, depth);
        const uint32_t count = childCountOf(i);
        // A closed folder hides all below it, even folders that are in `expanded` themselves. The
        // root is no exception: without "/" in the set only the root is returned.
        if (count == 0 || !expanded.contains(pathOf(record(i)))) return;
        for (uint32_t c = 0; c < count; ++c) self(self, child(i, c), depth + 1);
    };
    visit(visit, kRoot, 0);
    return out;
}

}  // namespace tr::app
