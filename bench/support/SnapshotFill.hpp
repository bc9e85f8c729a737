// A btrfs fixture with many snapshots for the benchmarks that list them
// through the installed helper.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <btrfsutil.h>

#include <climits>
#include <iostream>
#include <string>

#include "shared/core/UniqueFd.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace tr::bench {

// This executable's path, to register it as a test client.
inline std::string selfPath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The fixture holds `n` snapshots: the first through trune (which makes the
// store), the rest straight into the store.
inline bool fillSnapshots(testing::BtrfsFixture& volume, testing::InstalledHelper& helper, size_t n) {
    auto r = helper.runClient({testing::InstalledBuild::shared().prefix() + "/bin/trune", "snapshot",
                               volume.volume() + "@bench"});
    if (r.status != 0) {
        std::cerr << r.err;
        return false;
    }
    UniqueFd fd(::open(volume.volume().c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd store(::openat(fd.get(), ".tessarune-snapshots", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 1; i < n; ++i) {
        std::string name = "com.brambleoak.Tessarune.manual.2025-01-01T00-00-00Z.bench-" + std::to_string(i);
        if (btrfs_util_create_snapshot_fd2(fd.get(), store.get(), name.c_str(), BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY,
                                           nullptr, nullptr) != BTRFS_UTIL_OK)
            return false;
    }
    return true;
}

}  // namespace tr::bench
