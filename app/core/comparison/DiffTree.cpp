#include "app/core/comparison/DiffTree.hpp"

#include <QCollatorSortKey>

#include <algorithm>
#include <numeric>

#include "app/core/FileNameCollator.hpp"

namespace tr::app {

namespace {

constexpr uint32_t kCheckEvery = 4096;

// A path the tree can take spans of as it is: "/a/b", no empty component.
bool isClean(std::string_view path) {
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
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

}  // namespace

uint32_t DiffTree::add(const Node& n) {
    if ((count_ & kChunkMask) == 0) chunks_.push_back(std::make_unique<Node[]>(size_t{1} << kChunkBits));
    mut(count_) = n;
    return count_++;
}

uint32_t* DiffTree::slot(std::string_view path, size_t hash) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask)
        if (slots_[i] == kNone || node(slots_[i]).path() == path) return &slots_[i];
}

void DiffTree::grow() {
    std::vector<uint32_t> old(std::max<size_t>(slots_.size() * 2, 64), kNone);
    old.swap(slots_);
    for (uint32_t id : old)
        if (id != kNone) {
            const auto path = node(id).path();
            *slot(path, std::hash<std::string_view>{}(path)) = id;
        }
}

uint32_t DiffTree::find(std::string_view path) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(path) & mask;; i = (i + 1) & mask) {
        if (slots_[i] == kNone) return kNone;
        if (node(slots_[i]).path() == path) return slots_[i];
    }
}

std::shared_ptr<const DiffTree> DiffTree::build(const DiffPresentation& presentation, std::string volumeName,
                                                const std::atomic<bool>* cancelled) {
    auto stopped = [cancelled] { return cancelled && cancelled->load(std::memory_order_relaxed); };
    std::shared_ptr<DiffTree> tree(new DiffTree);
    auto& t = *tree;
    t.source_ = presentation.source;
    t.volumeName_ = std::move(volumeName);
    t.generation_ = presentation.generation;
    // While building, firstChild and childCount hold a node's first and last
    // child and position its next sibling: the children in the order met.
    Node root;
    root.firstChild = root.childCount = kNone;
    t.add(root);
    t.grow();
    *t.slot("/", std::hash<std::string_view>{}("/")) = kRoot;

    // Consecutive rows mostly share folders (results come in path order):
    // the nodes of the previous path's components are reused without a hash.
    std::string_view previous;
    std::vector<std::pair<size_t, uint32_t>> chain;  // component end in `previous`, node

    for (size_t k = 0; k < presentation.rows.size(); ++k) {
        if (k % kCheckEvery == 0 && stopped()) return nullptr;
        const uint32_t rowIndex = presentation.rows[k];
        const auto& row = presentation.source->row(rowIndex);
        std::string_view path = row.path;
        if (!isClean(path)) {
            auto fixed = cleaned(path);
            if (fixed.empty()) continue;
            path = t.ownedPaths_.emplace_back(std::move(fixed));
        }
        uint32_t current = kRoot;
        bool reusing = true;
        size_t depth = 0;
        for (size_t pos = 1; pos <= path.size(); ++depth) {
            size_t end = path.find('/', pos);
            if (end == std::string_view::npos) end = path.size();
            if (reusing && depth < chain.size() && chain[depth].first == end &&
                previous.compare(pos, end - pos, path.substr(pos, end - pos)) == 0) {
                current = chain[depth].second;
            } else {
                reusing = false;
                const auto prefix = path.substr(0, end);
                const size_t hash = std::hash<std::string_view>{}(prefix);
                uint32_t* at = t.slot(prefix, hash);
                if (*at == kNone) {
                    Node n;
                    n.pathData = prefix.data();
                    n.pathLength = static_cast<uint32_t>(prefix.size());
                    n.nameOffset = static_cast<uint32_t>(pos);
                    n.parent = current;
                    n.firstChild = n.childCount = n.position = kNone;
                    const uint32_t id = t.add(n);
                    auto& parent = t.mut(current);
                    if (parent.childCount == kNone) parent.firstChild = id;
                    else t.mut(parent.childCount).position = id;
                    parent.childCount = id;
                    *at = id;
                    if (size_t(t.count_) * 2 > t.slots_.size()) t.grow();
                    current = id;
                } else {
                    current = *at;
                }
                if (depth < chain.size()) chain.resize(depth);
                chain.emplace_back(end, current);
            }
            pos = end + 1;
        }
        chain.resize(depth);
        previous = path;
        auto& n = t.mut(current);
        n.row = rowIndex;  // a later row with the same path replaces an earlier one
        n.type = row.type;
        n.fileSize = (row.kind == ChangeKind::deleted || !row.newSize) ? row.oldSize.value_or(0) : *row.newSize;
    }

    // Totals, bottom up: every node comes after its parent in the arena.
    for (uint32_t i = 0; i < t.count_; ++i) {
        auto& n = t.mut(i);
        n.fileSize = n.type == DiffResult::EntryType::file ? std::max<int64_t>(n.fileSize, 0) : 0;
        n.changedFileSize = n.fileSize;
        n.changeCount = n.row == kNone ? 0 : 1;
    }
    for (uint32_t i = t.count_ - 1; i > 0; --i) {
        const auto& n = t.node(i);
        auto& parent = t.mut(n.parent);
        parent.changedFileSize = saturatingAdd(parent.changedFileSize, n.changedFileSize);
        parent.changeCount += n.changeCount;
    }

    // Children in file-name order, one sort key per name.
    auto& children = t.children_;
    children.reserve(t.count_);
    const QCollator& collator = fileNameCollator();
    std::vector<uint32_t> group;
    std::vector<QCollatorSortKey> keys;
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < t.count_; ++i) {
        if (i % kCheckEvery == 0 && stopped()) return nullptr;
        auto& n = t.mut(i);
        group.clear();
        if (n.childCount != kNone)
            for (uint32_t c = n.firstChild; c != kNone; c = t.node(c).position) group.push_back(c);
        n.firstChild = static_cast<uint32_t>(children.size());
        n.childCount = static_cast<uint32_t>(group.size());
        if (group.size() > 1) {
            keys.clear();
            for (uint32_t c : group) {
                const auto name = t.node(c).name();
                keys.push_back(collator.sortKey(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))));
            }
            order.resize(group.size());
            std::iota(order.begin(), order.end(), 0u);
            std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a].compare(keys[b]) < 0; });
            for (uint32_t o : order) children.push_back(group[o]);
        } else {
            children.insert(children.end(), group.begin(), group.end());
        }
        for (uint32_t p = 0; p < n.childCount; ++p) t.mut(children[n.firstChild + p]).position = p;
    }
    t.mut(kRoot).position = 0;
    return tree;
}

std::vector<std::pair<uint32_t, int>> DiffTree::flatten(const std::set<std::string, std::less<>>& expanded) const {
    std::vector<std::pair<uint32_t, int>> out;
    auto visit = [&](auto& self, uint32_t i, int depth) -> void {
        out.emplace_back(i, depth);
        const auto& n = node(i);
        if (n.childCount == 0 || !expanded.contains(n.path())) return;
        for (uint32_t c = 0; c < n.childCount; ++c) self(self, child(i, c), depth + 1);
    };
    visit(visit, kRoot, 0);
    return out;
}

}  // namespace tr::app
