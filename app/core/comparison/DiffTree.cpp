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

std::shared_ptr<const DiffTree> DiffTree::build(const DiffPresentation& presentation, std::string volumeName,
                                                const std::atomic<bool>* cancelled) {
    auto stopped = [cancelled] { return cancelled && cancelled->load(std::memory_order_relaxed); };
    std::shared_ptr<DiffTree> tree(new DiffTree);
    tree->source_ = presentation.source;
    tree->volumeName_ = std::move(volumeName);
    tree->generation_ = presentation.generation;
    auto& nodes = tree->nodes_;
    Node root;
    root.path = "/";
    nodes.push_back(root);
    tree->byPath_.reserve(presentation.rows.size() * 2 + 1);
    tree->byPath_.emplace(root.path, kRoot);

    // Children in the order they were first met, as singly linked lists.
    std::vector<uint32_t> firstChild{kNone}, lastChild{kNone}, nextSibling{kNone};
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
            path = tree->ownedPaths_.emplace_back(std::move(fixed));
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
                auto [it, inserted] = tree->byPath_.try_emplace(path.substr(0, end), static_cast<uint32_t>(nodes.size()));
                if (inserted) {
                    Node n;
                    n.path = path.substr(0, end);
                    n.name = path.substr(pos, end - pos);
                    n.parent = current;
                    const uint32_t id = it->second;
                    nodes.push_back(n);
                    firstChild.push_back(kNone);
                    lastChild.push_back(kNone);
                    nextSibling.push_back(kNone);
                    if (lastChild[current] == kNone) firstChild[current] = id;
                    else nextSibling[lastChild[current]] = id;
                    lastChild[current] = id;
                }
                current = it->second;
                if (depth < chain.size()) chain.resize(depth);
                chain.emplace_back(end, current);
            }
            pos = end + 1;
        }
        chain.resize(depth);
        previous = path;
        auto& n = nodes[current];
        n.row = rowIndex;  // a later row with the same path replaces an earlier one
        n.type = row.type;
        n.fileSize = (row.kind == ChangeKind::deleted || !row.newSize) ? row.oldSize.value_or(0) : *row.newSize;
    }

    // Totals, bottom up: every node comes after its parent in the arena.
    for (auto& n : nodes) {
        n.fileSize = n.type == DiffResult::EntryType::file ? std::max<int64_t>(n.fileSize, 0) : 0;
        n.changedFileSize = n.fileSize;
        n.changeCount = n.row == kNone ? 0 : 1;
    }
    for (size_t i = nodes.size() - 1; i > 0; --i) {
        auto& parent = nodes[nodes[i].parent];
        parent.changedFileSize = saturatingAdd(parent.changedFileSize, nodes[i].changedFileSize);
        parent.changeCount += nodes[i].changeCount;
    }

    // Children in file-name order, one sort key per name.
    auto& children = tree->children_;
    children.reserve(nodes.size());
    const QCollator& collator = fileNameCollator();
    std::vector<uint32_t> group;
    std::vector<QCollatorSortKey> keys;
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < nodes.size(); ++i) {
        if (i % kCheckEvery == 0 && stopped()) return nullptr;
        group.clear();
        for (uint32_t c = firstChild[i]; c != kNone; c = nextSibling[c]) group.push_back(c);
        nodes[i].firstChild = static_cast<uint32_t>(children.size());
        nodes[i].childCount = static_cast<uint32_t>(group.size());
        if (group.size() > 1) {
            keys.clear();
            for (uint32_t c : group) {
                const auto name = nodes[c].name;
                keys.push_back(collator.sortKey(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))));
            }
            order.resize(group.size());
            std::iota(order.begin(), order.end(), 0u);
            std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a].compare(keys[b]) < 0; });
            for (uint32_t o : order) children.push_back(group[o]);
        } else {
            children.insert(children.end(), group.begin(), group.end());
        }
        for (uint32_t p = 0; p < nodes[i].childCount; ++p) nodes[children[nodes[i].firstChild + p]].position = p;
    }
    return tree;
}

uint32_t DiffTree::find(std::string_view path) const {
    auto it = byPath_.find(path);
    return it == byPath_.end() ? kNone : it->second;
}

std::vector<std::pair<uint32_t, int>> DiffTree::flatten(const std::set<std::string, std::less<>>& expanded) const {
    std::vector<std::pair<uint32_t, int>> out;
    auto visit = [&](auto& self, uint32_t i, int depth) -> void {
        out.emplace_back(i, depth);
        const auto& n = nodes_[i];
        if (n.childCount == 0 || !expanded.contains(n.path)) return;
        for (uint32_t c = 0; c < n.childCount; ++c) self(self, child(i, c), depth + 1);
    };
    visit(visit, kRoot, 0);
    return out;
}

}  // namespace tr::app
