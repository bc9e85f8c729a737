/*
 * Keeps a table of snapshot sizes per volume and fills its gaps in the background. A listing calls
 * cachedSizes, which compares the snapshot list with the held state and marks in stale what needs
 * measuring. scheduleDrain then queues a job that works stale off one XID at a time on the serial
 * worker, records each result and pushes it in batches. lock_ guards states_ but is let go while
 * measuring, pushing and writing the file, so the state is looked up again after such a gap. A
 * volume's file is read on first use and written when a drain ends with changes or a total has
 * been measured.
 */
#include "helper/apfs/SnapshotSizeCache.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helper/log/HelperLog.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/protocol/RecordJson.hpp"

namespace tr::HelperLog {
void snapshotSizesMeasured(const std::string& volumeName, int count, int64_t milliseconds, bool atInfo) {
    auto line = fmt::format("snapshot sizes: {} {} row(s) measured in {}ms", volumeName, count, milliseconds);
    if (atInfo) info(std::move(line));
    else debug(std::move(line));
}
void sizeCacheWriteFailed(const std::string& volume, const Error& error) {
    warn(fmt::format("snapshot size cache for {} could not be written: {}", volume, error.localizedDescription()));
}
}  // namespace tr::HelperLog

namespace tr::apfs {
namespace {

// reconcile runs set_difference and binary searches on the result, and both need sorted input;
// duplicates would also make two equal lists compare as different.
std::vector<uint64_t> sortedUnique(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

}  // namespace

// An XID counts as given up from its third failure in a row, since record drops the count at the
// first success.
std::set<uint64_t> SnapshotSizeCache::VolumeState::givenUp() const {
    std::set<uint64_t> out;
    for (auto& [xid, n] : failedAttempts)
        if (n >= kGiveUpAttempts) out.insert(xid);
    return out;
}

// An XID that is no longer known is ignored: its snapshot can vanish while it is measured without
// the lock. Otherwise the generation rises even if the size is the same, but dirty is set only for
// a real change, so measuring an unchanged size again causes no file write.
uint64_t SnapshotSizeCache::VolumeState::record(uint64_t xid, std::optional<uint64_t> bytes) {
    if (!std::binary_search(knownXIDs.begin(), knownXIDs.end(), xid)) return generation;
    ++generation;
    if (bytes) {
        auto it = values.find(xid);
        if (it == values.end() || it->second != *bytes) {
            values[xid] = *bytes;
            dirty = true;
        }
        failedAttempts.erase(xid);
    } else {
        // A failure also drops the old size. Nothing is put back into stale here: the next
        // reconcile finds no value and queues the XID again, until it has failed three times.
        if (values.erase(xid)) dirty = true;
        ++failedAttempts[xid];
    }
    return generation;
}

// Brings the state in line with the current snapshot list and decides what to measure. Each XID
// without a value that has not been given up is marked, and so are the neighbours of whatever
// changed. The caller must hold the lock if the state is a shared one.
void SnapshotSizeCache::reconcile(VolumeState& s, const std::vector<uint64_t>& allXIDs,
                                  const std::vector<uint64_t>& measurableXIDs) {
    const auto C = sortedUnique(allXIDs);
    const auto K = sortedUnique(s.knownXIDs);
    const auto givenUp = s.givenUp();
    std::set<uint64_t> toMeasure;
    for (auto x : C)
        if (!s.values.count(x) && !givenUp.count(x)) toMeasure.insert(x);
    std::vector<uint64_t> removed;
    bool changed = C != K;
    if (changed) {
        std::vector<uint64_t> added;
        std::set_difference(C.begin(), C.end(), K.begin(), K.end(), std::back_inserter(added));
        std::set_difference(K.begin(), K.end(), C.begin(), C.end(), std::back_inserter(removed));
        // A vanished snapshot's neighbours now own the blocks it shared.
        for (auto r : removed) {
            if (C.empty()) break;
            // With 10, 20 and 30 known and 20 now gone, upper_bound gives 30 and the entry before
            // it is 10, so both are measured again. At either end of the list there is just one
            // neighbour.
            auto above = std::upper_bound(C.begin(), C.end(), r);
            if (above != C.begin()) toMeasure.insert(*std::prev(above));
            if (above != C.end()) toMeasure.insert(*above);
        }
        // A newer snapshot can share blocks that only the newest known one held. Going from 10,
        // 20, 30 to 10, 20, 30, 40 measures 30 again as well as 40; adding 15 instead would leave
        // 30 alone.
        if (!K.empty() && std::binary_search(C.begin(), C.end(), K.back()) && !added.empty() &&
            added.back() > K.back())
            toMeasure.insert(K.back());
    }
    for (auto r : removed) {
        s.values.erase(r);
        s.stale.erase(r);
        s.failedAttempts.erase(r);
    }
    s.stale.insert(toMeasure.begin(), toMeasure.end());
    // A changed list gives the given-up XIDs a new chance with their failure counts cleared, and
    // makes the total invalid because it was measured for another set.
    if (changed) {
        s.stale.insert(givenUp.begin(), givenUp.end());
        s.failedAttempts.clear();
        s.knownXIDs = C;
        s.total.reset();
        ++s.generation;
        s.dirty = true;
    }
    std::set<uint64_t> measurable(measurableXIDs.begin(), measurableXIDs.end());
    // Must come last: givenUp was taken before the removals and may still name a vanished
    // snapshot, which this filter drops unless the caller lists it as measurable.
    std::erase_if(s.stale, [&](uint64_t x) { return !measurable.count(x); });
}

SnapshotSizeCache& SnapshotSizeCache::shared() {
    // The shared_ptr is allocated and never deleted, so the cache outlives static destruction at
    // exit. The probe is set inside the initialiser, before any caller can see the cache.
    static auto* cache = [] {
        auto* made = new std::shared_ptr<SnapshotSizeCache>(
            makePerJob(stores::stateFilePath(stores::kSnapshotSizesDirectory), reclaimableBytesMeasurer));
        (*made)->setMeasurabilityProbe(snapshotSizesMeasurable);
        return made;
    }();
    return **cache;
}

std::shared_ptr<SnapshotSizeCache> SnapshotSizeCache::make(std::string directory, Measurer measurer,
                                                           std::function<Date()> now) {
    // Wraps a plain measurer so that every job gets a copy of the same one, whatever the volume.
    return makePerJob(std::move(directory), [measurer = std::move(measurer)](const VolumeInfo&) { return measurer; },
                      std::move(now));
}

std::shared_ptr<SnapshotSizeCache> SnapshotSizeCache::makePerJob(std::string directory, JobMeasurer measurer,
                                                                 std::function<Date()> now) {
    // The constructor is private, so make_shared cannot reach it. A shared_ptr must own the
    // object, or weak_from_this in submit would give an empty pointer and no job would run.
    return std::shared_ptr<SnapshotSizeCache>(new SnapshotSizeCache(std::move(directory), std::move(measurer),
                                                                    std::move(now)));
}

SnapshotSizeCache::SnapshotSizeCache(std::string directory, JobMeasurer measurer, std::function<Date()> now)
    : directory_(std::move(directory)), measurer_(std::move(measurer)), now_(std::move(now)),
      worker_(runtime::DispatchQueue::serial("com.brambleoak.tessarune.sizecache", runtime::QoS::userInitiated)) {}

void SnapshotSizeCache::setMeasurabilityProbe(MeasurabilityProbe probe) { measurable_ = std::move(probe); }

void SnapshotSizeCache::setUpdatePusher(UpdatePusher pusher) {
    std::lock_guard guard(pusherLock_);
    pusher_ = std::move(pusher);
}

uint64_t SnapshotSizeCache::nowMilliseconds() const {
    double ms = now_().unixTime() * 1000.0;
    // Converting a negative double to an unsigned integer is undefined, so times before the epoch
    // become 0.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

SnapshotSizeCache::VolumeState SnapshotSizeCache::emptyState() const {
    VolumeState s;
    // Starting from the clock instead of 0 keeps a state whose file was lost from falling behind
    // generations already handed out, as long as the clock has moved past them.
    s.generation = nowMilliseconds();
    return s;
}

std::string SnapshotSizeCache::fileOf(const std::string& key) const { return directory_ + "/" + key + ".json"; }

// Any problem with the file, whether missing, unreadable, malformed or of another version, yields
// the fresh state, so the sizes are simply measured again. Failure counts are not stored, so a
// restart begins them anew.
SnapshotSizeCache::VolumeState SnapshotSizeCache::loadState(const std::string& key) const {
    VolumeState s = emptyState();
    if (!isValidVolumeUUID(key)) return s;
    auto read = stores::readWholeFile(fileOf(key));
    if (read.outcome != stores::FileRead::Outcome::read) return s;
    // With exceptions off, a syntax error gives a discarded value, tested below; a missing field
    // or wrong type still throws and ends in the catch.
    auto j = nlohmann::json::parse(read.data, nullptr, false);
    try {
        if (j.is_discarded() || j.at("version").get<int64_t>() != 1) return s;
        VolumeState loaded;
        loaded.knownXIDs = j.at("xids").get<std::vector<uint64_t>>();
        // record looks XIDs up in this list by binary search, so it must be sorted whatever the
        // file holds.
        std::sort(loaded.knownXIDs.begin(), loaded.knownXIDs.end());
        for (auto& row : j.at("rows"))
            loaded.values.emplace(row.at("xid").get<uint64_t>(), row.at("bytes").get<uint64_t>());  // first wins
        auto pending = j.at("pending").get<std::vector<uint64_t>>();
        loaded.stale.insert(pending.begin(), pending.end());
        if (j.contains("total") && !j["total"].is_null()) loaded.total = j["total"].get<uint64_t>();
        if (j.contains("totalAt") && !j["totalAt"].is_null()) loaded.totalMeasuredAt = Date{j["totalAt"].get<double>()};
        uint64_t stored = j.contains("generation") ? j["generation"].get<uint64_t>() : 0;
        // Takes the larger of the two: a stored 5000 with the clock at 4000 stays 5000, so a clock
        // set back does not lower the generation.
        loaded.generation = std::max(stored, s.generation);
        return loaded;
    } catch (const nlohmann::json::exception&) {
        return s;
    }
}

// The caller must hold lock_. The first use of a volume reads its file under that lock; the
// reference stays valid when other volumes are added, because map nodes do not move.
SnapshotSizeCache::VolumeState& SnapshotSizeCache::stateLocked(const std::string& key) {
    auto it = states_.find(key);
    if (it == states_.end()) it = states_.emplace(key, loadState(key)).first;
    return it->second;
}

// Clears dirty while building the text, so the caller must hold lock_ and must pass the result to
// save, or the change will not be written.
std::string SnapshotSizeCache::makeStored(VolumeState& s) const {
    s.dirty = false;
    nlohmann::ordered_json j;
    j["version"] = 1;
    j["xids"] = s.knownXIDs;
    auto rows = nlohmann::ordered_json::array();
    for (auto& [xid, bytes] : s.values) rows.push_back({{"xid", xid}, {"bytes", bytes}});
    j["rows"] = rows;
    // Sizes still waiting are stored too, so a restart does not take old values for current ones.
    j["pending"] = std::vector<uint64_t>(s.stale.begin(), s.stale.end());
    if (s.total) j["total"] = *s.total;
    if (s.totalMeasuredAt) j["totalAt"] = s.totalMeasuredAt->sinceReferenceDate;
    j["generation"] = s.generation;
    return j.dump();
}

void SnapshotSizeCache::save(const std::string& stored, const std::string& key) const {
    // The key becomes part of a path, so one that is not a valid UUID is kept in memory only.
    if (!isValidVolumeUUID(key)) return;
    // Measured again when lost: not worth a flush of the disk at every change.
    if (auto st = stores::writeCacheFileCreatingPrivateDirectory(stored, fileOf(key)); !st)
        HelperLog::sizeCacheWriteFailed(key, st.error());
}

SnapshotSizeCache::VolumeState SnapshotSizeCache::stateForTesting(const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    return stateLocked(toLower(volumeUUID));
}

// Measures nothing itself: it marks what is stale and returns the sizes at hand, which may include
// old ones awaiting a new measurement. A call to scheduleDrain or waitForSizes starts the work.
SnapshotSizeCache::Sizes SnapshotSizeCache::cachedSizes(const VolumeInfo& volume, const std::vector<uint64_t>& allXIDs,
                                                        const std::vector<uint64_t>& measurableXIDs,
                                                        bool refreshNewest, bool forceRefresh) {
    // Asked before lock_ is taken, so that a slow probe does not hold up the drain or other
    // listings.
    const std::optional<bool> measurable = measurable_ ? std::optional<bool>(measurable_(volume)) : std::nullopt;
    std::lock_guard guard(lock_);
    auto& s = stateLocked(toLower(volume.uuid));
    if (measurable) {
        // Sizes that failed while quotas were off (or rescanning) were given
        // up; now that they can be measured, they are tried again.
        if (*measurable && s.unmeasurable) s.failedAttempts.clear();
        s.unmeasurable = !*measurable;
    }
    reconcile(s, allXIDs, measurableXIDs);
    // The newest snapshot's own bytes grow as the live volume moves away from it, without any
    // change in the list. The total is dropped once it is 600 seconds old: measured at 1000, it is
    // kept at 1599 and dropped at 1600.
    if (refreshNewest && !measurableXIDs.empty()) {
        s.stale.insert(*std::max_element(measurableXIDs.begin(), measurableXIDs.end()));
        if (!s.totalMeasuredAt ||
            now_().sinceReferenceDate - s.totalMeasuredAt->sinceReferenceDate >= kTotalReuseSeconds)
            s.total.reset();
    }
    if (forceRefresh) {
        s.stale.insert(measurableXIDs.begin(), measurableXIDs.end());
        s.failedAttempts.clear();
        s.total.reset();
        ++s.generation;
    }
    return Sizes{s.values, s.generation};
}

void SnapshotSizeCache::scheduleDrain(const VolumeInfo& volume, bool byUser) {
    const std::string key = toLower(volume.uuid);
    {
        std::lock_guard guard(lock_);
        auto& s = stateLocked(key);
        if (s.stale.empty()) return;
        // Set before the jobQueued test, so an administrator who asks while a user's pass is
        // already queued still raises its log line to INFO.
        if (!byUser) s.askedByAdministrator = true;
        // One job per volume is enough, because a running drain reads stale afresh at each step
        // and picks up XIDs added meanwhile.
        if (s.jobQueued) return;
        s.jobQueued = true;
    }
    auto job = std::make_shared<DrainJob>();
    job->volume = volume;
    job->key = key;
    job->started = std::chrono::steady_clock::now();
    submit(std::move(job));
}

void SnapshotSizeCache::submit(std::shared_ptr<DrainJob> job) {
    // A queued job holds only a weak pointer, so it does not keep the cache alive; if the cache is
    // gone, the job does nothing.
    std::weak_ptr<SnapshotSizeCache> weak = weak_from_this();
    worker_->async([weak, job] {
        if (auto self = weak.lock()) self->drain(job);
    });
}

// Handles one XID per turn and then queues itself again, so totals, runOnWorker blocks and other
// volumes' jobs can run between two sizes.
void SnapshotSizeCache::drain(const std::shared_ptr<DrainJob>& job) {
    uint64_t xid = 0;
    {
        std::unique_lock guard(lock_);
        auto& s = stateLocked(job->key);
        if (s.stale.empty()) {
            // Cleared under the same lock that saw stale empty, so an XID marked later finds no
            // job queued and scheduleDrain starts a new one.
            s.jobQueued = false;
            std::optional<std::string> stored;
            if (s.dirty) stored = makeStored(s);
            const bool atInfo = std::exchange(s.askedByAdministrator, false);
            changed_.notify_all();
            guard.unlock();
            if (stored) save(*stored, job->key);
            flush(*job);
            // A pass that learnt nothing (quotas off) has nothing to report.
            if (job->measured >= 1) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                job->started);
                HelperLog::snapshotSizesMeasured(job->volume.name, job->measured, ms.count(), atInfo);
            }
            return;
        }
        xid = *s.stale.rbegin();  // newest first
        // Removed before measuring, not after: if a listing marks the XID again while the lock is
        // free, that mark survives and it is measured once more.
        s.stale.erase(xid);
    }
    // Made at the first size and then reused, so what it learns of the volume serves the whole
    // job.
    if (!job->measure) job->measure = measurer_(job->volume);
    auto bytes = job->measure(job->volume, xid, xid);
    if (bytes) ++job->measured;
    uint64_t generation;
    {
        std::lock_guard guard(lock_);
        generation = stateLocked(job->key).record(xid, bytes);
    }
    job->batch.push_back(protocol::SnapshotSizeUpdate{xid, bytes, generation});
    if (job->batch.size() >= job->batchSize) flush(*job);
    submit(job);
}

// The limit doubles after each push, 1, 2, 4, 8 and then 8 again, so the first size arrives at
// once and later ones cost fewer messages. With 11 sizes the pushes carry 1, 2, 4 and, at the end
// of the drain, the last 4.
void SnapshotSizeCache::flush(DrainJob& job) {
    if (job.batch.empty()) return;
    std::string json = protocol::encodeJSON(job.batch);
    UpdatePusher pusher;
    {
        std::lock_guard guard(pusherLock_);
        // Copied out so that the pusher runs without the lock and may take its time or be replaced
        // meanwhile.
        pusher = pusher_;
    }
    if (pusher) pusher(job.volume.uuid, json);
    job.batch.clear();
    job.batchSize = std::min<size_t>(2 * job.batchSize, 8);
}

// Returns when the volume has nothing left to measure or at the deadline, then with whatever sizes
// exist. A negative timeout counts as 0. Called on the worker queue it would wait out the timeout,
// since the drain needs that queue.
SnapshotSizeCache::Sizes SnapshotSizeCache::waitForSizes(const VolumeInfo& volume, double timeoutSeconds,
                                                          bool byUser) {
    scheduleDrain(volume, byUser);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::max(timeoutSeconds, 0.0)));
    const std::string key = toLower(volume.uuid);
    std::unique_lock guard(lock_);
    // Tests the state again after every wake: changed_ is shared by all volumes, and condition
    // variables can wake without cause.
    for (;;) {
        auto it = states_.find(key);
        if (it == states_.end()) return Sizes{};
        if (it->second.stale.empty() && !it->second.jobQueued) break;
        if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) break;
    }
    auto it = states_.find(key);
    return it == states_.end() ? Sizes{} : Sizes{it->second.values, it->second.generation};
}

std::optional<uint64_t> SnapshotSizeCache::totalReclaimableBytes(const VolumeInfo& volume,
                                                                 const std::vector<uint64_t>& allXIDs,
                                                                 const std::vector<uint64_t>& measurableXIDs,
                                                                 bool forceRefresh, bool measureIfMissing) {
    if (measurableXIDs.empty()) return 0;
    const std::string key = toLower(volume.uuid);
    std::optional<uint64_t> answer;
    std::vector<uint64_t> known;
    {
        std::lock_guard guard(lock_);
        auto& s = stateLocked(key);
        reconcile(s, allXIDs, measurableXIDs);
        if (forceRefresh) s.total.reset();
        answer = s.total;
        known = s.knownXIDs;
    }
    if (answer) return answer;
    if (!measureIfMissing) return std::nullopt;
    const uint64_t newest = *std::max_element(measurableXIDs.begin(), measurableXIDs.end());
    std::optional<uint64_t> measured;
    // Running on the worker keeps this from overlapping a drain's measurement. For measurable XIDs
    // 10, 20 and 30 it asks for the range 0 to 30 in one call. lock_ is not held here, as the
    // drain needs it to finish its turn.
    worker_->sync([&] { measured = measurer_(volume)(volume, 0, newest); });
    if (!measured) return std::nullopt;
    std::optional<std::string> stored;
    {
        std::lock_guard guard(lock_);
        auto& s = stateLocked(key);
        // If the snapshot list changed during the measurement, the total belongs to the old set:
        // the caller still gets it, but it is not kept.
        if (s.knownXIDs == known) {
            s.total = measured;
            s.totalMeasuredAt = now_();
            stored = makeStored(s);
        }
    }
    if (stored) save(*stored, key);
    return measured;
}

}  // namespace tr::apfs
