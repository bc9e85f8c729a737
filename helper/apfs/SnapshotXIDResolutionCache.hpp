// Per-volume memory of snapshot XIDs, keyed by (name, file ID, creation
// time), kept in one root-only JSON file per volume so that listings of an
// unchanged volume need no diskutil run, also after a restart.
#pragma once

#include <cstdint>
#include <compare>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "helper/apfs/APFSManager.hpp"

namespace tr::apfs {

class SnapshotXIDResolutionCache {
public:
    struct Key {
        std::string name;
        uint64_t fileID = 0;
        int64_t ctimeNS = 0;
        // The file ID first: unique per snapshot, so a lookup seldom has to
        // compare the long names, which share their prefix.
        std::strong_ordering operator<=>(const Key& o) const {
            if (auto c = fileID <=> o.fileID; c != 0) return c;
            if (auto c = ctimeNS <=> o.ctimeNS; c != 0) return c;
            return name <=> o.name;
        }
        bool operator==(const Key&) const = default;
    };

    static SnapshotXIDResolutionCache& shared();

    // One XID per entry in entry order, or nothing when any entry is unknown.
    std::optional<std::vector<uint64_t>> cachedXIDs(const std::string& volumeUUID,
                                                    const std::vector<InventoryEntry>& entries);
    // Records a complete resolution; lists of unequal length change nothing.
    void store(const std::string& volumeUUID, const std::vector<InventoryEntry>& entries,
               const std::vector<uint64_t>& xids);

    // ctime * 1e9 rounded half away from zero; nothing when it does not fit.
    static std::optional<int64_t> ctimeNanoseconds(double ctime);
    static std::string filePath(const std::string& volumeKey);

    // Forgets memory (as a restarted process would); tests only.
    void resetForTesting();

private:
    using VolumeMap = std::map<Key, uint64_t>;
    void loadIfNeeded(const std::string& volumeKey);
    static void persist(const VolumeMap& rows, const std::string& volumeKey);

    std::mutex lock_;
    std::map<std::string, VolumeMap> byVolume_;
    std::set<std::string> loaded_;
};

}  // namespace tr::apfs
