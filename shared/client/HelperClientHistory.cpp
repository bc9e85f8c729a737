// Listing, file history, search, space and comparisons that answer in JSON,
// and re-index requests.
#include "shared/client/HelperClientCall.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/diff/DiffResultCoding.hpp"

namespace tr::client {

using P = ConnectionPurpose;

namespace {
// Runs the helper's read operations that answer in JSON, plus the re-index requests. In the reads,
// perform sends the call and waits, and the reply handler resumes the guard through reply::data:
// an error wins, then missing data, then failed decoding. Plain records go through recordReply,
// while diffs and xid sets bring their own decoders, which signal failure with an empty optional.
// A search adds a cancellation relay, and fileVersions can run other work while it waits. Re-index
// requests use the mutation connection and report only success or an error.
std::optional<std::set<uint64_t>> decodeXIDSet(const std::string& bytes) {
    // With exceptions turned off, broken JSON yields a discarded value, which is not an array and
    // so fails the next check.
    auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (!j.is_array()) return std::nullopt;
    std::set<uint64_t> xids;
    for (const auto& v : j) {
        // One bad element refuses the whole list: [5, -1] and [5, "7"] give nothing, while [7, 5,
        // 7] gives {5, 7}. An empty array gives an empty set, which is a valid answer and not a
        // failure.
        if (!v.is_number_unsigned()) return std::nullopt;
        xids.insert(v.get<uint64_t>());
    }
    return xids;
}
}  // namespace

namespace {
// Fits the diff decoder to what reply::data expects. The decoder's own error is dropped, so the
// caller sees only the failure text.
std::optional<DiffResult> decodeComparison(const std::string& bytes) {
    auto r = decodeDiffResultJSON(bytes);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}
}  // namespace

Result<std::vector<SnapshotRecord>> HelperClient::listSnapshots(const std::string& volumeUUID, bool includeSizes,
                                                                bool forceSizeRefresh, double timeout) {
    using T = std::vector<SnapshotRecord>;
    // The caller chooses this timeout, and the error text is built from the same value.
    return perform<T>("listSnapshots(volumeUUID:includeSizes:forceSizeRefresh:)", P::query, timeout,
                      standardTimeoutText(timeout), [&](Proxy& p, auto g) {
                          p.listSnapshots(volumeUUID, includeSizes, forceSizeRefresh,
                                          recordReply<T>(g, "Failed to decode snapshot list"));
                      });
}

Result<FileVersionsPayload> HelperClient::fileVersions(const std::string& volumeUUID, const std::string& path) {
    // An empty function tests false in perform, so nothing extra runs during the wait.
    return fileVersions(volumeUUID, path, {});
}

Result<FileVersionsPayload> HelperClient::fileVersions(const std::string& volumeUUID, const std::string& path,
                                                       const std::function<void()>& meanwhile) {
    using T = FileVersionsPayload;
    // nullptr means no cancellation relay. When the call goes through remoteProxy, perform runs
    // meanwhile on this thread after sending, unless the guard is already done, so slow work there
    // delays the return.
    return perform<T>(
        "fileVersions(volumeUUID:path:)", P::query, 15, standardTimeoutText(15),
        [&](Proxy& p, auto g) { p.fileVersions(volumeUUID, path, recordReply<T>(g, "Failed to decode version history")); },
        nullptr, meanwhile);
}

Result<std::vector<VersionControlItem>> HelperClient::unionChildEntries(const std::string& volumeUUID,
                                                                        const std::string& parentPath) {
    using T = std::vector<VersionControlItem>;
    return perform<T>("unionChildEntries(volumeUUID:parentPath:)", P::query, 15, standardTimeoutText(15),
                      [&](Proxy& p, auto g) {
                          p.unionChildEntries(volumeUUID, parentPath, recordReply<T>(g, "Failed to decode browser entries"));
                      });
}

Result<VersionControlSearchResult> HelperClient::searchAllVersions(
    const std::string& volumeUUID, const std::string& query, const std::shared_ptr<CancellationToken>& cancellation) {
    using T = VersionControlSearchResult;
    // This fresh identifier goes out with the query and into the cancel step, so a cancel names
    // this search and no other.
    const std::string requestID = makeUUIDString();
    // The relay is needed before the guard exists: the handler is added first, and perform later
    // attaches the guard it makes. If attach refuses, perform returns without sending.
    auto relay = std::make_shared<CancellationContinuationRelay<T>>();
    uint64_t handler = 0;
    if (cancellation) {
        // Runs at once when already cancelled: the helper still hears of the
        // fresh identifier, and the relay then refuses the call.
        handler = cancellation->addHandler([relay, cancelStep = searchCancelStep(requestID)] {
            // The captured shared pointer keeps the relay alive for as long as the token holds
            // this handler.
            relay->cancel();
            cancelStep();
        });
    }
    auto result = perform<T>(
        "searchAllVersions(volumeUUID:query:)", P::query, 15, standardTimeoutText(15),
        [&](Proxy& p, auto g) {
            p.searchAllVersions(volumeUUID, query, requestID, recordReply<T>(g, "Failed to decode search results"));
        },
        relay.get());
    // Reached on success and failure alike, since perform returns errors as values. Left in place,
    // the handler would stay with a token that outlives the search, and a later cancel would run
    // the cancel step for a finished one.
    if (cancellation) cancellation->removeHandler(handler);
    return result;
}

Result<VolumeSnapshotUsage> HelperClient::snapshotUsageTotal(const std::string& volumeUUID, bool forceRefresh) {
    using T = VolumeSnapshotUsage;
    return perform<T>("snapshotUsageTotal(volumeUUID:forceRefresh:)", P::query, 15, standardTimeoutText(15),
                      [&](Proxy& p, auto g) {
                          p.snapshotUsageTotal(volumeUUID, forceRefresh,
                                               recordReply<T>(g, "Failed to decode snapshot usage"));
                      });
}

Result<std::vector<DeletedFileEntry>> HelperClient::deletedFilesCatalog(const std::string& volumeUUID, int64_t limit) {
    using T = std::vector<DeletedFileEntry>;
    return perform<T>("deletedFilesCatalog(volumeUUID:limit:)", P::query, 15, standardTimeoutText(15),
                      [&](Proxy& p, auto g) {
                          p.deletedFilesCatalog(volumeUUID, limit,
                                                recordReply<T>(g, "Failed to decode deleted-file catalog"));
                      });
}

Result<HostageReport> HelperClient::spaceHostageReport(const std::string& volumeUUID, uint64_t xid) {
    using T = HostageReport;
    // Allows 900 seconds, against 15 for the usage and catalog reads above.
    return perform<T>("spaceHostageReport(volumeUUID:xid:)", P::query, 900, standardTimeoutText(900),
                      [&](Proxy& p, auto g) {
                          p.spaceHostageReport(volumeUUID, xid, recordReply<T>(g, "Failed to decode hostage report"));
                      });
}

Result<DiffResult> HelperClient::compareLocalPaths(const std::string& pathA, const std::string& pathB,
                                                   bool applyExclusions,
                                                   const std::optional<std::string>& subtreePath) {
    // The diff comes back as JSON in the reply itself, not through an artifact file, and is not
    // kept in the comparison cache.
    return perform<DiffResult>(
        "compareLocalPaths(pathA:pathB:applyExclusions:subtreePath:)", P::query, 900, standardTimeoutText(900),
        [&](Proxy& p, auto g) {
            p.compareLocalPaths(pathA, pathB, applyExclusions, subtreePath,
                                [g](std::optional<protocol::Data> d, std::optional<Error> e) {
                                    g->resume(reply::data<DiffResult>(d, e, "Failed to decode comparison",
                                                                      decodeComparison));
                                });
        });
}

Result<DiffResult> HelperClient::compareSubtree(const std::string& volumeUUID, const std::string& path, uint64_t xidA,
                                                uint64_t xidB) {
    // Unlike sharedDiffSnapshots, this neither looks in nor fills the comparison cache, so a
    // repeated call goes to the helper again.
    return perform<DiffResult>(
        "compareSubtree(volumeUUID:path:xidA:xidB:)", P::query, 900, standardTimeoutText(900), [&](Proxy& p, auto g) {
            p.compareSubtree(volumeUUID, path, xidA, xidB, [g](std::optional<protocol::Data> d, std::optional<Error> e) {
                g->resume(reply::data<DiffResult>(d, e, "Failed to decode comparison", decodeComparison));
            });
        });
}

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
    // Allows 900 seconds, where the request for a single snapshot has 15.
    return perform<void>("reindexVolume(volumeUUID:)", P::mutation, 900, standardTimeoutText(900),
                         [&](Proxy& p, auto g) {
                             p.reindexVolume(volumeUUID, [g](std::optional<Error> e) { g->resume(reply::error(e)); });
                         });
}

Status HelperClient::reindexAllVolumes() {
    // The limit is the same as for one volume, however many volumes there are.
    return perform<void>("reindexAllVolumes()", P::mutation, 900, standardTimeoutText(900), [&](Proxy& p, auto g) {
        p.reindexAllVolumes([g](std::optional<Error> e) { g->resume(reply::error(e)); });
    });
}

}  // namespace tr::client
