// fileVersions, unionChildEntries, searchAllVersions, cancelSearch and
// deletedFilesCatalog on the connection's query queue. Every answer goes
// through HistoryVisibility: a caller without a known uid gets none.
#include "helper/service/HistoryQueryMethods.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "helper/daemon/PeerAuthorization.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/ServiceMessages.hpp"
#include "helper/runtime/CallerPresence.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "shared/core/Cancellation.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/rules/IndexPaths.hpp"

namespace tr::service {

namespace {

namespace msg = HelperLog::service;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr double kReadCheckSeconds = 10;
// A caller who does not see everything: the raw read grows at most this
// much a step, and stops at this many rows (or the limit, when that is
// more): a caller who sees little cannot make one call read the whole
// history.
constexpr int64_t kFilteredReadGrowth = 4;
constexpr int64_t kFilteredReadRows = 20000;

// The next raw read: what the share seen so far needs to fill the limit,
// with a quarter to spare, at least twice the last read. Every read answers
// the rows of the smaller ones first, so the sizes change only the work.
int64_t nextFilteredRead(int64_t raw, size_t seen, int64_t limit, int64_t most) {
    const double needed = static_cast<double>(limit + 1) * static_cast<double>(raw) /
                          static_cast<double>(std::max<size_t>(seen, 1)) * 1.25;
    const int64_t grown = std::clamp(static_cast<int64_t>(needed), 2 * raw, kFilteredReadGrowth * raw);
    return std::min(grown, most);
}

Error malformedVolumeOrPathError() { return internalError("Malformed volume or path"); }
Error malformedQueryError() { return internalError("Malformed volume or query"); }
Error malformedCatalogError() { return internalError("Malformed catalog request"); }

}  // namespace

HistoryQuerySources historyQuerySources(const HelperService& service, daemon::HelperEnvironment& environment) {
    HistoryQuerySources sources;
    sources.resolveVolume = [](const std::string& uuid) { return apfs::APFSManager::volumeInfo(uuid); };
    sources.history = environment.history;
    sources.visibility = [&service, history = environment.history](const apfs::VolumeInfo& volume) {
        return HistoryVisibility::forService(service, volume, history);
    };
    if (service.peerUID && *service.peerUID != 0 && !service.peerIsAdministrator) {
        const uint32_t uid = *service.peerUID;
        sources.readDescriptor = [uid](const SafeFS::Directory& folder, const std::string& shownPath,
                                       const std::string& operation) {
            return daemon::PeerAuthorization::shared().authorizeDescriptorRead(folder, shownPath, uid, operation,
                                                                               kReadCheckSeconds);
        };
    }
    return sources;
}

namespace {

struct Resolved {
    apfs::VolumeInfo volume;
    HistoryVisibility visibility;
};

// The history check, the volume, then the caller's visibility (fail closed).
Result<Resolved> resolveForCaller(const std::string& volumeUUID, const HistoryQuerySources& sources) {
    if (!sources.history) return noHistoryError();
    auto volume = sources.resolveVolume(volumeUUID);
    if (!volume.ok()) return volume.takeError();
    auto visibility = sources.visibility(*volume);
    if (!visibility.ok()) return visibility.takeError();
    return Resolved{std::move(*volume), std::move(*visibility)};
}

// Whatever a listing asks, the trees of every version the caller sees
// nothing of are decided before it reads: its rows there are then refused
// unjudged, and a name that lies only there costs what one that exists
// nowhere costs, on each tree's first asking too.
void decideHiddenTreesBeforeRead(HistoryVisibility& visibility) {
    if (!visibility.seesEverything()) visibility.hiddenTreesOfHistory();
}

// For a judged read: the trees decided before it (`known`), then those
// learned since each time it asks. Their rows are neither read into the
// answer nor judged, so names found only there cost what no name costs.
history::SnapshotHistoryStore::HiddenTrees hiddenTreesOfRead(HistoryVisibility& visibility,
                                                              std::vector<std::string> known) {
    return [&visibility, known = std::move(known), first = true]() mutable {
        if (std::exchange(first, false)) return std::move(known);
        return visibility.hiddenDeletedTrees();
    };
}

template <class Record>
Status keepVisible(HistoryVisibility& visibility, std::vector<Record>& records) {
    if (visibility.seesEverything()) return {};
    std::vector<std::string_view> paths;
    paths.reserve(records.size());
    for (const auto& r : records) paths.push_back(r.path);
    auto keep = visibility.visible(paths);
    if (!keep.ok()) return keep.error();
    std::vector<Record> out;
    out.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i)
        if ((*keep)[i]) out.push_back(std::move(records[i]));
    records = std::move(out);
    return {};
}

template <class Record>
struct Page {
    std::vector<Record> records;
    bool more = false;
};

// Filtered first, then limited: hidden records must neither crowd out
// visible ones nor make "more" true. `read(raw)` answers at most raw
// records in order and whether more exist; for a caller who does not see
// everything the raw read grows in steps, one past the limit first so that
// a caller who sees it all reads once. Where the raw rows run out, the
// answer is what was found, with "more" when the history holds more.
template <class Record, class Read>
Result<Page<Record>> readVisible(HistoryVisibility& visibility, int64_t limit, const Read& read) {
    if (visibility.seesEverything()) return read(limit);
    const int64_t most = std::max(limit + 1, kFilteredReadRows);
    for (int64_t raw = limit + 1;;) {
        Result<Page<Record>> page = read(raw);
        if (!page.ok()) return page;
        if (auto kept = keepVisible(visibility, page->records); !kept.ok()) return kept.error();
        if (page->records.size() > static_cast<size_t>(limit)) {
            page->records.resize(static_cast<size_t>(limit));
            page->more = true;
            return page;
        }
        if (!page->more || raw >= most) return page;
        raw = nextFilteredRead(raw, page->records.size(), limit, most);
    }
}

template <class T>
ordered_json encoded(const T& value) {
    ordered_json j;
    protocol::to_json(j, value);
    return j;
}

template <class T>
ordered_json encodedArray(const std::vector<T>& values) {
    ordered_json array = ordered_json::array();
    for (const auto& v : values) array.push_back(encoded(v));
    return array;
}

}  // namespace

bool isValidHistoryQuery(std::string_view query) {
    if (query.empty() || !isValidUTF8(query)) return false;
    size_t characters = 0;
    for (unsigned char byte : query) characters += (byte & 0xC0) != 0x80;
    return characters <= kMaxSearchQueryCharacters;
}

Status requireHistoryReadAccess(HistoryVisibility& visibility, const apfs::VolumeInfo& volume,
                                const std::string& path, const std::string& operation) {
    if (visibility.seesEverything()) return {};
    const std::string live = IndexPaths::livePath(volume.mountPoint, path);
    // Refused as a name that exists nowhere is: no look at the live item.
    if (visibility.belowTreeHiddenBeforeRead(path)) {
        if (auto walked = visibility.refuseBelowHiddenTree(path); !walked.ok()) return walked;
        return daemon::permissionDeniedError(operation, live);
    }
    // A live item stands in for its history only inside the folder the index holds.
    auto indexed = visibility.liveFolderIsIndexed(IndexPaths::parentLevel(path));
    if (!indexed.ok()) return indexed.error();
    std::optional<struct stat> status;
    if (*indexed) {
        auto found = visibility.lookUpLive(live);
        if (!found.ok()) return found.error();
        status = *found;
    }
    if (status) {
        // A live item: the kernel decides as the caller. A link names its
        // folder only; nothing is followed.
        // Its history may also hold what an earlier folder at that path held.
        auto& checks = daemon::PeerAuthorization::shared();
        if (!S_ISLNK(status->st_mode)) {
            if (auto allowed = checks.authorize(false, live, visibility.uid(), operation, kReadCheckSeconds);
                !allowed.ok())
                return allowed;
            auto earlier = visibility.earlierFoldersOpen(IndexPaths::parentLevel(path));
            if (!earlier.ok()) return earlier.error();
            if (!*earlier) return daemon::permissionDeniedError(operation, live);
            return {};
        }
    }
    auto decided = visibility.visible({std::string_view(path)});
    if (!decided.ok()) return decided.error();
    if (!(*decided)[0]) return daemon::permissionDeniedError(operation, live);
    return {};
}

Result<protocol::FileVersionsPayload> fileVersionsForCaller(const std::string& volumeUUID, const std::string& path,
                                                            const HistoryQuerySources& sources) {
    if (!isValidVolumeUUID(volumeUUID) || !isValidAbsolutePath(path)) return malformedVolumeOrPathError();
    auto resolved = resolveForCaller(volumeUUID, sources);
    if (!resolved.ok()) return resolved.takeError();
    decideHiddenTreesBeforeRead(resolved->visibility);
    if (auto allowed = requireHistoryReadAccess(resolved->visibility, resolved->volume, path,
                                                "read this item's history");
        !allowed.ok())
        return allowed.error();
    // Whether something is there now is a look at the live tree too.
    auto current = resolved->visibility.lookUpLive(IndexPaths::livePath(resolved->volume.mountPoint, path));
    if (!current.ok()) return current.error();
    return sources.history->fileVersions(resolved->volume, path, current->has_value());
}

Result<std::vector<protocol::VersionControlItem>> unionForCaller(const std::string& volumeUUID,
                                                                 const std::string& parentPath,
                                                                 const HistoryQuerySources& sources) {
    if (!isValidVolumeUUID(volumeUUID) || !isValidAbsolutePath(parentPath)) return malformedVolumeOrPathError();
    auto resolved = resolveForCaller(volumeUUID, sources);
    if (!resolved.ok()) return resolved.takeError();
    const std::string operation = "browse this folder's history";
    decideHiddenTreesBeforeRead(resolved->visibility);
    if (auto allowed = requireHistoryReadAccess(resolved->visibility, resolved->volume, parentPath, operation);
        !allowed.ok())
        return allowed.error();
    // The live folder is listed through the descriptor the caller was
    // checked on; a refusal there means no live merge, not a failure.
    auto reader = [&](const std::string& mountPoint,
                      const std::string& folder) -> std::optional<std::vector<history::SnapshotHistoryManager::LiveChild>> {
        // Opened and listed by the helper under the caller's deadline: a
        // mount there that does not answer means no live merge.
        using Listing = std::optional<std::vector<history::SnapshotHistoryManager::LiveChild>>;
        struct Looked {
            std::optional<SafeFS::Directory> opened;
            Listing children;
        };
        auto looked = std::make_shared<Looked>();
        const std::string shown = IndexPaths::livePath(mountPoint, folder);
        if (!resolved->visibility
                 .lookAtLive({shown},
                             [looked, mountPoint, folder](size_t) {
                                 auto opened = history::SnapshotHistoryManager::openLiveFolder(mountPoint, folder);
                                 if (opened) looked->opened.emplace(std::move(*opened));
                             })
                 .ok())
            return std::nullopt;
        if (!looked->opened) return std::nullopt;
        if (sources.readDescriptor && !sources.readDescriptor(*looked->opened, shown, operation).ok())
            return std::nullopt;
        if (!resolved->visibility
                 .lookAtLive({shown},
                             [looked](size_t) {
                                 looked->children = history::SnapshotHistoryManager::listLiveFolder(*looked->opened);
                             })
                 .ok())
            return std::nullopt;
        return std::move(looked->children);
    };
    auto items = sources.history->unionChildEntries(volumeUUID, parentPath, reader);
    if (!items.ok()) return items;
    // The folder's own check may have been its parent's (a folder that is
    // gone): each item is judged on its own.
    if (auto kept = keepVisible(resolved->visibility, *items); !kept.ok()) return kept.error();
    return items;
}

Result<protocol::VersionControlSearchResult> searchForCaller(const std::string& volumeUUID, const std::string& query,
                                                             const std::string& requestID,
                                                             SearchCancellationRegistry& registry,
                                                             const HistoryQuerySources& sources) {
    if (!isValidVolumeUUID(volumeUUID) || !isValidVolumeUUID(requestID) || !isValidHistoryQuery(query))
        return malformedQueryError();
    // Every way out from here leaves no mark for this request.
    struct Forget {
        SearchCancellationRegistry& registry;
        const std::string& id;
        ~Forget() { registry.remove(id); }
    } forget{registry, requestID};
    if (registry.isCancelled(requestID)) return cancelledOperationError();
    auto resolved = resolveForCaller(volumeUUID, sources);
    if (!resolved.ok()) return resolved.takeError();
    // Cancelled by its client, or its caller gone.
    const auto cancelled =
        helper::cancelledOrCallerGone([&registry, &requestID] { return registry.isCancelled(requestID); });
    constexpr int64_t limit = history::SnapshotHistoryManager::kSearchLimit;
    if (resolved->visibility.seesEverything())
        return sources.history->searchAllVersions(resolved->volume, query, cancelled, limit);
    // Judged as the search reads, so it stops at the limit of what the
    // caller sees; the same bound on the rows read as the other filtered reads.
    const history::SnapshotHistoryManager::SearchVisibility visibility{
        .visible = [&](const std::vector<std::string_view>& paths) { return resolved->visibility.visible(paths); },
        .mostRows = std::max(limit + 1, kFilteredReadRows),
        .closedFolders = [&] { return resolved->visibility.closedFolders(); },
        .hidesTree = [&](const std::string& folder) { return resolved->visibility.isHiddenTree(folder); },
        .hiddenTrees = hiddenTreesOfRead(resolved->visibility, resolved->visibility.hiddenTreesOfHistory())};
    auto found = sources.history->searchAllVersions(resolved->volume, query, cancelled, limit, &visibility);
    if (found.ok()) resolved->visibility.learnClosedTreesMet();
    return found;
}

Result<std::vector<protocol::DeletedFileEntry>> deletedFilesForCaller(const std::string& volumeUUID, int64_t limit,
                                                                      const HistoryQuerySources& sources) {
    if (!isValidVolumeUUID(volumeUUID) || limit < 1 || limit > kMaxDeletedFilesLimit) return malformedCatalogError();
    auto resolved = resolveForCaller(volumeUUID, sources);
    if (!resolved.ok()) return resolved.takeError();
    decideHiddenTreesBeforeRead(resolved->visibility);
    auto page = readVisible<protocol::DeletedFileEntry>(
        resolved->visibility, limit, [&](int64_t raw) -> Result<Page<protocol::DeletedFileEntry>> {
            // One more than asked tells whether more exist.
            auto entries = sources.history->deletedFilesCatalog(resolved->volume, raw + 1);
            if (!entries.ok()) return entries.takeError();
            const bool more = entries->size() > static_cast<size_t>(raw);
            if (more) entries->resize(static_cast<size_t>(raw));
            return Page<protocol::DeletedFileEntry>{std::move(*entries), more};
        });
    if (!page.ok()) return page.takeError();
    resolved->visibility.learnClosedTreesMet();
    return std::move(page->records);
}

Result<std::vector<DiffResult::TreeEntry>> snapshotEntriesForCaller(const std::string& volumeUUID, uint64_t xid,
                                                                    const std::string& parentPathOrQuery,
                                                                    bool search, const HistoryQuerySources& sources) {
    if (!isValidVolumeUUID(volumeUUID)) return malformedVolumeUUIDError();
    if (!sources.history) return noHistoryError();
    if (search ? !isValidHistoryQuery(parentPathOrQuery) : !isValidAbsolutePath(parentPathOrQuery))
        return search ? malformedQueryError() : malformedVolumeOrPathError();
    auto resolved = resolveForCaller(volumeUUID, sources);
    if (!resolved.ok()) return resolved.takeError();
    auto& store = sources.history->store();
    // A search judges its matches as it reads them, so that the limit (and
    // its refusal) counts only what the caller may see.
    const history::SnapshotHistoryStore::EntryFilter keep = [&](const std::vector<std::string_view>& paths) {
        auto seen = resolved->visibility.visible(paths);
        if (!seen.ok()) throw history::HistoryStoreError(seen.takeError());
        return std::move(*seen);
    };
    const bool filtered = !resolved->visibility.seesEverything();
    const bool judged = search && filtered;
    // Trees the caller sees nothing of are skipped unjudged: those of the
    // snapshot's gone folders decided before the read, whatever it asks.
    std::vector<std::string> knownTrees;
    if (filtered) knownTrees = resolved->visibility.hiddenTreesOfState(xid);
    // A listing judges its folder before it reads: one the caller sees
    // nothing of answers as an empty folder does, its rows never read.
    if (filtered && !search) {
        auto shown = resolved->visibility.childrenVisible(parentPathOrQuery);
        if (!shown.ok()) return shown.error();
        if (!*shown) {
            resolved->visibility.learnClosedTreesMet();
            return std::vector<DiffResult::TreeEntry>{};
        }
    }
    const history::SnapshotHistoryStore::HiddenTrees hiddenTrees =
        hiddenTreesOfRead(resolved->visibility, std::move(knownTrees));
    history::SnapshotHistoryStore::HistoryEntries found;
    auto read = history::captureFailure([&] {
        // Both read in slices, each its own turn for a reader: a search
        // over a large tree, or a large folder's listing, holds none for long.
        if (search)
            found = store.searchEntriesInSlices(volumeUUID, xid, parentPathOrQuery, kSnapshotEntrySearchLimit,
                                                judged ? &keep : nullptr, judged ? &hiddenTrees : nullptr);
        else
            found = store.childEntriesInSlices(volumeUUID, xid, parentPathOrQuery);
    });
    if (!read.ok()) return read.error();
    std::vector<DiffResult::TreeEntry> entries;
    entries.reserve(found.size());
    for (const auto& [path, entry] : found) entries.emplace_back(entry);
    if (judged) {
        resolved->visibility.learnClosedTreesMet();
        return entries;
    }
    // The folder's verdict is known: only other users' homes among its children are left out here.
    if (auto kept = keepVisible(resolved->visibility, entries); !kept.ok()) return kept.error();
    resolved->visibility.learnClosedTreesMet();
    return entries;
}

void registerHistoryQueryMethods(daemon::Dispatcher& dispatcher, ServiceContext& context) {
    auto& environment = context.environment;
    serveQueued(dispatcher, protocol::sel::fileVersions, {.queue = WorkQueue::query, .perUser = &historyReadGate()},
                [&environment](MethodCall& c) {
                    auto answer =
                        fileVersionsForCaller(c.text(0), c.text(1), historyQuerySources(*c.service, environment));
                    if (!answer.ok()) return c.responder.fail(answer.error());
                    replyJSON(c.responder, encoded(*answer));
                });
    serveQueued(dispatcher, protocol::sel::unionChildEntries,
                {.queue = WorkQueue::query, .perUser = &historyReadGate()},
                [&environment](MethodCall& c) {
                    auto answer = unionForCaller(c.text(0), c.text(1), historyQuerySources(*c.service, environment));
                    if (!answer.ok()) return c.responder.fail(answer.error());
                    replyJSON(c.responder, encodedArray(*answer));
                });
    serveQueued(dispatcher, protocol::sel::searchAllVersions,
                {.queue = WorkQueue::query, .perUser = &historyReadGate()},
                [&environment](MethodCall& c) {
                    auto answer = searchForCaller(c.text(0), c.text(1), c.text(2), SearchCancellationRegistry::shared(),
                                                  historyQuerySources(*c.service, environment));
                    if (!answer.ok()) return c.responder.fail(answer.error());
                    // Its thousands of items go as plain text: base64 inside
                    // the frame's JSON would cost an encoding on each side.
                    c.responder.replyJSONText(protocol::encodeSearchResult(*answer), std::nullopt);
                });
    serveDirect(dispatcher, protocol::sel::cancelSearch, nullptr,
                [](const std::shared_ptr<HelperService>&, const std::shared_ptr<daemon::Session>&, MethodCall& c) {
                    const std::string id = c.text(0);
                    if (isValidVolumeUUID(id)) SearchCancellationRegistry::shared().cancel(id, c.callerUID);
                });
    serveQueued(dispatcher, protocol::sel::deletedFilesCatalog,
                {.queue = WorkQueue::query,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     return fmt::format("deletedFilesCatalog(volume={}, limit={})",
                                        msg::text(a[0].get<std::string>()), a[1].get<int64_t>());
                 },
                 .perUser = &historyReadGate()},
                [&environment](MethodCall& c) {
                    auto answer = deletedFilesForCaller(c.text(0), c.int64(1), historyQuerySources(*c.service, environment));
                    if (!answer.ok()) return c.responder.fail(answer.error());
                    replyJSON(c.responder, encodedArray(*answer));
                });
}

}  // namespace tr::service
