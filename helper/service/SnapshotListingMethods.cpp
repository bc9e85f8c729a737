// listSnapshots, indexedXIDs, getSnapshotEntries and searchSnapshotEntries:
// what a client sees of a volume's snapshots. The snapshot records are
// composed here only: inventory from the snapshot layer, protection, tags,
// labels and sizes from their stores, the indexed state from the history.
// Without a history nothing is indexed and the entry reads answer that
// history is unavailable.
#include <fmt/format.h>

#include "helper/apfs/SnapshotSizeCache.hpp"
#include "helper/apfs/SnapshotTagStore.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/ServiceMessages.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/service/HistoryQueryMethods.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceMethods.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "helper/service/SnapshotMutationScope.hpp"
#include "shared/protocol/RecordJson.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::service {

namespace msg = HelperLog::service;
using nlohmann::json;
using protocol::SnapshotRecord;

namespace {

constexpr double kCommandLineSizeWaitSeconds = 110;

// Failures of the volume lookup, the inventory or the protection record end the call, since a list
// without them would mislead. Tags are optional: if they cannot be read, the records go out
// untagged.
void listSnapshots(MethodCall& c, daemon::HelperEnvironment& environment) {
    auto& service = *c.service;
    const std::string volumeUUID = c.text(0);
    const bool includeSizes = c.boolean(1), forceRefresh = c.boolean(2);
    auto fail = [&](const Error& error) {
        c.logFailure(msg::failed("listSnapshots", error.description));
        c.responder.fail(error);
    };

    if (!isValidVolumeUUID(volumeUUID)) return fail(malformedVolumeUUIDError());
    auto volume = apfs::APFSManager::volumeInfo(volumeUUID);
    if (!volume.ok()) return fail(volume.error());
    c.logInfo(msg::listResolvedVolume(volume->bsdName, volume->mountPoint, volume->role.value_or("<none>")));
    auto inventory = service.apfs.listSnapshots(*volume);
    if (!inventory.ok()) return fail(inventory.error());
    const auto policy = environment.persistence.policy(volumeUUID);
    auto protectedXIDs = environment.protection.protectedXIDs(volumeUUID, volume->mountPoint);
    if (!protectedXIDs.ok()) return fail(protectedXIDs.error());
    // Taken once as a set, so each record below needs only a lookup in it and not a query of its
    // own.
    const std::set<uint64_t> readyXIDs =
        environment.history ? environment.history->store().readyXIDs(volumeUUID) : std::set<uint64_t>{};

    // The setting overrides both request flags: with measuring off, `force` and `wanted` are false
    // whatever the client asked. With measuring on, a forced refresh counts as wanting sizes even
    // when `includeSizes` is false.
    const bool measuring = environment.settings.current().measuresSnapshotSizes();
    const bool force = forceRefresh && measuring;
    const bool wanted = (includeSizes && measuring) || force;

    // The size cache gets two lists: every XID on the volume, and those without the system
    // snapshots. For XIDs 10 and 11, where 11 has a system name, they are {10, 11} and {10}.
    std::vector<uint64_t> allXIDs, measuredXIDs;
    for (const auto& s : *inventory) {
        allXIDs.push_back(s.xid);
        if (!isSystemSnapshotName(s.name)) measuredXIDs.push_back(s.xid);
    }
    auto& sizeCache = apfs::SnapshotSizeCache::shared();
    // Asked even when no sizes are wanted, so values already in the cache can still appear in the
    // records while measuring is on.
    auto sizes = sizeCache.cachedSizes(*volume, allXIDs, measuredXIDs, wanted, force);
    if (wanted) {
        // A command-line client gets one reply, so the call blocks for up to the limit above and
        // takes the sizes from that wait. Other clients are answered at once with what the cache
        // held, and the measuring is only scheduled; it is left out while a mutation scope is
        // active on the volume.
        if (service.client == HelperEvent::Client::cli)
            sizes = sizeCache.waitForSizes(*volume, kCommandLineSizeWaitSeconds, !c.byAdministrator);
        else if (!SnapshotMutationScope::shared().isActive(volumeUUID))
            sizeCache.scheduleDrain(*volume, !c.byAdministrator);
    }
    auto tags = apfs::SnapshotTagStore::shared().tags(volumeUUID, volume->mountPoint);
    // A named empty map, not a temporary, so that the reference below stays valid through the loop
    // when the tags could not be read.
    const std::map<uint64_t, std::string> noTags;
    const auto& tagByXID = tags.ok() ? *tags : noTags;

    std::vector<SnapshotRecord> records;
    records.reserve(inventory->size());
    // Counts the records sent, for the log line that sets them against the whole inventory: five
    // listed snapshots with two system ones give 3 and 5.
    size_t visible = 0;
    for (const auto& s : *inventory) {
        if (isSystemSnapshotName(s.name)) continue;
        SnapshotRecord r;
        r.name = s.name;
        r.xid = s.xid;
        r.createdAt = s.createdAt;
        const bool own = isOwnSnapshotName(s.name);
        // Explicit protection wins over the policy in how it is shown. A foreign snapshot under
        // the policy alone is protected and auto-protected; once its XID is also in the protected
        // set, it is protected but no longer auto-protected.
        const bool explicitly = protectedXIDs->count(s.xid) > 0;
        const bool automatically = policy.protectForeignSnapshots && !own;
        r.isProtected = explicitly || automatically;
        r.isAutoProtected = automatically && !explicitly;
        // An XID without a value leaves the size as the record was constructed, so a size not yet
        // known is not written as a measured one.
        if (measuring)
            if (auto it = sizes.values.find(s.xid); it != sizes.values.end()) r.reclaimSizeBytes = it->second;
        r.sizeGeneration = sizes.generation;
        r.displayName = environment.names.displayName(s.name, volumeUUID);
        r.isIndexed = readyXIDs.count(s.xid) > 0;
        if (auto it = tagByXID.find(s.xid); it != tagByXID.end()) r.tag = it->second;
        records.push_back(std::move(r));
        ++visible;
    }
    c.logInfo(msg::listOK(visible, inventory->size()));
    c.responder.replyJSONText(protocol::encodeSnapshotList(records), std::nullopt);
}

// Serves both the folder read and the search; `search` tells the query which it is, and `op` only
// names the method in the failure log. Validation of the arguments is left to
// `snapshotEntriesForCaller`, whose error is passed on.
void readEntries(MethodCall& c, daemon::HelperEnvironment& environment, const char* op, bool search) {
    auto entries = snapshotEntriesForCaller(c.text(0), c.uint64(1), c.text(2), search,
                                            historyQuerySources(*c.service, environment));
    if (!entries.ok()) {
        // A read stopped because its caller went is no failure worth a line.
        if (c.responder.peerGone()) return;
        c.logFailure(msg::failed(op, entries.error().description));
        return c.responder.fail(entries.error());
    }
    // A folder of many thousands of entries takes seconds to write out:
    // none of it for a caller who has gone.
    constexpr size_t kEntriesBetweenAsks = 1024;
    json array = json::array();
    for (size_t i = 0; i < entries->size(); ++i) {
        // The test also holds at index 0, so a caller already gone costs no copying at all. For
        // 3000 entries it asks at 0, 1024 and 2048.
        if (i % kEntriesBetweenAsks == 0 && c.responder.peerGone()) return;
        array.push_back((*entries)[i]);
    }
    // Asked once more because `dump` writes the whole array in one go and cannot be stopped
    // halfway.
    if (c.responder.peerGone()) return;
    // The text as it is: an ordered copy read back from it would be the
    // same bytes at twice the work.
    replyData(c.responder, array.dump());
}

}  // namespace

// All four methods run on the query queue. The handlers hold the environment by reference, so it
// must outlive them.
void registerSnapshotListingMethods(daemon::Dispatcher& dispatcher, ServiceContext& context) {
    auto& environment = context.environment;
    serveQueued(dispatcher, protocol::sel::listSnapshots,
                {.queue = WorkQueue::query,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     return msg::listSnapshotsCall(a[0].get<std::string>(), a[1].get<bool>(), a[2].get<bool>());
                 }},
                [&environment](MethodCall& c) { listSnapshots(c, environment); });
    // Needs nothing of the service: it runs and replies even after the
    // connection has gone.
    serveQueued(dispatcher, protocol::sel::indexedXIDs, {.queue = WorkQueue::query, .capture = Capture::none},
                [&environment](MethodCall& c) {
                    // With `Capture::none` the handler must not touch `c.service`; it uses only
                    // the arguments, the responder and the environment.
                    if (!isValidVolumeUUID(c.text(0))) return c.responder.fail(malformedVolumeUUIDError());
                    // Starting from an explicit array makes the empty answer `[]`; a
                    // default-constructed JSON value would be written as `null`.
                    nlohmann::ordered_json xids = nlohmann::ordered_json::array();
                    if (auto history = environment.history)
                        for (uint64_t xid : history->store().readyXIDs(c.text(0))) xids.push_back(xid);
                    replyJSON(c.responder, xids);
                });
    // This method and the search below both name `historyReadGate()` as their per-user gate,
    // unlike the two methods above.
    serveQueued(dispatcher, protocol::sel::getSnapshotEntries,
                {.queue = WorkQueue::query,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     return msg::getSnapshotEntriesCall(a[0].get<std::string>(), a[1].get<uint64_t>(),
                                                        a[2].get<std::string>());
                 },
                 .perUser = &historyReadGate()},
                [&environment](MethodCall& c) { readEntries(c, environment, "getSnapshotEntries", false); });
    serveQueued(dispatcher, protocol::sel::searchSnapshotEntries,
                {.queue = WorkQueue::query,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     return msg::searchSnapshotEntriesCall(a[0].get<std::string>(), a[1].get<uint64_t>(),
                                                           a[2].get<std::string>());
                 },
                 .perUser = &historyReadGate()},
                [&environment](MethodCall& c) { readEntries(c, environment, "searchSnapshotEntries", true); });
}

}  // namespace tr::service
