// The in-memory index of one file-system tree: one entry per object, keyed
// by its path from the tree's root. Path keys compare byte-exact.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tr::SnapshotIndex {

inline constexpr int64_t maxMaterializedDiffRows = 250000;

enum class EntryType : uint8_t { file = 1, directory = 2, symlink = 3, other = 4 };

// None for every value outside 1...4.
std::optional<EntryType> entryTypeFromRaw(int64_t raw);
inline uint8_t rawValue(EntryType t) { return static_cast<uint8_t>(t); }
// The bare raw number; decoding another number throws a json exception.
void to_json(nlohmann::json& j, const EntryType& t);
void from_json(const nlohmann::json& j, EntryType& t);

struct Entry {
    EntryType type = EntryType::file;
    std::string path;           // "/" for the root, else "/a/b"
    uint64_t inode = 0;
    uint64_t parentInode = 0;   // 0 for the root
    int64_t size = 0;           // regular files only
    int64_t mtimeNS = 0;        // nanoseconds since 1970
    int64_t metaBits = 0;       // metaSignature(...)
    int64_t generation = 0;     // content version of regular files, else 0

    bool operator==(const Entry&) const = default;
    // Covers all eight fields in order.
    size_t hash() const noexcept;

    // FNV-1a over the four whole words: permission bits (mode & 0xfff),
    // owner, group, file flags.
    static int64_t metaSignature(uint32_t mode, uint32_t uid, uint32_t gid, uint32_t flags);
};

// Whether a regular file's content was rewritten, without reading it: the
// fallback when non-zero, else a hash of the file's physical extents, else
// its status-change time; 0 when nothing can be learnt.
int64_t contentVersion(const std::string& path, uint32_t fallbackGeneration);
// The same for `name` under the directory `dirfd`, opened without following
// a link: a walker that holds the folder need not trust its path.
int64_t contentVersionAt(int dirfd, const char* name, uint32_t fallbackGeneration);

// The one path hash of the process: shards, buckets and map lookups.
struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view p) const noexcept { return std::hash<std::string_view>{}(p); }
    // Deliberately not noexcept: the standard library then keeps each
    // node's hash, so a lookup does not rehash every path it passes.
    size_t operator()(const Entry& e) const { return (*this)(std::string_view(e.path)); }
};
struct PathEqual {
    using is_transparent = void;
    static std::string_view key(std::string_view p) { return p; }
    static std::string_view key(const Entry& e) { return e.path; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept { return key(a) == key(b); }
};

// A map from path to entry that stores each path once (inside its entry).
class EntryMap {
    using Set = std::unordered_set<Entry, PathHash, PathEqual>;

public:
    using const_iterator = Set::const_iterator;

    EntryMap() = default;
    explicit EntryMap(size_t capacity) { set_.reserve(capacity); }

    const Entry* find(std::string_view path) const {
        auto it = set_.find(path);
        return it == set_.end() ? nullptr : &*it;
    }
    bool contains(std::string_view path) const { return set_.find(path) != set_.end(); }
    // Stores the entry under its path, replacing one stored there.
    void insert(Entry entry);
    std::optional<Entry> removeValue(std::string_view path);

    size_t size() const { return set_.size(); }
    bool empty() const { return set_.empty(); }
    void reserve(size_t n) { set_.reserve(n); }
    const_iterator begin() const { return set_.begin(); }
    const_iterator end() const { return set_.end(); }

private:
    Set set_;
};

// A whole tree in 16 maps by path hash, so building and comparing run one
// task per shard without locks. Shared by reference, never copied; shard
// indices hold only inside one process.
class ShardedEntries {
public:
    static constexpr size_t shardCount = 16;
    static size_t shardIndex(std::string_view path) { return PathHash{}(path) & (shardCount - 1); }

    ShardedEntries() = default;
    // Exactly 16 buckets, bucket i holding only entries of shard i; a path
    // repeated within a bucket keeps its later entry. Builds concurrently.
    explicit ShardedEntries(std::vector<std::vector<Entry>> buckets);
    ShardedEntries(const ShardedEntries&) = delete;
    ShardedEntries& operator=(const ShardedEntries&) = delete;
    ShardedEntries(ShardedEntries&&) = default;
    ShardedEntries& operator=(ShardedEntries&&) = default;

    size_t count() const;
    bool isEmpty() const;
    const Entry* operator[](std::string_view path) const { return shards[shardIndex(path)].find(path); }
    void insert(Entry entry);
    std::optional<Entry> removeValue(std::string_view path);

    // Shard 0 first, shard 15 last; unordered within a shard.
    template <class F>
    void forEachEntry(F&& f) const {
        for (const auto& shard : shards)
            for (const auto& e : shard) f(e);
    }
    std::vector<Entry> allEntries() const;
    // The union sorted by path (byte order); `newer` wins for shared paths.
    std::vector<Entry> combinedSorted(const ShardedEntries& newer) const;

    std::array<EntryMap, shardCount> shards;
};

}  // namespace tr::SnapshotIndex

template <>
struct std::hash<tr::SnapshotIndex::Entry> {
    size_t operator()(const tr::SnapshotIndex::Entry& e) const noexcept { return e.hash(); }
};
