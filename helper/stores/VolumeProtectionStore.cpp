/*
 * Keeps a volume's protected snapshot XIDs in two places, an extended attribute on the mount point
 * and an entry in protected.json, and answers with their union. A change is tried on the attribute
 * first, and the XID goes to the local file when the attribute cannot be written. The local file
 * is read once into memory and written back as a whole, and memory follows only after a successful
 * write. Failure to read either place is reported as an error, not as an empty set, because an
 * empty set would mean that nothing is protected.
 */
#include "helper/stores/VolumeProtectionStore.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helper/stores/StateFiles.hpp"
#include "shared/core/Json.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::stores {
namespace {

const oslog::Logger& protectionLog() {
    static const oslog::Logger logger("com.brambleoak.tessarune.helper", "protection");
    return logger;
}

Error internalError(std::string message) {
    return TessaruneError::make(TessaruneErrorCode::internalError, std::move(message));
}

std::string decodeFailure(const std::exception& e) { return e.what(); }

// An array of unsigned 64-bit integers; nlohmann would wrap a negative one.
VolumeProtectionStore::XIDSet readXIDs(const nlohmann::json& j) {
    if (!j.is_array()) throw nlohmann::json::type_error::create(302, "XIDs must be an array", &j);
    VolumeProtectionStore::XIDSet out;
    for (const auto& x : j) {
        // After parsing, 7 is unsigned, -1 is signed and 7.0 is a float, so only the first gets
        // through. One bad element rejects the whole array.
        if (!x.is_number_unsigned())
            throw nlohmann::json::type_error::create(302, "an XID must be an unsigned integer", &x);
        out.insert(x.get<uint64_t>());
    }
    return out;
}

// protected.json: {"<uuid>": [xid, ...], ...}
Result<std::map<std::string, VolumeProtectionStore::XIDSet>> decodeLocal(const std::string& data) {
    auto parsed = json::parse(data);
    if (!parsed) return parsed.takeError();
    try {
        if (!parsed->is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &*parsed);
        std::map<std::string, VolumeProtectionStore::XIDSet> map;
        // A bad list under one UUID throws and discards the whole map, so a partly read file
        // cannot pass for a complete one.
        for (const auto& [key, value] : parsed->items()) map[key] = readXIDs(value);
        return map;
    } catch (const nlohmann::json::exception& e) {
        return internalError(decodeFailure(e));
    }
}

std::string encodeLocal(const std::map<std::string, VolumeProtectionStore::XIDSet>& map) {
    // A default json value is null, so an empty map would be written as null, which decodeLocal
    // refuses; starting from an object gives {}.
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, set] : map) j[key] = std::vector<uint64_t>(set.begin(), set.end());
    return j.dump();
}

// The attribute payload {"v":1,"xids":[...]}; both members are required.
Result<VolumeProtectionStore::XIDSet> decodePayload(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return parsed.takeError();
    try {
        const auto& j = *parsed;
        if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &j);
        // at() throws when the member is missing, and the handler below turns that into an error
        // just like a wrong type.
        if (!j.at("v").is_number_integer())
            throw nlohmann::json::type_error::create(302, "the version must be an integer", &j);
        return readXIDs(j.at("xids"));
    } catch (const nlohmann::json::exception& e) {
        return internalError(decodeFailure(e));
    }
}

// Old XIDs become their new ones; an old XID that is itself one of the new
// values stays as well.
VolumeProtectionStore::XIDSet remap(const VolumeProtectionStore::XIDSet& set,
                                    const std::map<uint64_t, uint64_t>& mapping) {
    // With the set {5, 7} and the mapping 5 to 7, 7 to 9, the new values are {7, 9} and the result
    // is {7, 9}: 5 goes, 7 stays because it now stands for the old 5, and 9 is added.
    std::set<uint64_t> newValues;
    for (const auto& [from, to] : mapping) newValues.insert(to);
    VolumeProtectionStore::XIDSet out = set;
    // Walks the original set, not the growing result, so a value just inserted is not mapped a
    // second time: {5} under the same mapping gives {7}, not {9}.
    for (uint64_t x : set) {
        auto it = mapping.find(x);
        if (it == mapping.end()) continue;
        out.insert(it->second);
        if (!newValues.count(x)) out.erase(x);
    }
    return out;
}

}  // namespace

XattrCalls XattrCalls::system() {
    XattrCalls c;
    c.get = [](const std::string& path, void* buffer, size_t size) {
        // With a null buffer and size 0 this only reports the value's length, which readXattrXIDs
        // uses for its first call.
        return ::getxattr(path.c_str(), kProtectionXattrName, buffer, size);
    };
    c.set = [](const std::string& path, const void* value, size_t size) {
        // Flag 0 creates the attribute or replaces an existing one.
        return ::setxattr(path.c_str(), kProtectionXattrName, value, size, 0);
    };
    c.remove = [](const std::string& path) { return ::removexattr(path.c_str(), kProtectionXattrName); };
    return c;
}

// Neither constructor reads a file or an attribute; protected.json waits for loadLocalIfNeeded.
VolumeProtectionStore::VolumeProtectionStore() : calls_(XattrCalls::system()) {}
VolumeProtectionStore::VolumeProtectionStore(XattrCalls calls) : calls_(std::move(calls)) {}

Status VolumeProtectionStore::loadLocalIfNeeded() {
    // Tested before localLoaded_, which is also true after a failed load; the other order would
    // report success from the second call on.
    if (localLoadFailureDescription_) return internalError(*localLoadFailureDescription_);
    if (localLoaded_) return {};
    localLoaded_ = true;
    auto read = readStateFile(kProtectionFile);
    // No file yet means nothing is protected locally, and the map stays empty.
    if (read.outcome == FileRead::Outcome::missing) return {};
    std::optional<Error> failure;
    if (read.outcome == FileRead::Outcome::failed) {
        failure = read.error;
    } else {
        auto decoded = decodeLocal(read.data);
        if (decoded) localByVolume_ = std::move(*decoded);
        else failure = decoded.takeError();
    }
    if (!failure) return {};
    localLoadFailureDescription_ = "Protection store exists but is unreadable: " + failure->localizedDescription();
    oslog::write("com.brambleoak.tessarune.helper", "protection", oslog::Level::fault,
                 *localLoadFailureDescription_ + "; snapshot deletion disabled");
    return internalError(*localLoadFailureDescription_);
}

Result<VolumeProtectionStore::XIDSet> VolumeProtectionStore::readXattrXIDs(const std::string& mountPoint) {
    // Two calls: the first asks for the length, the second fetches the value. An attribute that
    // grows in between makes the second call fail, and one that shrinks is decoded by the length
    // actually returned.
    ssize_t size = calls_.get(mountPoint, nullptr, 0);
    if (size < 0) {
        if (errno == ENODATA) return XIDSet{};
        return posixError("read protection xattr size", mountPoint, errno);
    }
    if (size == 0) return XIDSet{};
    std::vector<char> buffer(static_cast<size_t>(size));
    ssize_t got = calls_.get(mountPoint, buffer.data(), buffer.size());
    // A result of 0 leaves errno unset, so EIO stands in for it; reading errno there would report
    // some earlier call's error.
    if (got <= 0) return posixError("read protection xattr", mountPoint, got < 0 ? errno : EIO);
    auto decoded = decodePayload(std::string_view(buffer.data(), static_cast<size_t>(got)));
    if (!decoded)
        return internalError(fmt::format("Protection xattr on {} is corrupt: {}", mountPoint,
                                         decoded.error().localizedDescription()));
    return decoded;
}

VolumeProtectionStore::XIDSet VolumeProtectionStore::localXIDs(const std::string& volumeUUID) const {
    auto it = localByVolume_.find(toLower(volumeUUID));
    return it == localByVolume_.end() ? XIDSet{} : it->second;
}

// A returned string means failure, so callers test for success with !writeXattr(...).
std::optional<std::string> VolumeProtectionStore::writeXattr(const XIDSet& xids, const std::string& mountPoint) {
    int rc;
    if (xids.empty()) {
        rc = calls_.remove(mountPoint);
        // Removing an attribute that is not there already gives the wanted state, so it counts as
        // success.
        if (rc != 0 && errno == ENODATA) rc = 0;
    } else {
        nlohmann::json payload = {{"v", 1}, {"xids", std::vector<uint64_t>(xids.begin(), xids.end())}};
        std::string bytes = payload.dump();
        rc = calls_.set(mountPoint, bytes.data(), bytes.size());
    }
    if (rc == 0) return std::nullopt;
    // Turned into text before logging, since a later library call may change errno.
    std::string reason = std::strerror(errno);
    protectionLog().info(fmt::format("protection xattr not writable on {} ({}); using local store", mountPoint, reason));
    return reason;
}

Status VolumeProtectionStore::writeLocal(const std::map<std::string, XIDSet>& map) {
    auto written = writeStateFileEnsuringDirectory(kProtectionFile, encodeLocal(map));
    if (written) return {};
    // A failed write also marks the store as degraded: loadLocalIfNeeded then fails for the rest
    // of this object's life, and with it the queries and changes that start by calling it.
    localLoadFailureDescription_ = "Protection store write failed: " + written.error().localizedDescription();
    return written;
}

// Builds the next map as a copy, so localByVolume_ is untouched if the write fails. A volume
// without XIDs loses its key instead of keeping an empty list.
std::map<std::string, VolumeProtectionStore::XIDSet> VolumeProtectionStore::withLocalSet(const std::string& key,
                                                                                         const XIDSet& set) const {
    auto map = localByVolume_;
    if (set.empty()) map.erase(key);
    else map[key] = set;
    return map;
}

Result<VolumeProtectionStore::XIDSet> VolumeProtectionStore::protectedXIDs(const std::string& volumeUUID,
                                                                           const std::string& mountPoint) {
    // The mutex is recursive, so a deleter that already holds it through lock() can call this on
    // the same thread.
    std::lock_guard guard(lock_);
    if (auto s = loadLocalIfNeeded(); !s) return s.takeError();
    auto attribute = readXattrXIDs(mountPoint);
    if (!attribute) return attribute;
    XIDSet all = std::move(*attribute);
    auto local = localXIDs(volumeUUID);
    all.insert(local.begin(), local.end());
    return all;
}

Result<bool> VolumeProtectionStore::setProtected(bool isProtected, const std::string& volumeUUID,
                                                 const std::string& mountPoint, const Resolver& resolveXID) {
    std::lock_guard guard(lock_);
    const std::string key = toLower(volumeUUID);
    if (auto s = loadLocalIfNeeded(); !s) return s.takeError();
    // Resolved under the lock and after the load, so the XID is looked up as late as possible and
    // not at all when the local record is degraded.
    auto resolved = resolveXID();
    if (!resolved) return resolved.takeError();
    if (!*resolved)
        return TessaruneError::make(TessaruneErrorCode::snapshotNotFound,
                                    "Snapshot disappeared before its protection state could be changed");
    const uint64_t xid = **resolved;
    auto attributeRead = readXattrXIDs(mountPoint);
    if (!attributeRead) return attributeRead.takeError();
    XIDSet attribute = std::move(*attributeRead);
    const XIDSet storedLocal = localXIDs(key);
    XIDSet local = storedLocal;

    const bool inAttribute = attribute.count(xid) > 0;
    if (inAttribute && isProtected) return false;
    // Not in the attribute, so the local record alone decides. Protecting an XID held only locally
    // returns false and does not move it to the attribute.
    if (!inAttribute && isProtected == (local.count(xid) > 0)) return false;

    if (isProtected) {
        attribute.insert(xid);
        if (!writeXattr(attribute, mountPoint)) local.erase(xid);
        else local.insert(xid);
    } else {
        if (inAttribute) {
            attribute.erase(xid);
            // The attribute still protects the snapshot; saying otherwise
            // would let it be deleted while the user believes it unprotected
            // and protected again behind their back.
            if (auto reason = writeXattr(attribute, mountPoint))
                return internalError(fmt::format(
                    "The snapshot is still protected: its protection could not be removed from {} ({}).",
                    mountPoint, *reason));
        }
        local.erase(xid);
    }
    // The file is written only when the local set differs, so a volume that accepts the attribute
    // normally leaves protected.json alone.
    if (local != storedLocal) {
        auto map = withLocalSet(key, local);
        if (auto s = writeLocal(map); !s) return s.takeError();
        localByVolume_ = std::move(map);
    }
    return true;
}

Status VolumeProtectionStore::remapXIDs(const std::map<uint64_t, uint64_t>& mapping, const std::string& volumeUUID,
                                        const std::string& mountPoint) {
    // Returns before the load, so having nothing to remap succeeds even when the local record is
    // degraded.
    if (mapping.empty()) return {};
    std::lock_guard guard(lock_);
    const std::string key = toLower(volumeUUID);
    if (auto s = loadLocalIfNeeded(); !s) return s;
    auto attributeRead = readXattrXIDs(mountPoint);
    if (!attributeRead) return attributeRead.takeError();
    const XIDSet storedLocal = localXIDs(key);
    XIDSet attribute = remap(*attributeRead, mapping);
    XIDSet local = remap(storedLocal, mapping);
    // If the attribute refuses the new set, all of it goes to the local record. With attribute {5}
    // and 5 mapped to 8, local gains 8 and the union becomes {5, 8}, so the renamed snapshot stays
    // protected. An unchanged attribute is not rewritten.
    if (attribute != *attributeRead && writeXattr(attribute, mountPoint)) local.insert(attribute.begin(), attribute.end());
    if (local != storedLocal) {
        auto map = withLocalSet(key, local);
        if (auto s = writeLocal(map); !s) return s;
        localByVolume_ = std::move(map);
    }
    return {};
}

void VolumeProtectionStore::forgetSnapshotAfterDeletion(uint64_t xid, const std::string& volumeUUID,
                                                        const std::string& mountPoint) {
    const std::string key = toLower(volumeUUID);
    auto attribute = readXattrXIDs(mountPoint);
    if (!attribute) {
        protectionLog().error("deleted snapshot's protection xattr cleanup failed: " + attribute.error().localizedDescription());
    } else if (attribute->erase(xid) > 0 && writeXattr(*attribute, mountPoint)) {
        protectionLog().error("deleted snapshot's protection xattr entry could not be removed");
    }
    auto local = localXIDs(key);
    if (local.erase(xid) == 0) return;
    auto map = withLocalSet(key, local);
    if (auto s = writeLocal(map); !s) {
        protectionLog().error("deleted snapshot's local protection cleanup failed: " + s.error().localizedDescription());
        return;
    }
    localByVolume_ = std::move(map);
}

}  // namespace tr::stores
