/*
 * Answers a listing's XIDs from memory backed by one JSON file per volume, all or nothing: a
 * single unknown entry gives no answer, and store takes in the rows once they are resolved. The
 * first lookup or store that names a volume loads its file under the lock. Both change the map
 * under the lock but write the file after releasing it, from their own copy of the rows. A lookup
 * also prunes rows that the listing no longer contains.
 */
#include "helper/apfs/SnapshotXIDResolutionCache.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "helper/apfs/SnapshotLayerLog.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::apfs {
namespace {

constexpr int kVersion = 1;

bool isUnsigned(const nlohmann::json& j) { return j.is_number_unsigned(); }
// The parser marks non-negative integers as unsigned; is_number_integer accepts both kinds, so
// times before and after 1970 pass.
bool isSigned(const nlohmann::json& j) { return j.is_number_integer(); }

}  // namespace

SnapshotXIDResolutionCache& SnapshotXIDResolutionCache::shared() {
    static SnapshotXIDResolutionCache* instance = new SnapshotXIDResolutionCache();  // lives as long as the helper
    return *instance;
}

std::optional<int64_t> SnapshotXIDResolutionCache::ctimeNanoseconds(double ctime) {
    double ns = std::round(ctime * 1e9);  // halves away from zero
    // A double cannot hold 2^63 - 1 exactly, so the upper bound is 2^63, itself excluded. Casting
    // a value outside the range would be undefined. A ctime of 1.5 gives 1500000000.
    if (!std::isfinite(ns) || ns >= 9223372036854775808.0 || ns < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(ns);
}

std::string SnapshotXIDResolutionCache::filePath(const std::string& volumeKey) {
    return stores::stateFilePath(stores::kSnapshotXIDsDirectory) + "/" + volumeKey + ".json";
}

void SnapshotXIDResolutionCache::loadIfNeeded(const std::string& volumeKey) {
    // Callers hold lock_. The volume is marked before the read, so a missing or damaged file is
    // not tried again on every listing.
    if (!loaded_.insert(volumeKey).second) return;
    if (!isValidVolumeUUID(volumeKey)) return;
    auto read = stores::readWholeFile(filePath(volumeKey));
    if (read.outcome != stores::FileRead::Outcome::read) return;
    auto j = nlohmann::json::parse(read.data, nullptr, false);
    if (!j.is_object() || !j.contains("version") || j["version"] != kVersion || !j.contains("rows") ||
        !j["rows"].is_array())
        return;
    // Filled aside and moved in only after the last row passes, so one bad row discards the file
    // instead of leaving a partial map.
    VolumeMap map;
    for (auto& row : j["rows"]) {
        if (!row.is_object()) return;
        auto name = row.find("name");
        auto fileID = row.find("fileID");
        auto ctimeNS = row.find("ctimeNS");
        auto xid = row.find("xid");
        if (name == row.end() || fileID == row.end() || ctimeNS == row.end() || xid == row.end()) return;
        if (!name->is_string() || !isUnsigned(*fileID) || !isSigned(*ctimeNS) || !isUnsigned(*xid)) return;
        map[Key{name->get<std::string>(), fileID->get<uint64_t>(), ctimeNS->get<int64_t>()}] = xid->get<uint64_t>();
    }
    byVolume_[volumeKey] = std::move(map);
}

std::optional<std::vector<uint64_t>> SnapshotXIDResolutionCache::cachedXIDs(const std::string& volumeUUID,
                                                                            const std::vector<InventoryEntry>& entries) {
    const std::string key = toLower(volumeUUID);
    std::vector<uint64_t> xids;
    xids.reserve(entries.size());
    std::vector<VolumeMap::const_iterator> rows;  // the rows that answered, to keep when some went away
    rows.reserve(entries.size());
    VolumeMap matched;
    {
        std::lock_guard guard(lock_);
        loadIfNeeded(key);
        auto it = byVolume_.find(key);
        if (it == byVolume_.end()) return std::nullopt;
        const VolumeMap& map = it->second;
        Key k;
        for (auto& e : entries) {
            auto ns = ctimeNanoseconds(e.ctime);
            if (!ns) return std::nullopt;
            k.name = e.name;
            k.fileID = e.fileID;
            k.ctimeNS = *ns;
            auto found = map.find(k);
            if (found == map.end()) return std::nullopt;
            xids.push_back(found->second);
            rows.push_back(found);
        }
        // Every row answered (listed names are unique): nothing to prune.
        if (rows.size() >= map.size()) return xids;
        // With rows A, B and C and a listing of A and C, matched receives A and C and then
        // replaces the map. An empty listing leaves no rows.
        for (auto& row : rows) matched.insert(*row);
        if (matched.size() >= map.size()) return xids;
        // Snapshots have gone since the file was written: keep the rest.
        it->second = matched;
    }
    persist(matched, key);
    return xids;
}

void SnapshotXIDResolutionCache::store(const std::string& volumeUUID, const std::vector<InventoryEntry>& entries,
                                       const std::vector<uint64_t>& xids) {
    if (entries.size() != xids.size()) return;
    const std::string key = toLower(volumeUUID);
    VolumeMap map;
    for (size_t i = 0; i < entries.size(); ++i) {
        auto ns = ctimeNanoseconds(entries[i].ctime);
        if (!ns) continue;  // cannot form a key: the next lookup misses and resolves again
        map[Key{entries[i].name, entries[i].fileID, *ns}] = xids[i];
    }
    {
        std::lock_guard guard(lock_);
        // Loading first lets the rows be compared with the file's after a restart. It also marks
        // the volume loaded, so a later lookup cannot put the file's rows over these.
        loadIfNeeded(key);
        auto it = byVolume_.find(key);
        // Another listing may have stored the same rows meanwhile: the file
        // (700 KB at 5,000 snapshots) is written only when they change.
        if (it != byVolume_.end() && it->second == map) return;
        byVolume_[key] = map;
    }
    persist(map, key);
}

void SnapshotXIDResolutionCache::persist(const VolumeMap& rows, const std::string& volumeKey) {
    // The key becomes a file name, so rows under anything but a valid UUID stay in memory only.
    if (!isValidVolumeUUID(volumeKey)) return;
    std::vector<std::pair<Key, uint64_t>> sorted(rows.begin(), rows.end());
    // Rows with equal XIDs keep the map's key order, so equal maps give the same text.
    std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.second < b.second; });
    nlohmann::json arr = nlohmann::json::array();
    for (auto& [k, xid] : sorted)
        arr.push_back({{"name", k.name}, {"fileID", k.fileID}, {"ctimeNS", k.ctimeNS}, {"xid", xid}});
    nlohmann::json doc = {{"version", kVersion}, {"rows", std::move(arr)}};
    // A plain dump throws on names that are not valid UTF-8. Here the bad bytes become replacement
    // characters, so after a restart such a name misses and is resolved again.
    std::string data = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A lost or unreadable file only costs one resolution from the file system.
    auto written = stores::writeCacheFileCreatingPrivateDirectory(data, filePath(volumeKey));
    if (!written) HelperLog::xidCacheWriteFailed(volumeKey, written.error());
}

void SnapshotXIDResolutionCache::resetForTesting() {
    std::lock_guard guard(lock_);
    byVolume_.clear();
    // Without this the volumes would still count as loaded and their files would not be read
    // again.
    loaded_.clear();
}

}  // namespace tr::apfs
