// When the helper first saw each volume, and whether the user was told about
// snapshots found on it. Never degrades: a damaged file counts as empty and
// is overwritten by the next save, which only restarts grace periods.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shared/core/Date.hpp"

namespace tr::stores {

class VolumeClockPersistence {
public:
    struct Entry {
        Date firstSeenAt;
        bool discoveryNoticeSent = false;
        bool operator==(const Entry&) const = default;
    };

    std::optional<Date> firstSeen(const std::string& volumeUUID);
    // The stored time and false; for a new volume, `now` (stored) and true.
    std::pair<Date, bool> firstSeenAt(const std::string& volumeUUID, Date now);
    bool discoveryNoticePending(const std::string& volumeUUID);
    void markDiscoveryNoticeSent(const std::string& volumeUUID);

private:
    void loadIfNeeded();
    void save();

    std::map<std::string, Entry> entries_;
    bool loaded_ = false;
    std::mutex lock_;
};

}  // namespace tr::stores
