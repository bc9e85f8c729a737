// Which snapshots are protected from deletion, by XID, per volume: primarily
// in a trusted xattr on the volume root (it travels with the volume), else in
// the local protected.json. A snapshot is protected when either place holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "shared/core/Error.hpp"
#include "shared/core/Result.hpp"

namespace tr::stores {

inline constexpr const char* kProtectionXattrName = "trusted.com.brambleoak.tessarune.protected-xids";

// The attribute calls, replaceable so a test can make a volume refuse them.
// Each returns what the system call returns and leaves errno set.
struct XattrCalls {
    std::function<ssize_t(const std::string& path, void* buffer, size_t size)> get;
    std::function<int(const std::string& path, const void* value, size_t size)> set;
    std::function<int(const std::string& path)> remove;
    static XattrCalls system();
};

class VolumeProtectionStore {
public:
    using XIDSet = std::set<uint64_t>;
    using Resolver = std::function<Result<std::optional<uint64_t>>()>;

    VolumeProtectionStore();
    explicit VolumeProtectionStore(XattrCalls calls);

    // Deleters hold this across load, re-resolve, check, delete and
    // forgetSnapshotAfterDeletion, so no protection can slip in between.
    std::recursive_mutex& lock() { return lock_; }

    // Lock held. Loads protected.json once; fails with code 1099 for as long
    // as the local record is degraded.
    Status loadLocalIfNeeded();
    // Lock held. The attribute's XIDs; no attribute is the empty set.
    Result<XIDSet> readXattrXIDs(const std::string& mountPoint);
    // Lock held, after a successful load: the volume's local XIDs.
    XIDSet localXIDs(const std::string& volumeUUID) const;
    // Lock held: the reason the local record is degraded, if it is.
    std::optional<std::string> localLoadFailureDescription() const { return localLoadFailureDescription_; }

    // The union of the attribute and the local record.
    Result<XIDSet> protectedXIDs(const std::string& volumeUUID, const std::string& mountPoint);
    // True when something changed, false when already in the requested state.
    Result<bool> setProtected(bool isProtected, const std::string& volumeUUID, const std::string& mountPoint,
                              const Resolver& resolveXID);
    // Rewrites protected XIDs from old to new identifiers.
    Status remapXIDs(const std::map<uint64_t, uint64_t>& mapping, const std::string& volumeUUID,
                     const std::string& mountPoint);
    // The snapshot layer's identity migration hook: remapXIDs by another name.
    Status migrateSnapshotIdentities(const std::string& volumeUUID, const std::string& mountPoint,
                                     const std::map<uint64_t, uint64_t>& mapping) {
        return remapXIDs(mapping, volumeUUID, mountPoint);
    }
    // Lock held, already loaded. Drops a deleted snapshot's XID from both
    // places; failures are logged only.
    void forgetSnapshotAfterDeletion(uint64_t xid, const std::string& volumeUUID, const std::string& mountPoint);

private:
    // Empty set removes the attribute. On failure the reason (strerror).
    std::optional<std::string> writeXattr(const XIDSet& xids, const std::string& mountPoint);
    Status writeLocal(const std::map<std::string, XIDSet>& map);
    std::map<std::string, XIDSet> withLocalSet(const std::string& key, const XIDSet& set) const;

    XattrCalls calls_;
    std::recursive_mutex lock_;
    std::map<std::string, XIDSet> localByVolume_;
    bool localLoaded_ = false;
    std::optional<std::string> localLoadFailureDescription_;
};

}  // namespace tr::stores
