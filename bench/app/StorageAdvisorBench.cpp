// GUI-thread cost of one storage advisor pass over 20 volumes of N snapshot
// records each, answered by a scripted endpoint. Anchor in the same run: one
// HelperClient::listSnapshots with sizes of N snapshots from the installed
// helper on a btrfs fixture, the call the pass makes per volume. Needs root
// (loop device, mounts).
//
//   tr_app_storage_advisor_bench [--records N]   (default 1000; CI runs 100)
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <string>
#include <vector>

#include "app/core/inbox/StorageAdvisor.hpp"
#include "bench/support/SnapshotFill.hpp"
#include "shared/client/HelperClient.hpp"

namespace {

using namespace tr;
using namespace tr::app;
using Clock = std::chrono::steady_clock;
constexpr size_t kVolumes = 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Hands out prepared listings, so copying them is not part of the pass.
struct PreparedEndpoint final : StorageAdvisorEndpoint {
    std::deque<std::vector<protocol::SnapshotRecord>> listings;
    void listSnapshots(const std::string&,
                       std::function<void(Result<std::vector<protocol::SnapshotRecord>>)> done) override {
        auto list = std::move(listings.front());
        listings.pop_front();
        done(std::move(list));
    }
    void snapshotUsageTotal(const std::string& id, std::function<void(Result<protocol::VolumeSnapshotUsage>)> done) override {
        done(protocol::VolumeSnapshotUsage{id, 60'000'000'000, 1, 1});
    }
};

// Own snapshots over a year, every tenth protected, every other one sized.
std::vector<protocol::SnapshotRecord> synthesized(size_t n, Date now) {
    std::vector<protocol::SnapshotRecord> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i].name = "com.brambleoak.Tessarune.manual.2025-01-01T00-00-00Z.bench-" + std::to_string(i);
        out[i].xid = (uint64_t(1000 + i) << 20) | (256 + i);
        out[i].createdAt = now.adding(-double(i) * 31536000.0 / double(n));
        out[i].isProtected = i % 10 == 0;
        if (i % 2) out[i].reclaimSizeBytes = 4096 * i;
    }
    return out;
}

int measure(size_t records, const std::string& socket, const std::string& helperExe, const std::string& uuid) {
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    client::HelperClient client({socket, client::HelperRequirement{0, helperExe}, nullptr});
    auto anchored = bench::listingAnchor(client, uuid);
    if (!anchored) return 1;
    const double anchor = anchored->ms;
    const size_t listed = anchored->listed;

    PreparedEndpoint endpoint;
    InMemoryNotificationInbox inbox;
    StorageAdvisor advisor(endpoint, inbox, runtime::Clock::system());
    std::vector<volumes::APFSVolume> list(kVolumes);
    for (size_t v = 0; v < kVolumes; ++v) {
        list[v].id = "BENCH-" + std::to_string(v);
        list[v].name = "Bench " + std::to_string(v);
        list[v].mountPath = "/media/bench" + std::to_string(v);
        list[v].fileSystemKind = "btrfs";
        list[v].totalBytes = 500'000'000'000;
    }
    const auto records0 = synthesized(records, Date::now());
    std::vector<double> passes;
    for (int r = 0; r < 9; ++r) {
        for (size_t v = 0; v < kVolumes; ++v) endpoint.listings.push_back(records0);
        inbox.posted.clear();
        bool done = false;
        auto start = Clock::now();
        advisor.runPass(list, [&] { done = true; });
        passes.push_back(ms(Clock::now() - start));
        if (!done || inbox.posted.size() != kVolumes) {
            std::cerr << "the pass did not post one notice per volume\n";
            return 1;
        }
    }
    std::sort(passes.begin(), passes.end());
    const double pass = passes[passes.size() / 2];
    std::printf("snapshots listed by the helper     %zu\n", listed);
    std::printf("anchor listSnapshots ms            %.2f\n", anchor);
    std::printf("pass over %zu volumes x %zu records ms %.3f  (pass/anchor %.3f; target <= 0.05)\n", kVolumes,
                records, pass, pass / anchor);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tr::bench::runAgainstListing(argc, argv, TESSARUNE_BENCH_BUILD_DIR, measure);
}
