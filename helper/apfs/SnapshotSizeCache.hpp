// Reclaimable bytes per snapshot and per volume, measured in the background
// on one serial queue (newest first), kept per volume in memory and in a
// root-only JSON file, and pushed to the clients in growing batches. Every
// change of a volume's figures raises its generation, which only grows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/apfs/APFSManager.hpp"
#include "shared/core/Date.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::HelperLog {
// At INFO, or at DEBUG when only users who are not administrators asked
// for the pass: their listings must not fill the log.
void snapshotSizesMeasured(const std::string& volumeName, int count, int64_t milliseconds, bool atInfo);
void sizeCacheWriteFailed(const std::string& volume, const Error& error);
}  // namespace tr::HelperLog

namespace tr::apfs {

// Bytes that deleting the snapshots with XIDs from..to (inclusive) alone
// would free: the exclusive bytes of their btrfs quota groups. Nothing when
// quotas are off or inconsistent; quotas are never turned on here.
std::optional<uint64_t> reclaimableBytes(const VolumeInfo& volume, uint64_t fromXID, uint64_t toXID);
// Whether sizes can be measured on the volume now: quotas on and consistent.
bool snapshotSizesMeasurable(const VolumeInfo& volume);

class SnapshotSizeCache : public std::enable_shared_from_this<SnapshotSizeCache> {
public:
    using Measurer = std::function<std::optional<uint64_t>(const VolumeInfo&, uint64_t fromXID, uint64_t toXID)>;
    // Makes the measurer of one drain job (or one total), so that what it
    // learns of the volume once serves every size of that job.
    using JobMeasurer = std::function<Measurer(const VolumeInfo&)>;
    // Sends one batch (a JSON array of SnapshotSizeUpdate) to every live
    // connection; the helper environment installs it.
    using UpdatePusher = std::function<void(const std::string& volumeUUID, const std::string& json)>;
    // Whether sizes can be measured on a volume at all now (quotas on).
    using MeasurabilityProbe = std::function<bool(const VolumeInfo&)>;

    struct VolumeState {
        std::vector<uint64_t> knownXIDs;
        std::map<uint64_t, uint64_t> values;
        std::set<uint64_t> stale;
        std::map<uint64_t, int> failedAttempts;
        std::optional<uint64_t> total;
        std::optional<Date> totalMeasuredAt;
        uint64_t generation = 0;
        bool jobQueued = false;
        bool dirty = false;
        // Seen unmeasurable (quotas off or rescanning) at the last listing:
        // the sizes given up meanwhile are measured once that ends.
        bool unmeasurable = false;
        // Root, an administrator or the helper itself asked for the queued
        // pass, so its line is an INFO line.
        bool askedByAdministrator = false;

        std::set<uint64_t> givenUp() const;
        uint64_t record(uint64_t xid, std::optional<uint64_t> bytes);
    };

    struct Sizes {
        std::map<uint64_t, uint64_t> values;
        uint64_t generation = 0;
    };

    static constexpr int kGiveUpAttempts = 3;
    static constexpr double kTotalReuseSeconds = 600;

    static SnapshotSizeCache& shared();
    static std::shared_ptr<SnapshotSizeCache> make(std::string directory, Measurer measurer,
                                                   std::function<Date()> now = Date::now);
    static std::shared_ptr<SnapshotSizeCache> makePerJob(std::string directory, JobMeasurer measurer,
                                                         std::function<Date()> now = Date::now);

    void setUpdatePusher(UpdatePusher pusher);
    // Asked at each listing; without one (tests), nothing is asked.
    void setMeasurabilityProbe(MeasurabilityProbe probe);

    Sizes cachedSizes(const VolumeInfo& volume, const std::vector<uint64_t>& allXIDs,
                      const std::vector<uint64_t>& measurableXIDs, bool refreshNewest, bool forceRefresh);
    // `byUser`: asked by a user who is neither root nor an administrator.
    void scheduleDrain(const VolumeInfo& volume, bool byUser = false);
    Sizes waitForSizes(const VolumeInfo& volume, double timeoutSeconds, bool byUser = false);
    std::optional<uint64_t> totalReclaimableBytes(const VolumeInfo& volume, const std::vector<uint64_t>& allXIDs,
                                                  const std::vector<uint64_t>& measurableXIDs, bool forceRefresh,
                                                  bool measureIfMissing);
    runtime::DispatchQueue& worker() { return *worker_; }
    // Runs the block on the worker queue and waits for it, so that it never
    // measures at the same time as the cache.
    void runOnWorker(const std::function<void()>& block) { worker_->sync(block); }

    // A copy of a volume's state (loaded when absent), for tests.
    VolumeState stateForTesting(const std::string& volumeUUID);
    static void reconcile(VolumeState& state, const std::vector<uint64_t>& allXIDs,
                          const std::vector<uint64_t>& measurableXIDs);

private:
    struct DrainJob {
        VolumeInfo volume;
        std::string key;
        std::chrono::steady_clock::time_point started;
        Measurer measure;
        int measured = 0;  // sizes that came back; with quotas off, none do
        std::vector<protocol::SnapshotSizeUpdate> batch;
        size_t batchSize = 1;
    };

    SnapshotSizeCache(std::string directory, JobMeasurer measurer, std::function<Date()> now);
    VolumeState& stateLocked(const std::string& key);
    VolumeState loadState(const std::string& key) const;
    VolumeState emptyState() const;
    uint64_t nowMilliseconds() const;
    std::string fileOf(const std::string& key) const;
    void save(const std::string& stored, const std::string& key) const;
    std::string makeStored(VolumeState& state) const;
    void submit(std::shared_ptr<DrainJob> job);
    void drain(const std::shared_ptr<DrainJob>& job);
    void flush(DrainJob& job);

    const std::string directory_;
    const JobMeasurer measurer_;
    const std::function<Date()> now_;
    std::mutex lock_;                 // guards states_
    std::condition_variable changed_; // waited on by waitForSizes
    std::map<std::string, VolumeState> states_;
    std::shared_ptr<runtime::DispatchQueue> worker_;
    std::mutex pusherLock_;
    UpdatePusher pusher_;
    MeasurabilityProbe measurable_;  // set before the first listing
};

// reclaimableBytes for one drain job: the quota-group folder and the map
// from XID to subvolume id are taken once, not for every size.
SnapshotSizeCache::Measurer reclaimableBytesMeasurer(const VolumeInfo& volume);

}  // namespace tr::apfs
