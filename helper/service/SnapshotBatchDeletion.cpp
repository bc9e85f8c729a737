// deleteSnapshots: several snapshots of one volume, in order, one outcome
// each; a failing item never stops the others. The volume stays in the
// mutation scope for the whole batch, so the batch ends with one push.
#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"
#include "helper/log/ServiceMessages.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceMethods.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "helper/service/SnapshotDeletion.hpp"
#include "helper/service/SnapshotMutationScope.hpp"
#include "helper/service/SnapshotsChangedPushes.hpp"
#include "shared/core/Json.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/protocol/RecordJson.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::service {

namespace msg = HelperLog::service;
using Kind = HelperEvent::Kind;
using nlohmann::json;

namespace {

// All or nothing: a single element that does not convert refuses the whole list, before any
// snapshot is touched. Text that does not parse comes back as a discarded value, while a bad
// element throws, hence the two tests. An empty array is valid and gives an empty list.
Result<std::vector<protocol::SnapshotDeleteSpec>> decodeSpecs(const std::string& bytes) {
    auto parsed = tr::json::parseBounded(bytes);
    if (parsed.is_discarded() || !parsed.is_array())
        return protocol::decodeError("the data is not a JSON array of snapshot delete specs");
    std::vector<protocol::SnapshotDeleteSpec> specs;
    try {
        for (const auto& element : parsed) specs.push_back(element.get<protocol::SnapshotDeleteSpec>());
    } catch (const json::exception& e) {
        return protocol::decodeError(e.what());
    }
    return specs;
}

// Failures come in two kinds. Up to the opening of the scope, `failWhole` refuses the batch with
// one error and no audit record. After that each problem belongs to one item and is audited with
// it, and the reply is the list of outcomes even if every item failed.
void deleteSnapshots(MethodCall& c, daemon::HelperEnvironment& environment) {
    auto& service = *c.service;
    const std::string volumeUUID = c.text(1);
    auto failWhole = [&](const Error& error) {
        HelperLog::error(msg::failed("deleteSnapshots", error.description));
        c.responder.fail(error);
    };

    if (!isValidVolumeUUID(volumeUUID)) return failWhole(malformedVolumeUUIDError());
    auto specs = decodeSpecs(c.data(0));
    if (!specs.ok()) return failWhole(specs.error());
    HelperLog::info(msg::trace(msg::deleteSnapshotsCall(volumeUUID, specs->size())));
    // Read once, so that all items are judged by the same rule even if the policy changes while
    // the batch runs.
    const bool protectForeign = environment.persistence.policy(volumeUUID).protectForeignSnapshots;
    auto volume = apfs::APFSManager::volumeInfo(volumeUUID);
    if (!volume.ok()) return failWhole(volume.error());
    if (auto refusal = refuseBackupRoleVolume(*volume, "delete snapshots")) return failWhole(*refusal);

    // Opened only after the last `failWhole`, so a refused batch never enters the scope and causes
    // no push.
    SnapshotMutationScopeGuard scope(volumeUUID);
    // Filled in step with `deletedNames`, so equal positions mean the same snapshot. Only
    // successes go into these two, while `outcomes` gets one entry for every spec, in the order of
    // the request.
    std::vector<uint64_t> deletedXIDs;
    std::vector<std::string> deletedNames;
    std::vector<protocol::SnapshotNameOutcome> outcomes;
    // Held until the history's clean-up below is queued.
    std::vector<history::IndexWithdrawal> withdrawals;
    // Duplicates are not merged: a name listed twice is tried twice and gets two outcomes.
    for (const auto& spec : *specs) {
        const uint64_t itemStart = monotonicNanoseconds();
        // Whole milliseconds of this item alone, rounded down: 2,500,000 ns gives 2.
        auto itemMs = [&] { return static_cast<int64_t>((monotonicNanoseconds() - itemStart) / 1000000ull); };
        // Logs, audits and records the outcome, but cannot leave the loop by itself. Each use
        // needs a `continue` after it, or the item would go on to be deleted.
        auto itemFailed = [&](const Error& error) {
            HelperLog::error(msg::deleteSnapshotsItemFailed(spec.name, error.description));
            auditFailure(service, {Kind::deleteSnapshot, volume->name, volumeUUID, spec.name, spec.name}, error,
                         itemMs());
            outcomes.push_back({.name = spec.name, .error = error.description});
        };
        if (!isValidSnapshotName(spec.name)) {
            itemFailed(malformedSnapshotNameError());
            continue;
        }
        // Tested before `force` is looked at, so force cannot get past this refusal.
        if (isSystemSnapshotName(spec.name)) {
            itemFailed(TessaruneError::make(TessaruneErrorCode::notOurSnapshot,
                                            fmt::format("Refusing to delete OS-managed snapshot \"{}\"", spec.name)));
            continue;
        }
        // The callback's withdrawals go into the outer list, so they outlast this turn of the
        // loop, even when the deletion then fails.
        auto deleted = deleteSnapshotUnderProtection(
            service.apfs, environment.protection, *volume, volumeUUID, spec.name, spec.force, protectForeign,
            [&](uint64_t xid) { withdrawals.push_back(withdrawFromIndexing(environment, *volume, xid)); });
        if (!deleted.ok()) {
            itemFailed(deleted.error());
            continue;
        }
        deletedNames.push_back(spec.name);
        deletedXIDs.push_back(*deleted);
        // The snapshot is already gone, so a failed audit record cannot turn the item into a
        // failure. It travels as a warning inside a successful outcome.
        auto warning = auditSuccess(
            service,
            {Kind::deleteSnapshot, volume->name, volumeUUID, spec.name, spec.force ? spec.name + " (force)" : spec.name},
            itemMs());
        protocol::SnapshotNameOutcome outcome{.name = spec.name};
        if (warning) outcome.auditWarning = warning->description;
        outcomes.push_back(std::move(outcome));
    }
    // Labels and tags of the whole batch go in one write of each store.
    forgetDeletedSnapshots(environment, *volume, volumeUUID, deletedNames, deletedXIDs);
    // Skipped when nothing was deleted; the calls before and after it do run then, with empty
    // lists.
    if (!deletedXIDs.empty()) DiffResult::removeTemporaryArtifacts(volumeUUID, deletedXIDs);
    if (environment.history) environment.history->snapshotsDeleted(volumeUUID, deletedXIDs);

    // The ordered variant keeps keys in the order of insertion instead of sorting them. A batch
    // without specs replies "[]".
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& o : outcomes) array.push_back(o);
    replyData(c.responder, array.dump());
    // After the reply: only the batch that brings the count back to zero
    // schedules the push, whether or not anything was deleted.
    if (scope.end()) SnapshotsChangedPushes::shared().schedule(volumeUUID);
}

}  // namespace

// The handler keeps a reference to the environment, which must therefore live as long as the
// dispatcher can call it.
void registerSnapshotBatchDeletionMethods(daemon::Dispatcher& dispatcher, ServiceContext& context) {
    auto& environment = context.environment;
    // The trace line is written on the queue, after decoding.
    serveQueued(dispatcher, protocol::sel::deleteSnapshots, {.queue = WorkQueue::mutation},
                [&environment](MethodCall& c) { deleteSnapshots(c, environment); });
}

}  // namespace tr::service
