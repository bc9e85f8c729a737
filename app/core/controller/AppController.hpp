// The application's one controller: the state the windows show (volumes,
// the selected volume's snapshots, the mirrored helper settings, the setup
// state) and every operation they start. Lives on the GUI thread; helper
// calls run on the offloader and answer there, each long wait is a Task
// that holds the controller by QPointer and ends quietly when it is gone.
// A published field's setter emits its signal on every assignment.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/helper/HelperManager.hpp"
#include "app/core/inbox/NotificationInbox.hpp"
#include "app/core/settings/Preferences.hpp"
#include "app/core/controller/SetupReadiness.hpp"
#include "app/core/common/Task.hpp"
#include "app/platform/FileManager.hpp"
#include "app/platform/FullDiskAccessProbe.hpp"
#include "app/platform/SettingsBroadcaster.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/core/InstallationState.hpp"
#include "shared/core/Result.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/rules/HelperSettings.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/volumes/APFSVolume.hpp"
#include "shared/volumes/VolumeService.hpp"

namespace tr::client {
class HelperClient;
}

namespace tr::app {

class ScheduleStore;

class FreeSpaceTracker;
class SnapshotListChangeTracker;
class SnapshotSizesTracker;

using volumes::APFSVolume;
using protocol::SnapshotRecord;
using protocol::SnapshotSizeUpdate;

class AppController : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void()>;

    static constexpr int64_t kProtocolVersion = TessaruneXPC::protocolVersion;
    static constexpr const char* kEULAVersion = "2026-09-14";
    static constexpr const char* kOnboardingCompletedKey = "setup.onboardingCompleted";
    static constexpr const char* kEULAVersionKey = "EULAAcceptedVersion";
    static constexpr const char* kEULAHashKey = "EULAAcceptedHash";
    static constexpr const char* kEULATimestampKey = "EULAAcceptedTimestamp";

    struct BlockingOperation {
        std::string title, detail, volumeUUID;
        bool operator==(const BlockingOperation&) const = default;
    };
    struct ActionError {
        std::string id;  // a fresh UUID per error
        std::string title, message;
        static ActionError make(std::string title, std::string message);
        bool operator==(const ActionError&) const = default;
    };
    enum class ManualSnapshotDisposition { expiring, protected_ };
    struct FailureItem {
        std::string label;
        std::optional<std::string> error;
    };

    // What the controller reaches outside itself. Hooks left empty do nothing.
    struct Services {
        client::HelperClient& client;
        HelperManager& helperManager;
        Preferences& preferences;
        NotificationInbox& inbox;
        FullDiskAccessProbe& fullDiskAccess;
        FileManager& fileManager;
        SettingsBroadcaster& broadcaster;
        runtime::Clock& clock;
        Offloader& helperCalls;  // where helper calls block
        Offloader& volumeScans;  // where volume scans run
        std::function<std::vector<APFSVolume>(bool detailed, bool forceRefresh)> listVolumes;
        std::string eulaPath;    // the installation's share/Tessarune/EULA.txt
        SnapshotListChangeTracker* listChanges = nullptr;
        SnapshotSizesTracker* sizes = nullptr;
        // The helper's free-space reports; each one refreshes the volume figures.
        FreeSpaceTracker* freeSpace = nullptr;
        // The space of the volume at a mount path, read on the activity poll;
        // empty: the volume service's own statistics.
        std::function<std::optional<volumes::SpaceFigures>(const std::string& mountPath,
                                                           const std::vector<std::string>& quotaVolumes)>
            measureSpace;
        // Whether the btrfs volume at a mount path has quotas off, read on
        // the activity poll; empty: the volume service's own look.
        std::function<std::optional<bool>(const std::string& mountPath)> quotasOff;

        std::function<bool()> checkLocation;  // empty: always in place
        std::function<void()> refreshLoginItem;
        std::function<void(bool userInitiated)> ingestActivity;
        std::function<void()> syncWithHelper;
        std::function<void(const std::string& title, const std::string& body)> postSystemNotification;
        std::function<void(bool hasCompletedOnboarding, Done done)> reconcileFinderExtension;
        // Calls the handler on the GUI thread while `context` lives.
        std::function<void(QObject* context, std::function<void()> onChange)> startVolumeMonitor;
        std::function<void(QObject* context, std::function<void()> onMountChange)> observeMounts;
        std::function<void(const std::vector<APFSVolume>&)> syncSpotlight;
        std::function<void()> startStorageAdvisor;
        std::function<bool(const std::string& path)> isMountPoint;  // empty: the mount table
        // The mount point of the volume that holds the user's home; empty: looked up.
        std::function<std::optional<std::string>()> homeMount;
        // The installation this application runs from: removed by hand, the
        // gate says so and nothing heals; a reinstall's brief miss is no
        // removal (InstallationState::isConfirmedGone). Null: never removed.
        const InstallationState* installation = nullptr;
        std::function<void()> terminate;    // asks the application to quit
        std::function<void()> exitProcess;  // empty: _exit(0)
    };

    explicit AppController(Services services, QObject* parent = nullptr);
    ~AppController() override;

    // ---- Published state ----
    const std::vector<APFSVolume>& volumes() const { return volumes_; }
    const std::optional<APFSVolume>& selected() const { return selected_; }
    void setSelected(std::optional<APFSVolume> volume);
    const std::vector<SnapshotRecord>& snapshots() const { return snapshots_; }
    bool isLoadingSnapshots() const { return isLoadingSnapshots_; }
    bool isRefreshingSizes() const { return isRefreshingSizes_; }
    const std::string& statusMessage() const { return statusMessage_; }
    void setStatusMessage(std::string text);
    // Operations and listings running; not a flag, so the first of two
    // overlapping ones does not clear it for the other.
    bool isBusy() const { return busyCount_ > 0; }
    int busyCount() const { return busyCount_; }
    const std::optional<BlockingOperation>& blockingOperation() const { return blockingOperation_; }
    const std::optional<ActionError>& actionError() const { return actionError_; }
    void setActionError(std::optional<ActionError> error);
    bool isLoadingVolumes() const { return isLoadingVolumes_; }
    bool hasFDA() const { return hasFDA_; }
    int mountStateTick() const { return mountStateTick_; }
    int refreshTick() const { return refreshTick_; }
    const SetupReadiness& readiness() const { return readiness_; }
    bool offlineGraceActive() const { return offlineGraceActive_; }
    bool advisoryGateDismissed() const { return advisoryGateDismissed_; }
    void setAdvisoryGateDismissed(bool v);
    bool showOnboarding() const { return showOnboarding_; }
    void setShowOnboarding(bool v);
    bool hasCompletedOnboarding() const { return hasCompletedOnboarding_; }
    bool onboardingIsRepair() const { return onboardingIsRepair_; }
    bool onboardingWasPresentedManually() const { return onboardingWasPresentedManually_; }
    void setOnboardingWasPresentedManually(bool v);
    bool showEULASheet() const { return showEULASheet_; }
    void setShowEULASheet(bool v);
    bool protocolMismatch() const { return protocolMismatch_; }
    const std::string& settingsTab() const { return settingsTab_; }
    void setSettingsTab(std::string tab);
    const std::map<std::string, int64_t>& snapshotUsageByVolume() const { return snapshotUsageByVolume_; }

    // Helper-setting mirrors.
    IndexingMode indexingMode() const { return mirrors_.indexingMode; }
    bool indexOnBattery() const { return mirrors_.indexOnBattery; }
    const std::vector<std::string>& excludedPathRules() const { return mirrors_.excludedPathRules; }
    const std::vector<std::string>& excludedDirectoryNames() const { return mirrors_.excludedDirectoryNames; }
    int64_t safetyRetentionHours() const { return mirrors_.safetySnapshotRetentionHours; }
    bool monitoringEnabled() const { return mirrors_.monitoringEnabled; }
    const std::vector<std::string>& monitoredPaths() const { return mirrors_.monitoredPaths; }
    const std::string& monitoringSensitivity() const { return mirrors_.monitoringSensitivity; }
    bool monitoringAutoSnapshot() const { return mirrors_.monitoringAutoSnapshot; }
    bool monitoringProtectsSnapshots() const { return mirrors_.monitoringProtectsSnapshots.value_or(false); }
    bool finderBadgesEnabled() const { return mirrors_.finderBadgesEnabled.value_or(false); }
    bool measureSnapshotSizes() const { return mirrors_.measureSnapshotSizes.value_or(true); }
    bool automaticDeletionEnabled() const { return mirrors_.automaticDeletionEnabled; }
    bool helperSettingsLoaded() const { return helperSettingsLoaded_; }

    // ---- Plain state (read by tests and views) ----
    bool isReconcilingAfterUpdate() const { return isReconcilingAfterUpdate_; }
    const std::optional<std::string>& healingExhausted() const { return healingExhausted_; }
    bool hasBeenOnlineThisLaunch() const { return hasBeenOnlineThisLaunch_; }
    bool hasBootstrapped() const { return hasBootstrapped_; }
    bool isQuitting() const { return isQuitting_; }
    const std::optional<std::string>& lastListedVolumeID() const { return lastListedVolumeID_; }
    const std::map<std::string, std::map<uint64_t, SnapshotSizeUpdate>>& latestSizePushes() const {
        return latestSizePushes_;
    }
    const std::set<std::string>& listingsInFlight() const { return listingsInFlight_; }
    const std::map<std::string, bool>& relistRequested() const { return relistRequested_; }
    uint64_t volumeRefreshGeneration() const { return volumeRefreshGeneration_; }
    uint64_t snapshotRefreshGeneration() const { return snapshotRefreshGeneration_; }
    HelperManager& helperManager() { return services_.helperManager; }
    const HelperManager& helperManager() const { return services_.helperManager; }
    bool isHealing() const { return healingTask_ != nullptr; }
    bool isPollingFullDiskAccess() const { return fdaPollTask_ != nullptr; }
    bool isWatchingApproval() const { return helperApprovalWatch_ != nullptr; }
    bool isWatchdogRunning() const { return gateWatchdog_ != nullptr; }
    bool isPollingActivity() const { return activityPollTask_ != nullptr; }
    bool isAutoRefreshing() const { return snapshotAutoRefreshTask_ != nullptr; }

    // ---- Readiness ----
    bool isSetupReady() const;
    std::optional<SetupReadiness> gateReadiness() const;
    SetupReadiness computeReadiness();
    // The helper is gone for good: this application uninstalled it, or the
    // installation was removed by hand (its program still missing
    // InstallationState::kConfirmDelay after the first miss).
    bool isInstallationRemoved() const;
    // The installed program is missing now, confirmed or not: a reinstall
    // under way, or a removal not yet confirmed.
    bool isInstallationMissing() const;
    // A check of a miss, due once the miss can be confirmed.
    bool isCheckingRemoval() const { return removalCheck_ != nullptr; }
    void refreshReadiness();
    void cancelOfflineGrace();
    bool canFinishOnboarding() const;
    HelperStepStatus helperStepStatus() const;

    // ---- Start-up ----
    void bootstrap();
    // The helper's push channel was made again: the lists, figures and
    // sizes that pushes keep current are read again.
    void eventChannelReopened();
    std::shared_ptr<Task> startHealingTask(Done whenEnded = {});
    // The gate's "Try Again": a declined password prompt may come up again.
    void retryHealing();
    void startFullDiskAccessPolling();
    void startActivityPolling();
    void performHelperHandshake(Done done = {});
    void healHelper(Done done);
    void markOnboardingCompleted();
    // "Open Setup Assistant…": brings the setup state up to date, then
    // presents the onboarding sheet and keeps probing access behind it.
    void openSetupAssistant();
    void quitApplication();
    bool probeFullDiskAccess();
    void recheckFullDiskAccess();
    // The setup assistant's re-test: probes access and publishes it, records
    // completion when setup is ready, refreshes the readiness.
    void recheckAccessForSetup();
    void recheckAccessAndReload(const APFSVolume& volume, Done done = {});

    // ---- Licence ----
    // The digest of the installed licence text, or nothing when it cannot be read.
    std::optional<std::string> eulaDigest() const;
    const std::string& eulaPath() const { return services_.eulaPath; }
    bool isEULAAccepted() const;
    void checkEULAAcceptance();
    void acceptEULA(const std::string& displayedDigest);
    // Runs `then` now when the licence is accepted, else once it is: a
    // window a link opens never comes up beside the licence sheet, also
    // when the link starts the application (before the sheet is decided).
    // The latest kHeldUntilEULA wait; quitting drops them.
    void afterEULAAccepted(std::function<void()> then);
    static constexpr size_t kHeldUntilEULA = 8;
    static std::vector<std::string> hexByteStrings(const std::string& digest);

    // ---- Helper settings ----
    void loadHelperSettings(Done done = {});
    void currentHelperSettings(std::function<void(Result<HelperSettings>)> done);
    // Saves run one at a time, in the order asked.
    void saveHelperSettings(HelperSettings settings, std::function<void(Status)> done = {});
    void setFinderBadgesEnabled(bool enabled, std::function<void(Status)> done = {});
    // Changes only `monitoringEnabled`: the monitored folders and the rest
    // come from the settings as read when the save's turn comes.
    void setMonitoringEnabled(bool enabled, std::function<void(Status)> done = {});
    void setMeasureSnapshotSizes(bool enabled, std::function<void(Status)> done = {});
    void setAutomaticDeletionEnabled(bool enabled, std::function<void(Status)> done = {});
    void setIndexing(IndexingMode mode, bool onBattery, std::function<void(Status)> done = {});
    void setSafetyRetentionHours(int64_t hours, std::function<void(Status)> done = {});
    void saveExclusionRules(std::vector<std::string> pathRules, std::vector<std::string> directoryNames,
                            std::function<void(Status)> done = {});

    // ---- Volumes ----
    void refreshVolumes(bool force);
    void applyVolumes(const std::vector<APFSVolume>& list, bool forceChange, bool relistSelection);
    static std::optional<APFSVolume> defaultVolume(const std::vector<APFSVolume>& list,
                                                   const std::optional<std::string>& homeMount = {});
    static std::string volumeKey(const APFSVolume& volume);
    // The mount point of the file system that holds the user's home.
    std::optional<std::string> homeVolumeMount() const;
    void reloadVolumesThenSnapshots(bool forceSizeRefresh, Done done = {});
    // Reads the volumes' used and free space again; the list itself changes
    // only through refreshVolumes. One scan at a time, a request during a
    // scan runs once more after it.
    void refreshVolumeFigures();
    // The selected volume's space from its file system's statistics (the
    // activity poll's, every few seconds): writes show within seconds, not
    // only after a listing or the helper's next free-space report.
    void refreshSelectedVolumeSpace();
    // Whether each btrfs volume has quotas off, read again off the GUI
    // thread (the activity poll's, and a pane's that names them when
    // shown): quotas turned on by hand show without a listing. One read at
    // a time.
    void refreshQuotaStates();

    // ---- Snapshots of the selected volume ----
    void refreshSnapshots(const APFSVolume& volume, bool forceSizeRefresh, Done done = {});
    void applySnapshotSizeUpdate(const std::string& volumeUUID, const std::vector<SnapshotSizeUpdate>& updates);
    // Publishes a listing of the selected volume with the sizes known so far.
    // sentAt: the call number the listing took when it was sent (0: now).
    void publishListing(const APFSVolume& volume, std::vector<SnapshotRecord> records, uint64_t sentAt = 0);
    void setRefreshingSizes(bool value);
    void finishListing(const APFSVolume& volume);
    void snapshotListDidChange(const std::string& volumeUUID);
    static void sortByXIDDescending(std::vector<SnapshotRecord>& records);
    void refreshIndexedXIDs(const std::string& volumeUUID, Done done = {});
    void refreshSnapshotUsageTotals(bool force, Done done = {});
    void refreshSnapshotUsage(const std::string& volumeUUID, bool force, Done done = {});
    std::optional<int64_t> snapshotUsage(const std::string& volumeUUID) const;
    // The schedules the auto-refresh follows: the application's one store,
    // which the helper's pushes keep current. Without one nothing is
    // listed on a schedule.
    void followSchedules(ScheduleStore& store);
    void startSnapshotAutoRefresh(const APFSVolume& volume);
    void restartSnapshotAutoRefresh();

    // ---- Operations ----
    void createSnapshot(const APFSVolume& volume, const std::string& label, ManualSnapshotDisposition disposition,
                        Done done = {});
    void deleteSnapshots(std::vector<SnapshotRecord> snapshots, const APFSVolume& volume, Done done = {});
    void mountSnapshots(const std::vector<SnapshotRecord>& snapshots, const APFSVolume& volume, Done done = {});
    void unmountSnapshots(const std::vector<SnapshotRecord>& snapshots, const APFSVolume& volume, Done done = {});
    void snapshotAllVolumes(Done done = {});
    void setTag(const std::string& tag, const SnapshotRecord& snapshot, const APFSVolume& volume, Done done = {});
    // The same, answering the failure's text (none when stored).
    void tagSnapshot(const std::string& tag, const SnapshotRecord& snapshot, const APFSVolume& volume,
                     std::function<void(std::optional<std::string>)> answered);
    void setProtected(bool isProtected, const SnapshotRecord& snapshot, const APFSVolume& volume, Done done = {});
    void mountSnapshot(const SnapshotRecord& snapshot, const APFSVolume& volume, Done done = {});
    void revealInFileManager(const SnapshotRecord& snapshot, const APFSVolume& volume, Done done = {});
    static std::string failureSummary(const std::vector<FailureItem>& items);
    std::string snapshotMountPath(const SnapshotRecord& snapshot, const APFSVolume& volume) const;

signals:
    void volumesChanged();
    void selectedChanged();
    void snapshotsChanged();
    void isLoadingSnapshotsChanged();
    void isRefreshingSizesChanged();
    void statusMessageChanged();
    void isBusyChanged();
    void blockingOperationChanged();
    void actionErrorChanged();
    void isLoadingVolumesChanged();
    void hasFDAChanged();
    void mountStateTickChanged();
    void refreshTickChanged();
    void readinessChanged();
    void offlineGraceActiveChanged();
    void advisoryGateDismissedChanged();
    void showOnboardingChanged();
    void hasCompletedOnboardingChanged();
    void onboardingIsRepairChanged();
    void onboardingWasPresentedManuallyChanged();
    void showEULASheetChanged();
    void protocolMismatchChanged();
    void settingsTabChanged();
    void helperSettingsChanged();  // any mirror
    void helperSettingsLoadedChanged();
    void snapshotUsageByVolumeChanged();

private:
    template <class R>
    void call(std::function<R()> work, std::function<void(R)> done) {
        services_.helperCalls.call<R>(this, std::move(work), std::move(done));
    }
    // Runs `fn` on the GUI thread later, while the controller lives.
    void later(std::function<void()> fn);
    // A pause of boot time on `task`, then `next` while the controller lives.
    void sleep(const std::shared_ptr<Task>& task, runtime::Duration d, std::function<void()> next);

    void setVolumes(std::vector<APFSVolume> v);
    void setSnapshots(std::vector<SnapshotRecord> s);
    void setLoadingSnapshots(bool v);
    void setLoadingVolumes(bool v);
    void setBlockingOperation(std::optional<BlockingOperation> op);
    void setHasFDA(bool v);
    void setReadiness(SetupReadiness r);
    void setOfflineGraceActive(bool v);
    void setHasCompletedOnboarding(bool v);
    void setOnboardingIsRepair(bool v);
    void setProtocolMismatch(bool v);
    void setHelperSettingsLoaded(bool v);
    void setUsage(const std::string& volumeUUID, int64_t bytes);
    void beginBusy();
    void endBusy();
    void scheduleStatusClear();
    void selectedVolumeDidChange(const std::optional<APFSVolume>& old);
    // A scan for the quota figures of a volume whose figures moved, at most
    // once a minute.
    void refreshQuotaFiguresWhenDue();
    void bumpMountStateTick();
    void bumpRefreshTick();

    // Start-up pieces.
    void subscribe();
    void connectionTask();
    void connectionDidChange();
    void installStateDidChange();
    void handleHelperOffline();
    void helperDidComeOnline();
    void readAgainWhatPushesTell();
    void listChangePushed(const std::string& volumeUUID);
    void offlineGrace(std::shared_ptr<Task> task);
    void startGateWatchdog();
    void startRemovalCheck();
    void watchdogPass(std::shared_ptr<Task> task);
    void startApprovalWatch();
    void approvalPass(std::shared_ptr<Task> task);
    void fdaPollPass(std::shared_ptr<Task> task);
    void activityPollPass(std::shared_ptr<Task> task);
    void healAttempt(std::shared_ptr<Task> task, int attempt, int busySleeps, Done done);
    void healChecks(std::shared_ptr<Task> task, int attempt, int check, Done done);
    void healAfterChecks(std::shared_ptr<Task> task, int attempt, Done done);
    void autoRefreshPass(std::shared_ptr<Task> task, APFSVolume volume);

    // Settings pieces.
    void publishMirrors(const HelperSettings& s);
    void publishOptimistic(const HelperSettings& s);
    HelperSettings composeFromMirrors() const;
    using SaveJob = std::function<void(Done next)>;
    void enqueueSave(SaveJob job);
    void runNextSave();
    void saveNow(HelperSettings settings, std::function<void(Status)> done);
    void saveComposed(std::function<void(HelperSettings&)> change, std::function<void(Status)> after,
                      std::function<void(Status)> done);

    // Operation pieces.
    void relistIfSelected(const APFSVolume& volume, Done done);
    void ingestActivity(bool userInitiated);
    void snapshotAllWith(std::vector<APFSVolume> list, Done done);
    void createSafetySnapshotsIn(std::shared_ptr<std::vector<APFSVolume>> list, size_t index,
                                 std::shared_ptr<std::vector<std::string>> created,
                                 std::shared_ptr<std::vector<std::string>> failed,
                                 std::shared_ptr<std::vector<std::string>> reasons, Done done);
    void usageWalk(std::shared_ptr<std::vector<std::string>> ids, size_t index, bool force, Done done);

    Services services_;

    std::vector<APFSVolume> volumes_;
    std::optional<APFSVolume> selected_;
    std::vector<SnapshotRecord> snapshots_;
    bool isLoadingSnapshots_ = false;
    bool isRefreshingSizes_ = false;
    std::string statusMessage_;
    int busyCount_ = 0;
    std::optional<BlockingOperation> blockingOperation_;
    std::optional<ActionError> actionError_;
    bool isLoadingVolumes_ = false;
    bool hasFDA_ = false;
    int mountStateTick_ = 0;
    int refreshTick_ = 0;
    SetupReadiness readiness_ = SetupReadiness::checking();
    bool isReconcilingAfterUpdate_ = false;
    std::optional<std::string> healingExhausted_;
    std::shared_ptr<Task> healingTask_;
    std::vector<Done> healingWaiters_;
    bool hasBeenOnlineThisLaunch_ = false;
    bool offlineGraceActive_ = false;
    std::shared_ptr<Task> offlineGraceTask_;
    bool advisoryGateDismissed_ = false;
    bool showOnboarding_ = false;
    bool hasCompletedOnboarding_ = false;
    bool onboardingIsRepair_ = false;
    bool onboardingWasPresentedManually_ = false;
    bool showEULASheet_ = false;
    std::deque<std::function<void()>> afterEULA_;
    bool hasBootstrapped_ = false;
    bool isQuitting_ = false;
    bool protocolMismatch_ = false;
    std::string settingsTab_ = "general";
    HelperSettings mirrors_ = HelperSettings::defaults();
    bool helperSettingsLoaded_ = false;
    std::map<std::string, int64_t> snapshotUsageByVolume_;
    QPointer<ScheduleStore> schedules_;
    std::map<std::string, std::map<uint64_t, SnapshotSizeUpdate>> latestSizePushes_;
    std::optional<std::string> lastListedVolumeID_;
    std::shared_ptr<Task> refreshingSizesTimeout_;
    std::set<std::string> listingsInFlight_;
    std::map<std::string, bool> relistRequested_;
    std::vector<QMetaObject::Connection> subscriptions_;
    std::shared_ptr<Task> fdaPollTask_;
    std::shared_ptr<Task> helperApprovalWatch_;
    std::shared_ptr<Task> gateWatchdog_;
    std::shared_ptr<Task> removalCheck_;
    std::shared_ptr<Task> activityPollTask_;
    std::shared_ptr<Task> statusClearTask_;
    uint64_t volumeRefreshGeneration_ = 0;
    bool figuresScanRunning_ = false;
    std::optional<runtime::Uptime> lastVolumeScanAt_;  // when scanned figures were last applied
    bool figuresScanAgain_ = false;
    // refreshVolumes' listing: one at a time, and at most one more asked
    // for meanwhile (forced when any of the asks was).
    bool volumeListingRunning_ = false;
    std::optional<bool> volumeListingAgain_;
    // Space and quota reads running, by volume id and mount path.
    std::set<std::pair<std::string, std::string>> spaceReadsRunning_;
    // Bumped by every publication of the volume records or the selection: a
    // space read answers only the records it was taken for.
    uint64_t volumeRecordsGeneration_ = 0;
    std::set<std::pair<std::string, std::string>> quotaReadsRunning_;
    // The volume whose figures moved since its quota figures were scanned.
    std::optional<std::string> quotaFiguresMovedOn_;
    uint64_t snapshotRefreshGeneration_ = 0;
    // Listings and indexed-XID reads each take a number when sent: a listing
    // read before an index run ended must not clear the seals a later read set.
    struct IndexedXIDsAnswer {
        std::string volumeUUID;
        uint64_t sentAt = 0;
        std::set<uint64_t> xids;
    };
    uint64_t indexStateCalls_ = 0;
    uint64_t shownIndexStateSentAt_ = 0;
    std::optional<IndexedXIDsAnswer> latestIndexedXIDs_;
    std::shared_ptr<Task> snapshotAutoRefreshTask_;
    // One wait per volume pushed, keyed by the lower-cased UUID: a push for
    // another volume neither replaces nor delays this volume's listing.
    struct ListChangeWait {
        std::shared_ptr<runtime::Alarm> alarm;
        uint64_t push = 0;
        runtime::BootTime latest;  // the burst's first push and the longest wait
    };
    std::map<std::string, ListChangeWait> listChangeWaits_;
    uint64_t listChangePushes_ = 0;
    std::deque<SaveJob> saveQueue_;
    std::shared_ptr<runtime::Alarm> quitAlarm_;
    bool saveRunning_ = false;
};

}  // namespace tr::app
