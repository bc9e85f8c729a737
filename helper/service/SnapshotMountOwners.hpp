// Who may unmount a snapshot mount besides an administrator: the uids that
// mounted it or pinned it through this helper. Kept in memory only, so after
// a restart of the helper such a mount is left to administrators.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tr::service {

class SnapshotMountOwners {
public:
    static SnapshotMountOwners& shared();

    // A new mount at the path: its maker is its only user so far (a mount
    // that went away behind the helper's back leaves no rights behind).
    void mounted(const std::string& path, std::optional<uint32_t> uid);
    void add(const std::string& path, uint32_t uid);
    bool isOwner(const std::string& path, uint32_t uid);
    // The mount is gone: a later mount at the same path starts afresh.
    void forget(const std::string& path);

private:
    std::mutex lock_;
    std::map<std::string, std::set<uint32_t>> uidsByPath_;
};

}  // namespace tr::service
