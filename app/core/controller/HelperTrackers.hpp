// The live helper state that pushed events keep current, one shared object
// each, touched on the GUI thread only. Volume keys are lower-cased where
// noted; the snapshot-list and size trackers and the schedule log keep the
// UUID as pushed.
#pragma once

#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app {

// Keeps just the latest change, not a history; a change of another volume overwrites it.
class SnapshotListChangeTracker : public QObject {
    Q_OBJECT
public:
    struct Change {
        std::string volumeUUID;
        // Lets a reader notice what it missed: having seen 4 and now finding 6, it knows that one
        // change was overwritten in between.
        uint64_t seq = 0;
        bool operator==(const Change&) const = default;
    };
    static SnapshotListChangeTracker& shared();
    const std::optional<Change>& latest() const { return latest_; }
    uint64_t seq() const { return seq_; }
    void snapshotsChanged(const std::string& volumeUUID);
signals:
    void latestChanged();

private:
    std::optional<Change> latest_;
    uint64_t seq_ = 0;
};

// Holds one batch at a time. A new batch replaces the previous one without merging, so a listener
// has to take what it needs when latestChanged arrives.
class SnapshotSizesTracker : public QObject {
    Q_OBJECT
public:
    struct Batch {
        std::string volumeUUID;
        std::vector<protocol::SnapshotSizeUpdate> updates;
    };
    static SnapshotSizesTracker& shared();
    const std::optional<Batch>& latest() const { return latest_; }
    void setLatest(Batch batch);
signals:
    void latestChanged();

private:
    std::optional<Batch> latest_;
};

struct IndexProgress {
    uint64_t snapshotXID = 0;
    int64_t filesScanned = 0;
    // The file count is part of the comparison, so a push with the same XID but a higher count is
    // still a change.
    bool operator==(const IndexProgress&) const = default;
};

// One volume's entry, so a view of one volume is not redrawn by others.
class VolumeIndexProgress : public QObject {
    Q_OBJECT
public:
    // Empty while the volume is not being indexed.
    const std::optional<IndexProgress>& progress() const { return progress_; }
    void setProgress(std::optional<IndexProgress> p);
    // The XID being indexed; emitted only when it changes.
    std::optional<uint64_t> indexingXID() const { return progress_ ? std::optional(progress_->snapshotXID) : std::nullopt; }
signals:
    void progressChanged();
    void indexingXIDChanged();

private:
    std::optional<IndexProgress> progress_;
};

// Offers the same progress in two forms: a map of all running volumes, and one object per volume
// for a view that follows only that one.
class IndexProgressTracker : public QObject {
    Q_OBJECT
public:
    static IndexProgressTracker& shared();
    const std::map<std::string, IndexProgress>& byVolume() const { return byVolume_; }
    void update(const std::string& volumeUUID, uint64_t snapshotXID, const std::string& phase, int64_t filesScanned);
    // Creates an idle object for a volume not seen before, so a view can connect before indexing
    // starts. The reference stays valid as long as the tracker.
    VolumeIndexProgress& progress(const std::string& volumeUUID);
signals:
    void byVolumeChanged();

private:
    // Holds only volumes with a run in progress, under lower-cased UUIDs.
    std::map<std::string, IndexProgress> byVolume_;
    // Entries stay when a run ends, because views may still be connected to them. They are held by
    // pointer since a QObject can be neither copied nor moved.
    std::map<std::string, std::unique_ptr<VolumeIndexProgress>> perVolume_;
};

class FreeSpaceTracker : public QObject {
    Q_OBJECT
public:
    static FreeSpaceTracker& shared();
    const std::map<std::string, protocol::VolumeFreeSpaceState>& statesByUUID() const { return states_; }
    void update(const std::vector<protocol::VolumeFreeSpaceState>& states);
    // Ignores the case of the UUID; nullopt if the last update did not include the volume.
    std::optional<protocol::VolumeFreeSpaceState> state(const std::string& volumeUUID) const;
    std::vector<protocol::VolumeFreeSpaceState> lowSpaceStates() const;
signals:
    void statesChanged();

private:
    std::map<std::string, protocol::VolumeFreeSpaceState> states_;
};

// A bounded log, oldest entry first.
class ScheduleEventLog : public QObject {
    Q_OBJECT
public:
    static constexpr size_t kCapacity = 200;
    struct Entry {
        // Made anew for each entry, so two events with the same text and time can still be told
        // apart.
        std::string id;
        runtime::WallTime timestamp;
        std::string volumeUUID, cadence, event, message;
        bool operator==(const Entry&) const = default;
    };
    static ScheduleEventLog& shared();
    const std::vector<Entry>& entries() const { return entries_; }
    // The default time is taken at each call; passing one fixes the timestamp.
    void append(const std::string& volumeUUID, const std::string& cadence, const std::string& event,
                const std::string& message, runtime::WallTime now = std::chrono::system_clock::now());
signals:
    void entriesChanged();

private:
    std::vector<Entry> entries_;
};

std::string lowerCased(std::string text);

}  // namespace tr::app
