// Which paths of a history answer the caller may see. Root and
// administrators see everything. Anyone else sees a path only when it lies
// outside other users' homes and the kernel lets them read and search its
// folder on the live volume now; a folder that is gone (or recreated: not the
// folder the index holds) counts only when its nearest ancestor that is
// still the indexed folder is theirs. The index keeps no permissions of old
// versions, so the live folder stands for them: this errs on hiding.
//
// Every method that answers paths from the history or from a scan filters
// through here, after the manager answered and before anything is written
// for the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helper/daemon/PeerAuthorization.hpp"
#include "helper/daemon/PeerVisibility.hpp"
#include "shared/core/Result.hpp"
#include "shared/diff/DiffResult.hpp"

namespace tr::apfs {
struct VolumeInfo;
}
namespace tr::history {
class SnapshotHistoryManager;
}

namespace tr::service {

class HelperService;

class HistoryVisibility {
public:
    struct Caller {
        std::optional<uint32_t> uid;
        bool administrator = false;
    };

    // Code 1099 for a caller without a uid or with one the account database
    // does not know: such a caller never gets an unfiltered answer.
    static Result<HistoryVisibility> forCaller(Caller caller, std::string mountPoint,
                                               daemon::PeerAuthorization& checks = daemon::PeerAuthorization::shared(),
                                               daemon::PeerVisibility& homes = daemon::PeerVisibility::shared());
    static Result<HistoryVisibility> forService(const HelperService& service, std::string mountPoint);
    // The same, with the volume's index: a live folder stands in for a
    // path's history only when it is the folder the index holds.
    static Result<HistoryVisibility> forService(const HelperService& service, const apfs::VolumeInfo& volume,
                                                std::shared_ptr<history::SnapshotHistoryManager> history);

    // The head state's inode of each folder path (relative to the volume);
    // a path the head does not hold as a folder is absent.
    using IndexedFolders =
        std::function<Result<std::map<std::string, uint64_t>>(const std::vector<std::string>& folders)>;
    // Once set, a folder whose live path differs from the indexed one at any
    // level (gone, recreated, replaced) counts as deleted: visible only when
    // its nearest folder that is still the indexed one is readable,
    // searchable and owned by the caller.
    void useIndexedFolders(IndexedFolders indexed) { indexed_ = std::move(indexed); }
    // For folders that count as deleted (relative to the volume): whether
    // the caller could open every folder on the way to each, as the newest
    // snapshot that holds it had them. Once set, it decides instead of the
    // owner of the folder that stands in.
    using DeletedFolders = std::function<Result<std::vector<bool>>(const std::vector<std::string>& folders)>;
    void useDeletedFolderCheck(DeletedFolders check) { deleted_ = std::move(check); }
    // For folders (relative to the volume): whether the caller could open
    // each folder that stood at the path before it or a folder above it was
    // replaced, as the last snapshot before the replacement had it. Once
    // set, a folder is shown only when these are open too.
    void useEarlierFolderCheck(DeletedFolders check) { earlier_ = std::move(check); }
    // That check for one folder; true when none is set.
    Result<bool> earlierFoldersOpen(std::string_view folder);
    // For a folder that is gone (relative to the volume; its parent is
    // still the indexed folder): whether the caller could neither list it
    // nor pass through it in any of the snapshots that held it, so that
    // nothing in it or below it shows; nothing when that could not be told
    // (a check that did not answer). The definite verdicts are kept for the
    // caller and volume a while, so a later call knows such trees before it
    // reads. A folder marked `gone` that more snapshots judge than one check
    // mounts is judged in parts over queries; a present one is left
    // undecided (its folders are the caller's own walk's).
    using DeletedTreeCheck = std::function<Result<std::vector<std::optional<bool>>>(
        const std::vector<std::string>& folders, const std::vector<bool>& gone)>;
    void useDeletedTreeCheck(std::string volumeUUID, DeletedTreeCheck check) {
        treeVolume_ = std::move(volumeUUID);
        deletedTree_ = std::move(check);
    }
    // Trees of gone folders that hide all below them from the caller: at
    // the first call those known before this query that are still gone,
    // then each learned since the last call.
    std::vector<std::string> hiddenDeletedTrees();
    static constexpr double kDeletedTreeSeconds = 60;
    // How long a caller's verdicts stand: kDeletedTreeSeconds, or what a
    // test installation sets (TESSARUNE_TEST_VERDICT_SECONDS).
    static double verdictSeconds();
    // The folders the state of a snapshot held that changed away since
    // (deleted, replaced), the outermost of them; none when too many did.
    using ChangedFolders = std::function<Result<std::optional<std::vector<std::string>>>(uint64_t xid)>;
    void useChangedFolders(ChangedFolders folders) { changedFolders_ = std::move(folders); }
    // Before a search of the snapshot `xid` reads: those trees and the trees
    // of that state's gone folders, each lifted to the nearest folder above
    // it the caller cannot pass now, that the caller could pass in none of
    // the snapshots that held them. Nothing a query asks changes them, so a
    // query matching only names there costs what one matching nothing
    // costs, on its first asking too.
    // Every tree it answers hides all below it for the rest of this query:
    // `visible` refuses such paths unjudged.
    std::vector<std::string> hiddenTreesOfState(uint64_t xid);
    // The same for every version: the trees of every folder that changed
    // away. Every listing of names decides them before it reads, so that
    // what it reads there costs no check.
    std::vector<std::string> hiddenTreesOfHistory() { return hiddenTreesOfState(0); }
    // After a read: the outermost present folders the caller could not
    // pass, met in it, that the caller could pass in none of the snapshots
    // that held them either, are kept a minute with the gone trees' verdicts
    // (at most this many a read). Before a later read each still hides all
    // below it while the caller cannot pass it: learned at its first asking.
    // Such a folder the caller cannot pass now hides all below it by the
    // live folders alone, whatever the snapshots had it (however many held
    // it), when it and every folder the head holds below it are the indexed
    // ones, none at or above it ever changed away, and each that changed
    // away below it is a gone tree the caller could pass in none of the
    // snapshots that held it: no mount when none did.
    void learnClosedTreesMet();
    static constexpr size_t kClosedTreesLearnedAtMost = 16;
    // The head's folders with their inodes, the shallowest first, at most
    // `atMost`.
    using SweptFolders =
        std::function<Result<std::vector<std::pair<std::string, uint64_t>>>(size_t atMost)>;
    void useSweptFolders(SweptFolders folders) { sweptFolders_ = std::move(folders); }
    // At the caller's first call on the volume, and again once its verdicts
    // are stale, whatever the call asks: the caller's walk to the head's
    // folders (at most kSweptFoldersAtMost, the outermost first) names the
    // present folders it cannot pass, and those (at most kSweptTreesAtMost)
    // and the gone trees of every version are decided and kept, as a read
    // that met them would. So whether a folder is closed to the caller costs
    // the same whether or not a query matches a name in it. Every listing
    // runs it before it reads (hiddenTreesOfState).
    void sweepClosedTrees();
    static constexpr size_t kSweptFoldersAtMost = 4096;
    static constexpr size_t kSweptTreesAtMost = 64;
    // Whether the path lies below a tree decided before the read.
    bool belowTreeHiddenBeforeRead(std::string_view path) const;
    // For a path a caller names that lies below such a tree: the caller's
    // walk to its folder, as a path that lies nowhere gets, so that naming
    // a hidden tree's folder costs what naming one that never was costs.
    Status refuseBelowHiddenTree(std::string_view path);
    // Before a folder's children are read (relative to the volume, "/" for
    // its root): whether the caller may see what lies directly in it. Below
    // a tree decided before the read it is refused unjudged, else judged
    // now, so that a folder of hidden names and one that holds nothing cost
    // alike: neither depends on what the read would find.
    Result<bool> childrenVisible(std::string_view folder);
    // Trees decided before one read at most (a caller keeps 256 verdicts).
    static constexpr size_t kTreesDecidedBeforeRead = 64;
    // The snapshots one check of a tree mounts at most; a tree judged by
    // more is decided over several checks, each judging as many more.
    static constexpr size_t kDeletedTreeSnapshotsAtMost = 32;
    // A tree judged by more snapshots is not decided as a whole.
    static constexpr size_t kDeletedTreeJudgesAtMost = 256;
    // How long, and for how many trees a caller, the snapshots that refused
    // the caller a tree judged in parts are kept: no longer than a tree's
    // verdict, since a refusal may have been the machine's (a check thread
    // that could not start).
    static constexpr double kClosedInSnapshotSeconds = kDeletedTreeSeconds;
    static constexpr size_t kTreesJudgedInPartsPerCaller = 32;
    // The folders the head holds below a folder, with their inodes, in path
    // order; none when there are more than `atMost`.
    using HeadFolders = std::function<Result<std::optional<std::vector<std::pair<std::string, uint64_t>>>>(
        const std::string& folder, size_t atMost)>;
    void useHeadFolders(HeadFolders folders) { headFolders_ = std::move(folders); }

    // Folders (relative to the volume) the caller may not search, met on
    // the way to the folders judged since the last call.
    std::vector<std::string> closedFolders() { return std::exchange(closed_, {}); }
    // Whether the caller sees no path the head holds below such a folder:
    // it and every folder above it and below it that the head holds are the
    // indexed ones, so each such path's folder is judged by the live folder,
    // which the closed one bars. A path that is not at the head (a deleted
    // folder's) is judged on its own. False without the index's folders.
    bool isHiddenTree(const std::string& folder);
    static constexpr size_t kHiddenTreeFoldersAtMost = 16384;
    // The folders of one batch the caller's walk refused inside a closed
    // folder for which its tree is decided there and then.
    static constexpr size_t kHiddenTreeFoldersWorthDeciding = 64;

    // Whether the live folder (relative to the volume) is the one the index
    // holds, at every level: only then may the live item stand in for its
    // history. True when no index is known.
    Result<bool> liveFolderIsIndexed(std::string_view folder);

    // lstat of a path on the live volume (absolute), made by the helper for
    // the caller under the caller's deadline: nothing when there is nothing
    // there (or it cannot be looked at), code 1040 when its mount does not
    // answer in time.
    Result<std::optional<struct ::stat>> lookUpLive(const std::string& live);
    // Runs `look(i)` for each live path (absolute) as the helper, grouped by
    // mount, each group on its own thread under the caller's deadline; a
    // group that does not answer fails the call (code 1040). `look` must own
    // what it touches: on a time-out it runs on.
    Status lookAtLive(const std::vector<std::string>& live, std::function<void(size_t)> look);

    bool seesEverything() const { return everything_; }
    uint32_t uid() const { return uid_; }

    // For each path (relative to the volume root, "/a/b"), whether the caller
    // may see it. All folders of the call are checked in one batch; a volume
    // that does not answer fails the call (code 1040) rather than hiding
    // everything silently.
    Result<std::vector<bool>> visible(const std::vector<std::string_view>& paths);

    // Drops the rows and tree entries the caller may not see; a moved row
    // needs both of its paths. The row count becomes the rows kept; the
    // truncation flag stays as the comparison gave it.
    Status filter(DiffResult& result);
    // The same for the rows, and for a tree that is written as it is read:
    // which of its entries the caller may see, empty when they see all.
    Result<std::vector<bool>> filter(DiffResult& result, const SnapshotIndex::SortedEntryList& tree);

    static constexpr double kBaseCheckSeconds = 10;

private:
    HistoryVisibility(bool everything, uint32_t uid, std::string mountPoint, daemon::PeerAuthorization& checks,
                      std::vector<std::string> hidden)
        : everything_(everything), uid_(uid), mountPoint_(std::move(mountPoint)), checks_(&checks),
          hidden_(std::move(hidden)) {}

    std::string liveFolder(std::string_view folder) const;
    // For each folder: the folder to check live and whether its owner must
    // be the caller (a folder that is not the indexed one).
    Result<std::vector<std::pair<std::string, bool>>> standIns(const std::vector<std::string>& folders);
    // Each folder's verdict: those this query judged already as they were,
    // the others in one batch.
    Result<std::vector<bool>> folderVerdicts(const std::vector<std::string>& folders);
    // Drops the rows and tree entries whose paths `keep` marks false, in the
    // order rows (a moved row's path, then its old path), then tree entries.
    static void keepShown(DiffResult& result, const std::vector<bool>& keep);
    // Whether the gone tree hides all below it, judged once per query (and
    // kept a while for the caller).
    Result<bool> deletedTreeHidden(const std::string& tree);
    // The verdict of each folder, uncached.
    Result<std::vector<bool>> judgeFolders(const std::vector<std::string>& folders);
    // The caller's own walk to each live folder (absolute); the folders it
    // may not search go to closed_.
    Result<std::vector<bool>> checkAsCaller(const std::vector<std::string>& live);
    // Which folders the caller's walk refused (`shown` false) are held by
    // the head in a hidden tree, deciding the trees many of them lie in.
    std::vector<bool> inHiddenTrees(const std::vector<std::string>& folders, const std::vector<bool>& shown);
    // The folder, each level above it and every folder the head holds below
    // it are the indexed ones.
    bool treeIsTheIndexedOne(const std::string& folder);
    // Whether each level (a path of the volume) is a folder with its inode
    // on the live volume, looked at through the helper's own walk, no link
    // followed; a level with `keepOpen` stays open for the levels below.
    struct LevelLook {
        std::string level;
        uint64_t inode = 0;
        bool keepOpen = false;
    };
    Result<std::vector<bool>> liveFoldersAre(std::vector<LevelLook> levels);

    bool everything_;
    uint32_t uid_;
    std::string mountPoint_;
    daemon::PeerAuthorization* checks_;
    std::vector<std::string> hidden_;
    IndexedFolders indexed_;
    DeletedFolders deleted_;
    DeletedFolders earlier_;
    HeadFolders headFolders_;
    std::string treeVolume_;
    DeletedTreeCheck deletedTree_;
    ChangedFolders changedFolders_;
    bool knownTreesAsked_ = false;
    std::vector<std::string> treesLearned_;
    template <class Value>
    using PathMap = std::unordered_map<std::string, Value, SnapshotIndex::PathHash, SnapshotIndex::PathEqual>;
    // Folders the caller may not search, met by the checks since the last
    // closedFolders(), and all met in this query.
    std::vector<std::string> closed_;
    std::set<std::string, std::less<>> closedMet_;
    // Each closed folder decided: whether it is a hidden tree, and for a
    // hidden one the folders the head holds below it, sorted.
    PathMap<bool> treeHidden_;
    PathMap<std::vector<std::string>> treeFolders_;
    // Each gone tree decided in this query: whether it hides all below it.
    PathMap<bool> deletedTreeHidden_;
    // The trees decided before the read that hide all below them.
    std::set<std::string, std::less<>> hiddenBeforeRead_;
    std::vector<std::string> decideTreesOfState(uint64_t xid);
    // The hidden trees of that state's gone folders, decided now or before.
    std::vector<std::string> decideGoneTrees(uint64_t xid);
    // learnClosedTreesMet for at most `atMost` outermost closed folders.
    void learnClosedTrees(size_t atMost);
    SweptFolders sweptFolders_;
    bool swept_ = false;
    // While the sweep runs: the inodes of the head's folders it walked, so
    // that the levels of the folders it meets are no read of their own
    // (their replacements are read with the call's own levels, if asked).
    const std::unordered_map<std::string_view, uint64_t>* sweptInodes_ = nullptr;
    // Trees asked before the read in this call that got no verdict.
    std::set<std::string, std::less<>> undecidedBeforeRead_;
    // The present trees learned before that still hide all below them.
    std::vector<std::string> closedTreesKnown();
    // The live rule of learnClosedTreesMet for one present closed folder:
    // true when it tells that the folder hides all below it.
    bool hidesAllBelowByLiveFolders(const std::string& folder);
    // The folders judged in this query: one object serves one call.
    PathMap<bool> verdicts_;
    // Whether each folder level looked at is still the indexed folder.
    PathMap<bool> levelIsIndexed_;
    // Each folder resolved: the length of the folder that stands in for it
    // (its deepest level that is still the indexed folder; 0 for the
    // volume root) and whether it counts as deleted.
    struct StandIn {
        size_t length;
        bool deleted;
    };
    PathMap<StandIn> standInOf_;
    // The helper's own walk of the live levels, kept for the whole call: a
    // later batch reaches its levels from those an earlier one left open.
    struct LevelWalk;
    std::shared_ptr<LevelWalk> levelWalk_;
};

}  // namespace tr::service
