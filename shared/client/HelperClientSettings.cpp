// Restore jobs, schedules, helper settings, e-mail and the protocol version.
#include "shared/client/HelperClientCall.hpp"

namespace tr::client {

using P = ConnectionPurpose;

Result<std::string> HelperClient::startFileRestore(const std::string& volumeUUID, const std::string& path,
                                                   uint64_t snapshotXID, bool replaceOriginal, bool takeSafetySnapshot,
                                                   const std::optional<std::string>& destinationPath,
                                                   const std::optional<std::string>& snapshotSourcePath) {
    return perform<std::string>(
        "startFileRestore(volumeUUID:path:snapshotXID:replaceOriginal:takeSafetySnapshot:destinationPath:"
        "snapshotSourcePath:)",
        P::mutation, 120, standardTimeoutText(120), [&](Proxy& p, auto g) {
            p.startFileRestore(volumeUUID, path, snapshotXID, replaceOriginal, takeSafetySnapshot, destinationPath,
                               snapshotSourcePath, [g](std::optional<std::string> job, std::optional<Error> e) {
                                   g->resume(reply::text(std::move(job), e, {.missingText = "Restore returned no job"}));
                               });
        });
}

Status HelperClient::cancelRestoreJob(const std::string& jobID) {
    return perform<void>("cancelRestoreJob(jobID:)", P::mutation, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
        p.cancelRestoreJob(jobID, [g](std::optional<Error> e) { g->resume(reply::error(e)); });
    });
}

Status HelperClient::sendTestEmail() {
    return perform<void>("sendTestEmail()", P::mutation, 300, standardTimeoutText(300), [&](Proxy& p, auto g) {
        p.sendTestEmail([g](std::optional<Error> e) { g->resume(reply::error(e)); });
    });
}

Result<int64_t> HelperClient::getProtocolVersion() {
    return perform<int64_t>("getProtocolVersion()", P::query, 15, standardTimeoutText(15),
                            [](Proxy& p, auto g) { p.protocolVersion([g](int64_t v) { g->resume(v); }); });
}

}  // namespace tr::client
