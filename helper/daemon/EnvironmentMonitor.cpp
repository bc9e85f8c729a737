// The environment's change monitor and its answer to alarms.
#include "helper/daemon/HelperEnvironment.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/HistoryMessages.hpp"
#include "shared/logs/ActivityLog.hpp"

namespace tr::daemon {

// Null until the first start hook has run. The returned pointer keeps the monitor alive for the
// caller after the lock is released.
std::shared_ptr<monitor::ChangeMonitor> HelperEnvironment::changeMonitor() const {
    std::lock_guard lock(lock_);
    return monitor_;
}

// The callbacks point into this environment, so it must outlive whoever uses them. They read
// settings, policies and the monitor at each call, so later changes take effect without building
// this again.
monitor::MassChangeResponse::Dependencies HelperEnvironment::massChangeDependencies() {
    // Holds no state; lives as long as the environment.
    static const apfs::APFSManager* snapshots = new apfs::APFSManager();
    return {.clock = &runtime::Clock::system(),
            .settings = [this] { return settings.current(); },
            .scheduleDegraded = [this] { return persistence.currentFailureDescription().has_value(); },
            .policy = [this](const std::string& volumeUUID) { return persistence.policy(volumeUUID); },
            .monitorAutoSnapshot =
                [this] {
                    // Before the first start there is no monitor, which counts as automatic
                    // snapshots being off.
                    auto m = changeMonitor();
                    return m && m->autoSnapshot();
                },
            .apfs = snapshots,
            .protection = &protection,
            // Looked up per alarm: the manager is opened after this member.
            .registerCreated =
                [this](const apfs::VolumeInfo& volume, const protocol::SnapshotRecord& snapshot) {
                    // Without an open history there is nothing to register in; the snapshot itself
                    // is not affected.
                    if (!history) return;
                    // The checkpoint stands; the next reconcile catches it up.
                    if (auto registered = history->registerCreatedSnapshot(volume, snapshot); !registered.ok())
                        HelperLog::error(HelperLog::history::processingFailed(registered.error().description));
                },
            .recordActivity = [](const HelperEvent& event) { (void)ActivityLog::append(event); },
            .broadcast = [this](const xpc::Event& event) { broadcast(event); },
            .deliver = [this](const HelperNotification& n) { notifications.deliver(n); }};
}

// The first start creates the monitor; later starts reuse it, which keeps its handler and
// providers.
void HelperEnvironment::installMonitorHooks() {
    addStartHook([this](bool first) {
        std::shared_ptr<monitor::ChangeMonitor> m;
        if (first) {
            m = std::make_shared<monitor::ChangeMonitor>();
            m->setAlarmHandler([this](const std::string& root, int64_t score, int64_t seconds,
                                      const std::optional<apfs::VolumeInfo>& volume) {
                massChange.respond(root, score, seconds, volume);
            });
            m->setSettingsProvider([this] { return settings.current(); });
            m->setExclusionRulesProvider([this](const std::string& mountPath) -> std::optional<ExclusionRules> {
                auto rules = exclusionRulesFor(mountPath);
                if (rules.isEmpty()) return std::nullopt;
                return rules;
            });
            // Published only once its callbacks are set, so changeMonitor() never hands out a
            // half-configured monitor. The lock ends with this block, and reload() below runs
            // without it.
            std::lock_guard lock(lock_);
            monitor_ = m;
        } else {
            m = changeMonitor();
        }
        if (m) m->reload();
    });
    // Stops the monitor but keeps the pointer, so that a later start can reload the same one.
    addStopHook([this] {
        if (auto m = changeMonitor()) m->stop();
    });
}

}  // namespace tr::daemon
