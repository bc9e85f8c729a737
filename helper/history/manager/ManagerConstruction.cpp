// Construction of the manager, its providers, its error and the helpers that
// carry failures of history work.
#include <algorithm>
#include <cctype>
#include <fstream>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/log/HelperLog.hpp"
#include "shared/core/Paths.hpp"
#include "shared/volumes/VolumeService.hpp"

namespace tr::history {

using runtime::DispatchQueue;
using runtime::QoS;

// Lets code deep inside a callback give up with a full Error; captureFailure further out catches
// the throw and hands the same Error back as a Status.
void raise(Error error) { throw HistoryStoreError(std::move(error)); }

// Rethrows the stored exception so that its type picks the handler. The handlers run from specific
// to general: std::exception placed first would swallow any type derived from it.
Error errorOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HistoryStoreError& e) {
        // The Error passed to raise comes back whole, with its own domain and code; the handlers
        // below keep at most the text and report internalError.
        return e.error();
    } catch (const HistoryQueryCancelled& e) {
        return TessaruneError::make(TessaruneErrorCode::internalError, e.what());
    } catch (const std::exception& e) {
        return TessaruneError::make(TessaruneErrorCode::internalError, e.what());
    } catch (...) {
        return TessaruneError::make(TessaruneErrorCode::internalError, "unknown failure");
    }
}

// The border between throwing store code and callers that expect a Status. The body returns
// nothing, so results leave through captured variables, and whatever it assigned before a throw
// stays assigned.
Status captureFailure(const std::function<void()>& body) {
    try {
        body();
        return {};
    } catch (...) {
        return errorOf(std::current_exception());
    }
}

Error SnapshotHistoryManager::historyError(std::string sentence) {
    return Error{.domain = kHistoryErrorDomain, .code = kManagerErrorCode, .description = std::move(sentence)};
}

size_t SnapshotHistoryManager::ComparisonKeyHash::operator()(const ComparisonKey& k) const {
    size_t h = std::hash<std::string>{}(k.volumeUUID);
    // Each step folds in the hash so far, so order counts: the pair 5, 9 is mixed differently from
    // 9, 5.
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<uint64_t>{}(k.xidA));
    mix(std::hash<uint64_t>{}(k.xidB));
    // Packs both flags into two bits, giving 0 to 3: a full scan without the tree is 2, with it 3.
    mix(size_t(k.includeTree) | (size_t(k.fullScan) << 1));
    return h;
}

namespace {

SnapshotHistoryManager::Providers defaultProviders() {
    return {.indexingMode = [] { return IndexingMode::fullScan; },
            .volumeTracked = [](const std::string&) { return true; },
            .indexOnBattery = [] { return true; },
            .exclusionRules = [](const std::string&) { return std::optional<ExclusionRules>(); }};
}

// A helper under a test root shares the machine's mount table with every
// other test: it looks only at the mount points its root names, one a line,
// so it never indexes or mounts the snapshots of volumes it does not own.
std::optional<std::set<std::string>> testRootVolumeMounts() {
    // None means no restriction, while an empty set, as from an absent or empty file, lets no
    // volume through.
    if (paths::root().empty()) return std::nullopt;
    std::set<std::string> mounts;
    std::ifstream in(paths::underRoot(kTestRootVolumesFile));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) mounts.insert(line);
    return mounts;
}

std::vector<SnapshotHistoryManager::InventoryVolume> serviceInventory() {
    const auto only = testRootVolumeMounts();
    std::vector<SnapshotHistoryManager::InventoryVolume> out;
    for (const auto& v : volumes::VolumeService::shared().listVolumes(false, false)) {
        // This check must come before the next one, which dereferences the mount path.
        if (!v.mountPath || !v.supportsSnapshots()) continue;
        if (only && !only->contains(*v.mountPath)) continue;
        out.push_back({v.id, v.name, v.role});
    }
    return out;
}

}  // namespace

// The queues read the clock from the parameter before it is moved into options_, so options_ must
// stay declared after them in the class: members are initialized in declaration order. The clock
// must not be null. The store is not open yet; create does that.
SnapshotHistoryManager::SnapshotHistoryManager(apfs::APFSManager layer, Options options)
    : apfs(std::move(layer)),
      scanner(SnapshotScanner::forHelperLog()),
      historyEpochQueue(DispatchQueue::concurrent("com.brambleoak.tessarune.history.epoch", QoS::defaultClass,
                                                  DispatchQueue::kDefaultWidth, *options.clock)),
      timerQueue(DispatchQueue::serial("com.brambleoak.tessarune.history.timer", QoS::utility, *options.clock)),
      progressPushQueue(
          DispatchQueue::serial("com.brambleoak.tessarune.history.progress-push", QoS::userInitiated, *options.clock)),
      rebuildQueue(DispatchQueue::serial("com.brambleoak.tessarune.history.rebuild", QoS::userInitiated, *options.clock)),
      globalIndexQueue(
          DispatchQueue::serial("com.brambleoak.tessarune.history.globalIndex", QoS::userInitiated, *options.clock)),
      options_(std::move(options)),
      providers_(defaultProviders()) {
    // Tests the member, since the parameter has been moved from by now.
    if (!options_.listVolumes) options_.listVolumes = serviceInventory;
    if (!options_.resolveVolume)
        options_.resolveVolume = [](const std::string& uuid) { return apfs::APFSManager::volumeInfo(uuid); };
}

SnapshotHistoryManager::~SnapshotHistoryManager() = default;

// Opening the store can fail, which a constructor could only report by throwing, so it happens
// here. On either failure the half-built manager is released and the caller gets just the error.
Result<std::shared_ptr<SnapshotHistoryManager>> SnapshotHistoryManager::create(apfs::APFSManager layer,
                                                                               Options options) {
    std::shared_ptr<SnapshotHistoryManager> manager(new SnapshotHistoryManager(std::move(layer), std::move(options)));
    auto opened = captureFailure([&] { manager->store_ = SnapshotHistoryStore::openDatabase(); });
    if (!opened.ok()) return opened.takeError();
    // Needs the store opened just above.
    auto resumed = captureFailure([&] { manager->store_->resumeDeferredDeletions(); });
    if (!resumed.ok()) return resumed.takeError();
    return manager;
}

Result<std::shared_ptr<SnapshotHistoryManager>> SnapshotHistoryManager::create(apfs::APFSManager layer) {
    return create(std::move(layer), Options{});
}

// Empty providers are filled in before storing, so the getters can call theirs without a check;
// calling an empty std::function throws.
void SnapshotHistoryManager::setProviders(Providers providers) {
    auto defaults = defaultProviders();
    if (!providers.indexingMode) providers.indexingMode = defaults.indexingMode;
    if (!providers.volumeTracked) providers.volumeTracked = defaults.volumeTracked;
    if (!providers.indexOnBattery) providers.indexOnBattery = defaults.indexOnBattery;
    if (!providers.exclusionRules) providers.exclusionRules = defaults.exclusionRules;
    std::lock_guard lock(providersLock_);
    providers_ = std::move(providers);
}

void SnapshotHistoryManager::setProgressReporter(ProgressReporter reporter) {
    std::lock_guard lock(providersLock_);
    progressReporter_ = std::move(reporter);
}

// The provider is copied under the lock and called outside it, so a slow one blocks nobody and one
// that calls setProviders cannot deadlock. A call already under way may still use the provider
// just replaced.
IndexingMode SnapshotHistoryManager::indexingMode() const {
    std::unique_lock lock(providersLock_);
    auto provider = providers_.indexingMode;
    lock.unlock();
    return provider();
}

bool SnapshotHistoryManager::isVolumeTracked(const std::string& volumeUUID) const {
    std::unique_lock lock(providersLock_);
    auto provider = providers_.volumeTracked;
    lock.unlock();
    return provider(volumeUUID);
}

bool SnapshotHistoryManager::indexOnBattery() const {
    std::unique_lock lock(providersLock_);
    auto provider = providers_.indexOnBattery;
    lock.unlock();
    return provider();
}

std::optional<ExclusionRules> SnapshotHistoryManager::exclusionRules(const std::string& mountPoint) const {
    std::unique_lock lock(providersLock_);
    auto provider = providers_.exclusionRules;
    lock.unlock();
    return provider(mountPoint);
}

// Unlike the providers, the loader runs with the lock held, so it must not call anything that
// takes restoreOrphanLock. Without a loader, the orphans already known stay as they are.
void SnapshotHistoryManager::setRestoreHooks(RestoreHooks hooks) {
    std::lock_guard lock(restoreOrphanLock);
    restoreHooks_ = std::move(hooks);
    if (restoreHooks_.loadRestoreOrphans) {
        restoreOrphans = restoreHooks_.loadRestoreOrphans();
        // Pending cleanups are rebuilt to match the loaded orphans, each starting with a default
        // value.
        restoreCleanupPending.clear();
        for (const auto& path : restoreOrphans) restoreCleanupPending.try_emplace(path);
    }
}

std::vector<SnapshotHistoryManager::InventoryVolume> SnapshotHistoryManager::inventory() const {
    return options_.listVolumes();
}

Result<apfs::VolumeInfo> SnapshotHistoryManager::resolve(const std::string& uuid) const {
    return options_.resolveVolume(uuid);
}

// The block does not keep the manager alive while it waits, and does nothing once the manager is
// gone; while it runs, self holds it. Call this only once a shared_ptr owns the manager: in the
// constructor the weak pointer would be empty and the block would never run.
std::function<void()> SnapshotHistoryManager::weakBlock(std::function<void(SnapshotHistoryManager&)> block) {
    return [weak = weak_from_this(), block = std::move(block)] {
        if (auto self = weak.lock()) block(*self);
    };
}

}  // namespace tr::history
