/*
 * Keeps a volume's snapshot tags in two records, an extended attribute on the mount point and a
 * JSON file shared by all volumes, with decimal XID strings as keys in both. A read lays the
 * attribute over the file's entries. An edit tries the attribute first and turns to the file only
 * when the attribute holds no older value for that XID. The file is loaded into memory once, and
 * one mutex covers the work on both records, which the private helpers rely on.
 */
#include "helper/apfs/SnapshotTagStore.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/stores/StateFiles.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::apfs {
namespace {

using Tags = SnapshotTagStore::Tags;

Error storeError(TessaruneErrorCode code, std::string text) { return TessaruneError::make(code, std::move(text)); }

Error decodingError(const std::string& what) {
    return Error{"NSCocoaErrorDomain", 4864, "The data couldn't be read because it isn't in the correct format. " + what};
}

// JSON of the wrong shape fails like malformed JSON: {"12":5} parses, but get throws because the
// value is no string. One bad value rejects the whole record.
Result<Tags> decodeTags(std::string_view bytes) {
    try {
        return nlohmann::json::parse(bytes).get<Tags>();
    } catch (const nlohmann::json::exception& e) {
        return decodingError(e.what());
    }
}

Result<Tags> readXattrTags(const std::string& mountPoint) {
    auto readFailure = [&](int err) {
        return storeError(TessaruneErrorCode::internalError, "Could not read snapshot-tag xattr on " + mountPoint +
                                                                 ": " + std::strerror(err));
    };
    // The first call only asks for the size. If the attribute grows before the second call, that
    // call fails with ERANGE, so the read reports an error instead of decoding cut-off JSON.
    ssize_t size = ::getxattr(mountPoint.c_str(), SnapshotTagStore::kXattrName, nullptr, 0);
    if (size < 0) return errno == ENODATA ? Result<Tags>(Tags{}) : Result<Tags>(readFailure(errno));
    if (size == 0) return Tags{};
    std::vector<char> buffer(static_cast<size_t>(size));
    ssize_t got = ::getxattr(mountPoint.c_str(), SnapshotTagStore::kXattrName, buffer.data(), buffer.size());
    if (got < 0) return readFailure(errno);
    if (got == 0) return Tags{};
    return decodeTags(std::string_view(buffer.data(), static_cast<size_t>(got)));
}

// Leaves errno as the failed call set it.
bool writeXattrTags(const Tags& tags, const std::string& mountPoint) {
    if (tags.empty())
        return ::removexattr(mountPoint.c_str(), SnapshotTagStore::kXattrName) == 0 || errno == ENODATA;
    std::string data = nlohmann::json(tags).dump();
    return ::setxattr(mountPoint.c_str(), SnapshotTagStore::kXattrName, data.data(), data.size(), 0) == 0;
}

// The whole key must be one decimal number that fits 64 bits: "12" gives 12, while "12x" and "-1"
// give nothing.
std::optional<uint64_t> parseXID(const std::string& key) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
    if (ec != std::errc() || end != key.data() + key.size() || key.empty()) return std::nullopt;
    return v;
}

}  // namespace

SnapshotTagStore& SnapshotTagStore::shared() {
    static auto* store = new SnapshotTagStore(stores::stateFilePath(kLocalStoreFile));
    return *store;
}

SnapshotTagStore::SnapshotTagStore(std::string localStorePath) : localStorePath_(std::move(localStorePath)) {}

// Callers hold lock_. A missing file counts as loaded and empty, but a failed read or bad JSON
// leaves localLoaded_ false, so the next call tries again. The map stays empty until then, so
// removeTags, which ignores the error, finds nothing to write over a damaged file.
Status SnapshotTagStore::loadLocalIfNeeded() {
    if (localLoaded_) return {};
    auto read = stores::readWholeFile(localStorePath_);
    if (read.outcome == stores::FileRead::Outcome::missing) {
        localLoaded_ = true;
        return {};
    }
    if (read.outcome == stores::FileRead::Outcome::failed) return read.error;
    try {
        localByVolume_ = nlohmann::json::parse(read.data).get<std::map<std::string, Tags>>();
    } catch (const nlohmann::json::exception& e) {
        return decodingError(e.what());
    }
    localLoaded_ = true;
    return {};
}

Status SnapshotTagStore::storeLocal(const Tags& tags, const std::string& volumeKey) {
    // The copy replaces the map only after the write succeeds, so a failed write leaves memory as
    // it was. The file is rewritten whole, other volumes included.
    auto copy = localByVolume_;
    if (tags.empty()) copy.erase(volumeKey);
    else copy[volumeKey] = tags;
    if (auto s = stores::writeFileCreatingPrivateDirectory(nlohmann::json(copy).dump(), localStorePath_); !s)
        return s;
    localByVolume_ = std::move(copy);
    return {};
}

Result<std::map<uint64_t, std::string>> SnapshotTagStore::tags(const std::string& volumeUUID,
                                                                const std::string& mountPoint) {
    std::lock_guard guard(lock_);
    if (auto s = loadLocalIfNeeded(); !s) return s.error();
    Tags merged;
    if (auto it = localByVolume_.find(toLower(volumeUUID)); it != localByVolume_.end()) merged = it->second;
    // An unreadable attribute is passed over, so the file's tags can still be listed. If the file
    // has {"7":"old"} and the attribute {"7":"new","x":"junk"}, the result is 7 with "new"; x is
    // dropped below.
    if (auto attribute = readXattrTags(mountPoint); attribute.ok())
        for (auto& [k, v] : *attribute) merged[k] = v;  // the attribute wins
    std::map<uint64_t, std::string> out;
    for (auto& [k, v] : merged)
        if (auto xid = parseXID(k)) out[*xid] = v;
    return out;
}

Result<uint64_t> SnapshotTagStore::setTag(const std::string& volumeUUID, const std::string& mountPoint,
                                          const std::optional<std::string>& tag, const XIDResolver& resolveXID) {
    if (tag && tag->size() > kMaximumTagBytes)
        return storeError(TessaruneErrorCode::internalError, "Tag is too large (" + std::to_string(tag->size()) +
                                                                 " bytes; limit 8192).");
    std::lock_guard guard(lock_);
    if (auto s = loadLocalIfNeeded(); !s) return s.error();
    // The resolver must not call back into this store: the mutex is already held and is not
    // recursive.
    auto resolved = resolveXID();
    if (!resolved) return resolved.error();
    if (!*resolved)
        return storeError(TessaruneErrorCode::snapshotNotFound, "Snapshot disappeared before its tag could be changed");
    const uint64_t xid = **resolved;
    const std::string key = std::to_string(xid);
    auto attributeRead = readXattrTags(mountPoint);
    // Unlike tags(), this must stop on a failed read: the attribute is rewritten whole, so
    // starting from an empty map would drop the other snapshots' tags.
    if (!attributeRead) return attributeRead.error();
    Tags attribute = std::move(*attributeRead);

    std::optional<std::string> previous;
    if (auto it = attribute.find(key); it != attribute.end()) previous = it->second;
    if (tag) attribute[key] = *tag;
    else attribute.erase(key);

    const std::string volumeKey = toLower(volumeUUID);
    Tags local;
    if (auto it = localByVolume_.find(volumeKey); it != localByVolume_.end()) local = it->second;

    // After a successful write the file's entry for this XID is redundant and goes. If tags 1 and
    // 2 fill the attribute and a new tag 3 does not fit, tag 3 goes to the file. If clearing fails
    // for an XID the attribute never held, only the file's entry needs erasing.
    if (writeXattrTags(attribute, mountPoint)) {
        local.erase(key);
    } else if (previous) {
        // The old value stays in the attribute and would hide a fallback entry.
        return storeError(TessaruneErrorCode::internalError, "Could not update the snapshot-tag xattr on " +
                                                                 mountPoint + ": " + std::strerror(errno));
    } else if (tag) {
        local[key] = *tag;
    } else {
        local.erase(key);
    }
    if (auto s = storeLocal(local, volumeKey); !s) return s.error();
    return xid;
}

void SnapshotTagStore::removeTag(const std::string& volumeUUID, const std::string& mountPoint, uint64_t xid) {
    removeTags(volumeUUID, mountPoint, {xid});
}

void SnapshotTagStore::removeTags(const std::string& volumeUUID, const std::string& mountPoint,
                                  const std::vector<uint64_t>& xids) {
    std::lock_guard guard(lock_);
    (void)loadLocalIfNeeded();
    // Tells whether anything was erased, so a record that holds none of these XIDs is not
    // rewritten.
    auto eraseAll = [&](Tags& tags) {
        size_t erased = 0;
        for (uint64_t xid : xids) erased += tags.erase(std::to_string(xid));
        return erased > 0;
    };
    if (auto attribute = readXattrTags(mountPoint); attribute.ok() && eraseAll(*attribute))
        (void)writeXattrTags(*attribute, mountPoint);
    const std::string volumeKey = toLower(volumeUUID);
    if (auto it = localByVolume_.find(volumeKey); it != localByVolume_.end()) {
        Tags local = it->second;
        if (eraseAll(local)) (void)storeLocal(local, volumeKey);
    }
}

}  // namespace tr::apfs
