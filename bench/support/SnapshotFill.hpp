// A btrfs fixture with many snapshots for the benchmarks that list them
// through the installed helper.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <btrfsutil.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "shared/client/HelperClient.hpp"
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

struct ListingAnchor {
    double ms = 0;  // median of five
    size_t listed = 0;
};

// The anchor of the app benchmarks: listSnapshots with sizes of the
// fixture's volume from the installed helper.
inline std::optional<ListingAnchor> listingAnchor(client::HelperClient& client, const std::string& uuid) {
    std::vector<double> times;
    ListingAnchor a;
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto list = client.listSnapshots(uuid, true, false);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!list) {
            std::cerr << "listing failed: " << list.error().description << "\n";
            return std::nullopt;
        }
        a.listed = list->size();
    }
    std::sort(times.begin(), times.end());
    a.ms = times[times.size() / 2];
    return a;
}

using Measure = std::function<int(size_t records, const std::string& socket, const std::string& helper,
                                  const std::string& volumeUUID)>;

// [--records N]: fills a fixture with N snapshots and runs this executable
// again as an installed gui client against the installed helper, which
// calls `measure`.
inline int runAgainstListing(int argc, char** argv, const char* buildDir, const Measure& measure) {
    size_t records = 1000;
    std::string socket, helperExe, uuid;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--records") records = std::strtoul(argv[i + 1], nullptr, 10);
        if (a == "--socket") socket = argv[i + 1];
        if (a == "--helper") helperExe = argv[i + 1];
        if (a == "--volume") uuid = argv[i + 1];
    }
    if (!socket.empty()) return measure(records, socket, helperExe, uuid);

    if (!std::getenv("TESSARUNE_BUILD_DIR")) ::setenv("TESSARUNE_BUILD_DIR", buildDir, 1);
    auto& build = testing::InstalledBuild::shared();
    const std::string installed = build.addTestClient("gui", selfPath());
    testing::BtrfsFixture volume(testing::BtrfsFixture::Options{.imageBytes = 1ull << 30});
    testing::InstalledHelper helper;
    if (!fillSnapshots(volume, helper, records)) {
        std::cerr << "could not make the snapshots\n";
        return 1;
    }
    auto result = helper.runClient({installed, "--records", std::to_string(records), "--socket", helper.socketPath(),
                                    "--helper", build.helperExecutable(), "--volume", volume.subvolumeUUID()});
    std::cout << result.out;
    std::cerr << result.err;
    return result.status;
}

}  // namespace tr::bench
