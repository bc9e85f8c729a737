// mountSnapshot, mountSnapshots, the pin methods and the two unmount methods.
// Snapshot mounts that users see live at "<user mount root>[/<user>]/<component>@snap-<xid>";
// the path is a pure function of the volume, the XID and the requesting
// user, so mounting the same snapshot again finds the first mount.
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helper/daemon/PeerAuthorization.hpp"
#include "helper/daemon/Session.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/ServiceMessages.hpp"
#include "helper/log/VolumeServiceMessages.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceMethods.hpp"
#include "helper/service/ServiceMountVolumeMethods.hpp"
#include "helper/service/ServicePinRegistry.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "helper/service/SnapshotLookup.hpp"
#include "helper/service/SnapshotMountOwners.hpp"
#include "shared/core/Characters.hpp"
#include "shared/core/Json.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/mounts/SnapshotMountRecord.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::service {

namespace msg = HelperLog::service;
using Kind = HelperEvent::Kind;
using nlohmann::json;

namespace {

// A snapshot mount skips the folders above the volume's live mount point:
// a user who cannot reach the live volume must not mount its snapshots
// either (the mount lands in that user's own folder). Administrators are
// not asked.
constexpr double kMountSearchCheckSeconds = 10;

std::optional<Error> refuseUnreachableVolume(const HelperService& service, const apfs::VolumeInfo& volume) {
    if (service.peerIsAdministrator) return std::nullopt;
    if (!service.peerUID)
        return TessaruneError::make(TessaruneErrorCode::insufficientPrivileges,
                                    "Tessarune could not tell which user asked, so it will not mount this snapshot.");
    auto allowed = daemon::PeerAuthorization::shared().authorizeSearch(
        volume.mountPoint, *service.peerUID, "mount snapshots of the volume mounted", kMountSearchCheckSeconds);
    if (!allowed) return allowed.error();
    return std::nullopt;
}

// Whose folder a mount goes to: never root's open one for a caller the
// helper could not name.
Result<uint32_t> mountRequester(const HelperService& service) {
    if (!service.peerUID)
        return TessaruneError::make(TessaruneErrorCode::insufficientPrivileges,
                                    "Tessarune could not tell which user asked, so it will not mount this snapshot.");
    return *service.peerUID;
}

AuditFields unmountIdentity(const HelperService& service, const std::string& path) {
    auto parsed = parseUserSnapshotMountPath(path);
    AuditFields fields{Kind::unmountSnapshot, parsed.volumeName, "", std::nullopt, ""};
    if (auto identity = identifyUserSnapshotMount(service.apfs, parsed)) {
        fields.snapshotName = identity->snapshotName;
        fields.volumeUUID = identity->volumeUUID;
    } else if (parsed.xid) {
        fields.snapshotName = fmt::format("snap-{}", *parsed.xid);
    }
    return fields;
}

// A path that is no snapshot mount's. Where users' mounts live, the name
// says why (a volume mounted at /media/<name> is not "outside /media").
Error notASnapshotMountPathError(const std::string& path) {
    if (!TessaruneXPC::mountPathPlace(path))
        return mountPathError(fmt::format("Not a snapshot mount: snapshot mounts are "
                                          "{0}/<Volume>-<uuid>@snap-<xid>, or "
                                          "{0}/<user>/<Volume>-<uuid>@snap-<xid> for a user other than root.",
                                          TessaruneXPC::mountRoot()));
    if (TessaruneXPC::isMountedSnapshotPath(path))
        return mountPathError("This is a volume's own mount, not a snapshot mount: only snapshot mounts "
                              "(named <Volume>-<uuid>@snap-<xid>) can be unmounted here.");
    return mountPathError("Not a snapshot mount: only snapshot mounts (named <Volume>-<uuid>@snap-<xid>) can be "
                          "unmounted here.");
}

// Steps shared by both unmount methods; the error of the first refusal.
// Administrators may unmount any snapshot mount, overriding other users'
// pins and detaching a mount in use; anyone else only a mount in their own
// mount folder, and only while nothing works inside it.
std::optional<Error> unmountOne(const HelperService& service, const std::string& path) {
    if (!snapshotMountPathIfValid(path)) return notASnapshotMountPathError(path);
    if (!TessaruneXPC::isAPFSSnapshotMount(path))
        return mountPathError(TessaruneXPC::isMountedSnapshotPath(path)
                                  ? "Refusing to unmount a path that is not a read-only btrfs snapshot mount"
                                  : "Nothing is mounted there: the snapshot is not mounted.");
    // Another tool may mount its own read-only snapshots at a path of this
    // form: only ours are removed. One that may be either since the record
    // was lost is left to an administrator to judge.
    const auto maker = snapshotMountMaker(path);
    if (maker == SnapshotMountMaker::other) return notATessaruneSnapshotMountError();
    const bool administrator = service.peerIsAdministrator;
    if (maker == SnapshotMountMaker::unknown && !administrator)
        return unknownMakerError(path, TessaruneErrorCode::insufficientPrivileges);
    if (!administrator && !(service.peerUID && SnapshotMountOwners::isOwner(path, *service.peerUID)))
        return TessaruneError::make(TessaruneErrorCode::insufficientPrivileges,
                                    "Only an administrator or the user who mounted this snapshot can unmount it.");
    if (administrator && service.peerUID) {
        if (auto revoked = MountPinRegistry::shared().revokeOtherUsersPins(path, *service.peerUID))
            HelperLog::info(fmt::format("unmountSnapshot: an administrator's unmount ended {} pin(s) of other users on {}",
                                        revoked, path));
    }
    // The helper's own read of a mount just made (the index run of a new
    // snapshot) ends by itself: wait for it a moment before calling it busy.
    auto reason = MountPinRegistry::shared().pinReason(path);
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         reason && *reason == MountPinRegistry::kHelperReadReason && std::chrono::steady_clock::now() < until;
         reason = MountPinRegistry::shared().pinReason(path))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (reason)
        return TessaruneError::make(TessaruneErrorCode::snapshotInUse,
                                    fmt::format("This snapshot is in use: {}. Close the window using it (or wait for "
                                                "the operation to finish), then try again.",
                                                *reason));
    if (auto done = service.apfs.unmountSnapshot(path, false, administrator); !done) return done.error();
    if (maker == SnapshotMountMaker::unknown)
        HelperLog::warn(fmt::format("unmountSnapshot: an administrator unmounted {}, which the helper could not tell "
                                    "from another program's mount (its record was lost before its start)",
                                    path));
    if (auto forgotten = SnapshotMountRecord::noteUnmounted(path); !forgotten)
        HelperLog::error(fmt::format("mount record: could not drop {}: {}", path, forgotten.error().description));
    return std::nullopt;
}

void mountSnapshot(MethodCall& c, daemon::HelperEnvironment& environment) {
    auto& service = *c.service;
    const std::string name = c.text(0);
    const std::string volumeUUID = c.text(1);
    const uint64_t xid = c.uint64(2);
    std::optional<apfs::VolumeInfo> resolved;

    auto fail = [&](const Error& error) {
        c.logFailure(msg::failed("mountSnapshot", error.description));
        const std::string volumeName =
            resolved && !resolved->name.empty() ? resolved->name : volumeNameOrEmpty(volumeUUID);
        auditFailure(c, {Kind::mountSnapshot, volumeName, volumeUUID, name, name}, error,
                     c.elapsedMilliseconds());
        c.responder.fail(error);
    };

    if (!isValidVolumeUUID(volumeUUID)) return fail(malformedVolumeUUIDError());
    if (!isValidSnapshotName(name)) return fail(malformedSnapshotNameError());
    if (auto refusal = refuseSystemSnapshot(name, "mount")) return fail(*refusal);
    auto volume = apfs::APFSManager::volumeInfo(volumeUUID);
    if (!volume.ok()) return fail(volume.error());
    resolved = *volume;
    if (auto refusal = refuseBackupRoleVolume(*volume, "mount snapshots")) return fail(*refusal);
    if (auto refusal = refuseUnreachableVolume(service, *volume)) return fail(*refusal);
    auto records = service.apfs.requireSnapshot(*volume, {{name, xid}});
    if (!records.ok()) return fail(records.error());
    const auto& record = records->front();
    auto requester = mountRequester(service);
    if (!requester.ok()) return fail(requester.error());
    auto mounted = userSnapshotMountPath(service.apfs, *volume, record.name, record.xid, *requester,
                                         environment.history.get());
    if (!mounted.ok()) return fail(mounted.error());

    c.logInfo(msg::mountSnapshotOK(name, mounted->path, mounted->mountedNow));
    if (mounted->mountedNow)
        (void)auditSuccess(c, {Kind::mountSnapshot, volume->name, volumeUUID, name, "Mounted at " + mounted->path},
                           c.elapsedMilliseconds());
    replyText(c.responder, mounted->path);
}

void mountSnapshots(MethodCall& c, daemon::HelperEnvironment& environment) {
    auto& service = *c.service;
    std::vector<protocol::SnapshotMountSpec> specs;
    {
        auto parsed = tr::json::parseBounded(c.data(0));
        bool decoded = parsed.is_array();
        if (decoded) {
            try {
                for (const auto& item : parsed) specs.push_back(item.get<protocol::SnapshotMountSpec>());
            } catch (const std::exception&) {
                decoded = false;
            }
        }
        if (!decoded) {
            auto error = internalError("The data couldn't be read because it isn't in the correct format.");
            c.logFailure(msg::failed("mountSnapshots", error.description));
            return c.responder.fail(error);
        }
    }
    c.logInfo(msg::trace(msg::mountSnapshotsCall(specs.size())));

    nlohmann::ordered_json outcomes = nlohmann::ordered_json::array();
    for (const auto& spec : specs) {
        const uint64_t start = monotonicNanoseconds();
        auto elapsed = [&] { return static_cast<int64_t>((monotonicNanoseconds() - start) / 1000000ull); };
        auto mount = [&]() -> Result<UserMount> {
            if (!isValidVolumeUUID(spec.volumeUUID)) return malformedVolumeUUIDError();
            if (!isValidSnapshotName(spec.name)) return malformedSnapshotNameError();
            if (auto refusal = refuseSystemSnapshot(spec.name, "mount")) return *refusal;
            auto volume = apfs::APFSManager::volumeInfo(spec.volumeUUID);
            if (!volume.ok()) return volume.error();
            if (auto refusal = refuseBackupRoleVolume(*volume, "mount snapshots")) return *refusal;
            if (auto refusal = refuseUnreachableVolume(service, *volume)) return *refusal;
            // The name and the XID must name the same snapshot, as for a
            // single mount: the path comes from the XID, so a mismatched pair
            // would put one snapshot at another's path (1020).
            auto records = service.apfs.requireSnapshot(*volume, {{spec.name, spec.xid}});
            if (!records.ok()) return records.error();
            const auto& record = records->front();
            auto requester = mountRequester(service);
            if (!requester.ok()) return requester.error();
            auto mounted = userSnapshotMountPath(service.apfs, *volume, record.name, record.xid, *requester,
                                                 environment.history.get());
            if (mounted.ok() && mounted->mountedNow)
                (void)auditSuccess(c,
                                   {Kind::mountSnapshot, volume->name, spec.volumeUUID, spec.name,
                                    "Mounted at " + mounted->path},
                                   elapsed());
            return mounted;
        };
        auto result = mount();
        protocol::SnapshotMountOutcome outcome{spec.xid, std::nullopt, std::nullopt};
        if (result.ok()) {
            outcome.path = result->path;
        } else {
            const auto& error = result.error();
            c.logFailure(msg::mountSnapshotsItemFailed(spec.name, error.description));
            auditFailure(c,
                         {Kind::mountSnapshot, volumeNameOrEmpty(spec.volumeUUID), spec.volumeUUID, spec.name, spec.name},
                         error, elapsed());
            outcome.error = error.description;
        }
        nlohmann::ordered_json j;
        protocol::to_json(j, outcome);
        outcomes.push_back(std::move(j));
    }
    replyJSON(c.responder, outcomes);
}

void unmountSnapshot(MethodCall& c) {
    auto& service = *c.service;
    const std::string path = c.text(0);
    auto identity = unmountIdentity(service, path);
    if (auto error = unmountOne(service, path)) {
        c.logFailure(msg::failed("unmountSnapshot", error->description));
        identity.detail = path;
        auditFailure(c, identity, *error, c.elapsedMilliseconds());
        return c.responder.fail(*error);
    }
    c.logInfo(msg::unmountSnapshotOK(path));
    identity.detail = "Unmounted " + path;
    (void)auditSuccess(c, identity, c.elapsedMilliseconds());
    replyDone(c.responder);
}

void unmountSnapshots(MethodCall& c) {
    auto& service = *c.service;
    const auto paths = c.textArray(0);
    c.logInfo(msg::trace(msg::unmountSnapshotsCall(paths.size())));
    nlohmann::ordered_json outcomes = nlohmann::ordered_json::array();
    for (const auto& path : paths) {
        const uint64_t start = monotonicNanoseconds();
        auto elapsed = [&] { return static_cast<int64_t>((monotonicNanoseconds() - start) / 1000000ull); };
        auto identity = unmountIdentity(service, path);
        protocol::SnapshotPathOutcome outcome{path, std::nullopt};
        if (auto error = unmountOne(service, path)) {
            identity.detail = path;
            auditFailure(c, identity, *error, elapsed());
            outcome.error = error->description;
        } else {
            identity.detail = "Unmounted " + path;
            (void)auditSuccess(c, identity, elapsed());
        }
        nlohmann::ordered_json j;
        protocol::to_json(j, outcome);
        outcomes.push_back(std::move(j));
    }
    replyJSON(c.responder, outcomes);
}

void pinSnapshotMounts(MethodCall& c) {
    const auto paths = c.textArray(0);
    const std::string reason = c.text(1);
    const auto token = c.optionalText(2);
    // A revoked pin's renewal names mounts that are gone (and so owned by
    // nobody now): that answer comes first.
    if (token && MountPinRegistry::shared().takeRevoked(*token))
        return c.responder.fail(TessaruneError::make(
            TessaruneErrorCode::snapshotInUse,
            "An administrator unmounted a snapshot of this pin; mount it again before pinning it."));
    std::vector<std::string> accepted;
    for (const auto& path : paths) {
        auto parts = TessaruneXPC::parseMountPath(path);
        if (!parts) return c.responder.fail(mountPathError("Pin path must resolve under /media"));
        // A mount in a user's folder is pinned only by the uid that folder
        // is for, never by whoever now bears the folder's name. A pin of
        // one of root's mounts is only a pin: it gives no right to unmount.
        if (!parts->folderName.empty() && c.callerUID != 0 && !SnapshotMountOwners::isOwner(path, c.callerUID))
            return c.responder.fail(TessaruneError::make(TessaruneErrorCode::insufficientPrivileges,
                                                         "A snapshot mounted in another user's mount folder can "
                                                         "only be pinned by that user."));
        // A pin keeps its mount busy: never another tool's. A path with
        // nothing mounted yet is pinned as before; the registry holds it
        // only once a mount of ours is there.
        if (MountTable::entryAt(path)) {
            const auto maker = snapshotMountMaker(path);
            if (maker == SnapshotMountMaker::unknown)
                return c.responder.fail(unknownMakerError(path, TessaruneErrorCode::invalidMountPath));
            if (maker == SnapshotMountMaker::other) return c.responder.fail(notATessaruneSnapshotMountError());
        }
        accepted.push_back(path);
    }
    if (accepted.empty() || accepted.size() > 16 || reason.size() > MountPinRegistry::kMaximumReasonBytes ||
        characterCount(reason) > 200)
        return c.responder.fail(internalError("Pin request must cover 1-16 paths with a short reason"));
    auto pinned = MountPinRegistry::shared().pin(accepted, reason, token, TessaruneXPC::mountPinTTL, c.callerUID);
    if (!pinned)
        return c.responder.fail(internalError("Too many mount pins are held for this user; drop some before pinning more"));
    replyText(c.responder, *pinned);
}

}  // namespace

void registerMountMethods(daemon::Dispatcher& dispatcher, ServiceContext& context) {
    auto& environment = context.environment;
    // Mounts that went while the helper was away leave the record now. A
    // record it could not read leaves what it cannot tell unknown, and says so.
    if (auto settled = SnapshotMountRecord::settle(snapshotMountsNow); !settled) {
        HelperLog::error("mount record: could not settle: " + settled.error().description);
    } else {
        if (settled->unreadable) HelperLog::error("mount record: " + *settled->unreadable);
        for (const auto& path : settled->unknown)
            HelperLog::error(fmt::format("mount record: {} at the start; {}",
                                         settled->missing ? "there was no record" : "the record could not be read",
                                         SnapshotMountRecord::unknownMakerSentence(path)));
    }
    // A record removed or cut short since the last mount is whole again when the helper stops.
    environment.addStopHook([] {
        if (auto written = SnapshotMountRecord::writeHeld(); !written)
            HelperLog::error("mount record: could not write it at the stop: " + written.error().description);
    });
    serveQueued(dispatcher, protocol::sel::mountSnapshot,
                {.queue = WorkQueue::mount,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     return msg::mountSnapshotCall(a[0].get<std::string>(), a[1].get<std::string>(),
                                                   a[2].is_number_unsigned() ? a[2].get<uint64_t>() : 0);
                 }},
                [&environment](MethodCall& c) { mountSnapshot(c, environment); });
    serveQueued(dispatcher, protocol::sel::mountSnapshots, {.queue = WorkQueue::mount},
                [&environment](MethodCall& c) { mountSnapshots(c, environment); });
    serveQueued(dispatcher, protocol::sel::unmountSnapshotAtPath,
                {.queue = WorkQueue::mount,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     return msg::unmountSnapshotCall(a[0].get<std::string>());
                 }},
                unmountSnapshot);
    serveQueued(dispatcher, protocol::sel::unmountSnapshots, {.queue = WorkQueue::mount}, unmountSnapshots);
    serveQueued(dispatcher, protocol::sel::pinSnapshotMounts, {.queue = WorkQueue::mount, .capture = Capture::none},
                pinSnapshotMounts);
    serveQueued(dispatcher, protocol::sel::unpinSnapshotMounts, {.queue = WorkQueue::mount, .capture = Capture::none},
                [](MethodCall& c) {
                    MountPinRegistry::shared().unpin(c.text(0));
                    replyDone(c.responder);
                });
}

}  // namespace tr::service
