// The three most recently used comparison results of this process, at most
// one of them with tree entries. Kept in memory only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "shared/core/Uuid.hpp"

namespace tr::client {

struct DiffCacheKey {
    std::string volumeUUID;  // lower-cased
    uint64_t xidA = 0;
    uint64_t xidB = 0;
    bool includeTree = false;
    bool fullScan = false;

    static DiffCacheKey make(std::string_view volumeUUID, uint64_t xidA, uint64_t xidB, bool includeTree,
                             bool fullScan) {
        return DiffCacheKey{toLower(volumeUUID), xidA, xidB, includeTree, fullScan};
    }
    auto tie() const { return std::tie(volumeUUID, xidA, xidB, includeTree, fullScan); }
    bool operator==(const DiffCacheKey& o) const { return tie() == o.tie(); }
    bool operator<(const DiffCacheKey& o) const { return tie() < o.tie(); }
};

template <class Value>
class DiffCache {
public:
    static constexpr size_t kCapacity = 3;

    // A hit becomes the most recently used.
    std::optional<Value> lookup(const DiffCacheKey& key) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        touch(key);
        return it->second;
    }

    void store(const DiffCacheKey& key, Value value) {
        if (key.includeTree) {
            // A new result with tree entries displaces every other one, of any volume.
            removeIf([&](const DiffCacheKey& k) { return k.includeTree && !(k == key); });
        }
        entries_[key] = std::move(value);
        touch(key);
        while (order_.size() > kCapacity) {
            entries_.erase(order_.front());
            order_.pop_front();
        }
    }

    void dropVolume(std::string_view volumeUUID) {
        std::string lower = toLower(volumeUUID);
        removeIf([&](const DiffCacheKey& k) { return k.volumeUUID == lower; });
    }

    // Least recently used first.
    const std::deque<DiffCacheKey>& order() const { return order_; }
    size_t size() const { return entries_.size(); }

private:
    void touch(const DiffCacheKey& key) {
        order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
        order_.push_back(key);
    }
    template <class Pred>
    void removeIf(Pred pred) {
        for (const auto& k : order_)
            if (pred(k)) entries_.erase(k);
        order_.erase(std::remove_if(order_.begin(), order_.end(), pred), order_.end());
    }

    std::map<DiffCacheKey, Value> entries_;
    std::deque<DiffCacheKey> order_;
};

}  // namespace tr::client
