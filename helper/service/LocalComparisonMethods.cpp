// compareLocalPaths and compareSubtree on the connection's query queue,
// through the per-user place of comparisons.
#include "helper/service/LocalComparisonMethods.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <unordered_map>

#include "helper/daemon/PeerAuthorization.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/runtime/PerUserSlots.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "platform/dirlist/IoPriority.hpp"
#include "platform/xpc/Frame.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/core/Cancellation.hpp"
#include "shared/runtime/HeapSettings.hpp"
#include "shared/diff/DiffResultCoding.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/rules/IndexPaths.hpp"
#include "shared/volumes/FinderRoots.hpp"

namespace tr::service {

namespace {

constexpr double kRootCheckSeconds = 10;
constexpr double kRowCheckSeconds = 10;
constexpr const char* kCompareItem = "compare this item";
constexpr const char* kCompareHistory = "compare this folder's history";

Error malformedLocalPathError() { return internalError("Malformed path"); }

// A comparison whose rows no frame can hold: how the caller can ask for less.
Error comparisonTooLargeError(std::string_view narrower) {
    return internalError(fmt::format("This comparison found too many changes to send in one answer (more than {} MB). "
                                     "{}",
                                     xpc::kMaxFrameBytes >> 20, narrower));
}

// Root walks and reads the caller's trees: one comparison per uid at a time.
helper::PerUserSlots& comparisonSlots() {
    static auto* slots = new helper::PerUserSlots();
    return *slots;
}

// The path's form, that it exists, and that the caller may read it.
Status checkLocalPath(const std::string& path, uid_t uid, daemon::PeerAuthorization& checks) {
    if (!isValidLocalComparisonPath(path)) return malformedLocalPathError();
    // Looked up as the caller: root's own lookup would tell anyone what lies
    // in folders they cannot search.
    using Lookup = daemon::PeerAuthorization::Lookup;
    switch (checks.lookUp(path, uid, kRootCheckSeconds)) {
        case Lookup::found: break;
        case Lookup::missing: return internalError("Path does not exist: " + path);
        case Lookup::unreachable: return daemon::permissionDeniedError(kCompareItem, path);
        case Lookup::unresponsive: return daemon::volumeUnresponsiveError(kCompareItem, path);
    }
    using Verdict = daemon::PeerAuthorization::Verdict;
    switch (checks.evaluate(false, path, uid, kRootCheckSeconds)) {
        case Verdict::allowed: return {};
        case Verdict::denied: return daemon::permissionDeniedError(kCompareItem, path);
        case Verdict::unresponsive: return daemon::volumeUnresponsiveError(kCompareItem, path);
    }
    return daemon::permissionDeniedError(kCompareItem, path);
}

// The folder the scan will walk, opened with no link on the way, and the
// caller's read and search checked on that very descriptor: a component
// swapped after the check by path cannot make root list another folder.
Result<SafeFS::Directory> openCheckedFolder(const std::string& path, uid_t uid, daemon::PeerAuthorization& checks) {
    auto folder = SafeFS::openDirectoryResolved(path, SafeFS::kResolveNoSymlinks | SafeFS::kResolveNoMagicLinks);
    if (!folder.ok()) {
        const auto code = folder.error().code;
        if (code == ENOENT) return internalError("Path does not exist: " + path);
        // Two folders are compared; a file or device is not one.
        if (code == ENOTDIR) return malformedLocalPathError();
        return daemon::permissionDeniedError(kCompareItem, path);
    }
    if (auto allowed = checks.authorizeDescriptorRead(*folder, path, uid, kCompareItem, kRootCheckSeconds);
        !allowed.ok())
        return allowed.error();
    return folder;
}

// `root` joined with a folder relative to it ("" for the root itself).
std::string inTree(const std::string& root, std::string_view folder) {
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (folder.empty()) return base;
    if (base == "/") return std::string(folder);
    base.append(folder);
    return base;
}

// The folders of one tree that the rows name, each asked once as the caller.
class TreeFolders {
public:
    explicit TreeFolders(std::string root) : root_(std::move(root)) {}
    size_t add(std::string_view rowPath) {
        const auto folder = IndexPaths::parentLevel(rowPath);
        auto [it, inserted] = index_.try_emplace(std::string(folder), folders_.size());
        if (inserted) folders_.push_back(inTree(root_, folder));
        return it->second;
    }
    Result<std::vector<bool>> decide(daemon::PeerAuthorization& checks, uid_t uid) const {
        const double timeout = kRowCheckSeconds + static_cast<double>(folders_.size()) / 1000.0;
        auto verdicts = checks.evaluateFolders(root_, folders_, uid, timeout);
        using Verdict = daemon::PeerAuthorization::Verdict;
        if (verdicts.verdict == Verdict::unresponsive)
            return daemon::volumeUnresponsiveShortError("see its changed paths", root_);
        if (verdicts.verdict != Verdict::allowed) return unknownCallerError();
        return std::move(verdicts.visible);
    }

private:
    std::string root_;
    std::unordered_map<std::string, size_t> index_;
    std::vector<std::string> folders_;
};

// Keeps the rows whose every side lies in a folder the caller may read and
// search in its own tree: A for what was there, B for what is there now.
Status keepReadableRows(DiffResult& result, const std::string& pathA, const std::string& pathB, uid_t uid,
                        daemon::PeerAuthorization& checks) {
    using Kind = DiffResult::ChangeKind;
    TreeFolders a(pathA), b(pathB);
    constexpr size_t kNone = SIZE_MAX;
    std::vector<std::pair<size_t, size_t>> sides;
    sides.reserve(result.rows.size());
    for (const auto& row : result.rows) {
        const bool inA = row.kind != Kind::added, inB = row.kind != Kind::deleted;
        const std::string_view pathInA = row.kind == Kind::moved && row.oldPath ? *row.oldPath : row.path;
        sides.emplace_back(inA ? a.add(pathInA) : kNone, inB ? b.add(row.path) : kNone);
    }
    auto seenInA = a.decide(checks, uid);
    if (!seenInA.ok()) return seenInA.error();
    auto seenInB = b.decide(checks, uid);
    if (!seenInB.ok()) return seenInB.error();
    std::vector<DiffResult::Row> kept;
    kept.reserve(result.rows.size());
    for (size_t i = 0; i < result.rows.size(); ++i) {
        const auto [inA, inB] = sides[i];
        if ((inA == kNone || (*seenInA)[inA]) && (inB == kNone || (*seenInB)[inB]))
            kept.push_back(std::move(result.rows[i]));
    }
    result.rows = std::move(kept);
    // The count the caller is shown is of what they may see.
    result.totalRowCount = static_cast<int64_t>(result.rows.size());
    return {};
}

// Row paths relative to `folder` made relative to the volume, and back.
void rowsToVolume(DiffResult& result, const std::string& folder) {
    auto lift = [&](std::string& p) { p = p == "/" ? folder : folder + p; };
    for (auto& row : result.rows) {
        lift(row.path);
        if (row.oldPath) lift(*row.oldPath);
    }
}
void rowsToFolder(DiffResult& result, const std::string& folder) {
    auto lower = [&](std::string& p) { p = p == folder ? std::string("/") : p.substr(folder.size()); };
    for (auto& row : result.rows) {
        lower(row.path);
        if (row.oldPath) lower(*row.oldPath);
    }
}

// A comparison walks its trees only while its user holds at most 32 MiB of
// answers (or all users leave that much more): it waits a moment for a
// client that reads them, and a user whose answers wait unread is refused
// before any tree is read, so refused walks never pile up beside them.
constexpr size_t kRoomBeforeAWalk = daemon::Session::kLoneFrameBytesPerUser - (32u << 20);
constexpr std::chrono::seconds kWalkWait{2};
bool mayBeginComparison(const MethodCall& c) {
    // Nobody to answer: a connection that ended while the call waited
    // walks nothing (its answers no longer count, so it would pass).
    if (c.responder.peerGone()) return false;
    const auto giveUpAt = std::chrono::steady_clock::now() + kWalkWait;
    while (!c.responder.mayBeginReply(kRoomBeforeAWalk)) {
        if (c.responder.peerGone()) return false;
        if (std::chrono::steady_clock::now() >= giveUpAt) {
            c.responder.fail(daemon::replyBytesError());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The answer: the result, its text and its frame count toward the caller's
// reply bytes while they are made, and are refused past the caller's share.
void replyComparison(const MethodCall& c, DiffResult result, const Error& tooLarge) {
    // The text is written while the rows live (their strings about as
    // large as it), and the frame made from it once they are gone.
    const size_t textBytes = approximateDiffResultJSONBytes(result);
    const size_t rowBytes = result.rows.size() * sizeof(DiffResult::Row) +
                            result.treeEntries.size() * sizeof(DiffResult::TreeEntry) + textBytes;
    const size_t frameBytes = xpc::base64Length(textBytes);
    if (c.responder.peerGone()) {
        // The connection ended during the walk: nobody would read the text.
        result = DiffResult();
    } else if (!c.responder.holdReplyWork(textBytes + std::max(rowBytes, frameBytes))) {
        result = DiffResult();
        c.responder.fail(daemon::replyBytesError());
    } else {
        // A text of tens of MiB takes seconds: it stops when the connection ends.
        auto text = encodeDiffResultJSON(result, [&c] { return c.responder.peerGone(); });
        // The rows go before the frame is made from their text.
        result = DiffResult();
        if (text) replyData(c.responder, *text, std::nullopt, tooLarge);
    }
    // The walk and the rows were freed in small pieces, which the heaps
    // keep: without this the helper stays grown past what its users hold.
    if (textBytes >= daemon::Session::kSmallReplyBytes) runtime::returnFreedHeap();
}

}  // namespace

bool isValidLocalComparisonPath(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.find("/../") == std::string_view::npos &&
           path.find('\0') == std::string_view::npos && path.size() < 4096;
}

Result<DiffResult> compareLocalPathsForCaller(const std::string& pathA, const std::string& pathB,
                                              bool applyExclusions, const std::optional<std::string>& subtreePath,
                                              std::optional<uint32_t> peerUID, const LocalComparisonSources& sources) {
    if (!peerUID) return unknownCallerError();
    auto& checks = sources.checks ? *sources.checks : daemon::PeerAuthorization::shared();
    // Passed on to the scanner, whose exclusion rules match its components.
    if (subtreePath && !isValidAbsolutePath(*subtreePath)) return malformedLocalPathError();
    for (const auto* path : {&pathA, &pathB})
        if (auto checked = checkLocalPath(*path, *peerUID, checks); !checked.ok()) return checked.error();
    if (!sources.history) return noHistoryError();
    const auto slot = comparisonSlots().take(*peerUID);
    if (!slot.held())
        return internalError("Another comparison of yours is still running; try again when it has finished.");
    // This thread reads every file's extents; the scan's threads go idle too.
    dirlist::ThreadIdleIO idle(true);
    auto folderA = openCheckedFolder(pathA, *peerUID, checks);
    if (!folderA.ok()) return folderA.takeError();
    auto folderB = openCheckedFolder(pathB, *peerUID, checks);
    if (!folderB.ok()) return folderB.takeError();
    // What the caller cannot reach in either tree is left unread: the
    // rows below it would all go, and root's scan of them would hold them all.
    auto result = sources.history->compareLocalPaths(
        {std::move(*folderA), pathA}, {std::move(*folderB), pathB}, applyExclusions, subtreePath,
        *peerUID != 0 ? daemon::PeerAuthorization::searchBarredByModeBits(*peerUID) : std::function<bool(int)>(),
        sources.isCancelled);
    if (!result.ok()) return result.takeError();
    if (sources.isCancelled && sources.isCancelled()) return cancelledOperationError();
    // Root scanned both trees: each row's folders are asked as the caller.
    if (*peerUID != 0)
        if (auto kept = keepReadableRows(*result, pathA, pathB, *peerUID, checks); !kept.ok()) return kept.error();
    return result;
}

Result<DiffResult> compareSubtreeForCaller(const std::string& volumeUUID, const std::string& folder, uint64_t xidA,
                                           uint64_t xidB, const HistoryQuerySources& sources) {
    if (!isValidVolumeUUID(volumeUUID) || !isValidAbsolutePath(folder)) return internalError("Malformed volume or path");
    // The access check and the rows' lift to volume paths need the stored
    // spelling: "/mine/." is "/mine".
    const std::string path = volumes::FinderRootPolicy::standardizedPath(folder);
    if (!sources.history) return noHistoryError();
    auto volume = sources.resolveVolume(volumeUUID);
    if (!volume.ok()) return volume.takeError();
    auto visibility = sources.visibility(*volume);
    if (!visibility.ok()) return visibility.takeError();
    // As every listing of names: rows below a tree the caller sees nothing
    // of are refused unjudged, so a folder of hidden names costs what one
    // that never existed costs.
    if (!visibility->seesEverything()) visibility->hiddenTreesOfHistory();
    if (auto allowed = requireHistoryReadAccess(*visibility, *volume, path, kCompareHistory); !allowed.ok())
        return allowed.error();
    // Judged as the rows are read: rows the caller cannot see are never
    // all held at once.
    auto result = visibility->seesEverything()
                      ? sources.history->compareSubtree(volumeUUID, path, xidA, xidB)
                      : sources.history->compareSubtree(
                            volumeUUID, path, xidA, xidB,
                            [&](const std::vector<std::string_view>& paths) { return visibility->visible(paths); });
    if (!result.ok()) return result.takeError();
    // Private subfolders of a readable folder: their rows go.
    if (!visibility->seesEverything()) {
        const bool nested = path != "/";
        if (nested) rowsToVolume(*result, path);
        auto filtered = visibility->filter(*result);
        if (nested) rowsToFolder(*result, path);
        if (!filtered.ok()) return filtered.error();
    }
    return result;
}

void registerLocalComparisonMethods(daemon::Dispatcher& dispatcher, ServiceContext& context) {
    auto& environment = context.environment;
    serveQueued(dispatcher, protocol::sel::compareLocalPaths,
                {.queue = WorkQueue::query, .perUser = &comparisonGate()},
                [&environment](MethodCall& c) {
                    if (!mayBeginComparison(c)) return;
                    auto answer = compareLocalPathsForCaller(
                        c.text(0), c.text(1), c.boolean(2), c.optionalText(3), c.service->peerUID,
                        {.history = environment.history, .isCancelled = [&c] { return c.responder.peerGone(); }});
                    if (!answer.ok()) {
                        // A walk stopped for a caller who has gone may have
                        // held much, freed in small pieces.
                        if (isCancelledOperationError(answer.error())) runtime::returnFreedHeap();
                        return c.responder.fail(answer.error());
                    }
                    replyComparison(c, std::move(*answer),
                                    comparisonTooLargeError("Compare a folder inside these two instead."));
                });
    serveQueued(dispatcher, protocol::sel::compareSubtree,
                {.queue = WorkQueue::query, .perUser = &comparisonGate()},
                [&environment](MethodCall& c) {
                    if (!mayBeginComparison(c)) return;
                    auto answer = compareSubtreeForCaller(c.text(0), c.text(1), c.uint64(2), c.uint64(3),
                                                          historyQuerySources(*c.service, environment));
                    if (!answer.ok()) return c.responder.fail(answer.error());
                    replyComparison(c, std::move(*answer),
                                    comparisonTooLargeError(
                                        "Compare a folder inside this one, or two snapshots closer together."));
                });
}

}  // namespace tr::service
