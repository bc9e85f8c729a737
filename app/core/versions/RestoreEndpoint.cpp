/*
 * Turns the client's direct restore calls into calls that answer through a callback. Each method
 * wraps one client call in a lambda and hands it to the offloader with the context and done;
 * results and errors reach done as the client returned them. No job state is kept here, so callers
 * pass the job ID each time.
 */
#include "app/core/versions/RestoreEndpoint.hpp"

#include "shared/client/HelperClient.hpp"

namespace tr::app {

ClientRestoreEndpoint::ClientRestoreEndpoint(QObject* context, client::HelperClient& client, Offloader& offloader)
    : context_(context), client_(client), offloader_(offloader) {}

void ClientRestoreEndpoint::startFileRestore(const RestoreStart& start,
                                             std::function<void(Result<std::string>)> done) {
    // The lambda captures the client through this local and not the endpoint itself, so the work
    // touches no member of this object. The client must outlive the call.
    auto& c = client_;
    offloader_.call<Result<std::string>>(
        context_,
        [&c, start] {
            return c.startFileRestore(start.volumeUUID, start.path, start.snapshotXID, start.replaceOriginal,
                                      start.takeSafetySnapshot, std::nullopt, start.snapshotSourcePath);
        },
        std::move(done));
}

void ClientRestoreEndpoint::restoreJobStatus(const std::string& jobID,
                                             std::function<void(Result<RestoreJobStatus>)> done) {
    // jobID is copied into the lambda, since the caller's string may be gone when the work runs.
    auto& c = client_;
    offloader_.call<Result<RestoreJobStatus>>(context_, [&c, jobID] { return c.restoreJobStatus(jobID); },
                                              std::move(done));
}

void ClientRestoreEndpoint::activeRestoreJobs(std::function<void(Result<std::vector<RestoreJobStatus>>)> done) {
    auto& c = client_;
    offloader_.call<Result<std::vector<RestoreJobStatus>>>(context_, [&c] { return c.activeRestoreJobs(); },
                                                           std::move(done));
}

void ClientRestoreEndpoint::cancelRestoreJob(const std::string& jobID, std::function<void(Status)> done) {
    auto& c = client_;
    offloader_.call<Status>(context_, [&c, jobID] { return c.cancelRestoreJob(jobID); }, std::move(done));
}

}  // namespace tr::app
