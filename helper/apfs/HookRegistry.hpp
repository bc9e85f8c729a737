// Process-wide settings of the snapshot layer: the two hooks the scheduler
// installs, the diskutil path and the runner. Readers take a copy under the
// lock and call it outside.
#pragma once

#include <mutex>
#include <string>

#include "helper/apfs/APFSManager.hpp"

namespace tr::apfs {

class HookRegistry {
public:
    SnapshotsChangedHandler changedHandler() const;
    SnapshotIdentityMigrator migrator() const;
    ProcessRunner runner() const;
    std::string diskutilPath() const;

    void setChangedHandler(SnapshotsChangedHandler h);
    void setMigrator(SnapshotIdentityMigrator m);
    void setRunner(ProcessRunner r);
    void setDiskutilPath(std::string p);

private:
    mutable std::mutex lock_;
    SnapshotsChangedHandler changed_;
    SnapshotIdentityMigrator migrator_;
    ProcessRunner runner_;
    std::string diskutilPath_;
};

HookRegistry& hooks();

}  // namespace tr::apfs
