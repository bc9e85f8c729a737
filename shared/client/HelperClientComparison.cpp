// Comparison of two snapshots: the helper writes the result to an artifact
// file and replies with its path; this process reads it and keeps the three
// most recently used results.
#include "shared/client/HelperClientCall.hpp"

namespace tr::client {

namespace {
// Fetches the difference between two snapshots, from the cache when it can and otherwise from the
// helper. sharedDiffSnapshots does the work: it builds a key, tries the cache, and on a miss makes
// the call, decodes the artifact inside the reply handler and stores the result. diffSnapshots
// wraps it for callers that want their own copy.
constexpr const char* kDecodeFailure = "Failed to decode diff result";
}

Result<DiffResult> HelperClient::diffSnapshots(const std::string& volumeUUID, uint64_t xidA, const std::string& nameA,
                                               uint64_t xidB, const std::string& nameB, bool includeTree,
                                               bool ignoreExclusions) {
    auto shared = sharedDiffSnapshots(volumeUUID, xidA, nameA, xidB, nameB, includeTree, ignoreExclusions);
    if (!shared.ok()) return shared.error();
    // A copy, so the caller can change it without touching the const object that the cache shares.
    return DiffResult(*shared.value());
}

Result<std::shared_ptr<const DiffResult>> HelperClient::sharedDiffSnapshots(const std::string& volumeUUID,
                                                                            uint64_t xidA, const std::string& nameA,
                                                                            uint64_t xidB, const std::string& nameB,
                                                                            bool includeTree, bool ignoreExclusions) {
    using Shared = std::shared_ptr<const DiffResult>;
    // The names are left out of the key: calls that differ only in names share one entry.
    const auto key = DiffCacheKey::make(volumeUUID, xidA, xidB, includeTree, ignoreExclusions);
    if (auto hit = cachedComparison(key)) return Shared(std::move(hit));

    auto result = perform<Shared>(
        "diffSnapshots(volumeUUID:xidA:nameA:xidB:nameB:includeTree:ignoreExclusions:)", ConnectionPurpose::history,
        600, "diffSnapshots timed out after 600s", [&](Proxy& p, auto g) {
            p.diffSnapshots(volumeUUID, xidA, nameA, xidB, nameB, includeTree, ignoreExclusions,
                            [g](std::optional<std::string> path, std::optional<Error> e) {
                                if (e) return void(g->resumeThrowing(*e));
                                // A missing path and an unreadable artifact give the caller the
                                // same error text.
                                if (!path) return void(g->resumeThrowing(clientError(kDecodeFailure)));
                                // Only read: the artifact belongs to the helper's cache.
                                auto decoded = DiffResult::readTemporaryArtifact(*path);
                                if (!decoded.ok()) return void(g->resumeThrowing(clientError(kDecodeFailure)));
                                g->resume(std::make_shared<const DiffResult>(std::move(decoded).value()));
                            });
        });
    // Failures are not stored, so the next call asks the helper again. The cache and the caller
    // hold the same object.
    if (result.ok()) storeComparison(key, result.value());
    return result;
}

}  // namespace tr::client
