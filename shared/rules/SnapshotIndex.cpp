/*
 * Stores tree entries in hash maps keyed by path, split over shards by the hash of that path.
 * Single inserts, removals and lookups first derive the shard and then work in that one map, while
 * the bulk constructor fills the shards concurrently from buckets already split the same way.
 * Whole-tree reads walk the shards in turn, and only the combined listing sorts. The type
 * conversions and hashes at the top serve the entries themselves.
 */
#include "shared/rules/SnapshotIndex.hpp"

#include <algorithm>
#include <cassert>

#include <nlohmann/json.hpp>

#include "shared/runtime/DispatchQueue.hpp"

namespace tr::SnapshotIndex {

std::optional<EntryType> entryTypeFromRaw(int64_t raw) {
    // The range is checked before narrowing to eight bits, or 257 would pass as 1, a file.
    if (raw < 1 || raw > 4) return std::nullopt;
    return static_cast<EntryType>(raw);
}

void to_json(nlohmann::json& j, const EntryType& t) { j = rawValue(t); }

void from_json(const nlohmann::json& j, EntryType& t) {
    // A float such as 2.0 is refused too, because only JSON integers reach the range check.
    auto type = j.is_number_integer() ? entryTypeFromRaw(j.get<int64_t>()) : std::nullopt;
    if (!type) throw nlohmann::json::other_error::create(501, "invalid entry type " + j.dump(), &j);
    t = *type;
}

size_t Entry::hash() const noexcept {
    size_t h = std::hash<std::string_view>{}(path);
    // The running hash feeds into each step, so the same numbers in swapped fields generally give
    // a different result.
    auto mix = [&](uint64_t v) { h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(uint64_t(type));
    mix(inode);
    mix(parentInode);
    mix(uint64_t(size));
    mix(uint64_t(mtimeNS));
    mix(uint64_t(metaBits));
    mix(uint64_t(generation));
    return h;
}

int64_t Entry::metaSignature(uint32_t mode, uint32_t uid, uint32_t gid, uint32_t flags) {
    uint64_t h = 0xcbf29ce484222325ull;
    // The product wraps modulo 2^64 by design. The mode is hashed as given, so callers must mask
    // it to the permission bits first, or other bits alter the signature.
    for (uint64_t v : {uint64_t(mode), uint64_t(uid), uint64_t(gid), uint64_t(flags)}) h = (h ^ v) * 0x100000001b3ull;
    return static_cast<int64_t>(h);
}

void EntryMap::insert(Entry entry) {
    auto it = set_.find(std::string_view(entry.path));
    if (it == set_.end()) {
        set_.insert(std::move(entry));
        return;
    }
    // Reuse the node: the key (the path) is unchanged.
    auto node = set_.extract(it);
    // Elements inside a set are const; only the extracted node allows overwriting the entry, and
    // putting it back allocates no new one.
    node.value() = std::move(entry);
    set_.insert(std::move(node));
}

std::optional<Entry> EntryMap::removeValue(std::string_view path) {
    auto it = set_.find(path);
    if (it == set_.end()) return std::nullopt;
    auto node = set_.extract(it);
    return std::move(node.value());
}

ShardedEntries::ShardedEntries(std::vector<std::vector<Entry>> buckets) {
    assert(buckets.size() == shardCount);
    // Where assert is compiled out, this keeps buckets[i] valid for each shard: lacking buckets
    // become empty ones and surplus ones are dropped.
    buckets.resize(shardCount);
    // Each task touches only its own shard and bucket, so no lock is needed.
    runtime::DispatchQueue::concurrentPerform(shardCount, [&](size_t i) {
        EntryMap& shard = shards[i];
        shard.reserve(buckets[i].size());
        for (auto& e : buckets[i]) shard.insert(std::move(e));
    });
}

size_t ShardedEntries::count() const {
    size_t n = 0;
    for (const auto& s : shards) n += s.size();
    return n;
}

bool ShardedEntries::isEmpty() const {
    return std::all_of(shards.begin(), shards.end(), [](const EntryMap& s) { return s.empty(); });
}

void ShardedEntries::insert(Entry entry) {
    // The index is taken before the move, which may leave the path empty.
    size_t i = shardIndex(entry.path);
    shards[i].insert(std::move(entry));
}

std::optional<Entry> ShardedEntries::removeValue(std::string_view path) {
    return shards[shardIndex(path)].removeValue(path);
}

std::vector<Entry> ShardedEntries::allEntries() const {
    std::vector<Entry> out;
    out.reserve(count());
    forEachEntry([&](const Entry& e) { out.push_back(e); });
    return out;
}

std::vector<Entry> ShardedEntries::combinedSorted(const ShardedEntries& newer) const {
    // Sort pointers, then copy once: moving whole entries through the sort
    // costs more than the comparisons.
    std::vector<const Entry*> order;
    // Only a starting size: trees of 3 and 4 entries sharing 2 paths reserve 4 but yield 5.
    order.reserve(std::max(count(), newer.count()));
    // A shared path lies in the same shard of both trees, so checking the matching shard is enough
    // to drop the older entry. The pointers stay valid because neither tree changes here.
    for (size_t i = 0; i < shardCount; ++i) {
        for (const auto& e : shards[i])
            if (!newer.shards[i].contains(e.path)) order.push_back(&e);
        for (const auto& e : newer.shards[i]) order.push_back(&e);
    }
    // Byte order: path keys compare byte-exact.
    std::sort(order.begin(), order.end(), [](const Entry* x, const Entry* y) { return x->path < y->path; });
    std::vector<Entry> out;
    out.reserve(order.size());
    for (const Entry* e : order) out.push_back(*e);
    return out;
}

}  // namespace tr::SnapshotIndex
