// deleteSnapshot, setProtected and setSnapshotTag: one snapshot of a volume,
// on the connection's mutation queue. Protection is enforced here, in the
// deletion.
#include <fmt/format.h>

#include "helper/apfs/SnapshotTagStore.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/ServiceMessages.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceMethods.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "helper/service/SnapshotDeletion.hpp"
#include "helper/service/SnapshotLookup.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::service {

namespace msg = HelperLog::service;
using Kind = HelperEvent::Kind;
using nlohmann::json;

namespace {

// Every refusal is audited, even one for a malformed argument. Once the snapshot is deleted,
// nothing that follows can fail the request: labels, temporary artifacts and history are cleaned
// up, then the audit record is written and the reply sent.
void deleteSnapshot(MethodCall& c, daemon::HelperEnvironment& environment) {
    auto& service = *c.service;
    const std::string name = c.text(0), volumeUUID = c.text(1);
    const bool force = c.boolean(2);
    // Set once the volume has been read, so that later failures are audited under the name found
    // then. Earlier ones, or a volume with an empty name, have to look the name up by UUID. It is
    // declared before `fail`, which captures it by reference.
    std::optional<apfs::VolumeInfo> resolved;

    auto fail = [&](const Error& error) {
        HelperLog::error(msg::failed("deleteSnapshot", error.description));
        const std::string volumeName =
            (resolved && !resolved->name.empty()) ? resolved->name : volumeNameOrEmpty(volumeUUID);
        auditFailure(service, {Kind::deleteSnapshot, volumeName, volumeUUID, name, name}, error,
                     c.elapsedMilliseconds());
        c.responder.fail(error);
    };

    if (!isValidVolumeUUID(volumeUUID)) return fail(malformedVolumeUUIDError());
    if (!isValidSnapshotName(name)) return fail(malformedSnapshotNameError());
    // Tested before `force` matters, so force does not open the system's snapshots to deletion.
    if (isSystemSnapshotName(name))
        return fail(TessaruneError::make(TessaruneErrorCode::notOurSnapshot,
                                         fmt::format("Refusing to delete OS-managed snapshot \"{}\"", name)));
    auto volume = apfs::APFSManager::volumeInfo(volumeUUID);
    if (!volume.ok()) return fail(volume.error());
    resolved = *volume;
    if (auto refusal = refuseBackupRoleVolume(*volume, "delete snapshots")) return fail(*refusal);
    const bool protectForeign = environment.persistence.policy(volumeUUID).protectForeignSnapshots;

    // Held until the history's clean-up below is queued.
    history::IndexWithdrawal withdrawal;
    // The callback hands the withdrawal to the variable outside. Kept inside the callback, it
    // would end there, before the history has heard of the deletion.
    auto deleted = deleteSnapshotUnderProtection(
        service.apfs, environment.protection, *volume, volumeUUID, name, force, protectForeign,
        [&](uint64_t xid) { withdrawal = withdrawFromIndexing(environment, *volume, xid); });
    if (!deleted.ok()) return fail(deleted.error());
    HelperLog::info(msg::deleteSnapshotOK(name));
    // Shares the batch's clean-up by passing lists of one. The number that the deletion returned
    // identifies the snapshot in all three clean-up calls.
    forgetDeletedSnapshots(environment, *volume, volumeUUID, {name}, {*deleted});
    DiffResult::removeTemporaryArtifacts(volumeUUID, std::vector<uint64_t>{*deleted});
    if (environment.history) environment.history->snapshotDeleted(volumeUUID, *deleted);

    // The detail tells a forced deletion from a plain one: "daily-1 (force)" against "daily-1". It
    // records that force was asked for, not that it was needed. A failed record becomes a warning
    // in a successful reply.
    auto warning = auditSuccess(service,
                                {Kind::deleteSnapshot, volume->name, volumeUUID, name, force ? name + " (force)" : name},
                                c.elapsedMilliseconds());
    replyDone(c.responder, warning);
}

// Works like deleteSnapshot up to the change itself: the same checks in the same order, and an
// audit record for success and failure alike.
void setProtected(MethodCall& c, daemon::HelperEnvironment& environment) {
    auto& service = *c.service;
    const std::string name = c.text(0), volumeUUID = c.text(1);
    const bool isProtected = c.boolean(2);
    // Used in both records, so in a failed one it names the state that was asked for, not the one
    // the snapshot is in.
    const std::string detail = isProtected ? "protected" : "unprotected";

    auto fail = [&](const Error& error) {
        HelperLog::error(msg::failed("setProtected", error.description));
        auditFailure(service, {Kind::setProtection, volumeNameOrEmpty(volumeUUID), volumeUUID, name, detail}, error,
                     c.elapsedMilliseconds());
        c.responder.fail(error);
    };

    if (!isValidVolumeUUID(volumeUUID)) return fail(malformedVolumeUUIDError());
    if (!isValidSnapshotName(name)) return fail(malformedSnapshotNameError());
    if (isSystemSnapshotName(name))
        return fail(TessaruneError::make(TessaruneErrorCode::notOurSnapshot,
                                         fmt::format("Cannot toggle protection on OS-managed snapshot \"{}\"", name)));
    auto volume = apfs::APFSManager::volumeInfo(volumeUUID);
    if (!volume.ok()) return fail(volume.error());
    if (auto refusal = refuseBackupRoleVolume(*volume, "change snapshot protection")) return fail(*refusal);
    const auto& apfs = service.apfs;
    // This compiles although the local `apfs` hides the namespace of that name, because a name
    // before "::" is looked up among namespaces and types only. A plain use of `apfs` below means
    // the service's object.
    const apfs::VolumeInfo vol = *volume;
    // The snapshot's number is not looked up here; the lookup goes along as a function for the
    // callee to run. It captures locals by reference, so it must not be kept beyond this call.
    auto changed = environment.protection.setProtected(isProtected, volumeUUID, vol.mountPoint,
                                                       [&]() { return snapshotXID(apfs, name, vol); });
    if (!changed.ok()) return fail(changed.error());

    auto warning = auditSuccess(service, {Kind::setProtection, volumeNameOrEmpty(volumeUUID), volumeUUID, name, detail},
                                c.elapsedMilliseconds());
    replyDone(c.responder, warning);
}

// Sets or clears one tag. Unlike the two methods above, it makes no test for OS-managed names, and
// it needs no environment because the tag store is shared.
void setSnapshotTag(MethodCall& c) {
    auto& service = *c.service;
    const std::string name = c.text(0), volumeUUID = c.text(1), tag = c.text(2);

    auto fail = [&](const Error& error) {
        HelperLog::error(msg::failed("setSnapshotTag", error.description));
        auditFailure(service, {Kind::setTag, volumeNameOrEmpty(volumeUUID), volumeUUID, name, "tag change failed"},
                     error, c.elapsedMilliseconds());
        c.responder.fail(error);
    };

    if (!isValidVolumeUUID(volumeUUID)) return fail(malformedVolumeUUIDError());
    if (!isValidSnapshotName(name)) return fail(malformedSnapshotNameError());
    auto volume = apfs::APFSManager::volumeInfo(volumeUUID);
    if (!volume.ok()) return fail(volume.error());
    if (auto refusal = refuseBackupRoleVolume(*volume, "tag a snapshot")) return fail(*refusal);
    const auto& apfs = service.apfs;
    const apfs::VolumeInfo vol = *volume;
    // An empty tag means "clear" and reaches the store as no value, not as an empty string.
    auto set = apfs::SnapshotTagStore::shared().setTag(volumeUUID, vol.mountPoint,
                                                       tag.empty() ? std::nullopt : std::optional<std::string>(tag),
                                                       [&]() { return snapshotXID(apfs, name, vol); });
    if (!set.ok()) return fail(set.error());

    // The record gives the size of the tag and leaves out its text. The size is in bytes, not
    // characters: a tag of one "é" is recorded as "tag set (2 bytes)".
    const std::string detail = tag.empty() ? "tag cleared" : fmt::format("tag set ({} bytes)", tag.size());
    auto warning =
        auditSuccess(service, {Kind::setTag, vol.name, volumeUUID, name, detail}, c.elapsedMilliseconds());
    replyDone(c.responder, warning);
}

}  // namespace

// Each trace reads the raw arguments by the same positions that the method uses, so a change in
// the order of arguments has to be made in both places.
void registerSnapshotChangeMethods(daemon::Dispatcher& dispatcher, ServiceContext& context) {
    auto& environment = context.environment;
    serveQueued(dispatcher, protocol::sel::deleteSnapshot,
                {.queue = WorkQueue::mutation,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     return msg::deleteSnapshotCall(a[0].get<std::string>(), a[1].get<std::string>(), a[2].get<bool>());
                 }},
                [&environment](MethodCall& c) { deleteSnapshot(c, environment); });
    serveQueued(dispatcher, protocol::sel::setProtected,
                {.queue = WorkQueue::mutation,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     return msg::setProtectedCall(a[0].get<std::string>(), a[1].get<std::string>(), a[2].get<bool>());
                 }},
                [&environment](MethodCall& c) { setProtected(c, environment); });
    serveQueued(dispatcher, protocol::sel::setSnapshotTag,
                {.queue = WorkQueue::mutation,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     // Only the length of the tag is logged, as in the audit record. Taking a
                     // reference avoids copying the text just to measure it.
                     return msg::setSnapshotTagCall(a[0].get<std::string>(), a[1].get<std::string>(),
                                                    a[2].get_ref<const std::string&>().size());
                 }},
                [](MethodCall& c) { setSnapshotTag(c); });
}

}  // namespace tr::service
