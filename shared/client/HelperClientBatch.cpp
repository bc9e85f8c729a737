// Mounts, unmounts and deletions of many snapshots in one call, and the
// single mount operations.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "shared/client/HelperClientCall.hpp"

namespace tr::client {

using P = ConnectionPurpose;

Status HelperClient::unmountSnapshot(const std::string& path) {
    return perform<void>("unmountSnapshot(atPath:)", P::mount, 120, standardTimeoutText(120), [&](Proxy& p, auto g) {
        p.unmountSnapshotAtPath(path, [g](std::optional<Error> e) { g->resume(reply::error(e)); });
    });
}

Status HelperClient::unpinSnapshotMounts(const std::string& token) {
    return perform<void>("unpinSnapshotMounts(token:)", P::mount, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
        p.unpinSnapshotMounts(token, [g](std::optional<Error> e) { g->resume(reply::error(e)); });
    });
}

}  // namespace tr::client
