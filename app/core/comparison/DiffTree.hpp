// The folder tree of a comparison's shown rows: one node per path component
// that leads to a changed entry, the volume as the root, per-folder totals,
// children in file-name order. Nodes live in one arena, each node's children
// side by side, and name themselves by spans of the result's paths; a hash
// finds a node by its path.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/comparison/DiffPresentation.hpp"

namespace tr::app {

class DiffTree {
public:
    static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    static constexpr uint32_t kRoot = 0;

    // A node as the views read it, made on request from the compact record
    // the tree keeps.
    struct Node {
        const char* pathData = "/";
        int64_t fileSize = 0;
        int64_t changedFileSize = 0;  // saturating
        int64_t changeCount = 0;
        uint32_t pathLength = 1;
        uint32_t nameOffset = 1;  // the name is the path from here on
        uint32_t parent = kNone;
        uint32_t row = kNone;  // index into the result of the row at exactly this path
        uint32_t firstChild = 0;
        uint32_t childCount = 0;
        uint32_t position = 0;  // among its parent's children
        DiffResult::EntryType type = DiffResult::EntryType::directory;

        // The node's id: "/" for the root, else "/a/b".
        std::string_view path() const { return {pathData, pathLength}; }
        // Empty for the root (its name is the volume's).
        std::string_view name() const { return path().substr(nameOffset); }
    };

    // The rows of `presentation` (indices into its source), in its order.
    // Null when `cancelled` was set on the way. Rows whose path is empty or
    // only slashes stay out.
    static std::shared_ptr<const DiffTree> build(const DiffPresentation& presentation, std::string volumeName,
                                         const std::atomic<bool>* cancelled = nullptr);

    size_t size() const { return count_; }
    Node node(uint32_t i) const;
    // What node(i).parent and node(i).position give, without making the
    // rest: item views ask for parents in loops over whole selections.
    uint32_t parent(uint32_t i) const { return record(i).parent; }
    uint32_t position(uint32_t i) const { return i == kRoot ? 0 : i - record(record(i).parent).firstChild; }
    // Siblings are neighbours in the arena: a node's children are
    // firstChild, firstChild + 1, ...
    uint32_t child(uint32_t parent, uint32_t n) const { return record(parent).firstChild + n; }
    const std::string& volumeName() const { return volumeName_; }
    // The name shown for a node: the volume's name for the root.
    std::string_view displayName(uint32_t i) const;
    // Byte-exact lookup by path.
    uint32_t find(std::string_view path) const;
    size_t generation() const { return generation_; }
    const std::shared_ptr<const PreparedDiff>& source() const { return source_; }
    const DiffResult::Row* row(uint32_t i) const {
        const uint32_t r = rowOf(record(i));
        return r == kNone ? nullptr : &source_->row(r);
    }

    // The visible nodes with their depths, the root first; a node's children
    // follow it while its path is in `expanded`.
    std::vector<std::pair<uint32_t, int>> flatten(const std::set<std::string, std::less<>>& expanded) const;

private:
    // 28 bytes a node: a comparison of 250,000 rows makes about twice as
    // many nodes, and the old tree stays on screen while the next is built.
    // A node's row is not kept but found as the one that named the node.
    // The parent is kept: item views ask for it in loops over selections.
    struct [[gnu::packed]] Record {
        union {
            int64_t changedFileSize;
            // While building: the children in the order met.
            struct {
                uint32_t lastChild;
                uint32_t nextSibling;
            } link;
        };
        uint32_t pathSource;     // kRootPath, a row index, or kOwnedPath | index into ownedPaths_
        uint32_t lengthAndType;  // path length << 3 | has a row << 2 | entry type
        uint32_t firstChild;     // while building, the first child met
        uint32_t changeCount;
        uint32_t parent;
    };
    static_assert(sizeof(Record) == 28);
    static constexpr uint32_t kRootPath = kNone;
    static constexpr uint32_t kOwnedPath = 0x80000000u;
    // Records in fixed chunks: the arena grows without moving or copying.
    static constexpr uint32_t kChunkBits = 12;
    static constexpr uint32_t kChunkMask = (1u << kChunkBits) - 1;

    // The tree's big blocks straight from the kernel, and back to it when
    // freed: through the allocator, a freed tree's pages stayed resident
    // in the arena of the thread that built it.
    static void* mapPages(size_t bytes);
    static void unmapPages(void* at, size_t bytes);
    template <class T>
    struct PageAllocator {
        using value_type = T;
        PageAllocator() = default;
        template <class U>
        PageAllocator(const PageAllocator<U>&) {}
        T* allocate(size_t n) { return static_cast<T*>(mapPages(n * sizeof(T))); }
        void deallocate(T* at, size_t n) { unmapPages(at, n * sizeof(T)); }
        bool operator==(const PageAllocator&) const { return true; }
    };
    template <class T>
    using PageVector = std::vector<T, PageAllocator<T>>;

    DiffTree() = default;
    const Record& record(uint32_t i) const { return chunks_[i >> kChunkBits][i & kChunkMask]; }
    Record& mut(uint32_t i) { return chunks_[i >> kChunkBits][i & kChunkMask]; }
    uint32_t add(const Record& r);
    std::string_view pathOf(const Record& r) const;
    uint32_t childCountOf(uint32_t i) const;
    uint32_t rowOf(const Record& r) const;
    int64_t fileSizeOf(const Record& r) const;
    // Open addressing over node indices, keyed by the nodes' paths.
    uint32_t* slot(std::string_view path, size_t hash);
    void grow();
    // The build's steps after the insertion of every row: false when cancelled.
    bool orderChildren(const std::function<bool()>& stopped);
    void totalUp();
    void reindex();

    std::shared_ptr<const PreparedDiff> source_;
    std::string volumeName_;
    size_t generation_ = 0;
    std::vector<PageVector<Record>> chunks_;
    uint32_t count_ = 0;
    PageVector<uint32_t> slots_;
    // Cleaned copies of paths with repeated or trailing slashes; a deque so
    // spans into them stay put.
    struct OwnedPath {
        std::string path;
        uint32_t row;
    };
    std::deque<OwnedPath> ownedPaths_;
};

}  // namespace tr::app
