/*
 * Turns the HelperClient's direct calls into ones answered through a callback. Each method packs
 * one client call into a lambda with its own copies of the arguments, then hands it to the
 * Offloader with the context and `done`. The client's answer is passed on unchanged, failures
 * included, and nothing is cached or checked here.
 */
#include "app/core/volumes/VolumeEndpoint.hpp"

#include "shared/client/HelperClient.hpp"

namespace tr::app {

ClientVolumeEndpoint::ClientVolumeEndpoint(QObject* context, client::HelperClient& client, Offloader& offloader)
    : context_(context), client_(client), offloader_(offloader) {}

void ClientVolumeEndpoint::getSchedule(const std::string& volumeUUID,
                                       std::function<void(Result<SchedulePolicy>)> done) {
    // Captured through a local reference so the lambda does not hold `this`: the endpoint may go
    // while a call is pending, but the client must outlive it.
    auto& c = client_;
    offloader_.call<Result<SchedulePolicy>>(context_, [&c, volumeUUID] { return c.getSchedule(volumeUUID); },
                                            std::move(done));
}

void ClientVolumeEndpoint::setSchedule(const std::string& volumeUUID, const SchedulePolicy& policy,
                                       std::function<void(Result<SchedulePolicy>)> done) {
    // The policy is copied whole into the lambda, so edits the caller makes afterwards do not
    // change what is sent.
    auto& c = client_;
    offloader_.call<Result<SchedulePolicy>>(
        context_, [&c, volumeUUID, policy] { return c.setSchedule(volumeUUID, policy); }, std::move(done));
}

void ClientVolumeEndpoint::listSchedules(std::function<void(Result<std::map<std::string, SchedulePolicy>>)> done) {
    // With no arguments to copy, the lambda holds nothing but the client reference.
    auto& c = client_;
    offloader_.call<Result<std::map<std::string, SchedulePolicy>>>(context_, [&c] { return c.listSchedules(); },
                                                                  std::move(done));
}

void ClientVolumeEndpoint::reindexVolume(const std::string& volumeUUID, std::function<void(Status)> done) {
    auto& c = client_;
    offloader_.call<Status>(context_, [&c, volumeUUID] { return c.reindexVolume(volumeUUID); }, std::move(done));
}

void ClientVolumeEndpoint::reindexSnapshot(const std::string& volumeUUID, uint64_t xid,
                                           std::function<void(Status)> done) {
    // The volume's UUID and the xid travel together, as the client takes both to pick the
    // snapshot.
    auto& c = client_;
    offloader_.call<Status>(context_, [&c, volumeUUID, xid] { return c.reindexSnapshot(volumeUUID, xid); },
                            std::move(done));
}

void ClientVolumeEndpoint::createVolume(const CreateVolumeRequest& request,
                                        std::function<void(Result<std::string>)> done) {
    // The copied request carries the passphrase too, which therefore stays in memory as long as
    // the lambda does.
    auto& c = client_;
    offloader_.call<Result<std::string>>(
        context_,
        [&c, request] {
            // The request marks the default place with an empty string, while the client takes an
            // optional: "" becomes nullopt and "/mnt/data" is passed as it is. The other optionals
            // are not translated, so a passphrase set to "" still arrives as set.
            std::optional<std::string> mountpoint;
            if (!request.mountpoint.empty()) mountpoint = request.mountpoint;
            return c.createAPFSVolume(request.container, request.name, request.caseSensitive, request.passphrase,
                                      request.passphraseHint, request.quota, request.reserve, mountpoint);
        },
        std::move(done));
}

void ClientVolumeEndpoint::setVolumeMountpoint(const std::string& bsdName, const std::string& volumeUUID,
                                               const std::optional<std::string>& role,
                                               const std::optional<std::string>& mountpoint,
                                               std::function<void(Result<std::string>)> done) {
    // Unlike in createVolume, an empty mountpoint is not turned into nullopt here; the client
    // receives the two as different values.
    auto& c = client_;
    offloader_.call<Result<std::string>>(
        context_,
        [&c, bsdName, volumeUUID, role, mountpoint] {
            return c.setVolumeMountpoint(bsdName, volumeUUID, role, mountpoint);
        },
        std::move(done));
}

}  // namespace tr::app
