/*
 * Remembers when each volume was first seen and whether its discovery notice was sent, in one JSON
 * object keyed by lower-cased UUID. Public methods take the lock, load once and work on the map; a
 * change is written out as the whole map before the method returns. firstSeenAt() creates an entry
 * with the notice unsent, and the notice stays pending until markDiscoveryNoticeSent(). A failed
 * write is only logged, and memory keeps the change.
 */
#include "helper/stores/VolumeClockPersistence.hpp"

#include <nlohmann/json.hpp>

#include "helper/stores/StateFiles.hpp"
#include "shared/core/Json.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::stores {
namespace {

// All or nothing: one entry with a missing or wrongly typed field rejects the whole file, so {"a":
// {"firstSeenAt": 5}} yields no entries.
std::optional<std::map<std::string, VolumeClockPersistence::Entry>> decodeClockEntries(const std::string& data) {
    auto parsed = json::parse(data);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::map<std::string, VolumeClockPersistence::Entry> out;
    for (const auto& [key, value] : parsed->items()) {
        if (!value.is_object()) return std::nullopt;
        auto seen = value.find("firstSeenAt");
        auto sent = value.find("discoveryNoticeSent");
        if (seen == value.end() || !seen->is_number() || sent == value.end() || !sent->is_boolean())
            return std::nullopt;
        out[key] = {Date{seen->get<double>()}, sent->get<bool>()};
    }
    return out;
}

}  // namespace

void VolumeClockPersistence::loadIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    auto read = readStateFile(kVolumeClocksFile);
    // No failure is kept here: a missing, unreadable or undecodable file leaves the map empty, and
    // its volumes count as new.
    if (read.outcome != FileRead::Outcome::read) return;
    if (auto decoded = decodeClockEntries(read.data)) entries_ = std::move(*decoded);
}

void VolumeClockPersistence::save() {
    // Starts as an object because a default JSON value is null, which decodeClockEntries() would
    // refuse.
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, e] : entries_)
        j[key] = {{"firstSeenAt", e.firstSeenAt.sinceReferenceDate}, {"discoveryNoticeSent", e.discoveryNoticeSent}};
    // The directory is made by start-up hardening and the other stores.
    if (auto s = writeStateFile(kVolumeClocksFile, j.dump()); !s)
        oslog::write("com.brambleoak.tessarune.helper", "clocks", oslog::Level::error,
                     "volume clock store write failed: " + s.error().localizedDescription());
}

// Only looks the volume up; unlike firstSeenAt() it never registers one.
std::optional<Date> VolumeClockPersistence::firstSeen(const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    auto it = entries_.find(toLower(volumeUUID));
    if (it == entries_.end()) return std::nullopt;
    return it->second.firstSeenAt;
}

// The flag tells whether this call registered the volume. A first call at time 100 returns {100,
// true}; a later one at 250 returns {100, false}.
std::pair<Date, bool> VolumeClockPersistence::firstSeenAt(const std::string& volumeUUID, Date now) {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    const std::string key = toLower(volumeUUID);
    if (auto it = entries_.find(key); it != entries_.end()) return {it->second.firstSeenAt, false};
    entries_[key] = Entry{now, false};
    save();
    return {now, true};
}

bool VolumeClockPersistence::discoveryNoticePending(const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    auto it = entries_.find(toLower(volumeUUID));
    // An unknown volume has no notice pending; it must be registered by firstSeenAt() first.
    return it != entries_.end() && !it->second.discoveryNoticeSent;
}

void VolumeClockPersistence::markDiscoveryNoticeSent(const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    auto it = entries_.find(toLower(volumeUUID));
    // Returning early for an unknown volume or a notice already marked spares a write that would
    // change nothing.
    if (it == entries_.end() || it->second.discoveryNoticeSent) return;
    it->second.discoveryNoticeSent = true;
    save();
}

}  // namespace tr::stores
