/*
 * Scores file changes per root and hands each burst to an alarm handler. A reload reads the
 * settings, picks roots, loads exclusion rules for their mounts and starts the event source, whose
 * batches are posted to a serial queue and scored there. Scores, roots and rules are touched only
 * on that queue, while the handler and providers sit behind a mutex because other threads can set
 * them. A generation number ties each batch to its stream, and a shared flag tells queued work
 * whether the monitor still exists.
 */
#include "helper/monitor/ChangeMonitor.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "helper/log/HelperLog.hpp"
#include "helper/log/MonitorMessages.hpp"
#include "helper/monitor/MonitoredPaths.hpp"
#include "shared/core/Paths.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/protocol/HomeDirectories.hpp"
#include "shared/volumes/MountedVolumes.hpp"
#include "shared/core/PathBelow.hpp"

namespace tr::monitor {
namespace msg = HelperLog::monitor;
using namespace std::chrono_literals;

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> homeFolders() {
    std::vector<std::string> roots;
    for (const auto& home : HomeDirectories::all(Date::now()))
        for (const char* leaf : {"/Documents", "/Desktop"})
            if (exists(home.path + leaf)) roots.push_back(home.path + leaf);
    return roots;
}

// Goes from the root to its mount entry, then to the inventory volume with the same mount point,
// then to its details by UUID. A miss or failure at any step gives no volume, and the alarm is
// still handed on without one.
std::optional<apfs::VolumeInfo> volumeHolding(const std::string& root) {
    auto mount = MountTable::entryHolding(root);
    if (!mount) return std::nullopt;
    for (const auto& volume : volumes::mountedVolumes(paths::mountInfo()))
        if (volume.mountPath == mount->mountPoint) {
            auto info = apfs::APFSManager::volumeInfo(volume.uuid);
            if (info.ok()) return *info;
            return std::nullopt;
        }
    return std::nullopt;
}

// The helper's own mount folders are never watched.
std::function<bool(const std::string&)> helperMountFolders() {
    return [helperMounts = paths::helperMountsDirectory(), userMounts = paths::userMountsDirectory()](
               const std::string& path) {
        // The helper's own directory is skipped whole. In the users' directory only paths with
        // "@snap-" below it are, so other mounts there stay watched.
        if (isAtOrBelow(path, helperMounts)) return true;
        return isBelow(path, userMounts) && path.find("@snap-", userMounts.size()) != std::string::npos;
    };
}

}  // namespace

bool isPathExcluded(const std::string& path, const ExclusionRules& rules) {
    const auto components = splitPathComponents(path);
    if (components.size() < 2) return false;
    for (size_t k = 1; k < components.size(); ++k)
        if (rules.excludesDirectory(components[k - 1], std::span<const std::string>(components.data(), k)))
            return true;
    return false;
}

ChangeEventSource::Start InotifyEventSource::start(const std::vector<std::string>& roots, Deliver deliver) {
    // The old watch goes first, so two do not run side by side and a failed start leaves none
    // behind.
    watch_.reset();
    inotify::TreeWatch::Options options;
    options.roots = roots;
    options.watchCap = options_.watchCap;
    options.holdReader = options_.holdReader;
    options.skip = options_.skip ? options_.skip : helperMountFolders();
    options.partlyWatched = [](const std::string& root, const std::string& folder, const std::string& why) {
        HelperLog::warn(msg::partlyWatched(root, folder, why));
    };
    auto started = inotify::TreeWatch::start(std::move(options), std::move(deliver));
    detail_ = started.detail;
    switch (started.failure) {
        case inotify::TreeWatch::Failure::createFailed: return Start::createFailed;
        case inotify::TreeWatch::Failure::startFailed: return Start::startFailed;
        case inotify::TreeWatch::Failure::none: break;
    }
    watch_ = std::move(started.watch);
    return Start::started;
}

ChangeMonitor::ChangeMonitor() : ChangeMonitor(Options{}) {}

ChangeMonitor::ChangeMonitor(Options options) : options_(std::move(options)) {
    if (!options_.source) options_.source = std::make_shared<InotifyEventSource>();
    queue_ = runtime::DispatchQueue::serial("com.brambleoak.tessarune.monitor", runtime::QoS::utility, *options_.clock);
}

ChangeMonitor::~ChangeMonitor() {
    // Running on the queue waits for the job in progress. Jobs behind it then find the flag false
    // or gone and return before they use this object.
    queue_->sync([this] {
        *alive_ = false;
        stopSource();
    });
}

void ChangeMonitor::setAlarmHandler(AlarmHandler handler) {
    std::lock_guard lock(providersLock_);
    onAlarm_ = std::move(handler);
}

void ChangeMonitor::setSettingsProvider(SettingsProvider provider) {
    std::lock_guard lock(providersLock_);
    settingsProvider_ = std::move(provider);
}

void ChangeMonitor::setExclusionRulesProvider(ExclusionRulesProvider provider) {
    std::lock_guard lock(providersLock_);
    exclusionRulesProvider_ = std::move(provider);
}

// A lower threshold is more sensitive. With 3 per removal, 200 removals reach low, 40 reach high
// and 100 reach the default, which also covers unknown or empty values.
int64_t ChangeMonitor::thresholdFor(const std::string& sensitivity) {
    if (sensitivity == "low") return 600;
    if (sensitivity == "high") return 120;
    return 300;
}

void ChangeMonitor::reload() {
    std::weak_ptr<bool> alive = alive_;
    queue_->async([this, alive] {
        if (auto a = alive.lock(); a && *a) reloadOnQueue();
    });
}

void ChangeMonitor::stop() {
    std::weak_ptr<bool> alive = alive_;
    queue_->async([this, alive] {
        if (auto a = alive.lock(); a && *a) stopSource();
    });
}

void ChangeMonitor::waitIdle() {
    queue_->sync([] {});
}

bool ChangeMonitor::isWatching() {
    return queue_->sync([this] { return running_; });
}

std::vector<std::string> ChangeMonitor::roots() {
    return queue_->sync([this] { return roots_; });
}

int64_t ChangeMonitor::threshold() {
    return queue_->sync([this] { return threshold_; });
}

void ChangeMonitor::stopSource() {
    if (!running_) return;
    options_.source->stop();
    running_ = false;
    ++generation_;  // batches still queued from the old stream are dropped
}

std::vector<std::string> ChangeMonitor::chooseRoots(const HelperSettings& settings) const {
    // Default roots apply only when no path is configured. If paths are configured but none passes
    // the check, the result is empty and nothing is watched.
    if (settings.monitoredPaths.empty()) return options_.defaultRoots ? options_.defaultRoots() : homeFolders();
    std::vector<std::string> roots;
    for (const auto& path : settings.monitoredPaths) {
        // Stored before validation existed, or changed on disk since: only
        // a path that may still be monitored counts, in canonical form.
        auto canonical = canonicalMonitoredPath(path);
        if (!canonical.ok()) continue;
        if (std::find(roots.begin(), roots.end(), *canonical) == roots.end()) roots.push_back(*canonical);
        if (roots.size() == kMaximumMonitoredPaths) break;
    }
    return roots;
}

void ChangeMonitor::reloadOnQueue() {
    stopSource();
    SettingsProvider settingsProvider;
    ExclusionRulesProvider rulesProvider;
    {
        // Copied under the lock and called outside it, so a slow provider does not block the
        // setters and one that calls a setter does not deadlock.
        std::lock_guard lock(providersLock_);
        settingsProvider = settingsProvider_;
        rulesProvider = exclusionRulesProvider_;
    }
    const HelperSettings settings = settingsProvider ? settingsProvider() : HelperSettings::defaults();
    if (!settings.monitoringEnabled) {
        HelperLog::info(msg::disabled());
        return;
    }
    roots_ = chooseRoots(settings);
    if (roots_.empty()) {
        HelperLog::info(msg::noWatchableRoots());
        return;
    }
    rootMounts_.clear();
    rulesByMount_.clear();
    for (const auto& root : roots_) {
        std::optional<std::string> mount;
        if (options_.mountOf) {
            mount = options_.mountOf(root);
        } else if (auto entry = MountTable::entryHolding(root)) {
            mount = entry->mountPoint;
        }
        // A root without a known mount is still watched, but its events skip the exclusion check.
        if (!mount) continue;
        rootMounts_[root] = *mount;
        if (!rulesByMount_.contains(*mount) && rulesProvider)
            if (auto rules = rulesProvider(*mount)) rulesByMount_[*mount] = std::move(*rules);
    }
    threshold_ = thresholdFor(settings.monitoringSensitivity);
    autoSnapshot_ = settings.monitoringAutoSnapshot;
    // Scores start over with the new roots and threshold. lastAlarm_ is kept, so a reload cannot
    // shorten the wait between two alarms.
    scores_.clear();

    const uint64_t generation = ++generation_;
    std::weak_ptr<bool> alive = alive_;
    auto queue = queue_;
    // The callback may run on any thread, so it only posts to the queue. A batch that arrives
    // before start returns waits behind this reload and finds running_ already set.
    auto started = options_.source->start(roots_, [this, alive, queue, generation](std::vector<ChangeEvent> batch) {
        queue->async([this, alive, generation, batch = std::move(batch)] {
            if (auto a = alive.lock(); a && *a) handleBatch(generation, batch);
        });
    });
    switch (started) {
        case ChangeEventSource::Start::createFailed:
            HelperLog::warn(msg::createFailed());
            return;
        case ChangeEventSource::Start::startFailed:
            HelperLog::error(msg::startFailed());
            // running_ is still false here, so stopSource would return without doing anything; the
            // source is stopped directly.
            options_.source->stop();
            queue_->asyncAfter(std::chrono::seconds(kRetrySeconds), [this, alive] {
                // Another reload may have succeeded during the wait, and the check of running_
                // keeps this retry from restarting it.
                if (auto a = alive.lock(); a && *a && !running_) reloadOnQueue();
            });
            return;
        case ChangeEventSource::Start::started: break;
    }
    running_ = true;
    HelperLog::info(msg::watching(roots_.size(), threshold_));
}

std::optional<std::string> ChangeMonitor::rootOf(const std::string& path) const {
    // With nested roots the first match in list order gets the weight, so one event is not counted
    // twice.
    for (const auto& root : roots_)
        if (isAtOrBelow(path, root)) return root;
    return std::nullopt;
}

void ChangeMonitor::handleBatch(uint64_t generation, const std::vector<ChangeEvent>& events) {
    if (generation != generation_ || !running_) return;
    // Spans on the boot clock: a wall clock set back would never end a window.
    const runtime::BootTime now = options_.clock->bootTime();
    const auto debounce = std::chrono::seconds(kDebounceSeconds);

    // Lost events first: a burst for every root they concern.
    for (const auto& event : events) {
        if (!(event.flags & kLossMask)) continue;
        std::vector<std::string> affected;
        for (const auto& root : roots_)
            if (isAtOrBelow(event.path, root)) affected.push_back(root);
        // The reported path may lie above the roots, such as "/srv" over "/srv/data". Then only
        // roots that already have a score are taken, so one without counted changes stays quiet.
        if (affected.empty())
            for (const auto& root : roots_) {
                auto window = scores_.find(root);
                const bool below = event.path == "/" ? root != "/" : isBelow(root, event.path);
                if (below && window != scores_.end() && window->second.score > 0) affected.push_back(root);
            }
        HelperLog::warn(msg::eventLoss(event.path, event.flags, affected.size()));
        for (const auto& root : affected) {
            auto last = lastAlarm_.find(root);
            if (last != lastAlarm_.end() && now - last->second < debounce) continue;
            lastAlarm_[root] = now;
            scores_[root] = {now, 0};
            // The true count is unknown after a loss, so the threshold is reported as the score.
            raiseAlarm(root, threshold_);
        }
    }

    for (const auto& event : events) {
        auto root = rootOf(event.path);
        if (!root) continue;
        if (event.path.find("/.tessarune") != std::string::npos) continue;
        if (auto mount = rootMounts_.find(*root); mount != rootMounts_.end()) {
            if (auto rules = rulesByMount_.find(mount->second); rules != rulesByMount_.end()) {
                // Rules are matched relative to the mount point: under "/mnt/data", the path
                // "/mnt/data/src/a.o" becomes "/src/a.o".
                const std::string& m = mount->second;
                std::string relative;
                if (m == "/") relative = event.path;
                else if (event.path == m) relative = "/";
                else if (isBelow(event.path, m)) relative = event.path.substr(m.size());
                else relative = event.path;
                if (isPathExcluded(relative, rules->second)) continue;
            }
        }
        const int64_t weight = (event.flags & (inotify::flag::removed | inotify::flag::renamed)) ? 3 : 1;
        auto [it, inserted] = scores_.try_emplace(*root, Window{now, 0});
        Window& window = it->second;
        // A batch handled exactly 60 seconds after the start still counts in the old window; a
        // later one begins a new window.
        if (now - window.start > std::chrono::seconds(kWindowSeconds)) window = {now, 0};
        window.score += weight;
        if (window.score < threshold_) continue;
        const int64_t score = window.score;
        // The window restarts even when the alarm is suppressed, so the next one needs a full
        // threshold again. With 300, a score of 299 plus a removal gives 302, and that sum is
        // reported.
        window = {now, 0};
        auto last = lastAlarm_.find(*root);
        if (last == lastAlarm_.end() || now - last->second >= debounce) {
            lastAlarm_[*root] = now;
            raiseAlarm(*root, score);
        } else {
            const auto since = std::chrono::duration_cast<std::chrono::duration<double>>(now - last->second).count();
            HelperLog::info(msg::alarmSuppressed(*root, static_cast<int64_t>(kDebounceSeconds - since)));
        }
    }
}

void ChangeMonitor::raiseAlarm(const std::string& root, int64_t count) {
    HelperLog::warn(msg::alarm(root, count, kWindowSeconds));
    AlarmHandler handler;
    {
        std::lock_guard lock(providersLock_);
        handler = onAlarm_;
    }
    if (!handler) return;
    auto resolve = options_.resolveVolume ? options_.resolveVolume : volumeHolding;
    auto& queue = options_.alarmQueue ? *options_.alarmQueue : runtime::DispatchQueue::global(runtime::QoS::userInitiated);
    std::weak_ptr<bool> alive = alive_;
    // The job holds copies and no pointer to the monitor, since it may outlive it. Resolving the
    // volume here keeps the mount and volume lookups off the monitor's queue.
    queue.async([alive, handler, resolve, root, count] {
        if (alive.expired()) return;
        handler(root, count, kWindowSeconds, resolve(root));
    });
}

}  // namespace tr::monitor
