// The helper's answer to a mass-change alarm: a checkpoint snapshot of the
// volume (at most one a minute and four an hour per volume), holds on it
// and the newest snapshots from before the burst (at most six a day per
// volume), an activity record, a push to every client and a critical
// notice. Alarms on one volume within a minute fold into the first. None of
// the counters is persisted.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/apfs/APFSManager.hpp"
#include "helper/stores/VolumeProtectionStore.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/events/HelperEvent.hpp"
#include "shared/events/HelperNotification.hpp"
#include "shared/rules/HelperSettings.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::monitor {

enum class AlarmSnapshotDecision { allowed, recentCheckpoint, hourlyCap };

struct AlarmHoldResult {
    std::vector<std::string> protectedNames;
    std::vector<std::string> alreadyProtected;
    bool includesCheckpoint = false;
    bool dailyLimitReached = false;
    std::optional<std::string> error;

    // The text appended to the activity record.
    std::string summary() const;
};

class MassChangeResponse {
public:
    static constexpr int64_t kFoldSeconds = 60;
    static constexpr int64_t kCheckpointSpacingSeconds = 60;
    static constexpr size_t kCheckpointsPerHour = 4;
    static constexpr int64_t kHoldsPerDay = 6;
    static constexpr int64_t kPriorHolds = 2;
    static constexpr const char* kCheckpointLabel = "Mass-Change-Protection";

    struct Dependencies {
        runtime::Clock* clock = &runtime::Clock::system();
        std::function<HelperSettings()> settings;
        // Loads the schedule store when needed; true when it is degraded.
        std::function<bool()> scheduleDegraded;
        std::function<SchedulePolicy(const std::string& volumeUUID)> policy;
        // True when the change monitor exists and takes checkpoints.
        std::function<bool()> monitorAutoSnapshot;
        const apfs::APFSManager* apfs = nullptr;
        stores::VolumeProtectionStore* protection = nullptr;
        // The history manager's registration of a new snapshot; null without one.
        std::function<void(const apfs::VolumeInfo&, const protocol::SnapshotRecord&)> registerCreated;
        std::function<void(const HelperEvent&)> recordActivity;
        std::function<void(const xpc::Event&)> broadcast;
        std::function<void(const HelperNotification&)> deliver;
    };

    explicit MassChangeResponse(Dependencies dependencies);

    void respond(const std::string& root, int64_t score, int64_t seconds, const std::optional<apfs::VolumeInfo>& volume);

    bool shouldRaiseAlarm(const std::string& volumeKey);
    AlarmSnapshotDecision alarmSnapshotDecision(const std::string& volumeKey);
    int64_t remainingAlarmHolds(const std::string& volumeKey);
    void recordAlarmHold(const std::string& volumeKey);
    AlarmHoldResult applyAlarmHolds(const apfs::VolumeInfo& volume, const std::string& checkpointName);

private:
    runtime::WallTime now() const { return deps_.clock->now(); }

    Dependencies deps_;
    std::mutex alarmNotifyLock_;
    std::map<std::string, runtime::WallTime> alarmNotifiedAt_;
    std::mutex alarmSnapshotLock_;
    std::map<std::string, std::vector<runtime::WallTime>> alarmSnapshotTimes_;
    std::mutex alarmHoldLock_;
    std::map<std::string, std::vector<runtime::WallTime>> alarmHoldTimes_;
};

}  // namespace tr::monitor
