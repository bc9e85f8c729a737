// diffSnapshots and the three re-index methods, on the connection's history
// queue. Only the comparison writes an audit record.
#include "helper/service/ComparisonMethods.hpp"

#include <fmt/format.h>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/log/ComparisonMessages.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/ServiceMessages.hpp"
#include "helper/runtime/CallerPresence.hpp"
#include "shared/core/Cancellation.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::service {

namespace {

namespace msg = HelperLog::service;
namespace cmsg = HelperLog::comparison;
using Kind = HelperEvent::Kind;
using nlohmann::json;

constexpr const char* kNoComparisonHistory =
    "Snapshot comparison history is unavailable. Restart Tessarune after checking free disk space and helper logs.";
constexpr const char* kNoHistory = "Snapshot history is unavailable";

// The functions hold the service by reference, so these sources must not outlive the call they are
// made for. The history is captured as a shared pointer and stays alive with them.
ComparisonSources defaultSources(const HelperService& service, daemon::HelperEnvironment& environment) {
    ComparisonSources sources;
    sources.resolveVolume = [](const std::string& uuid) { return apfs::APFSManager::volumeInfo(uuid); };
    sources.requireSnapshots = [&service](const apfs::VolumeInfo& volume,
                                          const std::vector<std::pair<std::string, uint64_t>>& refs) {
        return service.apfs.requireSnapshot(volume, refs);
    };
    sources.history = environment.history;
    sources.visibility = [&service, history = environment.history](const apfs::VolumeInfo& volume) {
        return HistoryVisibility::forService(service, volume, history);
    };
    return sources;
}

// Takes the arguments by position, runs the comparison and turns its outcome into the audit record
// and the reply. `resolved` is filled on the way, so a failure after the volume was found can
// still be recorded under its name.
void diffSnapshots(MethodCall& c, daemon::HelperEnvironment& environment) {
    auto& service = *c.service;
    ComparisonRequest request{c.text(0), c.uint64(1), c.text(2), c.uint64(3), c.text(4), c.boolean(5), c.boolean(6)};
    // Both ids joined by a double arrow, as in 12↔15, in the order the caller gave them; success
    // and failure records share it.
    const std::string pair = fmt::format("{}\u2194{}", request.xidA, request.xidB);
    std::optional<apfs::VolumeInfo> resolved;

    auto outcome = compareForCaller(request, service.peerUID, defaultSources(service, environment), resolved);
    if (!outcome.ok()) {
        // Stopped because its caller went: nothing was compared for anyone.
        if (c.responder.peerGone()) return;
        const Error& error = outcome.error();
        c.logFailure(msg::failed("diffSnapshots", error.description));
        // A request refused before the volume resolved leaves `resolved` empty, so the name is
        // looked up separately and may be empty in the record.
        const std::string volumeName = resolved ? resolved->name : volumeNameOrEmpty(request.volumeUUID);
        auditFailure(c, {Kind::diffSnapshots, volumeName, request.volumeUUID, pair, ""}, error,
                     c.elapsedMilliseconds());
        return c.responder.fail(error);
    }
    // An earlier artifact answers without a result. The caller still gets its path below, but no
    // success record is written, since nothing was compared.
    if (outcome->result) {
        // A failed append is not reported: the comparison itself is done.
        (void)auditSuccess(c,
                           {Kind::diffSnapshots, resolved ? resolved->name : std::string(), request.volumeUUID, pair,
                            comparisonSummary(*outcome->result, request.ignoreExclusions)},
                           c.elapsedMilliseconds());
    }
    replyText(c.responder, outcome->artifactPath);
}

// Hands the manager's history and the real volume lookup to the request body. A failure is both
// logged and returned to the caller.
void reindexVolume(MethodCall& c, daemon::HelperEnvironment& environment) {
    auto done = reindexVolumeRequest(c.text(0), environment.history,
                                     [](const std::string& uuid) { return apfs::APFSManager::volumeInfo(uuid); });
    if (!done.ok()) {
        HelperLog::error(msg::failed("reindexVolume", done.error().description));
        return c.responder.fail(done.error());
    }
    replyDone(c.responder);
}

// Works as the whole-volume method does, with the snapshot's XID as second argument.
void reindexSnapshot(MethodCall& c, daemon::HelperEnvironment& environment) {
    auto done = reindexSnapshotRequest(c.text(0), c.uint64(1), environment.history,
                                       [](const std::string& uuid) { return apfs::APFSManager::volumeInfo(uuid); });
    if (!done.ok()) {
        HelperLog::error(msg::failed("reindexSnapshot", done.error().description));
        return c.responder.fail(done.error());
    }
    replyDone(c.responder);
}

// Takes no arguments; the choice of volumes is left to the body, and only its error is handled
// here.
void reindexAllVolumes(MethodCall& c, daemon::HelperEnvironment& environment) {
    auto done = reindexAllVolumesBody(environment);
    if (!done.ok()) {
        HelperLog::error(msg::failed("reindexAllVolumes", done.error().description));
        return c.responder.fail(done.error());
    }
    replyDone(c.responder);
}

// Resolves the volume of a re-index request and refuses backup volumes.
Result<apfs::VolumeInfo> reindexTarget(const std::string& volumeUUID,
                                       const std::shared_ptr<history::SnapshotHistoryManager>& history,
                                       const VolumeResolver& resolve) {
    // The format is checked before anything else, so a malformed UUID never reaches the resolver.
    // The history check that follows is what lets both request functions use the pointer without
    // testing it again.
    if (!isValidVolumeUUID(volumeUUID)) return malformedVolumeUUIDError();
    if (!history) return internalError(kNoHistory);
    auto volume = resolve(volumeUUID);
    if (!volume.ok()) return volume.takeError();
    // The refusal needs the volume's role, so it can only come after the volume resolved.
    if (auto refusal = refuseBackupRoleVolume(*volume, "index snapshots")) return *refusal;
    return volume;
}

}  // namespace

// The total is the number of rows, counted apart from the four kinds. Six rows with 2 added, 1
// deleted and 3 modified give "6 change(s): +2 -1 ~3 ↻0".
std::string comparisonSummary(const DiffResult& result, bool fullScan) {
    return fmt::format("{}{} change(s): +{} -{} ~{} \u21BB{}", fullScan ? "Full scan (exclusions ignored) \u00B7 " : "",
                       result.rows.size(), result.addedCount(), result.deletedCount(), result.modifiedCount(),
                       result.replacedCount());
}

// Goes from checks on the arguments alone to those that need the volume, its snapshots and the
// caller, and only then looks for a finished artifact or compares. Two ways lead to the file: a
// caller with a partial view is served from the index when both snapshots are ready there,
// everyone else through the manager's shared comparison. Both filter the result before writing it,
// and the first error ends the request.
Result<ComparisonOutcome> compareForCaller(const ComparisonRequest& r, std::optional<uint32_t> peerUID,
                                           const ComparisonSources& sources,
                                           std::optional<apfs::VolumeInfo>& resolved) {
    if (!isValidVolumeUUID(r.volumeUUID)) return malformedVolumeUUIDError();
    if (!isValidSnapshotName(r.nameA) || !isValidSnapshotName(r.nameB)) return malformedSnapshotNameError();
    // Only the XIDs decide: two different names with the same XID are refused as well.
    if (r.xidA == r.xidB) return internalError("Refusing to diff a snapshot with itself");
    for (const auto* name : {&r.nameA, &r.nameB})
        if (auto refusal = refuseSystemSnapshot(*name, "compare")) return *refusal;
    auto volume = sources.resolveVolume(r.volumeUUID);
    if (!volume.ok()) return volume.takeError();
    // Set before the backup refusal, so that a refused backup volume can still be named in the
    // audit record.
    resolved = *volume;
    if (auto refusal = refuseBackupRoleVolume(*volume, "compare snapshots")) return *refusal;
    // The records are used by position further down, the first for A and the second for B, so they
    // must come back in the order asked.
    auto records = sources.requireSnapshots(*volume, {{r.nameA, r.xidA}, {r.nameB, r.xidB}});
    if (!records.ok()) return records.takeError();
    // No artifact is ever made, and no answer given, without a known user.
    if (!peerUID) return unknownCallerError();
    // Settled before the artifact lookup: a caller whose view cannot be determined does not get an
    // earlier file either.
    auto visibility = sources.visibility(*volume);
    if (!visibility.ok()) return visibility.takeError();

    // The lookup takes both flags and the uid along with the volume and XIDs, so a request with
    // other options or from another user does not ask for this one's file.
    if (auto existing = DiffResult::existingTemporaryArtifact(r.volumeUUID, r.xidA, r.xidB, r.includeTree,
                                                              r.ignoreExclusions, *peerUID))
        return ComparisonOutcome{*existing, std::nullopt};
    // Tested only now, so an artifact that already exists can be returned even while the history
    // is unavailable.
    if (!sources.history) return internalError(kNoComparisonHistory);

    const auto& first = (*records)[0];
    const auto& second = (*records)[1];
    // Each step after the reads asks whether the caller is still there, and
    // the file is not written for one who went (its write asks as it goes).
    const auto gone = helper::currentCallerTest();
    // Without a caller test to run, `gone` is empty and must not be called; the work then counts
    // as not stopped.
    const auto stopped = [&gone] { return gone && gone(); };
    // A caller who sees part of the volume, between two indexed states: the
    // rows, and the tree when asked, are judged as they are read from the
    // index, so what they cannot see is never all held at once (the shared
    // comparison holds every row and every entry of the volume).
    auto& store = sources.history->store();
    // Each condition rules out a case the index path does not serve: a caller who sees everything,
    // a full scan that ignores exclusions, and a snapshot not yet ready in the index. These go on
    // to the shared comparison below.
    if (!visibility->seesEverything() && !r.ignoreExclusions && store.isReady(volume->uuid, first.xid) &&
        store.isReady(volume->uuid, second.xid)) {
        // Refers to the visibility by reference, which is sound because both calls using it finish
        // within this block.
        const auto shown = [&](const std::vector<std::string_view>& paths) { return visibility->visible(paths); };
        // The subtree is "/", so the whole volume is compared, with the caller's view applied
        // while the rows are read.
        auto judged = sources.history->compareSubtree(r.volumeUUID, "/", first.xid, second.xid, shown, true);
        if (!judged.ok()) return judged.takeError();
        DiffResult result = std::move(*judged);
        if (stopped()) return cancelledOperationError();
        // Works on the result in place, so what is written below and what is counted in the audit
        // summary are the same rows.
        if (auto filtered = visibility->filter(result); !filtered.ok()) return filtered.takeError();
        if (r.includeTree) {
            // Judged by the same test as the rows, then stored in the result, from which the
            // writer takes it. Without a tree wanted, this second read is spared.
            auto tree = sources.history->shownTree(r.volumeUUID, first.xid, second.xid, shown);
            if (!tree.ok()) return tree.takeError();
            result.treeEntries = std::move(*tree);
        }
        if (stopped()) return cancelledOperationError();
        auto path =
            DiffResult::writeTemporaryArtifact(result, r.includeTree, r.ignoreExclusions, *peerUID, std::nullopt, gone);
        // Asked before the path is looked at, so a write cut short by the caller's leaving is
        // reported as a cancellation, not as a write error.
        if (stopped()) return cancelledOperationError();
        if (!path.ok()) return path.takeError();
        return ComparisonOutcome{std::move(*path), std::move(result)};
    }
    // The manager does not get the caller's uid or view, so its answer covers more than this
    // caller may see and has to be filtered before anything is written.
    auto comparison = sources.history->diff(*volume, first.xid, first.name, second.xid, second.name, r.includeTree,
                                            r.ignoreExclusions);
    if (!comparison.ok()) return comparison.takeError();
    if (stopped()) return cancelledOperationError();
    // The tree goes from the manager's answer straight into the file: a
    // copy of it per caller would hold a whole tree twice.
    DiffResult result = DiffResult::from(comparison->output, {}, r.volumeUUID, first.xid, second.xid, gone);
    // Refers into `comparison`, which must stay alive until the file is written.
    const auto& tree = comparison->combinedEntries;
    if (stopped()) return cancelledOperationError();
    // The manager's answer is shared by every caller; each gets only their part.
    Result<std::string> path = std::string();
    // The starting value is only a placeholder; both branches assign the writer's answer. Which
    // branch runs depends on whether the manager returned a tree, not on the request's flag.
    if (tree) {
        // This form filters the rows and also returns which part of the tree may be shown. Tree
        // and selection go to the writer together, so the entries need no copying.
        auto shown = visibility->filter(result, *tree);
        if (!shown.ok()) return shown.takeError();
        if (stopped()) return cancelledOperationError();
        path = DiffResult::writeTemporaryArtifact(result, DiffTreeSource{*tree, *shown}, r.ignoreExclusions, *peerUID,
                                                  std::nullopt, gone);
    } else {
        // With no tree in the answer only the rows are filtered. The request's own flag still goes
        // to the writer.
        if (auto filtered = visibility->filter(result); !filtered.ok()) return filtered.takeError();
        if (stopped()) return cancelledOperationError();
        path = DiffResult::writeTemporaryArtifact(result, r.includeTree, r.ignoreExclusions, *peerUID, std::nullopt,
                                                  gone);
    }
    if (stopped()) return cancelledOperationError();
    if (!path.ok()) return path.takeError();
    // The result travels with the path, which tells `diffSnapshots` that a comparison took place
    // and should be recorded.
    return ComparisonOutcome{std::move(*path), std::move(result)};
}

// Once the target is accepted the history is known to be present, so it is used without a further
// test.
Status reindexVolumeRequest(const std::string& volumeUUID,
                            const std::shared_ptr<history::SnapshotHistoryManager>& history,
                            const VolumeResolver& resolve) {
    auto volume = reindexTarget(volumeUUID, history, resolve);
    if (!volume.ok()) return volume.takeError();
    return history->reindexVolume(*volume);
}

// The XID is not checked here; it goes to the manager as received, whose status becomes the
// answer.
Status reindexSnapshotRequest(const std::string& volumeUUID, uint64_t xid,
                              const std::shared_ptr<history::SnapshotHistoryManager>& history,
                              const VolumeResolver& resolve) {
    auto volume = reindexTarget(volumeUUID, history, resolve);
    if (!volume.ok()) return volume.takeError();
    return history->reindexSnapshot(*volume, xid);
}

// The handlers keep a reference to the environment, so it must outlive the dispatcher's use of
// them. All four run on the history queue.
void registerComparisonMethods(daemon::Dispatcher& dispatcher, ServiceContext& context) {
    auto& environment = context.environment;
    // The trace reads the raw arguments by the same positions as the handler: 0 the volume, 1 and
    // 3 the XIDs, 6 the flag to ignore exclusions. A change to the argument order has to be made
    // in both places. Of the four methods, only this one passes through a gate per user.
    serveQueued(dispatcher, protocol::sel::diffSnapshots,
                {.queue = WorkQueue::history,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     return cmsg::diffSnapshotsCall(a[0].get<std::string>(), a[1].get<uint64_t>(),
                                                    a[3].get<uint64_t>(), a[6].get<bool>());
                 },
                 .perUser = &comparisonGate()},
                [&environment](MethodCall& c) { diffSnapshots(c, environment); });
    serveQueued(dispatcher, protocol::sel::reindexVolume,
                {.queue = WorkQueue::history,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     return cmsg::reindexVolumeCall(a[0].get<std::string>());
                 }},
                [&environment](MethodCall& c) { reindexVolume(c, environment); });
    serveQueued(dispatcher, protocol::sel::reindexAllVolumes,
                {.queue = WorkQueue::history,
                 .trace = [](const json&) -> std::optional<std::string> { return cmsg::reindexAllVolumesCall(); }},
                [&environment](MethodCall& c) { reindexAllVolumes(c, environment); });
    // The trace names the volume and XID from positions 0 and 1, as `reindexSnapshot` reads them.
    serveQueued(dispatcher, protocol::sel::reindexSnapshot,
                {.queue = WorkQueue::history,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     return cmsg::reindexSnapshotCall(a[0].get<std::string>(), a[1].get<uint64_t>());
                 }},
                [&environment](MethodCall& c) { reindexSnapshot(c, environment); });
}

}  // namespace tr::service
