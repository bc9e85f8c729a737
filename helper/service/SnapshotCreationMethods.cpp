// createSnapshot and createSafetySnapshot: the client gives a label only;
// the snapshot layer composes the name from the naming scheme.
#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"
#include "helper/log/ServiceMessages.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceMethods.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::service {

namespace msg = HelperLog::service;
using Kind = HelperEvent::Kind;

namespace {

// Both creation selectors run this one body; `safety` picks the operation name, the naming kind
// and what is recorded afterwards. Every path answers the client exactly once, through `fail` or
// through the closing `replyText`, so a new early exit must use `fail` as well.
void createSnapshot(MethodCall& c, daemon::HelperEnvironment& environment, bool safety) {
    auto& service = *c.service;
    const std::string volumeUUID = c.text(0);
    const std::string label = c.text(1);
    const char* op = safety ? "createSafetySnapshot" : "createSnapshot";
    // Empty until the lookup below succeeds, which lets `fail` run at any stage. It is captured by
    // reference, so a failure after the lookup sees the resolved volume.
    std::optional<apfs::VolumeInfo> resolved;

    auto fail = [&](const Error& error) {
        c.logFailure(msg::failed(op, error.description));
        // The safety method always names the volume by resolving it again.
        const std::string volumeName =
            (resolved && !safety) ? resolved->name : volumeNameOrEmpty(volumeUUID);
        // The snapshot name is nullopt here because a failed creation has none to give; the label
        // still tells which request it was.
        auditFailure(c, {Kind::createSnapshot, volumeName, volumeUUID, std::nullopt, label}, error,
                     c.elapsedMilliseconds());
        c.responder.fail(error);
    };

    if (!isValidVolumeUUID(volumeUUID)) return fail(malformedVolumeUUIDError());
    if (!isValidSnapshotLabel(label)) return fail(malformedLabelError());
    auto volume = apfs::APFSManager::volumeInfo(volumeUUID);
    if (!volume.ok()) return fail(volume.error());
    resolved = *volume;
    // A volume without a role is shown as "nil" in the refusal, so the text also tells a missing
    // role from an unsuitable one.
    if (!allowsSnapshotRole(volume->role)) {
        const std::string role = volume->role.value_or("nil");
        return fail(TessaruneError::make(
            TessaruneErrorCode::volumeNotAPFSData,
            safety ? fmt::format("Refusing to create snapshot on volume \"{}\" (role={}).", volume->name, role)
                   : fmt::format("Refusing to create snapshot on volume \"{}\" (role={}). Snapshots may only be "
                                 "created on Data or unrolled volumes.",
                                 volume->name, role)));
    }
    // The pending history row is written in the volume's creation order,
    // before the reply: a snapshot made before another is always registered
    // (and so indexed) before it.
    auto registrar = [&](const apfs::SnapshotRecord& record) {
        // Without a history the snapshot is still created, just not registered. A failed
        // registration does not stop the creation either: the callback returns nothing, and only a
        // manual snapshot logs the error.
        if (!environment.history) return;
        auto registered = environment.history->registerCreatedSnapshot(*volume, record);
        if (!registered.ok() && !safety) HelperLog::error(msg::createdButNoHistory(registered.error().description));
    };
    auto created = service.apfs.createSnapshotInOrder(
        *volume, label, safety ? SnapshotNameInfo::Kind::safety() : SnapshotNameInfo::Kind::manual(), Date::now(),
        registrar);
    if (!created.ok()) return fail(created.error());
    const std::string name = *created;

    // A failure to store the label is held back, not returned, because the snapshot already exists
    // by now. It can only be put into the reply once the audit has given its own warning, which it
    // then wraps.
    std::optional<Error> nameFailure;
    // Only a manual snapshot gets a stored label. A safety snapshot's label goes into the audit
    // detail instead: "Before cleanup" becomes "Safety snapshot (Before cleanup); pruned after the
    // retention period".
    if (!safety) {
        auto recorded = environment.names.record(name, label, volumeUUID);
        if (!recorded.ok()) nameFailure = recorded.error();
        HelperLog::info(msg::createSnapshotOK(name, volume->bsdName));
    }

    const std::string detail =
        safety ? fmt::format("Safety snapshot ({}); pruned after the retention period", label) : label;
    auto warning = auditSuccess(service, {Kind::createSnapshot, volume->name, volumeUUID, name, detail},
                                c.elapsedMilliseconds());
    if (nameFailure) {
        // The snapshot exists: both warnings say "done, do not retry".
        warning = TessaruneError::auditWarning(
            fmt::format("The snapshot was created, but its name \"{}\" could not be saved and will not survive a "
                        "restart: {}",
                        label, nameFailure->description),
            warning);
    }
    replyText(c.responder, name, warning);
}

}  // namespace

// The handlers keep a reference to the environment, so it must outlive the dispatcher's use of
// them. Both methods go to the mutation queue.
void registerSnapshotCreationMethods(daemon::Dispatcher& dispatcher, ServiceContext& context) {
    auto& environment = context.environment;
    serveQueued(dispatcher, protocol::sel::createSnapshot,
                {.queue = WorkQueue::mutation,
                 .trace = [](const nlohmann::json& a) -> std::optional<std::string> {
                     // `get<std::string>()` throws when the JSON value is not a string, so the
                     // trace relies on both arguments being texts.
                     return msg::createSnapshotCall(a[0].get<std::string>(), a[1].get<std::string>());
                 }},
                [&environment](MethodCall& c) { createSnapshot(c, environment, false); });
    serveQueued(dispatcher, protocol::sel::createSafetySnapshot,
                {.queue = WorkQueue::mutation,
                 .trace = [](const nlohmann::json& a) -> std::optional<std::string> {
                     return msg::createSafetySnapshotCall(a[0].get<std::string>(), a[1].get<std::string>());
                 }},
                [&environment](MethodCall& c) { createSnapshot(c, environment, true); });
}

}  // namespace tr::service
