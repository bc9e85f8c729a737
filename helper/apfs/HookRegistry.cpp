/*
 * Keeps the snapshot layer's hooks, process runner and diskutil path in one registry, to which the
 * APFSManager functions at the end forward. An empty runner or path is replaced by its default
 * when it is read, not when it is set, so setting an empty one restores the default. An unset hook
 * comes back empty, and the caller has to test it before calling it.
 */
#include "helper/apfs/HookRegistry.hpp"

#include "shared/core/Paths.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"

namespace tr::apfs {
namespace {

ProcessOutput runBounded(const std::string& path, const std::vector<std::string>& arguments, double deadline,
                         size_t outputLimit) {
    auto out = runtime::BoundedProcessRunner::run(path, arguments, std::nullopt, deadline, outputLimit);
    return ProcessOutput{out.status, std::move(out.stdoutData), std::move(out.stderrData), out.timedOut};
}

}  // namespace

HookRegistry& hooks() {
    // Never deleted, so a thread still running at exit cannot meet a destroyed registry.
    static HookRegistry* registry = new HookRegistry();  // lives as long as the helper
    return *registry;
}

SnapshotsChangedHandler HookRegistry::changedHandler() const {
    // The mutex is not recursive: a handler called under it could not use the registry. A caller
    // that already holds a copy may still run the old handler after setChangedHandler has
    // returned.
    std::lock_guard g(lock_);
    return changed_;
}
SnapshotIdentityMigrator HookRegistry::migrator() const {
    std::lock_guard g(lock_);
    return migrator_;
}
ProcessRunner HookRegistry::runner() const {
    std::lock_guard g(lock_);
    return runner_ ? runner_ : ProcessRunner(runBounded);
}
std::string HookRegistry::diskutilPath() const {
    std::lock_guard g(lock_);
    return diskutilPath_.empty() ? paths::installPrefix() + "/libexec/" + paths::kDiskutilName : diskutilPath_;
}
void HookRegistry::setChangedHandler(SnapshotsChangedHandler h) {
    std::lock_guard g(lock_);
    changed_ = std::move(h);
}
void HookRegistry::setMigrator(SnapshotIdentityMigrator m) {
    std::lock_guard g(lock_);
    migrator_ = std::move(m);
}
void HookRegistry::setRunner(ProcessRunner r) {
    std::lock_guard g(lock_);
    runner_ = std::move(r);
}
void HookRegistry::setDiskutilPath(std::string p) {
    std::lock_guard g(lock_);
    diskutilPath_ = std::move(p);
}

void APFSManager::setSnapshotsChangedHandler(SnapshotsChangedHandler handler) { hooks().setChangedHandler(std::move(handler)); }
void APFSManager::setSnapshotIdentityMigrator(SnapshotIdentityMigrator migrator) { hooks().setMigrator(std::move(migrator)); }
std::string APFSManager::diskutilPath() { return hooks().diskutilPath(); }
void APFSManager::setDiskutilPath(std::string path) { hooks().setDiskutilPath(std::move(path)); }
void APFSManager::setProcessRunner(ProcessRunner runner) { hooks().setRunner(std::move(runner)); }

}  // namespace tr::apfs
