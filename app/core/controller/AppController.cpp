// State, readiness, start-up, helper recovery, polls, licence and quitting.
#include "app/core/controller/AppController.hpp"

#include <QCryptographicHash>
#include <QFile>

#include <unistd.h>

#include <algorithm>

#include "app/core/controller/HelperTrackers.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;

constexpr double kConnectTimeout = 5.0;
constexpr auto kStatusClearDelay = 10s;
constexpr auto kListChangeDebounce = 400ms;
constexpr auto kListChangeLongestWait = 2s;
constexpr auto kOfflineGrace = 15s;
constexpr auto kWatchInterval = 2s;
constexpr auto kFDAPollGranted = 30s;
constexpr auto kFDAPollMissing = 2s;
constexpr auto kActivityPollInterval = 5s;
constexpr auto kQuitExitDelay = 400ms;
// Each attempt makes up to 4 checks with 500 ms after each, so 2 s of pauses. Three attempts with
// 1 s between them come to 8 s, not counting the checks and repairs themselves.
constexpr int kHealingAttempts = 3;
constexpr int kHealingBusySleeps = 20;
constexpr int kHealingChecks = 4;
constexpr auto kHealingBusySleep = 1s;
constexpr auto kHealingCheckSleep = 500ms;
constexpr auto kHealingAttemptSleep = 1s;

const char* const kReconnectingText =
    "Reconnecting the background service after the update. Your settings and snapshots are unchanged.";
const char* const kReinstallingText = "Reinstalling the background service\u2026";
const char* const kStartingText = "Starting the background service\u2026";
const char* const kUninstalledText =
    "Its background service was stopped and removed. Tessarune quits when you close the message.";
const char* const kRemovedText =
    "Tessarune was removed from this computer while this window was open, with its background service, so "
    "nothing here can work any more. Quit Tessarune.";
const char* const kDidNotStartText = "The background service did not start.";

// The length is compared first, so that std::equal does not read past the end of a shorter text.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

}  // namespace

std::string SetupReadiness::title() const {
    switch (kind) {
    case Kind::healing: return "Setting up Tessarune";
    case Kind::helperUnavailable: return "Tessarune cannot reach its background service";
    case Kind::checking: return "Starting Tessarune";
    case Kind::needsHelperApproval: return "Tessarune needs your approval";
    case Kind::needsFullDiskAccess: return "Tessarune needs Full Disk Access";
    case Kind::uninstalled: return "Tessarune was uninstalled";
    case Kind::ready: return {};
    }
    return {};
}

// The healing and uninstalled kinds carry their whole text with them, and helperUnavailable
// appends its reason to a fixed paragraph. The other kinds ignore the text field.
std::string SetupReadiness::detail() const {
    switch (kind) {
    case Kind::healing: return text;
    case Kind::helperUnavailable:
        return "Snapshots and volumes cannot be listed until it is running again, so Tessarune is not showing you a "
               "snapshot list that would be empty for the wrong reason.\n\n" +
               text;
    case Kind::checking: return "Connecting to the background service.";
    case Kind::needsHelperApproval:
        return "Your system is asking you to allow Tessarune's background service. Turn Tessarune on under Login "
               "Items and Extensions, in Allow in the Background. Tessarune continues by itself the moment you do.";
    case Kind::needsFullDiskAccess:
        return "Your system gates the file information Tessarune reads to build version history. Turn Tessarune on "
               "under Privacy and Security, Full Disk Access. What it reads stays on this computer, apart from email "
               "notifications you set up yourself, and you can revoke access at any time.";
    case Kind::uninstalled: return text;
    case Kind::ready: return {};
    }
    return {};
}

// A new identifier per error keeps two errors with the same title and message distinct.
AppController::ActionError AppController::ActionError::make(std::string title, std::string message) {
    return {makeUUIDString(), std::move(title), std::move(message)};
}

// Only the stored onboarding flag is read here, without a signal. Work that touches the helper or
// the disk access waits for bootstrap.
AppController::AppController(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {
    hasCompletedOnboarding_ = services_.preferences.boolValue(kOnboardingCompletedKey);
}

// The callbacks of these tasks capture this, so pending waits are cancelled before the members go.
AppController::~AppController() {
    for (auto* t : {&healingTask_, &offlineGraceTask_, &fdaPollTask_, &helperApprovalWatch_, &gateWatchdog_,
                    &removalCheck_, &activityPollTask_, &statusClearTask_, &refreshingSizesTimeout_,
                    &snapshotAutoRefreshTask_})
        if (*t) (*t)->cancel();
    for (auto& [uuid, wait] : listChangeWaits_) wait.alarm->cancel();
}

void AppController::later(std::function<void()> fn) { postToGui(this, std::move(fn)); }

// Waits on the injected clock with this as the context. A cancelled task is not filtered out here:
// the callers test isCancelled when they carry on.
void AppController::sleep(const std::shared_ptr<Task>& task, runtime::Duration d, std::function<void()> next) {
    task->pause(services_.clock, d, this, std::move(next));
}

// ---- Published setters ----

void AppController::setSelected(std::optional<APFSVolume> volume) {
    // The old volume is kept for selectedVolumeDidChange, which runs after the signal. The
    // generation is raised before the signal, so a listener already sees the new number.
    auto old = std::move(selected_);
    selected_ = std::move(volume);
    ++volumeRecordsGeneration_;
    emit selectedChanged();
    selectedVolumeDidChange(old);
}

// An empty text also passes through here, which cancels the pending clear and starts no new one.
void AppController::setStatusMessage(std::string text) {
    statusMessage_ = std::move(text);
    emit statusMessageChanged();
    scheduleStatusClear();
}

void AppController::setActionError(std::optional<ActionError> error) {
    actionError_ = std::move(error);
    emit actionErrorChanged();
}

void AppController::setAdvisoryGateDismissed(bool v) {
    advisoryGateDismissed_ = v;
    emit advisoryGateDismissedChanged();
}
void AppController::setShowOnboarding(bool v) {
    showOnboarding_ = v;
    emit showOnboardingChanged();
}
void AppController::setOnboardingWasPresentedManually(bool v) {
    onboardingWasPresentedManually_ = v;
    emit onboardingWasPresentedManuallyChanged();
}
void AppController::setShowEULASheet(bool v) {
    showEULASheet_ = v;
    emit showEULASheetChanged();
}
void AppController::setSettingsTab(std::string tab) {
    settingsTab_ = std::move(tab);
    emit settingsTabChanged();
}
void AppController::setVolumes(std::vector<APFSVolume> v) {
    volumes_ = std::move(v);
    ++volumeRecordsGeneration_;
    emit volumesChanged();
}
void AppController::setSnapshots(std::vector<SnapshotRecord> s) {
    snapshots_ = std::move(s);
    emit snapshotsChanged();
}
void AppController::setLoadingSnapshots(bool v) {
    isLoadingSnapshots_ = v;
    emit isLoadingSnapshotsChanged();
}
void AppController::setLoadingVolumes(bool v) {
    isLoadingVolumes_ = v;
    emit isLoadingVolumesChanged();
}
void AppController::setBlockingOperation(std::optional<BlockingOperation> op) {
    blockingOperation_ = std::move(op);
    emit blockingOperationChanged();
}
void AppController::setHasFDA(bool v) {
    hasFDA_ = v;
    emit hasFDAChanged();
}
void AppController::setReadiness(SetupReadiness r) {
    readiness_ = std::move(r);
    emit readinessChanged();
}
void AppController::setOfflineGraceActive(bool v) {
    offlineGraceActive_ = v;
    emit offlineGraceActiveChanged();
}
void AppController::setHasCompletedOnboarding(bool v) {
    hasCompletedOnboarding_ = v;
    emit hasCompletedOnboardingChanged();
}
void AppController::setOnboardingIsRepair(bool v) {
    onboardingIsRepair_ = v;
    emit onboardingIsRepairChanged();
}
void AppController::setProtocolMismatch(bool v) {
    protocolMismatch_ = v;
    emit protocolMismatchChanged();
}
void AppController::setHelperSettingsLoaded(bool v) {
    helperSettingsLoaded_ = v;
    emit helperSettingsLoadedChanged();
}
void AppController::bumpMountStateTick() {
    ++mountStateTick_;
    emit mountStateTickChanged();
}
void AppController::bumpRefreshTick() {
    ++refreshTick_;
    emit refreshTickChanged();
}

// A count, not a flag, so that operations may overlap: the application is busy until the last of
// them has called endBusy.
void AppController::beginBusy() {
    ++busyCount_;
    emit isBusyChanged();
}

void AppController::endBusy() {
    // The count stops at zero, so a surplus endBusy cannot make it negative and swallow the next
    // beginBusy.
    if (busyCount_ > 0) --busyCount_;
    emit isBusyChanged();
}

// A text stays for a full 10 seconds from its last assignment.
void AppController::scheduleStatusClear() {
    // With one text set at 0 s and another at 6 s, the first timer is cancelled here and the
    // second clears the text at 16 s.
    if (statusClearTask_) statusClearTask_->cancel();
    // The timer's own setStatusMessage("") comes back to this point, and the return ends the
    // cycle.
    if (statusMessage_.empty()) return;
    auto task = Task::make();
    statusClearTask_ = task;
    sleep(task, kStatusClearDelay, [this, task] {
        if (task->isCancelled()) return;
        task->finish();
        setStatusMessage("");
    });
}

// ---- Readiness ----

bool AppController::isSetupReady() const {
    // Read from the manager itself, not from readiness_, which may lag by a turn of the event
    // loop. It is also stricter than computeReadiness, which does not look at the install state
    // once the helper is online.
    const auto& hm = services_.helperManager;
    return hasFDA_ && hm.state().kind == InstallState::Kind::enabled && hm.connection().isOnline();
}

// An empty result means that no gate is shown. Dismissing the gate counts for the Full Disk Access
// kind alone, while the offline grace hides whatever kind is current.
std::optional<SetupReadiness> AppController::gateReadiness() const {
    if (readiness_.is(SetupReadiness::Kind::ready)) return std::nullopt;
    if (readiness_.is(SetupReadiness::Kind::needsFullDiskAccess) && advisoryGateDismissed_) return std::nullopt;
    if (offlineGraceActive_) return std::nullopt;
    return readiness_;
}

bool AppController::isInstallationRemoved() const {
    // True after an uninstall through the manager, or once the installation's absence is
    // confirmed. A first miss is not enough; isInstallationMissing answers for that.
    return services_.helperManager.isUninstalled() ||
           (services_.installation && services_.installation->isConfirmedGone());
}

bool AppController::isInstallationMissing() const {
    // Without an installation object there is nothing to observe, and the program counts as
    // present.
    return services_.installation && services_.installation->isGone();
}

// The order of the tests decides which state wins: an online helper comes before everything else,
// and a removal comes before approval, repair and healing.
SetupReadiness AppController::computeReadiness() {
    const auto& hm = services_.helperManager;
    const auto& connection = hm.connection();
    if (connection.isOnline()) {
        // Being online wipes the record of a failed healing, so that a later outage may start
        // healing by itself again. This is why the method is not const.
        healingExhausted_.reset();
        return hasFDA_ ? SetupReadiness::ready() : SetupReadiness::needsFullDiskAccess();
    }
    // Said as what happened: "Starting the background service…" had stood
    // under the uninstall's alert, and a helper healed in vain had asked
    // for an administrator's password after a removal by hand.
    if (hm.isUninstalled()) return SetupReadiness::uninstalled(kUninstalledText);
    // isInstallationRemoved is also true after an uninstall, so the uninstall with its own text
    // has to be tested before it.
    if (isInstallationRemoved()) return SetupReadiness::uninstalled(kRemovedText);
    if (hm.state().kind == InstallState::Kind::requiresApproval) return SetupReadiness::needsHelperApproval();
    if (hm.isRepairing() || hm.isRestarting())
        return SetupReadiness::healing(isReconcilingAfterUpdate_ ? kReconnectingText : kReinstallingText);
    // Comes after the repair test, so that a repair started after a failed healing shows as
    // progress and not as the old failure.
    if (healingExhausted_) return SetupReadiness::helperUnavailable(*healingExhausted_);
    // Unknown means that no check has answered yet. Offline falls through to the healing text
    // below, even when no healing task is running.
    if (connection.kind == ConnectionState::Kind::unknown)
        return isReconcilingAfterUpdate_ ? SetupReadiness::healing(kReconnectingText) : SetupReadiness::checking();
    return SetupReadiness::healing(isReconcilingAfterUpdate_ ? kReconnectingText : kStartingText);
}

// Readiness is computed anew and published only when it differs, so calling this often is cheap
// for listeners. The calls that start the watchdog and the removal check are repeated, but both
// return at once while one is under way.
void AppController::refreshReadiness() {
    auto next = computeReadiness();
    if (next != readiness_) setReadiness(next);
    if (!next.is(SetupReadiness::Kind::ready)) startGateWatchdog();
    if (!services_.helperManager.connection().isOnline() && isInstallationMissing()) {
        // A removal is no passing outage: the gate says so at once.
        if (isInstallationRemoved()) {
            // Tested first so that offlineGraceActiveChanged is not emitted on each refresh after
            // the removal.
            if (offlineGraceTask_ || offlineGraceActive_) cancelOfflineGrace();
        } else {
            startRemovalCheck();
        }
    }
}

// A reinstall unlinks the program before it writes it anew: a miss is
// asked about again once it can be confirmed, and only then, if the
// program is still missing, is it a removal.
void AppController::startRemovalCheck() {
    if (removalCheck_) return;
    auto task = Task::make();
    removalCheck_ = task;
    sleep(task, InstallationState::kConfirmDelay, [this, task] {
        task->finish();
        // Released before refreshReadiness, which may need to start the next check if the program
        // is missing but still unconfirmed.
        if (removalCheck_ == task) removalCheck_.reset();
        if (task->isCancelled() || isQuitting_) return;
        refreshReadiness();
    });
}

void AppController::cancelOfflineGrace() {
    if (offlineGraceTask_) offlineGraceTask_->cancel();
    // An empty pointer is what lets handleHelperOffline begin a new grace at the next outage.
    offlineGraceTask_.reset();
    setOfflineGraceActive(false);
}

// The helper must be online or within its grace. On a first run without Full Disk Access the
// answer is false; the same state with the assistant opened by hand gives true.
bool AppController::canFinishOnboarding() const {
    if (!services_.helperManager.connection().isOnline() && !offlineGraceActive_) return false;
    return hasCompletedOnboarding_ || onboardingWasPresentedManually_ || isSetupReady();
}

HelperStepStatus AppController::helperStepStatus() const {
    using K = HelperStepStatus::Kind;
    const auto& hm = services_.helperManager;
    // A repair under way hides the install state, which is looked at only once the repair is over.
    // An enabled helper is then judged by its connection.
    if (hm.isRepairing()) return {K::checking, {}};
    switch (hm.state().kind) {
    case InstallState::Kind::notRegistered: return {K::notInstalled, {}};
    case InstallState::Kind::requiresApproval: return {K::awaitingApproval, {}};
    case InstallState::Kind::error: return {K::failed, hm.state().message};
    case InstallState::Kind::enabled: break;
    }
    const auto& c = hm.connection();
    if (c.isOnline()) return {K::running, {}};
    if (c.kind == ConnectionState::Kind::unknown) return {K::checking, {}};
    return {K::failed, "Helper not responding: " + c.text};
}

// ---- Start-up ----

void AppController::bootstrap() {
    // The flag is set before the location check, so a start refused there is not tried again by a
    // second call.
    if (hasBootstrapped_) return;
    hasBootstrapped_ = true;
    if (services_.checkLocation && !services_.checkLocation()) return;
    services_.helperManager.refreshInstallState();
    if (services_.refreshLoginItem) services_.refreshLoginItem();
    setHasFDA(probeFullDiskAccess());
    // Decides showEULASheet_ before the queued connectionTask runs, because that chain reads it to
    // know whether start-up may go on to healing.
    checkEULAAcceptance();
    // Subscribed before connectionTask is queued, so that the first connection result already
    // reaches connectionDidChange.
    subscribe();
    if (services_.startVolumeMonitor) {
        // The monitor may call back after the controller is gone; the guarded pointer then reads
        // as null.
        QPointer<AppController> self(this);
        services_.startVolumeMonitor(this, [self] {
            if (self) self->refreshVolumes(false);
        });
    }
    if (services_.observeMounts) {
        QPointer<AppController> self(this);
        services_.observeMounts(this, [self] {
            if (self) self->bumpMountStateTick();
        });
    }
    later([this] { connectionTask(); });
    refreshVolumes(false);
    later([this] {
        auto& client = services_.client;
        call<int>([&client] { client.warmUpEventChannel(); return 0; }, [](int) {});
    });
    later([this] { ingestActivity(true); });
    startActivityPolling();
    later([this] {
        if (services_.syncWithHelper) services_.syncWithHelper();
    });
    if (services_.startStorageAdvisor) services_.startStorageAdvisor();
}

void AppController::subscribe() {
    auto& hm = services_.helperManager;
    // The two property publishers pass changes only; the whole object's
    // changes reach the readiness through the event loop.
    subscriptions_.push_back(connect(&hm, &HelperManager::connectionChanged, this, [this, last = std::optional<ConnectionState>()]() mutable {
        // The first signal passes whatever its value, since last is still empty. After that a
        // signal with an unchanged value is dropped, so connectionDidChange does not repeat its
        // handshake for nothing.
        if (last && *last == services_.helperManager.connection()) return;
        last = services_.helperManager.connection();
        connectionDidChange();
    }));
    subscriptions_.push_back(connect(&hm, &HelperManager::stateChanged, this, [this, last = std::optional<InstallState>()]() mutable {
        if (last && *last == services_.helperManager.state()) return;
        last = services_.helperManager.state();
        installStateDidChange();
    }));
    // Queued, so the readiness is computed after the direct handlers above have run. Several
    // signals in one turn queue several refreshes, of which only those that find a difference
    // publish anything.
    for (auto signal : {&HelperManager::stateChanged, &HelperManager::connectionChanged,
                        &HelperManager::isUninstallingChanged, &HelperManager::isRepairingChanged,
                        &HelperManager::isRestartingChanged, &HelperManager::healthChanged,
                        &HelperManager::autoEnableActivityChanged, &HelperManager::autoEnableErrorChanged})
        subscriptions_.push_back(connect(&hm, signal, this, [this] { refreshReadiness(); }, Qt::QueuedConnection));
    // The trackers are optional: a null one is left out, and its updates simply do not arrive.
    if (auto* sizes = services_.sizes)
        subscriptions_.push_back(connect(sizes, &SnapshotSizesTracker::latestChanged, this, [this, sizes] {
            if (const auto& batch = sizes->latest()) applySnapshotSizeUpdate(batch->volumeUUID, batch->updates);
        }));
    if (auto* freeSpace = services_.freeSpace)
        subscriptions_.push_back(
            connect(freeSpace, &FreeSpaceTracker::statesChanged, this, [this] { refreshVolumeFigures(); }));
    if (auto* changes = services_.listChanges)
        subscriptions_.push_back(connect(changes, &SnapshotListChangeTracker::latestChanged, this, [this, changes] {
            if (!changes->latest()) return;
            listChangePushed(changes->latest()->volumeUUID);
        }));
}

// Each volume's burst of pushes passes once, 400 ms after its last push, and
// at the latest 2 s after its first: a volume that keeps pushing is still
// listed, whatever comes after.
void AppController::listChangePushed(const std::string& volumeUUID) {
    // Upper and lower case spellings of one UUID must share a wait, or a burst would pass twice.
    auto key = lowerCased(volumeUUID);
    const auto now = services_.clock.bootTime();
    auto [entry, burstBegins] = listChangeWaits_.try_emplace(key);
    auto& wait = entry->second;
    // Set by the first push alone. Moving it with later pushes would let a busy volume put off its
    // listing without end.
    if (burstBegins) wait.latest = now + kListChangeLongestWait;
    if (wait.alarm) wait.alarm->cancel();
    // The number rises across all volumes and is not reused, so an alarm can be matched to its
    // push even after the entry was erased and made again.
    wait.push = ++listChangePushes_;
    QPointer<AppController> self(this);
    // A first push at 0 ms sets the bound to 2000 ms. A push at 300 ms is then due at 700 ms, but
    // one at 1800 ms is due at 2000 ms, not at 2200 ms.
    const auto due = std::min<runtime::BootTime>(now + kListChangeDebounce, wait.latest);
    wait.alarm = services_.clock.atBootTime(due, [self, key, volumeUUID, push = wait.push] {
        // The alarm itself only posts. The map is looked up and changed in the posted function,
        // which tests self first because the controller may have gone in the meantime.
        postToGui(QCoreApplication::instance(), [self, key, volumeUUID, push] {
            if (!self) return;
            // A push that came while this was queued waits on, within the burst's bound.
            auto it = self->listChangeWaits_.find(key);
            if (it == self->listChangeWaits_.end() || it->second.push != push) return;
            // Erased before the listing, so the next push starts a new burst with its own 2 s
            // bound.
            self->listChangeWaits_.erase(it);
            self->snapshotListDidChange(volumeUUID);
        });
    });
}

void AppController::snapshotListDidChange(const std::string& volumeUUID) {
    // A push for a volume that is not selected is dropped, and so is one for a volume with a
    // blocking operation.
    if (!selected_ || lowerCased(selected_->id) != lowerCased(volumeUUID)) return;
    if (blockingOperation_ && lowerCased(blockingOperation_->volumeUUID) == lowerCased(volumeUUID)) return;
    // A copy, since the selection may change before the queued refresh runs.
    auto volume = *selected_;
    later([this, volume] { refreshSnapshots(volume, false); });
}

void AppController::connectionTask() {
    auto& hm = services_.helperManager;
    // Start-up is one chain, each step started by the end of the one before: update
    // reconciliation, monitoring, connection, handshake, healing, and last the assistant and the
    // access polling.
    hm.reconcileAfterAppUpdate([this] {
        auto& hm = services_.helperManager;
        hm.startMonitoring();
        hm.refreshConnection(kConnectTimeout, [this] {
            performHelperHandshake([this] {
                if (isQuitting_) return;
                // While the licence is open, start-up stops here. acceptEULA takes it up again by
                // showing the assistant and starting the polling.
                if (showEULASheet_) {
                    setShowOnboarding(false);
                    return;
                }
                // Read before healing, during which connectionDidChange may mark the onboarding
                // completed. Later it tells a repair from a first set-up.
                bool wasCompleted = hasCompletedOnboarding_;
                // Chooses the reconnecting text for a user who had finished the set-up but whose
                // helper is not online yet. It is taken back when healing ends.
                isReconcilingAfterUpdate_ = wasCompleted && !services_.helperManager.connection().isOnline();
                refreshReadiness();
                // Started even when the helper is online: the first check then succeeds and the
                // callback follows.
                startHealingTask([this, wasCompleted] {
                    isReconcilingAfterUpdate_ = false;
                    refreshReadiness();
                    if (!isSetupReady()) {
                        setOnboardingWasPresentedManually(false);
                        setOnboardingIsRepair(wasCompleted);
                        setShowOnboarding(true);
                    }
                    startFullDiskAccessPolling();
                    if (services_.reconcileFinderExtension) services_.reconcileFinderExtension(wasCompleted, [] {});
                });
            });
        });
    });
}

void AppController::connectionDidChange() {
    const auto& connection = services_.helperManager.connection();
    if (connection.isOnline()) {
        // Decides how a later outage is treated: with a grace after a first success, with healing
        // at once before one.
        hasBeenOnlineThisLaunch_ = true;
        cancelOfflineGrace();
        later([this] { performHelperHandshake([this] { helperDidComeOnline(); }); });
    }
    if (isSetupReady()) markOnboardingCompleted();
    refreshReadiness();
    // After a failed healing an offline signal does not start another one, or the attempts would
    // repeat without end. retryHealing or a return of the helper opens the way again.
    if (connection.kind == ConnectionState::Kind::offline && !isQuitting_ && !healingExhausted_) handleHelperOffline();
}

void AppController::installStateDidChange() {
    if (isSetupReady()) markOnboardingCompleted();
    refreshReadiness();
}

void AppController::handleHelperOffline() {
    // After an uninstall the helper stays gone until the application ends.
    if (isInstallationRemoved()) return;
    // A helper that has not answered in this run gets no grace. Healing starts at once and the
    // gate stays visible.
    if (!hasBeenOnlineThisLaunch_) {
        if (!healingTask_) startHealingTask();
        return;
    }
    if (offlineGraceTask_) return;
    // Raised before the wait, so the gate stays hidden from the first moment of the outage.
    setOfflineGraceActive(true);
    auto task = Task::make();
    offlineGraceTask_ = task;
    offlineGrace(task);
}

void AppController::offlineGrace(std::shared_ptr<Task> task) {
    sleep(task, kOfflineGrace, [this, task] {
        // cancelOfflineGrace has already reset the pointer and the flag, and a newer grace may be
        // running, so nothing is touched here.
        if (task->isCancelled()) return;
        task->finish();
        offlineGraceTask_.reset();
        setOfflineGraceActive(false);
        // The state is read again after the 15 s, since the helper may have returned or the
        // application may be quitting.
        if (!services_.helperManager.connection().isOnline() && !isQuitting_ && !healingExhausted_) {
            refreshReadiness();
            if (!isInstallationRemoved()) startHealingTask();
        }
    });
}

void AppController::helperDidComeOnline() {
    // A failure text from before the outage is out of date now. Other texts stay until their own
    // timer clears them.
    for (auto prefix : {"List failed", "Mount failed", "Unmount failed", "Create failed", "Delete failed"})
        if (startsWith(statusMessage_, prefix)) {
            setStatusMessage("");
            break;
        }
    auto& client = services_.client;
    call<int>([&client] { client.warmUpEventChannel(); return 0; }, [](int) {});
    readAgainWhatPushesTell();
}

void AppController::eventChannelReopened() {
    if (isQuitting_) return;
    // Changes pushed while the channel was closed may have been missed, so the lists are read
    // again in full.
    readAgainWhatPushesTell();
}

void AppController::readAgainWhatPushesTell() {
    refreshVolumes(false);
    if (selected_) {
        // Set at once, not in the queued refresh, so the view shows loading in the meantime.
        setLoadingSnapshots(true);
        auto volume = *selected_;
        later([this, volume] { refreshSnapshots(volume, false); });
    }
    later([this] { refreshSnapshotUsageTotals(false); });
}

// Asks for the helper's protocol version and passes done on along each path: straight away when no
// version came, after loading the settings when it matches, after the restart when it differs. An
// empty done is allowed.
void AppController::performHelperHandshake(Done done) {
    auto& client = services_.client;
    call<Result<int64_t>>([&client] { return client.getProtocolVersion(); },
                          [this, done](Result<int64_t> version) {
                              auto finish = [done] {
                                  if (done) done();
                              };
                              // Without an answer nothing is known about the version, so
                              // protocolMismatch_ keeps its value.
                              if (!version) return finish();
                              if (version.value() == kProtocolVersion) {
                                  setProtocolMismatch(false);
                                  loadHelperSettings(finish);
                                  return;
                              }
                              setProtocolMismatch(true);
                              services_.helperManager.restartOutdatedHelper("helper protocol mismatch", finish);
                          });
}

// ---- Helper recovery ----

std::shared_ptr<Task> AppController::startHealingTask(Done whenEnded) {
    // The waiter is stored before the test for a running task, so a second caller joins the
    // healing under way and is told when it ends.
    if (whenEnded) healingWaiters_.push_back(std::move(whenEnded));
    if (healingTask_) return healingTask_;
    auto task = Task::make();
    healingTask_ = task;
    // Cleared before the readiness is computed, or the gate would still show the failure of the
    // last healing.
    healingExhausted_.reset();
    refreshReadiness();
    healAttempt(task, 1, 0, [this, task] {
        task->finish();
        // The task is released and the waiters are moved out before they run, since a waiter may
        // start a new healing or add itself again.
        if (healingTask_ == task) healingTask_.reset();
        auto waiters = std::move(healingWaiters_);
        healingWaiters_.clear();
        for (auto& w : waiters) w();
    });
    return task;
}

void AppController::retryHealing() {
    services_.helperManager.tryAgain();
    startHealingTask();
}

// Runs the same attempts for one caller on a task of its own. It does not join healingTask_ and
// does not call the waiters held there.
void AppController::healHelper(Done done) {
    auto task = Task::make();
    healingExhausted_.reset();
    refreshReadiness();
    healAttempt(task, 1, 0, std::move(done));
}

// One attempt of the healing chain: wait while the manager is busy, refresh the install state,
// register if needed, then check the connection. The methods call each other through callbacks, so
// nothing blocks, and a path that goes no further calls done.
void AppController::healAttempt(std::shared_ptr<Task> task, int attempt, int busySleeps, Done done) {
    auto& hm = services_.helperManager;
    if (task->isCancelled() || isInstallationRemoved()) {
        refreshReadiness();
        return done();
    }
    if (hm.isRepairing() || hm.isRestarting() || hm.isUninstalling()) {
        // After 20 pauses of 1 s the healing ends, but healingExhausted_ stays empty, so it does
        // not count as failed and may be started again by a later change.
        if (busySleeps == kHealingBusySleeps) {
            refreshReadiness();
            return done();
        }
        sleep(task, kHealingBusySleep, [this, task, attempt, busySleeps, done] {
            if (task->isCancelled()) {
                refreshReadiness();
                return done();
            }
            // The attempt number stays the same: waiting for another operation uses up none of the
            // three attempts.
            healAttempt(task, attempt, busySleeps + 1, done);
        });
        return;
    }
    hm.refreshInstallStateOffThread([this, task, attempt, done] {
        auto& hm = services_.helperManager;
        // Asked again, because the task may have been cancelled or the program removed while the
        // state was being read.
        if (task->isCancelled() || isInstallationRemoved()) return done();
        // Only the user can give the approval, so further attempts are pointless. The watch starts
        // a new healing once it is given.
        if (hm.state().kind == InstallState::Kind::requiresApproval) {
            refreshReadiness();
            startApprovalWatch();
            return done();
        }
        // Registering a program that is missing, maybe for good, asks for an
        // administrator in vain.
        if (hm.state().kind == InstallState::Kind::notRegistered && !isInstallationMissing()) hm.registerHelper();
        healChecks(task, attempt, 1, done);
    });
}

// Looks for a connection up to four times, 500 ms apart, and leaves it to healAfterChecks to
// repair or to count the attempt as failed.
void AppController::healChecks(std::shared_ptr<Task> task, int attempt, int check, Done done) {
    services_.helperManager.refreshConnection(kConnectTimeout, [this, task, attempt, check, done] {
        // Tested before the cancellation, so a helper that has come online still gets its
        // handshake.
        if (services_.helperManager.connection().isOnline()) {
            performHelperHandshake([this, done] {
                refreshReadiness();
                done();
            });
            return;
        }
        if (task->isCancelled()) return done();
        sleep(task, kHealingCheckSleep, [this, task, attempt, check, done] {
            if (check < kHealingChecks)
                healChecks(task, attempt, check + 1, done);
            else
                healAfterChecks(task, attempt, done);
        });
    });
}

void AppController::healAfterChecks(std::shared_ptr<Task> task, int attempt, Done done) {
    // No repair, which asks for an administrator, of what was removed.
    if (isInstallationRemoved()) {
        refreshReadiness();
        return done();
    }
    // Nor of a program missing for now: a reinstall under way, or a removal
    // not yet confirmed. The checks go on until it is back or gone for good,
    // the latest kConfirmDelay after the miss.
    if (isInstallationMissing()) {
        // The attempt number is kept, so the time in which the program is missing uses up none of
        // the three attempts.
        sleep(task, kHealingAttemptSleep, [this, task, attempt, done] { healAttempt(task, attempt, 0, done); });
        return;
    }
    // Goes on to the next attempt, or ends the healing after the third. It is captured by value
    // because the repair calls it after this method has returned.
    auto next = [this, task, attempt, done] {
        auto& hm = services_.helperManager;
        if (attempt == kHealingAttempts) {
            // Monitoring goes on after the last attempt, so a helper that comes back later is
            // still noticed.
            hm.startMonitoring();
            const auto& c = hm.connection();
            // The connection's own text is used when there is one for the offline state. Setting
            // this value is what turns the gate to helperUnavailable and stops healing from
            // starting by itself.
            healingExhausted_ = c.kind == ConnectionState::Kind::offline ? c.text : std::string(kDidNotStartText);
            refreshReadiness();
            return done();
        }
        sleep(task, kHealingAttemptSleep, [this, task, attempt, done] { healAttempt(task, attempt + 1, 0, done); });
    };
    auto& hm = services_.helperManager;
    // A repair is for a helper that is registered and enabled. In any other state the next attempt
    // registers it or finds that approval is missing.
    if (hm.state().kind != InstallState::Kind::enabled) return next();
    hm.repairHelper([this, next, done] {
        auto& hm = services_.helperManager;
        if (hm.connection().isOnline()) {
            performHelperHandshake([this, done] {
                refreshReadiness();
                done();
            });
            return;
        }
        // The repair itself can bring the helper back to waiting for approval, so the state is
        // tested again before another attempt is used.
        if (hm.state().kind == InstallState::Kind::requiresApproval) {
            refreshReadiness();
            startApprovalWatch();
            return done();
        }
        next();
    });
}

void AppController::startApprovalWatch() {
    // Several healings may end at a missing approval, but one watch serves them all.
    if (helperApprovalWatch_) return;
    auto task = Task::make();
    helperApprovalWatch_ = task;
    approvalPass(task);
}

void AppController::approvalPass(std::shared_ptr<Task> task) {
    // The pointer is cleared only if it still holds this task, so the end of an old pass cannot
    // drop a newer watch.
    auto end = [this, task] {
        task->finish();
        if (helperApprovalWatch_ == task) helperApprovalWatch_.reset();
    };
    if (task->isCancelled()) return end();
    sleep(task, kWatchInterval, [this, task, end] {
        auto& hm = services_.helperManager;
        if (hm.isUninstalled()) return end();
        hm.refreshInstallStateOffThread([this, task, end] {
            auto& hm = services_.helperManager;
            if (task->isCancelled() || hm.isUninstalled()) return end();
            if (hm.state().kind == InstallState::Kind::requiresApproval) {
                // An online helper needs no more watching, whatever the install state says.
                if (hm.connection().isOnline()) {
                    refreshReadiness();
                    return end();
                }
                return approvalPass(task);
            }
            refreshReadiness();
            // The helper is no longer waiting for approval, so healing can now register or reach
            // it. If a healing is already running, this call joins it.
            startHealingTask();
            end();
        });
    });
}

// Keeps asking for the install state every 2 s while the gate is not ready, so that a change made
// outside the application is noticed without a signal.
void AppController::startGateWatchdog() {
    if (gateWatchdog_) return;
    auto task = Task::make();
    gateWatchdog_ = task;
    watchdogPass(task);
}

void AppController::watchdogPass(std::shared_ptr<Task> task) {
    auto end = [this, task] {
        task->finish();
        if (gateWatchdog_ == task) gateWatchdog_.reset();
    };
    if (task->isCancelled()) return end();
    sleep(task, kWatchInterval, [this, task, end] {
        auto& hm = services_.helperManager;
        if (isQuitting_ || hm.isUninstalled() || readiness_.is(SetupReadiness::Kind::ready)) return end();
        hm.startMonitoring();
        hm.refreshInstallStateOffThread([this, task, end] {
            if (task->isCancelled()) return end();
            // gateWatchdog_ is still set here, so the startGateWatchdog inside refreshReadiness
            // does nothing and one chain of passes remains.
            refreshReadiness();
            if (readiness_.is(SetupReadiness::Kind::ready)) return end();
            watchdogPass(task);
        });
    });
}

// ---- Polls ----

bool AppController::probeFullDiskAccess() { return services_.fullDiskAccess.probe(); }

void AppController::startFullDiskAccessPolling() {
    if (fdaPollTask_) return;
    auto task = Task::make();
    fdaPollTask_ = task;
    fdaPollPass(task);
}

// Probes first and sleeps afterwards, so the first answer comes at once when polling begins.
void AppController::fdaPollPass(std::shared_ptr<Task> task) {
    if (task->isCancelled() || isQuitting_) {
        task->finish();
        if (fdaPollTask_ == task) fdaPollTask_.reset();
        return;
    }
    bool granted = probeFullDiskAccess();
    if (granted != hasFDA_) {
        setHasFDA(granted);
        if (isSetupReady()) markOnboardingCompleted();
        refreshReadiness();
    }
    // While access is missing the user may be granting it right now, so a grant is found after
    // about 2 s. Once it is granted, a withdrawal may take about 30 s to show.
    sleep(task, hasFDA_ ? kFDAPollGranted : kFDAPollMissing, [this, task] { fdaPollPass(task); });
}

void AppController::startActivityPolling() {
    if (activityPollTask_) return;
    auto task = Task::make();
    activityPollTask_ = task;
    activityPollPass(task);
}

void AppController::activityPollPass(std::shared_ptr<Task> task) {
    if (task->isCancelled()) return task->finish();
    // Sleeps before the first round, since bootstrap has already queued an ingest and a sync of
    // its own.
    sleep(task, kActivityPollInterval, [this, task] {
        if (task->isCancelled()) return task->finish();
        // Each job is queued by itself, so other events may run between them.
        later([this] { ingestActivity(false); });
        later([this] {
            if (services_.syncWithHelper) services_.syncWithHelper();
        });
        later([this] { refreshSelectedVolumeSpace(); });
        later([this] { refreshQuotaStates(); });
        activityPollPass(task);
    });
}

void AppController::ingestActivity(bool userInitiated) {
    if (services_.ingestActivity) services_.ingestActivity(userInitiated);
}

// The thorough recheck: besides the access it reads the connection, usage totals, volumes and
// activity again and raises the refresh tick. recheckAccessForSetup does the access part alone.
void AppController::recheckFullDiskAccess() {
    later([this] { services_.helperManager.refreshConnection(kConnectTimeout); });
    later([this] { refreshSnapshotUsageTotals(true); });
    setHasFDA(probeFullDiskAccess());
    if (isSetupReady()) markOnboardingCompleted();
    refreshReadiness();
    refreshVolumes(true);
    later([this] { ingestActivity(true); });
    bumpRefreshTick();
}

void AppController::recheckAccessForSetup() {
    setHasFDA(probeFullDiskAccess());
    if (isSetupReady()) markOnboardingCompleted();
    refreshReadiness();
}

void AppController::recheckAccessAndReload(const APFSVolume& volume, Done done) {
    setSelected(volume);
    setHasFDA(probeFullDiskAccess());
    // The list is emptied before the refresh, so that snapshots read earlier do not stand under
    // the volume while it loads.
    setSnapshots({});
    refreshSnapshots(volume, false, [this, volume, done] {
        // Starts after the first refresh has ended, so that the two do not overlap.
        startSnapshotAutoRefresh(volume);
        if (done) done();
    });
}

// ---- Onboarding and quitting ----

void AppController::markOnboardingCompleted() {
    // Completed once is completed for good: later losses of access or of the helper do not take it
    // back, and the preference is written a single time.
    if (hasCompletedOnboarding_) return;
    services_.preferences.setBool(kOnboardingCompletedKey, true);
    setHasCompletedOnboarding(true);
}

void AppController::openSetupAssistant() {
    // Opened by hand, the assistant may be closed without every step being ready, as long as
    // canFinishOnboarding finds the helper online or in its grace.
    setOnboardingWasPresentedManually(true);
    setOnboardingIsRepair(false);
    setHasFDA(probeFullDiskAccess());
    if (isSetupReady()) markOnboardingCompleted();
    refreshReadiness();
    services_.helperManager.refreshInstallState();
    // Not awaited: the sheet comes up at once.
    later([this] { services_.helperManager.refreshConnection(5.0); });
    setShowOnboarding(true);
    startFullDiskAccessPolling();
}

void AppController::quitApplication() {
    // Set first, because pending callbacks of the polls, the watchdog and the healing start-up
    // test it before they open or start something.
    isQuitting_ = true;
    setShowEULASheet(false);
    setShowOnboarding(false);
    later([this] {
        if (services_.terminate) services_.terminate();
    });
    // The exit does not wait for the event loop: a termination that is held
    // up or refused still ends the process. Preferences are on disk already.
    auto exitProcess = services_.exitProcess;
    // The function is copied out of services_, so the alarm does not need the controller when it
    // fires after 400 ms. Without one the process ends through _exit, which runs no destructors.
    auto alarm = services_.clock.afterBootDelay(kQuitExitDelay, [exitProcess] {
        if (exitProcess)
            exitProcess();
        else
            _exit(0);
    });
    quitAlarm_ = std::move(alarm);
}

// ---- Licence ----

std::optional<std::string> AppController::eulaDigest() const {
    QFile file(QString::fromStdString(services_.eulaPath));
    // No path, or a file that cannot be opened, gives no digest, and the licence then counts as
    // not accepted.
    if (services_.eulaPath.empty() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A read error must not pass, or the digest would stand for only a part of the text.
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError) return std::nullopt;
    auto bytes = hash.result().toStdString();
    std::string hex;
    for (auto& part : hexByteStrings(bytes)) hex += part;
    return hex;
}

std::vector<std::string> AppController::hexByteStrings(const std::string& digest) {
    static const char* const kDigits = "0123456789abcdef";
    std::vector<std::string> out;
    out.reserve(digest.size());
    // A byte of 0x4F gives "4f": the high half picks the first digit and the low half the second.
    // The byte has to be unsigned, since a negative char would index before the digits.
    for (unsigned char byte : digest) out.push_back({kDigits[byte >> 4], kDigits[byte & 0xF]});
    return out;
}

// Acceptance holds for one version and one exact text. If the file changes while the version
// stays, the digests differ and the user is asked again.
bool AppController::isEULAAccepted() const {
    auto digest = eulaDigest();
    if (!digest) return false;
    auto version = services_.preferences.stringValue(kEULAVersionKey);
    if (!version || *version != kEULAVersion) return false;
    auto stored = services_.preferences.stringValue(kEULAHashKey);
    return stored && *stored == *digest;
}

void AppController::checkEULAAcceptance() { setShowEULASheet(!isEULAAccepted()); }

void AppController::acceptEULA(const std::string& displayedDigest) {
    auto digest = eulaDigest();
    if (!digest) return;
    // The caller passes the digest of the text it displayed. If the file has changed since,
    // nothing is stored and the sheet stays open.
    if (displayedDigest.empty() || displayedDigest != *digest) return;
    auto& prefs = services_.preferences;
    // Stored before the sheet closes and the held calls run, so that isEULAAccepted is already
    // true for whatever they trigger.
    prefs.setString(kEULAVersionKey, kEULAVersion);
    prefs.setString(kEULAHashKey, *digest);
    prefs.setDouble(kEULATimestampKey, Date::fromTimePoint(services_.clock.now()).unixTime());
    setShowEULASheet(false);
    // connectionTask ends early while the licence is open, so the assistant and the polling are
    // started from here.
    if (!isSetupReady()) {
        setOnboardingWasPresentedManually(false);
        setShowOnboarding(true);
        startFullDiskAccessPolling();
    }
    // The member is emptied before the first call, so a held function that calls afterEULAAccepted
    // does not change the queue being worked through. The calls run in the order they came.
    for (auto held = std::exchange(afterEULA_, {}); !held.empty(); held.pop_front()) held.front()();
}

void AppController::afterEULAAccepted(std::function<void()> then) {
    // With the licence accepted the function runs within this call; otherwise it waits for
    // acceptEULA.
    if (isEULAAccepted()) return then();
    afterEULA_.push_back(std::move(then));
    // At most kHeldUntilEULA calls are kept. One more pushes out the oldest, which is then not
    // run.
    if (afterEULA_.size() > kHeldUntilEULA) afterEULA_.pop_front();
}

}  // namespace tr::app
