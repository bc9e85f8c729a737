// The folder tree of a comparison's shown rows: one node per path component
// that leads to a changed entry, the volume as the root, per-folder totals,
// children in file-name order. Nodes live in one arena and name themselves
// by spans of the result's paths; a hash finds a node by its path.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/core/comparison/DiffPresentation.hpp"

namespace tr::app {

class DiffTree {
public:
    static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    static constexpr uint32_t kRoot = 0;

    struct Node {
        std::string_view path;  // the node's id: "/" for the root, else "/a/b"
        std::string_view name;  // empty for the root (its name is the volume's)
        uint32_t parent = kNone;
        uint32_t row = kNone;  // index into the result of the row at exactly this path
        uint32_t firstChild = 0;
        uint32_t childCount = 0;
        uint32_t position = 0;  // among its parent's children
        DiffResult::EntryType type = DiffResult::EntryType::directory;
        int64_t fileSize = 0;
        int64_t changedFileSize = 0;  // saturating
        int64_t changeCount = 0;
    };

    // The rows of `presentation` (indices into its source), in its order.
    // Null when `cancelled` was set on the way. Rows whose path is empty or
    // only slashes stay out.
    static std::shared_ptr<const DiffTree> build(const DiffPresentation& presentation, std::string volumeName,
                                         const std::atomic<bool>* cancelled = nullptr);

    size_t size() const { return nodes_.size(); }
    const Node& node(uint32_t i) const { return nodes_[i]; }
    uint32_t child(uint32_t parent, uint32_t n) const { return children_[nodes_[parent].firstChild + n]; }
    const std::string& volumeName() const { return volumeName_; }
    // The name shown for a node: the volume's name for the root.
    std::string_view displayName(uint32_t i) const { return i == kRoot ? std::string_view(volumeName_) : nodes_[i].name; }
    // Byte-exact lookup by path.
    uint32_t find(std::string_view path) const;
    size_t generation() const { return generation_; }
    const std::shared_ptr<const PreparedDiff>& source() const { return source_; }
    const DiffResult::Row* row(uint32_t i) const {
        return nodes_[i].row == kNone ? nullptr : &source_->row(nodes_[i].row);
    }

    // The visible nodes with their depths, the root first; a node's children
    // follow it while its path is in `expanded`.
    std::vector<std::pair<uint32_t, int>> flatten(const std::set<std::string, std::less<>>& expanded) const;

private:
    DiffTree() = default;
    std::shared_ptr<const PreparedDiff> source_;
    std::string volumeName_;
    size_t generation_ = 0;
    std::vector<Node> nodes_;
    std::vector<uint32_t> children_;
    std::unordered_map<std::string_view, uint32_t> byPath_;
    // Cleaned copies of paths with repeated or trailing slashes; a deque so
    // spans into them stay put.
    std::deque<std::string> ownedPaths_;
};

}  // namespace tr::app
