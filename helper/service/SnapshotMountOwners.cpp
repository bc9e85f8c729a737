#include "helper/service/SnapshotMountOwners.hpp"

namespace tr::service {

SnapshotMountOwners& SnapshotMountOwners::shared() {
    static SnapshotMountOwners* owners = new SnapshotMountOwners();
    return *owners;
}

void SnapshotMountOwners::mounted(const std::string& path, std::optional<uint32_t> uid) {
    std::lock_guard guard(lock_);
    uidsByPath_.erase(path);
    if (uid) uidsByPath_[path].insert(*uid);
}

void SnapshotMountOwners::add(const std::string& path, uint32_t uid) {
    std::lock_guard guard(lock_);
    uidsByPath_[path].insert(uid);
}

bool SnapshotMountOwners::isOwner(const std::string& path, uint32_t uid) {
    std::lock_guard guard(lock_);
    auto it = uidsByPath_.find(path);
    return it != uidsByPath_.end() && it->second.count(uid) > 0;
}

void SnapshotMountOwners::forget(const std::string& path) {
    std::lock_guard guard(lock_);
    uidsByPath_.erase(path);
}

}  // namespace tr::service
