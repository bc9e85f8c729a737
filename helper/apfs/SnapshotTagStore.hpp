// Free-text tags of snapshots, keyed by XID: a trusted xattr on the volume
// root first (the tags travel with the volume), a root-only JSON file in the
// state directory for volumes whose root refuses the attribute or whose
// tags outgrow it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shared/core/Result.hpp"

namespace tr::apfs {

class SnapshotTagStore {
public:
    static constexpr const char* kXattrName = "trusted.com.brambleoak.tessarune.snapshot-tags";
    static constexpr const char* kLocalStoreFile = "snapshot-tags.json";
    static constexpr size_t kMaximumTagBytes = 8192;

    using Tags = std::map<std::string, std::string>;  // decimal XID -> tag
    // The XID of the snapshot being tagged, nothing when it is gone.
    using XIDResolver = std::function<Result<std::optional<uint64_t>>()>;

    static SnapshotTagStore& shared();
    explicit SnapshotTagStore(std::string localStorePath);

    Result<std::map<uint64_t, std::string>> tags(const std::string& volumeUUID, const std::string& mountPoint);
    // A nullopt tag clears it. The resolver runs under the store's lock.
    Result<uint64_t> setTag(const std::string& volumeUUID, const std::string& mountPoint,
                            const std::optional<std::string>& tag, const XIDResolver& resolveXID);
    void removeTag(const std::string& volumeUUID, const std::string& mountPoint, uint64_t xid);
    // Several deleted snapshots' tags, in one write of each record.
    void removeTags(const std::string& volumeUUID, const std::string& mountPoint, const std::vector<uint64_t>& xids);

private:
    Status loadLocalIfNeeded();
    Status storeLocal(const Tags& tags, const std::string& volumeKey);

    const std::string localStorePath_;
    std::mutex lock_;  // held for each whole operation, I/O included
    std::map<std::string, Tags> localByVolume_;
    bool localLoaded_ = false;
};

}  // namespace tr::apfs
