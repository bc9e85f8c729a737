// GUI-thread cost of the controller's snapshot list: publishing a listing
// of N records with pushed sizes merged in, and applying a push of N size
// updates; with the peak resident memory that a listing of 10,000 records
// adds, against the size of its JSON reply. Anchor in the same run: one
// HelperClient::listSnapshots of N snapshots from the installed helper on a
// btrfs fixture. Needs root (loop device, mounts).
//
//   tr_app_controller_bench [--records N]   (default 1000, and 10,000 for
//                                            the GUI side; CI runs 100)
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>


#include "app/core/controller/AppController.hpp"
#include "app/core/helper/HelperManager.hpp"
#include "bench/support/ResidentMemory.hpp"
#include "bench/support/SnapshotFill.hpp"
#include "bench/support/SyntheticSnapshots.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/core/Paths.hpp"
#include "shared/protocol/RecordJson.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace {

using namespace tr;
using namespace tr::app;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Stand-ins for what the measured steps never reach.
struct Quiet final : ServiceManager, HelperEndpoint, FullDiskAccessProbe, FileManager, SettingsBroadcaster, Offloader {
    ServiceStatus status() override { return ServiceStatus::enabled; }
    Status registerService() override { return {}; }
    Status unregisterService() override { return {}; }
    void openLoginItemsSettings() override {}
    void pingVersion(double, std::function<void(Result<std::string>)>) override {}
    void helperHealth(double, std::function<void(Result<protocol::HelperHealthStatus>)>) override {}
    void requestQuit(std::function<void(Result<bool>)>) override {}
    void invalidateAllConnections(std::function<void()>) override {}
    bool probe() override { return true; }
    bool showFolder(const std::string&) override { return true; }
    bool showItem(const std::string&) override { return true; }
    void settingsChanged() override {}
    void run(std::function<void()>) override {}  // nothing leaves the GUI thread
};

struct GuiFigures {
    double publishMs = 0, pushMs = 0;
};

// Median of `runs` timings of the two GUI-thread steps for `records`.
GuiFigures measureGui(AppController& c, const APFSVolume& volume, const std::vector<protocol::SnapshotRecord>& records,
                      int runs) {
    std::vector<double> publish, push;
    uint64_t generation = 2;
    for (int r = 0; r < runs; ++r) {
        // What the table shows, and pushed sizes of every snapshot, as after
        // a while of use.
        c.publishListing(volume, records);
        std::vector<SnapshotSizeUpdate> updates;
        updates.reserve(records.size());
        for (const auto& s : records) updates.push_back({s.xid, 8192 + s.xid % 4096, generation});
        ++generation;
        c.applySnapshotSizeUpdate(volume.id, updates);
        auto copy = records;
        auto start = Clock::now();
        c.publishListing(volume, std::move(copy));
        publish.push_back(ms(Clock::now() - start));
        for (auto& u : updates) u.generation = generation;
        ++generation;
        start = Clock::now();
        c.applySnapshotSizeUpdate(volume.id, updates);
        push.push_back(ms(Clock::now() - start));
    }
    std::sort(publish.begin(), publish.end());
    std::sort(push.begin(), push.end());
    return {publish[publish.size() / 2], push[push.size() / 2]};
}

int measure(size_t records, const std::string& socket, const std::string& helperExe, const std::string& uuid) {
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    client::HelperClient client({socket, client::HelperRequirement{0, helperExe}, nullptr});

    // Anchor: the helper's listing of the fixture, sizes asked for.
    auto anchored = bench::listingAnchor(client, uuid);
    if (!anchored) return 1;
    const double anchor = anchored->ms;
    const size_t listed = anchored->listed;

    Quiet quiet;
    Preferences preferences("/nonexistent-bench-preferences");
    InMemoryNotificationInbox inbox;
    HelperManager manager({quiet, quiet, preferences, inbox, runtime::Clock::system(), quiet, nullptr, "", "1", {}});
    AppController c({client, manager, preferences, inbox, quiet, quiet, quiet, runtime::Clock::system(), quiet, quiet,
                     [](bool, bool) { return std::vector<APFSVolume>{}; }, ""});
    APFSVolume volume;
    volume.id = uuid;
    volume.name = "bench";
    volume.mountPath = "/bench";
    volume.fileSystemKind = "btrfs";
    c.applyVolumes({volume}, false, false);

    std::printf("snapshots listed by the helper     %zu\n", listed);
    std::printf("anchor listSnapshots ms            %.2f\n", anchor);
    std::vector<size_t> sizes = {records};
    if (records >= 1000) sizes.push_back(10 * records);
    for (size_t n : sizes) {
        auto set = bench::synthesizedSnapshots(n);
        auto f = measureGui(c, volume, set, n > 5000 ? 5 : 9);
        std::printf("records %-6zu publish ms %8.3f  push ms %8.3f  (publish/anchor %.3f, push/anchor %.3f; target <= 0.1)\n",
                    n, f.publishMs, f.pushMs, f.publishMs / anchor, f.pushMs / anchor);
    }

    // Peak growth of a listing of 10 x N records over an empty list.
    const size_t big = records >= 1000 ? 10 * records : records;
    c.publishListing(volume, {});
    bench::resetPeak();
    const double before = bench::peakMiB();
    {
        auto set = bench::synthesizedSnapshots(big);
        const double json = double(protocol::encodeJSON(set).size()) / (1024.0 * 1024.0);
        bench::resetPeak();
        const double base = bench::peakMiB();
        c.publishListing(volume, std::move(set));
        std::vector<SnapshotSizeUpdate> updates;
        for (const auto& s : c.snapshots()) updates.push_back({s.xid, 1, 99});
        c.applySnapshotSizeUpdate(volume.id, updates);
        const double growth = bench::peakMiB() - base;
        std::printf("records %-6zu reply JSON MiB %.2f  peak RSS growth MiB %.2f  (ratio %.2f; target <= 2)\n", big, json,
                    growth, growth / json);
    }
    (void)before;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tr::bench::runAgainstListing(argc, argv, TESSARUNE_BENCH_BUILD_DIR, measure);
}
