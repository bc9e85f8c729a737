// Listing, file history, search, space and comparisons that answer in JSON,
// and re-index requests.
#include "shared/client/HelperClientCall.hpp"

namespace tr::client {

using P = ConnectionPurpose;

namespace {
std::optional<std::set<uint64_t>> decodeXIDSet(const std::string& bytes) {
    auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (!j.is_array()) return std::nullopt;
    std::set<uint64_t> xids;
    for (const auto& v : j) {
        if (!v.is_number_unsigned()) return std::nullopt;
        xids.insert(v.get<uint64_t>());
    }
    return xids;
}
}  // namespace

Result<std::set<uint64_t>> HelperClient::indexedXIDs(const std::string& volumeUUID) {
    return perform<std::set<uint64_t>>(
        "indexedXIDs(volumeUUID:)", P::query, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
            p.indexedXIDs(volumeUUID, [g](std::optional<protocol::Data> d, std::optional<Error> e) {
                g->resume(reply::data<std::set<uint64_t>>(d, e, "Failed to decode indexed xids", decodeXIDSet));
            });
        });
}

Status HelperClient::reindexSnapshot(const std::string& volumeUUID, uint64_t xid) {
    return perform<void>("reindexSnapshot(volumeUUID:xid:)", P::mutation, 15, standardTimeoutText(15),
                         [&](Proxy& p, auto g) {
                             p.reindexSnapshot(volumeUUID, xid,
                                               [g](std::optional<Error> e) { g->resume(reply::error(e)); });
                         });
}

Status HelperClient::reindexVolume(const std::string& volumeUUID) {
    return perform<void>("reindexVolume(volumeUUID:)", P::mutation, 900, standardTimeoutText(900),
                         [&](Proxy& p, auto g) {
                             p.reindexVolume(volumeUUID, [g](std::optional<Error> e) { g->resume(reply::error(e)); });
                         });
}

Status HelperClient::reindexAllVolumes() {
    return perform<void>("reindexAllVolumes()", P::mutation, 900, standardTimeoutText(900), [&](Proxy& p, auto g) {
        p.reindexAllVolumes([g](std::optional<Error> e) { g->resume(reply::error(e)); });
    });
}

}  // namespace tr::client
