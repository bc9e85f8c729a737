/*
 * Creates the helper's long-lived state and connects its stores, history, mail, notices and
 * sessions through callbacks. The constructor clears leftovers and registers hooks;
 * startScheduler() and stop() then run these in the order they were added, and a start can be
 * repeated after a drain that was broken off. The hook lists, connections, providers and monitor
 * pointer are guarded by lock_. Hooks, providers and pushes run on copies taken under it, after it
 * is released, so they may call back into the environment.
 */
#include "helper/daemon/HelperEnvironment.hpp"

#include <sys/stat.h>

#include <cctype>

#include "helper/log/DaemonMessages.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/HistoryMessages.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/protocol/HomeDirectories.hpp"
#include "helper/stores/StateFiles.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/runtime/DispatchQueue.hpp"
#include "shared/core/Paths.hpp"
#include "shared/safefs/SafeFS.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::daemon {

// The first caller constructs the environment while callers on other threads wait for it. The
// constructor must not reach shared() itself, since entering a static's initialisation again on
// the same thread is undefined.
HelperEnvironment& HelperEnvironment::shared() {
    // Never destroyed: threads may still use it while the process exits.
    static HelperEnvironment* environment = new HelperEnvironment();
    return *environment;
}

HelperEnvironment::HelperEnvironment() {
    // Stores start empty and load on first use; only the folder is fixed now.
    stores::hardenStateDirectory();
    // Before any store writes: a leftover of an interrupted write is ours and
    // will never be renamed into place now.
    removeLeftoverPendingFiles({paths::stateDirectory(), paths::supportDirectory()});
    // This order is also the order of the start hooks: mail, then the monitor, then history if it
    // opened.
    installNoticeHooks();
    installMonitorHooks();
    openHistory();
}

// A failure here does not stop the helper: `history` stays null, its hooks are not installed, and
// the reason is kept for the health reports. Code that may run without a history must check the
// pointer.
void HelperEnvironment::openHistory() {
    // No indexing runs yet, so every index mount left in the helper's mount
    // folder is stale.
    apfs.removeStaleIndexingMounts({});
    auto opened = history::SnapshotHistoryManager::create(apfs);
    if (!opened.ok()) {
        historyFailureDescription = opened.error().description;
        HelperLog::error(HelperLog::daemon::historyUnavailable(*historyFailureDescription));
        return;
    }
    // Set before the hooks are installed, because these use `history` without a check.
    history = std::move(*opened);
    installHistoryHooks();
}

// Works from the settings as they are now, so a caller wanting fresh rules asks again. An empty
// mount point gives the rules of the settings alone, with no home folders.
ExclusionRules HelperEnvironment::exclusionRulesFor(const std::string& mountPoint) {
    const HelperSettings current = settings.current();
    std::vector<std::string> homes;
    if (!mountPoint.empty()) homes = HomeDirectories::relativePaths(mountPoint, Date::now());
    return ExclusionRules::fromSettings(current, homes);
}

void HelperEnvironment::installHistoryHooks() {
    // Runs the same way on first and later starts, so the providers and the reporter are simply
    // set again.
    addStartHook([this](bool) {
        history->setProviders({
            .indexingMode = [this] { return settings.current().indexingMode; },
            .volumeTracked = [this](const std::string& uuid) { return persistence.policy(toLower(uuid)).isTracked(); },
            .indexOnBattery = [this] { return settings.current().indexOnBattery; },
            .exclusionRules = [this](const std::string& mountPoint) {
                return std::optional<ExclusionRules>(exclusionRulesFor(mountPoint));
            },
        });
        history->setProgressReporter(
            [this](const std::string& uuid, uint64_t xid, const std::string& phase, int64_t files) {
                // The array is positional: volume, snapshot transaction, phase, file count.
                // Clients depend on this order.
                broadcast(xpc::Event{std::string(protocol::sel::indexProgress),
                                     nlohmann::json::array({uuid, xid, phase, files})});
            });
        // Asked at each start until the completion mark is stored, so a bootstrap that was cut
        // short is tried again. It runs on a background queue so that the remaining start work
        // need not wait.
        if (history->store().needsExistingSnapshotBootstrap())
            runtime::DispatchQueue::global(runtime::QoS::utility).async([this] { bootstrapExistingSnapshots(); });
        history->scheduleStartupWork();
    });
    addStopHook([this] {
        history->stopTimers();
        history->store().endUserReadWaits();
    });
}

// Indexes the snapshots that were there before the history was: gathers the tracked volumes
// outside the backup role and rebuilds them in one batch. The completion mark is written only when
// the whole batch reports that it finished; after an interruption, or with no eligible volume, it
// stays unset and the next start looks again.
void HelperEnvironment::bootstrapExistingSnapshots() {
    namespace hmsg = HelperLog::history;
    if (!history) return;
    std::vector<apfs::VolumeInfo> eligible;
    for (const auto& listed : history->inventory()) {
        auto volume = history->resolve(listed.uuid);
        if (!volume.ok()) {
            // One volume that cannot be resolved is logged and passed over, so it does not hold
            // back the others.
            HelperLog::error(hmsg::bootstrapCouldNotResolve(listed.name, listed.uuid, volume.error().description));
            continue;
        }
        if (volumes::isBackupRole(listed.role)) continue;
        // Policies are asked for by lower-case UUID, here as in the volumeTracked provider.
        if (!persistence.policy(toLower(listed.uuid)).isTracked()) continue;
        eligible.push_back(*volume);
    }
    if (eligible.empty()) return HelperLog::warn(hmsg::bootstrapNoVolumes());
    // Taken before the call below moves the list away; the completion message needs the number
    // later.
    const size_t count = eligible.size();
    history->rebuildVolumes(std::move(eligible), false, [this, count](bool finished) {
        if (!finished) return HelperLog::error(hmsg::bootstrapIncomplete());
        // A failure to write the mark comes back as a result to log. The rebuilt index stays, and
        // the next start repeats the bootstrap.
        auto marked = history::captureFailure([&] { history->store().markExistingSnapshotBootstrapComplete(); });
        if (!marked.ok()) return HelperLog::error(hmsg::bootstrapNotPersisted(marked.error().description));
        HelperLog::info(hmsg::bootstrapCompleted(count));
    });
}

void HelperEnvironment::installNoticeHooks() {
    // Every posted notice reaches every connected client.
    notifications.setPush([this](const std::string& json) {
        // The notice's JSON travels as one base64 string, not as nested JSON, so a client must
        // decode it before parsing.
        broadcast(xpc::Event{std::string(protocol::sel::notificationPosted),
                             nlohmann::json::array({xpc::base64Encode(json)})});
    });
    // Activity is mailed when the scope asks for everything.
    ActivityLog::setAppendObserver([this](const HelperEvent& event) { email.enqueueActivity(event); });
    // Mail waiting from an earlier run goes out a minute after each start.
    addStartHook([this](bool) { email.startUp(); });
    addStopHook([this] { email.stop(); });
}

// Hands out callbacks and pointers into this environment, so it must outlive their user. They read
// the state when called: a history that did not open gives no summary, and
// historyFailureDescription says why.
stores::PersistenceHealth::Sources HelperEnvironment::healthSources() {
    return {.auditHealth = [] { return ActivityLog::health(); },
            .historySummary =
                [this] {
                    return history ? std::optional(history->healthSummary())
                                   : std::optional<protocol::HelperSubsystemHealth>();
                },
            .historyFailureDescription = [this] { return historyFailureDescription; },
            .schedules = &persistence,
            .settings = &settings,
            .protection = &protection,
            // Until the scheduler exists reports say it has not started.
            .schedulerStarted = [this] { return schedulerStarted_.load(); },
            .hasOpenNotice = [this](const std::string& key) { return notifications.hasOpenNotice(key); },
            .resolveNotice = [this](const std::string& key, const std::string& title,
                                    const std::string& message) { notifications.resolve(key, title, message); },
            .evaluateHealth = [this](const std::optional<std::string>& summary, const std::string& impact,
                                     const std::string& episode) { healthNotices.evaluate(summary, impact, episode); },
            .now = [] { return Date::now(); }};
}

// A start works on a copy of the list, so a hook added while one is running first runs at the next
// start.
void HelperEnvironment::addStartHook(std::function<void(bool)> hook) {
    std::lock_guard lock(lock_);
    startHooks_.push_back(std::move(hook));
}

void HelperEnvironment::addStopHook(std::function<void()> hook) {
    std::lock_guard lock(lock_);
    stopHooks_.push_back(std::move(hook));
}

void HelperEnvironment::setMountedVolumePaths(std::function<std::vector<std::string>()> provider) {
    std::lock_guard lock(lock_);
    mountedVolumePaths_ = std::move(provider);
}

void HelperEnvironment::setVolumeNameLookup(std::function<std::optional<std::string>(const std::string&)> lookup) {
    std::lock_guard lock(lock_);
    volumeNameLookup_ = std::move(lookup);
}

// Turns a scheduler event into a notice for clients and mail. The kind sets title, category and
// importance; the text comes from the caller. An empty volume UUID means the event belongs to no
// volume, and the notice then carries no volume name or link.
void HelperEnvironment::notifyScheduleEvent(scheduler::ScheduleEventKind kind, const std::string& volumeUUID,
                                            const std::string& message) {
    using Kind = scheduler::ScheduleEventKind;
    HelperNotification notice;
    switch (kind) {
        case Kind::skippedLowSpace:
        case Kind::softCeilingExceeded:
            return;  // clients got the push; no notice
        case Kind::createFailed:
            notice.title = "Tessarune snapshot failed";
            notice.category = NotificationCategory::failure;
            notice.importance = NotificationImportance::critical;
            break;
        case Kind::pruned:
            notice.title = "Tessarune pruned snapshots";
            notice.category = NotificationCategory::prune;
            break;
        case Kind::noPruneCandidates:
            notice.title = "Tessarune can't free more space";
            notice.category = NotificationCategory::lowSpace;
            notice.importance = NotificationImportance::critical;
            // Lower case gives one key per volume however its UUID is spelled: "AB12" and "ab12"
            // both end in "ab12". Only this kind of notice sets a key.
            notice.dedupeKey = "noPruneCandidates:" + toLower(volumeUUID);
            break;
        case Kind::clockChanged:
            notice.title = "Tessarune paused snapshot expiry";
            notice.category = NotificationCategory::info;
            notice.importance = NotificationImportance::critical;
            break;
        // Every kind not named above is announced as found snapshots, so a new kind needs its own
        // case to get another title.
        default:
            notice.title = "Existing snapshots found";
            notice.category = NotificationCategory::discovered;
            break;
    }
    std::function<std::optional<std::string>(const std::string&)> lookup;
    {
        std::lock_guard lock(lock_);
        // Copied so that the lookup runs without the lock, which it may need itself.
        lookup = volumeNameLookup_;
    }
    notice.id = makeUUIDString();
    notice.timestamp = Date::now();
    notice.kind = HelperNotification::Kind::post;
    notice.message = message;
    notice.emailable = true;
    // The clock's notice concerns the machine, no one volume.
    if (volumeUUID.empty()) return notifications.deliver(notice);
    notice.volumeUUID = volumeUUID;
    if (lookup) notice.volumeName = lookup(volumeUUID);
    notice.deepLink = "tessarune://volume?uuid=" + volumeUUID;
    notifications.deliver(notice);
}

// True as soon as startScheduler() has been entered, even while its hooks are still running.
bool HelperEnvironment::startedOnce() const {
    std::lock_guard lock(lock_);
    return startedOnce_;
}

// Runs the start hooks on the calling thread. The flag is tested and set under one lock, so of two
// simultaneous calls only one is the first. A later call means that a drain was broken off: it
// runs the hooks again with false, but not the sweep of temporary folders.
void HelperEnvironment::startScheduler() {
    bool first = false;
    std::vector<std::function<void(bool)>> hooks;
    {
        std::lock_guard lock(lock_);
        first = !startedOnce_;
        startedOnce_ = true;
        hooks = startHooks_;
    }
    if (!first) HelperLog::info(HelperLog::daemon::resumingAfterInterruptedDrain());
    if (first) {
        if (auto failure = persistence.currentFailureDescription())
            HelperLog::error(HelperLog::daemon::scheduleStorageDegraded(*failure));
    }
    for (auto& hook : hooks) hook(first);
    if (!first) return;
    runtime::DispatchQueue::global(runtime::QoS::utility).async([this] {
        std::function<std::vector<std::string>()> provider;
        {
            // Read when the task runs, not when it is queued, so a provider set shortly after the
            // start can still be used. Without one there is no sweep.
            std::lock_guard lock(lock_);
            provider = mountedVolumePaths_;
        }
        if (provider) removeLeftoverTempDirectories(provider());
    });
}

// Runs the hooks in the order they were added, not in reverse, and keeps them for another stop.
// They must run outside the lock: the monitor's hook calls changeMonitor(), which takes it as
// well.
void HelperEnvironment::stop() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(lock_);
        hooks = stopHooks_;
    }
    for (auto& hook : hooks) hook();
}

// Holds sessions weakly, so the list does not keep a closed connection alive. Ended ones are
// cleared out only here, when the next client connects, which bounds the list without a separate
// cleanup.
void HelperEnvironment::registerConnection(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(lock_);
    connections_.push_back(session);
    std::erase_if(connections_, [](const std::weak_ptr<Session>& w) {
        auto s = w.lock();
        return !s || !s->isOpen();
    });
}

// May include sessions that have ended since the last registration.
size_t HelperEnvironment::registeredConnectionCount() const {
    std::lock_guard lock(lock_);
    return connections_.size();
}

// Pushes from a copy, so a slow session does not block registration. A session that goes away in
// between no longer locks and is skipped; one registered after the copy misses this event.
void HelperEnvironment::broadcast(const xpc::Event& event) const {
    std::vector<std::weak_ptr<Session>> copy;
    {
        std::lock_guard lock(lock_);
        copy = connections_;
    }
    for (const auto& weak : copy)
        if (auto session = weak.lock()) session->push(event);
}

void HelperEnvironment::removeLeftoverTempDirectories(const std::vector<std::string>& mountPaths) {
    for (const auto& mountPath : mountPaths) {
        if (mountPath.empty()) continue;
        // Everything below goes through this open folder, not the path, so the sweep stays on the
        // same volume even if something else is mounted there meanwhile.
        auto volume = SafeFS::openDirectory(mountPath);
        if (!volume.ok()) continue;
        // Nothing to remove, and so nothing to log below.
        if (!SafeFS::lstat(kTemporaryFolderName, *volume)) continue;
        SafeFS::removeChild(kTemporaryFolderName, *volume);
        // Every helper on the machine sweeps every mounted volume; the line
        // says which one removed a folder.
        if (!SafeFS::lstat(kTemporaryFolderName, *volume))
            HelperLog::info(HelperLog::daemon::leftoverTemporaryFolderRemoved(mountPath + "/" + kTemporaryFolderName));
    }
}

namespace {

// ".trn-<digits>-<digits>": the names SafeFS gives its temporary files.
bool isPendingFileName(std::string_view name) {
    const std::string_view prefix = SafeFS::kTemporaryPrefix;
    if (name.substr(0, prefix.size()) != prefix) return false;
    name.remove_prefix(prefix.size());
    // What follows the prefix must be digits, one dash, digits. "123-45" passes; "-45" and "123-"
    // lack a side, and "1-2-3" fails below because its second dash is no digit.
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (i != dash && !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Our own folders are shallow; the bound keeps a bad tree from costing much.
constexpr int kPendingFileSweepDepth = 4;

// Removes pending files in this folder and below it, and returns how many went. Each level passes
// on depth - 1, and at 0 files are still removed but no folder is entered, so a depth of 4 reaches
// four levels below the start. `shown` serves only the log.
size_t sweepPendingFiles(const SafeFS::Directory& folder, const std::string& shown, int depth) {
    auto names = SafeFS::rawEntries(folder);
    if (!names.ok()) return 0;
    size_t removed = 0;
    for (const auto& name : *names) {
        auto st = SafeFS::lstat(name, folder);
        if (!st) continue;
        // lstat describes a link itself, not its target, so links match neither branch: they are
        // not removed and not followed. Both the type and the name must fit before a file is
        // deleted.
        if (S_ISREG(st->st_mode) && isPendingFileName(name)) {
            SafeFS::removeChild(name, folder);
            // Looking again decides the outcome: a file that could not be removed is neither
            // logged nor counted, and the sweep goes on.
            if (!SafeFS::lstat(name, folder)) {
                HelperLog::info(HelperLog::daemon::leftoverPendingFileRemoved(shown + "/" + name));
                ++removed;
            }
        } else if (S_ISDIR(st->st_mode) && depth > 0) {
            if (auto child = SafeFS::openChildDirectory(name, folder); child.ok())
                removed += sweepPendingFiles(*child, shown + "/" + name, depth - 1);
        }
    }
    return removed;
}

}  // namespace

// Must run before the stores write, because a pending file of a write in progress has the same
// kind of name and would be deleted too. A folder that cannot be opened adds nothing to the count.
size_t HelperEnvironment::removeLeftoverPendingFiles(const std::vector<std::string>& folders) {
    size_t removed = 0;
    for (const auto& path : folders) {
        auto folder = SafeFS::openDirectory(path);
        if (folder.ok()) removed += sweepPendingFiles(*folder, path, kPendingFileSweepDepth);
    }
    return removed;
}

}  // namespace tr::daemon
