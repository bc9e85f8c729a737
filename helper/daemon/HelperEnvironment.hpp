// The composition root of the helper: the one object that creates and owns
// every long-lived part, keeps the registry of live connections through
// which every push reaches the clients, and starts and stops the background
// work. Parts that this build does not have yet stay absent; each part adds
// its member here when it lands.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/apfs/APFSManager.hpp"
#include "helper/daemon/Session.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/notify/EmailNotifier.hpp"
#include "helper/notify/HealthNotices.hpp"
#include "helper/notify/HelperNotifications.hpp"
#include "helper/stores/EmailSettingsPersistence.hpp"
#include "helper/stores/HelperSettingsPersistence.hpp"
#include "helper/stores/PersistenceHealth.hpp"
#include "helper/stores/SchedulePersistence.hpp"
#include "helper/stores/SnapshotNamePersistence.hpp"
#include "helper/stores/VolumeClockPersistence.hpp"
#include "helper/stores/VolumeProtectionStore.hpp"
#include "helper/stores/VolumeQueueRegistry.hpp"
#include "platform/xpc/Message.hpp"

namespace tr::daemon {

class HelperEnvironment {
public:
    // Created on first use, never destroyed.
    static HelperEnvironment& shared();

    // Owned parts, in creation order. Stores start empty and load on first use.
    stores::SchedulePersistence persistence;
    stores::HelperSettingsPersistence settings;
    stores::EmailSettingsPersistence emailSettings;
    notify::EmailNotifier email{emailSettings};
    notify::HelperNotifications notifications{email};
    stores::VolumeProtectionStore protection;
    stores::VolumeClockPersistence clocks;
    stores::SnapshotNamePersistence names;
    stores::VolumeQueueRegistry volumes;
    // The snapshot layer, and the history manager built on it: absent when
    // its database could not be opened (then the description says why).
    apfs::APFSManager apfs;
    std::shared_ptr<history::SnapshotHistoryManager> history;
    std::optional<std::string> historyFailureDescription;
    // The health report and the user notice it keeps up to date.
    notify::HealthNotices healthNotices{notifications, [this] { (void)health.persistenceHealth(); }};
    stores::PersistenceHealth health{healthSources()};

    // The mount paths of the mounted volumes, from the volume inventory;
    // unset until the inventory exists (then nothing is visited).
    void setMountedVolumePaths(std::function<std::vector<std::string>()> provider);

    // Start and stop work of the parts; a part adds its own when it lands.
    // A start hook learns whether this is the first start of the process.
    void addStartHook(std::function<void(bool firstStart)> hook);
    void addStopHook(std::function<void()> hook);

    // First call: loads the schedule store (logging when it is degraded),
    // runs the start hooks and, on the utility queue, the removal of
    // leftover temporary folders. A later call (after an interrupted
    // drain) logs that it resumes and only runs the start hooks again.
    void startScheduler();
    // Runs the stop hooks; waits for none of the work they stop.
    void stop();
    bool startedOnce() const;

    // Weak registration: the registry never keeps a connection alive.
    // Closed connections are pruned at the next registration.
    void registerConnection(const std::shared_ptr<Session>& session);
    size_t registeredConnectionCount() const;
    // Sends a push to every live connection, in registration order, with no
    // lock held while sending. Fire-and-forget.
    void broadcast(const xpc::Event& event) const;

    // Registers the existing snapshots of every eligible volume once, when
    // the history store asks for it; runs on the utility queue.
    void bootstrapExistingSnapshots();
    // The exclusion rules of the settings under a volume's mount point,
    // with the homes on that volume.
    ExclusionRules exclusionRulesFor(const std::string& mountPoint);

    // Removes "<mount path>/.tessarune-tmp" on each volume, descriptor-relative
    // and never through a link (a link there is removed as a link).
    static void removeLeftoverTempDirectories(const std::vector<std::string>& mountPaths);
    static constexpr const char* kTemporaryFolderName = ".tessarune-tmp";
    // Removes the temporary files of atomic writes that an earlier run left
    // behind (".trn-<pid>-<number>", regular files only) in these folders and
    // the folders below them, never through a link. Answers how many went.
    static size_t removeLeftoverPendingFiles(const std::vector<std::string>& folders);

    HelperEnvironment(const HelperEnvironment&) = delete;
    HelperEnvironment& operator=(const HelperEnvironment&) = delete;

private:
    HelperEnvironment();
    friend struct EnvironmentTestAccess;
    stores::PersistenceHealth::Sources healthSources();
    void installNoticeHooks();
    void openHistory();
    void installHistoryHooks();

    mutable std::mutex lock_;   // guards startedOnce_, connections_ and the hooks
    bool startedOnce_ = false;
    std::vector<std::weak_ptr<Session>> connections_;
    std::vector<std::function<void(bool)>> startHooks_;
    std::vector<std::function<void()>> stopHooks_;
    std::function<std::vector<std::string>()> mountedVolumePaths_;
};

}  // namespace tr::daemon
