// Mounts, unmounts and deletions of many snapshots in one call, and the
// single mount operations.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "shared/client/HelperClientCall.hpp"

namespace tr::client {

using P = ConnectionPurpose;

namespace {
// Sends snapshot mount, unmount and delete requests to the helper and turns its replies into
// results. Lists of specs are first encoded as JSON; then perform makes the call and waits until
// the reply handler resumes the guard g. Batch replies are decoded into outcomes, while the single
// operations give back only success or an error. Deletion also touches state shared with the diff
// calls, because a success drops the volume's cached comparisons.
template <class T>
protocol::Data encodeRecords(const std::vector<T>& records) {
    return protocol::Data{protocol::encodeJSON(records)};
}
}  // namespace

Result<std::vector<SnapshotMountOutcome>> HelperClient::mountSnapshots(const std::vector<SnapshotMountSpec>& specs) {
    using Outcomes = std::vector<SnapshotMountOutcome>;
    // An empty request succeeds at once with no outcomes and does not reach the helper.
    if (specs.empty()) return Outcomes{};
    // data lives until perform returns, so the send step can borrow it by reference. The reply
    // handler captures only g, by value, because it may run after this frame is gone.
    auto data = encodeRecords(specs);
    return perform<Outcomes>("mountSnapshots(_:)", P::mount, 120, standardTimeoutText(120), [&](Proxy& p, auto g) {
        p.mountSnapshots(data, [g](std::optional<protocol::Data> d, std::optional<Error> e) {
            g->resume(reply::record<Outcomes>(d, e, "Failed to decode mount outcomes"));
        });
    });
}

Result<std::vector<SnapshotPathOutcome>> HelperClient::unmountSnapshots(const std::vector<std::string>& paths) {
    using Outcomes = std::vector<SnapshotPathOutcome>;
    if (paths.empty()) return Outcomes{};
    return perform<Outcomes>("unmountSnapshots(paths:)", P::mount, 120, standardTimeoutText(120),
                             [&](Proxy& p, auto g) {
                                 p.unmountSnapshots(paths, [g](std::optional<protocol::Data> d, std::optional<Error> e) {
                                     g->resume(reply::record<Outcomes>(d, e, "Failed to decode unmount outcomes"));
                                 });
                             });
}

// 20 seconds a snapshot, at least 120 and at most 900.
double deleteSnapshotsTimeout(size_t count) {
    // For example, 3 snapshots give 60, raised to 120; 10 give 200; 60 give 1200, cut to 900.
    return std::min(900.0, std::max(120.0, 20.0 * static_cast<double>(count)));
}

Result<std::vector<SnapshotNameOutcome>> HelperClient::deleteSnapshots(const std::vector<SnapshotDeleteSpec>& specs,
                                                                       const std::string& volumeUUID) {
    using Outcomes = std::vector<SnapshotNameOutcome>;
    if (specs.empty()) return Outcomes{};
    auto data = encodeRecords(specs);
    // One value sets both the watchdog and the error text, so the two cannot drift apart.
    const double timeout = deleteSnapshotsTimeout(specs.size());
    auto result = perform<Outcomes>(
        "deleteSnapshots(_:volumeUUID:)", P::mutation, timeout,
        fmt::format("deleteSnapshots timed out after {}s", wholeSeconds(timeout)), [&](Proxy& p, auto g) {
            p.deleteSnapshots(data, volumeUUID, [g](std::optional<protocol::Data> d, std::optional<Error> e) {
                auto outcomes = reply::record<Outcomes>(d, e, "Failed to decode delete outcomes");
                // Warnings are reported before the guard is resumed, and they leave the result a
                // success.
                if (outcomes.ok())
                    for (const auto& o : outcomes.value())
                        if (o.auditWarning) reportAuditWarning(*o.auditWarning);
                g->resume(std::move(outcomes));
            });
        });
    // Only a call that succeeded drops the volume's comparisons.
    if (result.ok()) dropComparisons(volumeUUID);
    return result;
}

Status HelperClient::unmountSnapshot(const std::string& path) {
    return perform<void>("unmountSnapshot(atPath:)", P::mount, 120, standardTimeoutText(120), [&](Proxy& p, auto g) {
        // An audit warning counts as a failure here, since reply::error is called without
        // accepting one.
        p.unmountSnapshotAtPath(path, [g](std::optional<Error> e) { g->resume(reply::error(e)); });
    });
}

Status HelperClient::unpinSnapshotMounts(const std::string& token) {
    return perform<void>("unpinSnapshotMounts(token:)", P::mount, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
        p.unpinSnapshotMounts(token, [g](std::optional<Error> e) { g->resume(reply::error(e)); });
    });
}

}  // namespace tr::client
