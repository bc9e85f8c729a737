/*
 * Works out which home folders on a volume a user must not see, and tests paths against them.
 * hiddenPrefixes answers from a cache keyed by uid and normalized mount or checks each home on
 * disk; isHidden then matches paths against that list.
 */
#include "helper/daemon/PeerVisibility.hpp"
#include "shared/core/PathBelow.hpp"

#include <sys/stat.h>

namespace tr::daemon {

PeerVisibility& PeerVisibility::shared() {
    // Never deleted, so it stays usable while statics are destroyed at exit.
    static PeerVisibility* instance =
        new PeerVisibility([](Date now) { return HomeDirectories::all(now); }, [] { return Date::now(); });
    return *instance;
}

std::vector<std::string> PeerVisibility::hiddenPrefixes(std::optional<uid_t> uid, const std::string& mount) {
    if (!uid || *uid == 0) return {};
    const std::string folded = HomeDirectories::normalizedMount(mount);
    const auto key = std::make_pair(*uid, folded);
    // Read before the scan, so an entry's age includes the scan: 59 seconds is a hit, 60 scans
    // again.
    const Date now = now_();
    {
        std::lock_guard lock(lock_);
        if (auto it = cache_.find(key); it != cache_.end()) {
            // A date in the future counts as fresh.
            if (now.sinceReferenceDate - it->second.second.sinceReferenceDate < kCacheSeconds) return it->second.first;
        }
    }
    std::vector<std::string> result;
    for (const auto& home : homes_(now)) {
        if (HomeDirectories::normalizedMount(home.mountPoint) != folded) continue;
        struct stat st {};
        if (::lstat(home.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // As a prefix, "/" would hide the whole volume.
        if (home.relativePath == "/") continue;
        // The folder's owner decides, not the account the home belongs to.
        if (st.st_uid == *uid || st.st_uid == 0) continue;
        result.push_back(home.relativePath);
    }
    // Not held during the scan, so slow disks don't block other callers; two misses may both scan,
    // and the last store wins.
    std::lock_guard lock(lock_);
    cache_[key] = {result, now};
    return result;
}

bool PeerVisibility::isHidden(const std::string& relativePath, const std::vector<std::string>& prefixes) {
    for (const auto& prefix : prefixes) {
        if (isAtOrBelow(relativePath, prefix)) return true;
    }
    return false;
}

}  // namespace tr::daemon
