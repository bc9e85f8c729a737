// A scheduler on an in-memory volume layer and a fake clock, with real
// stores in a temporary state root and the protection attribute kept in
// memory. Reports to clients and notices are recorded.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/log/HelperLog.hpp"
#include "helper/scheduler/Scheduler.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/core/Json.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/FakeSnapshotLayer.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::scheduler::testing {

using tr::testing::FakeSnapshotLayer;

// Runs a real scheduler and real stores against fakes, so tests control time, volumes and failures
// and then read what was recorded. The fixture points the state root at a temporary directory,
// builds the scheduler from pointers and callbacks into its own members, and stops and drains it
// before those members go away. Passes run on volume queues, so a test that dispatches work calls
// drain before it looks at results. Flags and fakes outlive a scheduler, which lets a test replace
// it to imitate a restart.
inline const std::string kVolume = "AB12CD34-0000-4000-8000-000000000001";
// The same UUID in lower case, the form in which the scheduler reports volumes being pruned. The
// volume list uses upper case, so tests can catch a mix-up of the two.
inline const std::string kKey = "ab12cd34-0000-4000-8000-000000000001";

struct Report {
    std::string volumeUUID, cadenceRaw, eventRaw, message;
};
struct Notice {
    ScheduleEventKind kind;
    std::string volumeUUID, message;
};

// Calls may arrive from queue threads, so each method takes the lock. Tests that read the vectors
// directly do so without it and must first let the dispatched work finish.
class RecordingNotifier final : public ScheduleEventNotifier {
public:
    void broadcastScheduleEvent(const std::string& v, const std::string& c, const std::string& e,
                                const std::string& m) override {
        std::lock_guard g(lock);
        reports.push_back({v, c, e, m});
    }
    void notifyScheduleEvent(ScheduleEventKind k, const std::string& v, const std::string& m) override {
        std::lock_guard g(lock);
        notices.push_back({k, v, m});
    }
    void broadcastFreeSpaceStates(const std::string& json) override {
        std::lock_guard g(lock);
        freeSpacePushes.push_back(json);
    }
    void evaluateFreeSpace(const std::vector<protocol::VolumeFreeSpaceState>& states, const std::set<std::string>& p,
                           const std::vector<volumes::APFSVolume>&) override {
        std::lock_guard g(lock);
        evaluated.push_back(states);
        // Holds only the set from the latest evaluation, while the states above it accumulate.
        pruning = p;
    }
    void scheduleSnapshotsChanged(const std::string& v) override {
        std::lock_guard g(lock);
        snapshotsChanged.push_back(v);
    }
    // Copies the event names under the lock, in order of arrival, so the result stays valid while
    // further reports come in.
    std::vector<std::string> events() {
        std::lock_guard g(lock);
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(r.eventRaw);
        return out;
    }
    std::mutex lock;
    std::vector<Report> reports;
    std::vector<Notice> notices;
    std::vector<std::string> freeSpacePushes;
    std::vector<std::vector<protocol::VolumeFreeSpaceState>> evaluated;
    std::set<std::string> pruning;
    std::vector<std::string> snapshotsChanged;
};

// Reached only while the fixture's withHistory is true. It has no lock, so read it after the
// queues are drained.
class RecordingHistory final : public SchedulerHistory {
public:
    void registerCreatedSnapshot(const std::string&, uint64_t xid, const std::string& name, Date) override {
        registered.emplace_back(name, xid);
    }
    void snapshotDeleted(const std::string&, uint64_t xid) override { deleted.push_back(xid); }
    std::vector<std::pair<std::string, uint64_t>> registered;
    std::vector<uint64_t> deleted;
};

// The local wall time of a date in the process's zone, as "YYYY-MM-DD HH:MM:SS".
inline Date localDate(int year, int month, int day, int hour, int minute, double second = 0) {
    struct tm t {};
    // The C structure counts years from 1900 and months from 0: March 2026 becomes 126 and 2.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 0;
    // A negative value makes mktime work out from the zone whether daylight saving applies. A
    // fixed 0 would put summer times an hour off.
    t.tm_isdst = -1;
    // Seconds are added after the conversion because the structure holds whole seconds only; 1.5
    // would lose its half.
    return Date::fromUnix(static_cast<double>(::mktime(&t)) + second);
}

// Tests use this both to plant a snapshot and to state the expected name, so they need not spell
// out the name format.
inline std::string autoName(SnapshotCadence c, Date stamp) {
    return SnapshotNameInfo::compose(SnapshotNameInfo::Kind::automatic(c), "", stamp);
}

// Sets TZ for the life of the object.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        // The value is copied at once because the pointer from getenv may not survive the setenv
        // that follows.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone() {
        // A zone that was not set before is removed again, not left as an empty value, which would
        // mean something different to the C library.
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

class SchedulerTest : public ::testing::Test {
public:
    void SetUp() override {
        // The root must be redirected first, as the steps below resolve their paths through it.
        paths::setRootForTesting(root_.path());
        stores::hardenStateDirectory();
        ActivityLog::resetForTesting();
        logPath_ = root_.file("helper.log");
        logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        HelperLog::testing::setOutput(logFd_, false);
        layer.addVolume(kVolume, "Data", root_.path() + "/Data");
        layer.onChange = [this](const std::string& uuid) {
            // The layer can report a change while no scheduler exists, hence the check. Otherwise
            // the scheduler learns that the volume's set of snapshots changed.
            if (scheduler) scheduler->bumpSetGeneration(uuid);
        };
        makeScheduler();
    }
    void TearDown() override {
        // Work the test dispatched (a pruning pass) may still be queued; it
        // must end before the fakes it calls are destroyed.
        if (scheduler) {
            scheduler->stop();
            // The first sync waits for work already queued, the second for work which that work
            // queued in turn.
            scheduler->queue()->sync([] {});
            scheduler->queue()->sync([] {});
            // Passes run on the volumes' queues, not the scheduler's.
            drain();
            // Covers volumes a test listed in addition to the default one, which the call above
            // drains even when it is not listed.
            for (const auto& volume : listed) drain(volume.id);
        }
        scheduler.reset();
        // Logging is detached before the descriptor is closed, so no later line goes to a number
        // that may have been reused.
        HelperLog::testing::setOutput(-1, false);
        if (logFd_ >= 0) ::close(logFd_);
        ActivityLog::resetForTesting();
        paths::setRootForTesting("");
    }

    // Back to an empty volume, deletion allowed, no activity: for tables of cases.
    void resetVolume() {
        // Free space, mounts, a failing listing, the clock, listed volumes and stored policies are
        // left as they are, so a case must set those it depends on.
        auto& v = layer.volume(kVolume);
        v.snapshots.clear();
        v.deleteErrors.clear();
        v.freedShowsOnlyAfterSettle = false;
        layer.deletions = 0;
        xattrs.clear();
        xattrRefuses = false;
        healthBlocks = false;
        setAutomaticDeletion(true);
        notifier.reports.clear();
        notifier.notices.clear();
        std::remove(ActivityLog::logPath().c_str());
        ActivityLog::resetForTesting();
        // A new scheduler drops what the old one held in memory. State files other than the
        // activity log remain.
        makeScheduler();
    }

    void makeScheduler() {
        // The callbacks read the fixture's flags when called, so a test may change them after
        // construction. Sleeping advances the fake clock and takes no real time. Ending a mutation
        // answers true only when the depth returns to 0.
        scheduler = Scheduler::make(SchedulerParts{
            .persistence = &schedules,
            .settings = &settings,
            .protection = &protection,
            .clocks = &clocks,
            .names = &names,
            .volumes = &queues,
            .snapshots = &layer,
            .clientNotifier = &notifier,
            .volumeListProvider = [this] { return listed; },
            .healthBlocksAutomaticDeletion = [this] { return healthBlocks; },
            .removeTag = [this](const std::string&, const std::string&, uint64_t xid) { tagsRemoved.push_back(xid); },
            .removeArtifacts = [this](const std::string&, uint64_t xid) { artifactsRemoved.push_back(xid); },
            .beginMutation = [this](const std::string&) { ++mutationDepth; },
            .endMutation = [this](const std::string&) { return --mutationDepth == 0; },
            .history = [this]() -> SchedulerHistory* { return withHistory ? &history : nullptr; },
            .clock = &clock,
            .sleep = [this](runtime::Duration d) { clock.advance(d); },
            .clockUnsynchronised = [this] { return clockUnsynchronised; },
        });
    }

    // The volume as the volume list shows it.
    void listVolume(const std::string& uuid = kVolume) {
        volumes::APFSVolume v;
        // The list shows the identifier in upper case whatever form the caller passed.
        v.id = toUpper(uuid);
        v.name = layer.volume(uuid).info.name;
        v.mountPath = layer.volume(uuid).info.mountPoint;
        // The size is copied now. A test that changes it later must clear the list and list the
        // volume again, since this method appends.
        v.totalBytes = layer.volume(uuid).totalBytes;
        listed.push_back(v);
    }
    apfs::VolumeInfo info(const std::string& uuid = kVolume) { return layer.volume(uuid).info; }
    void setNow(Date d) { clock.setWallTime(d.timePoint()); }
    Date now() const { return Date::fromTimePoint(clock.now()); }
    void storePolicy(SchedulePolicy p, const std::string& uuid = kVolume) {
        // A failed assertion leaves only this helper; the calling test goes on.
        ASSERT_TRUE(schedules.setPolicy(p, uuid).ok());
    }
    void setAutomaticDeletion(bool on) {
        // Starts from the current settings so that only this one switch changes.
        auto s = settings.current();
        s.automaticDeletionEnabled = on;
        ASSERT_TRUE(settings.save(s).ok());
    }
    // Written past the store, so the next read of the file meets text that is not JSON.
    void putBrokenScheduleFile() { tr::testing::writeFile(paths::stateDirectory() + "/schedules.json", "{not json"); }
    // Blocks until work queued earlier on this volume has run; work queued afterwards is not
    // waited for.
    void drain(const std::string& uuid = kVolume) { queues.queue(uuid)->sync([] {}); }
    std::vector<HelperEvent> activity() { return ActivityLog::readSince(std::nullopt).events; }
    std::string helperLog() { return tr::testing::readFile(logPath_); }
    void protectInAttribute(const std::set<uint64_t>& xids) {
        nlohmann::json j = nlohmann::json::array();
        for (auto x : xids) j.push_back(x);
        // Replaces the whole value, so earlier XIDs are lost. The set {3} gives
        // {"v":1,"xids":[3]}, and an empty set writes an empty list, not a missing attribute.
        xattrs[info().mountPoint] = nlohmann::json{{"v", 1}, {"xids", j}}.dump();
    }
    // Protects through the store; with the attribute refused it lands in the local file.
    void protect(uint64_t xid) {
        auto r = protection.setProtected(true, kVolume, info().mountPoint,
                                         [xid]() -> Result<std::optional<uint64_t>> { return std::optional<uint64_t>(xid); });
        ASSERT_TRUE(r.ok()) << r.error().description;
    }

    // Members are destroyed in reverse order, so the directory outlives the stores and fakes
    // declared below.
    tr::testing::TempDir root_{"tessarune-scheduler"};
    std::string logPath_;
    int logFd_ = -1;
    runtime::FakeClock clock;
    // Takes the clock by reference, so the clock has to be declared first.
    FakeSnapshotLayer layer{clock};
    RecordingNotifier notifier;
    RecordingHistory history;
    bool withHistory = false;
    bool healthBlocks = false;
    bool clockUnsynchronised = false;
    // Back at 0 once every begun mutation has ended; tests check it to find an unbalanced pair.
    int mutationDepth = 0;
    std::vector<uint64_t> tagsRemoved, artifactsRemoved;
    std::vector<volumes::APFSVolume> listed;
    std::map<std::string, std::string> xattrs;  // mount point -> attribute value
    // Makes only writes fail; reading and removing still work.
    bool xattrRefuses = false;

    stores::SchedulePersistence schedules;
    stores::HelperSettingsPersistence settings;
    // Imitates the system's attribute calls on the map, including errno, so the store goes through
    // its real error handling.
    stores::VolumeProtectionStore protection{stores::XattrCalls{
        .get = [this](const std::string& path, void* buffer, size_t size) -> ssize_t {
            auto it = xattrs.find(path);
            if (it == xattrs.end()) {
                errno = ENODATA;
                return -1;
            }
            // Size 0 asks only for the length, and nothing is copied.
            if (size == 0) return static_cast<ssize_t>(it->second.size());
            // A 20-byte value with a 10-byte buffer fails with ERANGE and is not cut short.
            if (size < it->second.size()) {
                errno = ERANGE;
                return -1;
            }
            std::memcpy(buffer, it->second.data(), it->second.size());
            return static_cast<ssize_t>(it->second.size());
        },
        .set = [this](const std::string& path, const void* value, size_t size) {
            // ENOTSUP is what a file system without such attributes answers.
            if (xattrRefuses) {
                errno = ENOTSUP;
                return -1;
            }
            // The length is passed explicitly because the value need not end in a zero byte.
            xattrs[path] = std::string(static_cast<const char*>(value), size);
            return 0;
        },
        .remove = [this](const std::string& path) {
            // Succeeds even when there was no attribute to remove.
            xattrs.erase(path);
            return 0;
        }}};
    stores::VolumeClockPersistence clocks;
    stores::SnapshotNamePersistence names;
    stores::VolumeQueueRegistry queues;
    // Declared last so that the fixture's reference goes before the members the scheduler points
    // to.
    std::shared_ptr<Scheduler> scheduler;
};

}  // namespace tr::scheduler::testing
