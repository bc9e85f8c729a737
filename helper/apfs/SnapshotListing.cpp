// Listing a volume's snapshots with their XIDs: the kernel's inventory, the
// XID cache, and diskutil when the cache cannot answer.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "helper/apfs/APFSManager.hpp"
#include "helper/apfs/DiskutilSnapshotCatalog.hpp"
#include "helper/apfs/HookRegistry.hpp"
#include "helper/apfs/SnapshotXIDResolutionCache.hpp"
#include "platform/btrfs/SnapshotCalls.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::apfs {
namespace {

// ERANGE doubles this size: 64 KiB, 128 KiB and so on. The eighth doubling gives 16 MiB, which is
// still tried; the ninth ends the listing with an error.
constexpr size_t kInitialListBuffer = 64 * 1024;
constexpr size_t kMaxListBuffer = 16 * 1024 * 1024;
constexpr double kDiskutilDeadline = 15;
constexpr size_t kDiskutilOutputLimit = 0x800000;
constexpr int kInventoryAttempts = 3;

Error listFailed(std::string text) { return TessaruneError::make(TessaruneErrorCode::snapshotListFailed, std::move(text)); }

// One lock for all volumes, held while diskutil runs. Callers that miss the cache together queue
// here, and those that come later can find the first one's answer in the second cache lookup.
std::mutex& xidResolutionLock() {
    static std::mutex m;
    return m;
}

template <class T>
T readLE(const uint8_t* p) {
    // Copied rather than read through a cast pointer, since an entry starts wherever the previous
    // length ended and may be unaligned.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decodeLossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {  // nearly every name is ASCII: one byte, nothing to check
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The number of continuation bytes that the lead byte announces: 0xE2 is 1110 0010, so 2.
        // The 9 marks a byte that cannot start a sequence, such as a stray 0x80.
        size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
        bool ok = n != 9 && i + n < s.size();
        uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
        size_t k = 1;
        for (; ok && k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, surrogates and values past the end of Unicode: C0 AF would
        // decode to 0x2F, below the minimum 0x80 for two bytes. Testing ok first matters, as n may
        // be 9 here and would index past the table.
        if (ok && (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(s.substr(i, n + 1));
            i += n + 1;
        } else {
            out.append("\xEF\xBF\xBD");
            // Steps over one byte, not the announced length, so that valid text after a broken
            // lead byte survives: E2 41 gives U+FFFD and then "A".
            i += 1;
        }
    }
    return out;
}

std::string quotedList(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
    return out + "]";
}

}  // namespace

// Walks the packed entries by their own length fields. An entry holds its length at byte 0, the
// returned-attributes set at 4, the name reference at 24, seconds at 32, nanoseconds at 40 and the
// file ID at 48, so the fixed part ends at 56. The length checks rise in that order, which keeps
// the reads inside the entry and lets the error name the first missing part. One bad entry fails
// the whole buffer.
Result<std::vector<InventoryEntry>> APFSManager::parseSnapshotListEntries(const uint8_t* buffer, size_t size, int count) {
    std::vector<InventoryEntry> out;
    size_t offset = 0;
    for (int i = 0; i < count; ++i) {
        auto malformed = [i](const std::string& reason) {
            return listFailed(fmt::format("Malformed snapshot-list entry {}: {}", i, reason));
        };
        if (offset + 4 > size) return malformed("missing length field");
        const uint8_t* r = buffer + offset;
        uint32_t length = readLE<uint32_t>(r);
        if (length < 4 || offset + length > size) return malformed(fmt::format("invalid length {}", length));
        if (length < 24) return malformed("missing returned-attributes set");
        constexpr uint32_t required = platform::kAttrCmnName | platform::kAttrCmnCrTime | platform::kAttrCmnFileID;
        if ((readLE<uint32_t>(r + 4) & required) != required) return malformed("kernel omitted required attributes");
        if (length < 32) return malformed("missing name reference");
        if (length < 48) return malformed("missing creation time");
        int64_t seconds = readLE<int64_t>(r + 32);
        uint64_t nanoseconds = readLE<uint64_t>(r + 40);
        if (nanoseconds > 999999999) return malformed("invalid creation-time nanoseconds");
        if (length < 56) return malformed("missing 64-bit file ID");
        uint64_t fileID = readLE<uint64_t>(r + 48);
        if (fileID == 0) return malformed("zero file ID");
        int32_t dataOffset = readLE<int32_t>(r + 24);
        uint32_t nameLength = readLE<uint32_t>(r + 28);
        // The offset counts from the name reference at byte 24, not from the start of the entry. A
        // name right after the fixed part has offset 32; with 6 bytes it ends at 24 + 32 + 6 = 62,
        // so the length must be at least 62. An offset below -24 would point before the entry, and
        // the 64-bit sum cannot wrap.
        if (nameLength == 0 || dataOffset < -24 || 24 + int64_t(dataOffset) + int64_t(nameLength) > int64_t(length))
            return malformed("invalid name range");
        std::string_view raw(reinterpret_cast<const char*>(r + 24 + dataOffset), nameLength);
        while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
        std::string name = decodeLossy(raw);
        if (name.empty()) return malformed("empty snapshot name");
        // The time is computed just as in ownSnapshotRecord, so the same seconds and nanoseconds
        // give the same double by either route.
        out.push_back({std::move(name), fileID, static_cast<double>(nanoseconds) / 1e9 + static_cast<double>(seconds)});
        offset += length;
    }
    return out;
}

Result<std::vector<InventoryEntry>> APFSManager::listSnapshotInventory(const VolumeInfo& volume) const {
    UniqueFd fd(::open(volume.mountPoint.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return listFailed(permissionDeniedDescription(volume.mountPoint, errno));
    platform::AttrList attrs;
    attrs.bitmapcount = platform::kAttrBitMapCount;
    attrs.commonattr = platform::kAttrCmnReturnedAttrs | platform::kAttrCmnFileID | platform::kAttrCmnCrTime |
                       platform::kAttrCmnName;
    std::vector<InventoryEntry> inventory;
    size_t size = kInitialListBuffer;
    // Gathers batches until a call returns 0. This relies on a call continuing where the last one
    // on the same descriptor stopped, and on ERANGE leaving that position alone, since the batches
    // gathered so far are kept when the buffer grows.
    for (;;) {
        std::vector<uint8_t> buffer(size);
        int n = platform::fs_snapshot_list(fd.get(), &attrs, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            auto parsed = parseSnapshotListEntries(buffer.data(), buffer.size(), n);
            if (!parsed) return parsed.takeError();
            inventory.insert(inventory.end(), parsed->begin(), parsed->end());
        } else if (n == 0) {
            return inventory;
        } else if (errno != ERANGE) {
            return listFailed(std::string("fs_snapshot_list failed: ") + std::strerror(errno));
        } else {
            size *= 2;
            if (size > kMaxListBuffer) return listFailed("fs_snapshot_list buffer grew past 16 MiB; aborting");
        }
    }
}

std::optional<uint64_t> APFSManager::ownSnapshotXID(const VolumeInfo& volume, const std::string& name) const {
    auto record = ownSnapshotRecord(volume, name);
    if (!record) return std::nullopt;
    return record->xid;
}

// No value covers both a volume that cannot be opened and a name that findOwnSnapshot does not
// report, so a caller cannot tell the two apart.
std::optional<SnapshotRecord> APFSManager::ownSnapshotRecord(const VolumeInfo& volume, const std::string& name) const {
    UniqueFd fd(::open(volume.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    btrfs::Snapshot snapshot;
    if (!fd || !btrfs::findOwnSnapshot(fd.get(), name, snapshot)) return std::nullopt;
    SnapshotRecord record;
    record.name = name;
    record.xid = snapshot.xid;
    // As the listing reports it (fs_snapshot_list's creation time).
    record.createdAt = Date::fromUnix(static_cast<double>(snapshot.created.tv_nsec) / 1e9 +
                                      static_cast<double>(snapshot.created.tv_sec));
    return record;
}

Result<std::optional<SnapshotRecord>> APFSManager::snapshotRecordNamed(const VolumeInfo& volume,
                                                                       const std::string& name) const {
    // The store's answer is quick, but its silence says nothing about absence.
    if (auto own = ownSnapshotRecord(volume, name)) return std::optional<SnapshotRecord>(std::move(*own));
    auto listed = listSnapshots(volume);
    // A failed listing is an error, while an empty optional means that the listing succeeded and
    // lacks the name.
    if (!listed.ok()) return listed.takeError();
    for (auto& record : *listed)
        if (record.name == name) return std::optional<SnapshotRecord>(std::move(record));
    return std::optional<SnapshotRecord>();
}

Result<std::map<std::string, uint64_t>> APFSManager::resolveXIDsWithDiskutil(const VolumeInfo& volume) const {
    // runner() returns a copy, so no registry lock is held while the process runs. listSnapshots
    // does hold the resolution lock meanwhile, which makes the deadline also a bound on how long
    // other callers wait.
    auto output = hooks().runner()(diskutilPath(), {"apfs", "listSnapshots", "-plist", volume.bsdName},
                                   kDiskutilDeadline, kDiskutilOutputLimit);
    if (output.timedOut) return listFailed("diskutil timed out while resolving snapshot XIDs on " + volume.bsdName);
    if (output.status != 0) {
        std::string err = decodeLossy(output.standardError);
        // Takes unsigned char because isspace is undefined for negative values, which bytes above
        // 0x7F can be as plain char. Text that is all white space trims to nothing and leads to
        // the message with the status.
        auto notSpace = [](unsigned char c) { return !std::isspace(c); };
        err.erase(err.begin(), std::find_if(err.begin(), err.end(), notSpace));
        err.erase(std::find_if(err.rbegin(), err.rend(), notSpace).base(), err.end());
        if (!err.empty()) return listFailed("diskutil could not resolve snapshot XIDs: " + err);
        return listFailed(fmt::format("diskutil could not resolve snapshot XIDs (status {})", output.status));
    }
    auto catalog = DiskutilSnapshotCatalog::parse(output.standardOutput);
    if (!catalog) return listFailed(catalog.error().description);
    return std::move(catalog).value();
}

std::vector<SnapshotRecord> APFSManager::makeSnapshotRecords(const std::vector<InventoryEntry>& entries,
                                                             const std::vector<uint64_t>& xids) {
    std::vector<SnapshotRecord> out;
    for (size_t i = 0; i < std::min(entries.size(), xids.size()); ++i) {
        SnapshotRecord r;
        r.name = entries[i].name;
        r.xid = xids[i];
        r.createdAt = Date::fromUnix(entries[i].ctime);
        out.push_back(std::move(r));
    }
    return out;
}

// Pairs the kernel's inventory with 64-bit XIDs. Each round reads the inventory afresh, then asks
// the cache, and runs diskutil if the cache has no answer. The inventory and diskutil's list are
// read at different moments, so they are accepted only when their names agree. Before the records
// go out, the migrator is told which file IDs differ from the real XIDs.
Result<std::vector<SnapshotRecord>> APFSManager::listSnapshots(const VolumeInfo& volume) const {
    auto& cache = SnapshotXIDResolutionCache::shared();
    std::vector<InventoryEntry> entries;
    std::vector<uint64_t> xids;
    std::string difference;
    bool resolved = false;
    for (int attempt = 1; !resolved; ++attempt) {
        auto inventory = listSnapshotInventory(volume);
        if (!inventory) return inventory.takeError();
        entries = std::move(inventory).value();
        if (auto cached = cache.cachedXIDs(volume.uuid, entries)) {
            xids = std::move(*cached);
            break;
        }
        std::unique_lock guard(xidResolutionLock());
        // Asked again under the lock, because another thread may have stored the answer while this
        // one waited.
        if (auto cached = cache.cachedXIDs(volume.uuid, entries)) {
            xids = std::move(*cached);
            break;
        }
        auto map = resolveXIDsWithDiskutil(volume);
        if (!map) return map.takeError();
        std::set<std::string> kernelNames, diskutilNames;
        for (auto& e : entries) kernelNames.insert(e.name);
        for (auto& [name, xid] : *map) diskutilNames.insert(name);
        // A snapshot created or deleted between the two readings shows up as a difference in
        // names. Nothing is cached in that case, and the next round starts from a new inventory.
        if (kernelNames == diskutilNames) {
            xids.clear();
            for (auto& e : entries) {
                auto it = map->find(e.name);
                if (it == map->end() || it->second == 0)
                    return listFailed("diskutil omitted a valid XID for snapshot " + e.name);
                xids.push_back(it->second);
            }
            cache.store(volume.uuid, entries, xids);
            resolved = true;
            continue;
        }
        std::vector<std::string> kernelOnly, diskutilOnly;
        std::set_difference(kernelNames.begin(), kernelNames.end(), diskutilNames.begin(), diskutilNames.end(),
                            std::back_inserter(kernelOnly));
        std::set_difference(diskutilNames.begin(), diskutilNames.end(), kernelNames.begin(), kernelNames.end(),
                            std::back_inserter(diskutilOnly));
        difference = "kernel-only=" + quotedList(kernelOnly) + ", diskutil-only=" + quotedList(diskutilOnly);
        guard.unlock();
        // The third mismatch gives up; the rounds before it retry without a pause.
        if (attempt == kInventoryAttempts)
            return listFailed("Snapshot inventory changed while resolving 64-bit XIDs (" + difference + ")");
    }

    // Maps file ID to XID where the two differ. File ID 256 with XID 900 adds 256 -> 900; a second
    // entry with 256 and 901 leaves no single target, so the listing fails before the migrator has
    // changed anything.
    std::map<uint64_t, uint64_t> migration;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].fileID == xids[i]) continue;
        auto [it, inserted] = migration.emplace(entries[i].fileID, xids[i]);
        if (!inserted && it->second != xids[i])
            return listFailed(fmt::format("Snapshot roots reused file ID {}; refusing an ambiguous XID migration",
                                          entries[i].fileID));
    }
    // Runs for cached answers too, and also with an empty map. Its failure fails the listing, so
    // no caller gets new XIDs that the migrator could not carry over.
    if (auto migrator = hooks().migrator()) {
        auto migrated = migrator(volume, migration);
        if (!migrated) return migrated.takeError();
    }
    return makeSnapshotRecords(entries, xids);
}

// Checks both XID and name of each reference, since either one alone could match a different
// snapshot. The records come back in the order of refs, and the first reference that does not
// match fails the whole call.
Result<std::vector<SnapshotRecord>> APFSManager::requireSnapshot(
    const VolumeInfo& volume, const std::vector<std::pair<std::string, uint64_t>>& refs) const {
    auto listed = listSnapshots(volume);
    if (!listed) return listed.takeError();
    std::map<uint64_t, const SnapshotRecord*> byXID;
    // The map points into listed, which must stay unchanged until the matches have been copied
    // out.
    for (auto& r : *listed) byXID.emplace(r.xid, &r);
    std::vector<SnapshotRecord> out;
    for (auto& [name, xid] : refs) {
        auto it = byXID.find(xid);
        if (it == byXID.end())
            return TessaruneError::make(TessaruneErrorCode::snapshotNotFound,
                                        fmt::format("Snapshot {} no longer exists on {}", xid, volume.name));
        if (it->second->name != name)
            return TessaruneError::make(
                TessaruneErrorCode::snapshotNotFound,
                fmt::format("Snapshot {} on {} is \"{}\", not \"{}\"", xid, volume.name, it->second->name, name));
        out.push_back(*it->second);
    }
    return out;
}

}  // namespace tr::apfs
