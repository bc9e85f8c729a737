/*
 * Stores what the helper last pushed and tells listeners by signals. Each object is changed before
 * it emits, so a slot reading that object sees the new value. Index progress and free space are
 * compared with what is stored and stay silent when an update brings nothing new; the
 * snapshot-list, size and log calls emit each time.
 */
#include "app/core/controller/HelperTrackers.hpp"

#include "shared/core/Uuid.hpp"

namespace tr::app {

std::string lowerCased(std::string text) {
    return toLower(text);
}

SnapshotListChangeTracker& SnapshotListChangeTracker::shared() {
    // Created on first use and never deleted, so the reference stays valid even while static
    // objects are destroyed at exit. The other shared() functions work the same way.
    static auto* t = new SnapshotListChangeTracker;
    return *t;
}

void SnapshotListChangeTracker::snapshotsChanged(const std::string& volumeUUID) {
    // The counter makes two changes of the same volume differ; without it the second Change would
    // equal the first. The first one gets 1.
    ++seq_;
    latest_ = Change{volumeUUID, seq_};
    emit latestChanged();
}

SnapshotSizesTracker& SnapshotSizesTracker::shared() {
    static auto* t = new SnapshotSizesTracker;
    return *t;
}

void SnapshotSizesTracker::setLatest(Batch batch) {
    latest_ = std::move(batch);
    emit latestChanged();
}

void VolumeIndexProgress::setProgress(std::optional<IndexProgress> p) {
    // Read before the assignment, because indexingXID() is derived from progress_. Going from XID
    // 7 with 100 files to XID 7 with 200 emits only progressChanged; going to XID 8 or to no
    // progress emits both.
    const auto before = indexingXID();
    progress_ = p;
    emit progressChanged();
    if (indexingXID() != before) emit indexingXIDChanged();
}

IndexProgressTracker& IndexProgressTracker::shared() {
    static auto* t = new IndexProgressTracker;
    return *t;
}

void IndexProgressTracker::update(const std::string& volumeUUID, uint64_t snapshotXID, const std::string& phase,
                                  int64_t filesScanned) {
    const std::string key = lowerCased(volumeUUID);
    std::optional<IndexProgress> value;
    // Only "done" leaves the value empty, which removes the entry below; any other phase counts as
    // running.
    if (phase != "done") value = IndexProgress{snapshotXID, filesScanned};
    auto it = byVolume_.find(key);
    if (it != byVolume_.end()) {
        if (!value) {
            byVolume_.erase(it);
        } else if (it->second == *value) {
            return;
        } else {
            it->second = *value;
        }
    } else {
        // The end of a run that was not being tracked changes nothing.
        if (!value) return;
        byVolume_[key] = *value;
    }
    emit byVolumeChanged();
    // Looked up with find() so that a push creates no object for a volume that nobody has asked
    // about.
    if (auto pv = perVolume_.find(key); pv != perVolume_.end()) pv->second->setProgress(value);
}

VolumeIndexProgress& IndexProgressTracker::progress(const std::string& volumeUUID) {
    const std::string key = lowerCased(volumeUUID);
    auto& slot = perVolume_[key];
    if (!slot) {
        slot = std::make_unique<VolumeIndexProgress>();
        // A volume first asked about in the middle of a run starts with the known progress instead
        // of waiting for the next push.
        if (auto it = byVolume_.find(key); it != byVolume_.end()) slot->setProgress(it->second);
    }
    return *slot;
}

FreeSpaceTracker& FreeSpaceTracker::shared() {
    static auto* t = new FreeSpaceTracker;
    return *t;
}

void FreeSpaceTracker::update(const std::vector<protocol::VolumeFreeSpaceState>& states) {
    std::map<std::string, protocol::VolumeFreeSpaceState> next;
    // If a UUID occurs twice, even in different case, the later state wins.
    for (const auto& s : states) next.insert_or_assign(lowerCased(s.volumeUUID), s);
    if (next == states_) return;
    // The new set replaces the old one, so a volume absent from the push disappears.
    states_ = std::move(next);
    emit statesChanged();
}

std::optional<protocol::VolumeFreeSpaceState> FreeSpaceTracker::state(const std::string& volumeUUID) const {
    auto it = states_.find(lowerCased(volumeUUID));
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

std::vector<protocol::VolumeFreeSpaceState> FreeSpaceTracker::lowSpaceStates() const {
    std::vector<protocol::VolumeFreeSpaceState> out;
    // Free space exactly at the threshold does not count as low.
    for (const auto& [k, s] : states_)
        if (s.freeBytes < s.lowSpaceBytesThreshold) out.push_back(s);
    return out;
}

ScheduleEventLog& ScheduleEventLog::shared() {
    static auto* t = new ScheduleEventLog;
    return *t;
}

void ScheduleEventLog::append(const std::string& volumeUUID, const std::string& cadence, const std::string& event,
                              const std::string& message, runtime::WallTime now) {
    entries_.push_back(Entry{makeUUIDString(), now, volumeUUID, cadence, event, message});
    // Drops the oldest entries: with 201 stored, 201 - 200 = 1 goes from the front.
    if (entries_.size() > kCapacity) entries_.erase(entries_.begin(), entries_.end() - kCapacity);
    emit entriesChanged();
}

}  // namespace tr::app
