// Watches chosen folders for bursts of changes: each reported change is
// weighed (3 for a removal or a rename, else 1), the weights are summed per
// root over a 60-second window, and a root whose sum reaches the threshold
// of the sensitivity raises a mass-change alarm, at most once every 180
// seconds. A report that events were lost counts as a burst for the roots it
// concerns. All state lives on the monitor's serial queue.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/apfs/APFSManager.hpp"
#include "helper/monitor/ChangeEventSource.hpp"
#include "shared/rules/ExclusionRules.hpp"
#include "shared/rules/HelperSettings.hpp"
#include "shared/runtime/Clock.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::monitor {

class ChangeMonitor {
public:
    using AlarmHandler = std::function<void(const std::string& root, int64_t eventCount, int64_t windowSeconds,
                                            const std::optional<apfs::VolumeInfo>& volume)>;
    using SettingsProvider = std::function<HelperSettings()>;
    using ExclusionRulesProvider = std::function<std::optional<ExclusionRules>(const std::string& mountPath)>;

    static constexpr int64_t kWindowSeconds = 60;
    static constexpr int64_t kDebounceSeconds = 180;
    static constexpr int64_t kRetrySeconds = 60;
    static constexpr uint32_t kLossMask = 0x27;

    struct Options {
        runtime::Clock* clock = &runtime::Clock::system();
        std::shared_ptr<ChangeEventSource> source;  // null: inotify
        // Where alarms are handed to onAlarm; null: the global user-initiated queue.
        runtime::DispatchQueue* alarmQueue = nullptr;
        // The volume that holds a root; null: from the mount table and the
        // volume inventory.
        std::function<std::optional<apfs::VolumeInfo>(const std::string& root)> resolveVolume;
        // The mount point that holds a root; null: MountTable::entryHolding.
        std::function<std::optional<std::string>(const std::string& root)> mountOf;
        // Roots when no folder is chosen; null: Documents and Desktop of each home.
        std::function<std::vector<std::string>()> defaultRoots;
    };

    ChangeMonitor();
    explicit ChangeMonitor(Options options);
    ~ChangeMonitor();
    ChangeMonitor(const ChangeMonitor&) = delete;
    ChangeMonitor& operator=(const ChangeMonitor&) = delete;

    // Set before the first reload.
    void setAlarmHandler(AlarmHandler handler);
    void setSettingsProvider(SettingsProvider provider);
    void setExclusionRulesProvider(ExclusionRulesProvider provider);

    // Both asynchronous on the monitor's queue.
    void reload();
    void stop();

    // The settings' monitoringAutoSnapshot as of the last reload.
    bool autoSnapshot() const { return autoSnapshot_.load(); }
    static int64_t thresholdFor(const std::string& sensitivity);

    // Tests: waits for the work queued so far; the state as the queue sees it.
    void waitIdle();
    bool isWatching();
    std::vector<std::string> roots();
    int64_t threshold();

private:
    struct Window {
        runtime::BootTime start;
        int64_t score = 0;
    };

    void reloadOnQueue();
    void stopSource();
    void handleBatch(uint64_t generation, const std::vector<ChangeEvent>& events);
    void raiseAlarm(const std::string& root, int64_t count);
    std::vector<std::string> chooseRoots(const HelperSettings& settings) const;
    std::optional<std::string> rootOf(const std::string& path) const;

    Options options_;
    std::shared_ptr<runtime::DispatchQueue> queue_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::mutex providersLock_;
    AlarmHandler onAlarm_;
    SettingsProvider settingsProvider_;
    ExclusionRulesProvider exclusionRulesProvider_;

    // Queue-owned.
    bool running_ = false;
    uint64_t generation_ = 0;
    std::vector<std::string> roots_;
    std::map<std::string, std::string> rootMounts_;
    std::map<std::string, ExclusionRules> rulesByMount_;
    int64_t threshold_ = 300;
    std::map<std::string, Window> scores_;
    std::map<std::string, runtime::BootTime> lastAlarm_;
    std::atomic<bool> autoSnapshot_{true};
};

// True when a folder on the way to `path` (relative to its volume) is excluded.
bool isPathExcluded(const std::string& path, const ExclusionRules& rules);

}  // namespace tr::monitor
