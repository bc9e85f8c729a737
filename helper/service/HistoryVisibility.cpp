#include "helper/service/HistoryVisibility.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "helper/daemon/Administrators.hpp"
#include "helper/daemon/TestInstallation.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/runtime/CallerPresence.hpp"
#include "helper/service/ClosedInSnapshots.hpp"
#include "helper/service/HelperService.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "shared/core/Cancellation.hpp"
#include "shared/core/PathBelow.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/rules/IndexPaths.hpp"
#include "shared/safefs/FolderLevels.hpp"

namespace tr::service {

namespace {

constexpr double kSnapshotCheckSeconds = 10;

using StoredSnapshot = history::SnapshotHistoryStore::StoredSnapshot;

constexpr uint32_t kNoFolder = UINT32_MAX;

// The distinct folders of many paths, each path reduced to the number of its
// folder: a tree of a million paths is judged without a copy of its paths.
class FolderBatch {
public:
    explicit FolderBatch(const std::vector<std::string>& hidden) : hidden_(hidden) {}

    // The folder's number, or kNoFolder for a path never shown (not from
    // the root, or hidden).
    uint32_t add(std::string_view path) {
        if (path.empty() || path[0] != '/') return kNoFolder;
        if (!hidden_.empty() && daemon::PeerVisibility::isHidden(std::string(path), hidden_)) return kNoFolder;
        const std::string_view folder = IndexPaths::parentLevel(path);
        // Paths in order come folder by folder: most ask for the last one.
        if (last_ != kNoFolder && folders_[last_] == folder) return last_;
        auto [it, inserted] = index_.try_emplace(std::string(folder), uint32_t(folders_.size()));
        if (inserted) folders_.emplace_back(folder);
        last_ = it->second;
        return last_;
    }
    const std::vector<std::string>& folders() const { return folders_; }

private:
    const std::vector<std::string>& hidden_;
    std::unordered_map<std::string, uint32_t> index_;
    std::vector<std::string> folders_;
    uint32_t last_ = kNoFolder;
};

// The helper's own mount of a snapshot for checks as a user. A mount made
// now is new: a fence left by a check that overran on an earlier mount at
// that path speaks for that mount, not this one.
Result<history::SnapshotReadMount> mountForChecks(history::SnapshotHistoryManager& history,
                                                  const apfs::VolumeInfo& volume, const StoredSnapshot& snapshot) {
    // Nobody reads the verdicts of a caller who has gone: no mount for it
    // (a mount that fails decides nothing that is kept).
    if (helper::callerGone()) return cancelledOperationError();
    auto mount = history.mountSnapshotForReading(volume, snapshot.name, snapshot.xid);
    if (mount.ok() && mount->mountedHere) daemon::PeerAuthorization::shared().volumeRemounted(mount->path);
    return mount;
}

// Each folder is walked as the user from the root of each snapshot named for
// it, through the helper's own mount of that snapshot: it is open when every
// walk passes. A mount that fails closes its folders; a folder the snapshot
// does not hold passes there only when `absentPasses`.
std::vector<bool> foldersOpenInSnapshots(history::SnapshotHistoryManager& history, const apfs::VolumeInfo& volume,
                                         const std::vector<std::string>& folders,
                                         const std::vector<std::vector<StoredSnapshot>>& holders, uint32_t uid,
                                         bool absentPasses) {
    std::vector<bool> out(folders.size(), true);
    std::map<uint64_t, std::pair<std::string, std::vector<size_t>>> bySnapshot;
    for (size_t i = 0; i < folders.size(); ++i)
        for (const auto& holder : holders[i]) {
            auto& entry = bySnapshot[holder.xid];
            entry.first = holder.name;
            entry.second.push_back(i);
        }
    auto& checks = daemon::PeerAuthorization::shared();
    for (const auto& [xid, held] : bySnapshot) {
        // Folders closed by an earlier snapshot stay closed: one whose
        // folders are all closed already has nothing left to tell.
        if (std::none_of(held.second.begin(), held.second.end(), [&](size_t i) { return bool(out[i]); })) continue;
        auto mount = mountForChecks(history, volume, StoredSnapshot{.xid = xid, .name = held.first});
        auto root = mount.ok() ? SafeFS::openDirectory(mount->path) : Result<SafeFS::Directory>(mount.error());
        for (size_t i : held.second) {
            if (!out[i]) continue;
            if (!root.ok()) {
                out[i] = false;
                continue;
            }
            const std::string relative = folders[i].substr(1);
            struct ::stat status {};
            if (absentPasses && ::fstatat(root->fd(), relative.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOENT)
                continue;
            out[i] = checks
                         .authorizeReadBeneath(*root, relative, true, uid, "read this folder's history", mount->path,
                                               folders[i], kSnapshotCheckSeconds)
                         .ok();
        }
        if (mount.ok()) history.releaseReadMount(*mount);
    }
    return out;
}

// A folder that is gone: as the newest snapshot that holds it had it; none
// hides it.
Result<std::vector<bool>> deletedFoldersOpenTo(history::SnapshotHistoryManager& history,
                                               const apfs::VolumeInfo& volume,
                                               const std::vector<std::string>& folders, uint32_t uid) {
    std::vector<std::vector<StoredSnapshot>> holders(folders.size());
    std::vector<bool> heldSomewhere(folders.size(), false);
    auto newest = history.newestSnapshotsHoldingFolders(volume.uuid, folders);
    if (!newest.ok()) return newest.error();
    // A tree judged in parts that refused the caller in that snapshot
    // refuses every walk below it there: no mount.
    auto& kept = ClosedInSnapshots::shared();
    for (size_t i = 0; i < folders.size(); ++i) {
        if (!(*newest)[i] || kept.closedAtOrAbove(uid, volume.uuid, folders[i], *(*newest)[i])) continue;
        holders[i].push_back(*(*newest)[i]);
        heldSomewhere[i] = true;
    }
    auto out = foldersOpenInSnapshots(history, volume, folders, holders, uid, false);
    for (size_t i = 0; i < folders.size(); ++i) out[i] = out[i] && heldSomewhere[i];
    return out;
}

// The folders that stood at a path before it (or a folder above it) was
// replaced: each as the last snapshot before the replacement had it, since
// their rows are that snapshot's, not the folder's that stands there now.
Result<std::vector<bool>> earlierFoldersOpenTo(history::SnapshotHistoryManager& history,
                                               const apfs::VolumeInfo& volume,
                                               const std::vector<std::string>& folders, uint32_t uid,
                                               history::SnapshotHistoryManager::FolderReplacements& known) {
    auto holders = history.snapshotsBeforeFolderReplacements(volume.uuid, folders, &known);
    if (!holders.ok()) return holders.error();
    return foldersOpenInSnapshots(history, volume, folders, *holders, uid, true);
}

// Whether the caller could open each folder in none of the ready snapshots
// that judge the folders of its tree one by one (the newest snapshot that
// held each), neither to list it nor to pass through it: then none of
// those folders is shown. Undecided when the history cannot tell, too many
// snapshots judge it, one of them cannot be mounted or a check did not
// answer: its folders are then judged one by one, and only a definite
// verdict is kept for later queries. Each snapshot is mounted once for all
// the folders it judges. A gone folder judged by more than
// kDeletedTreeSnapshotsAtMost is judged in parts, newest first, from
// `inPartsBudget` (the query's, for all its checks): undecided until later
// queries have judged the rest (the refusals kept per snapshot), and open
// as soon as one of them lets the caller in.
enum class TreeVerdict { closed, open, undecided };

Result<std::vector<TreeVerdict>> deletedTreesClosedTo(history::SnapshotHistoryManager& history,
                                                      const apfs::VolumeInfo& volume,
                                                      const std::vector<std::string>& folders,
                                                      const std::vector<bool>& gone, uint32_t uid,
                                                      size_t& inPartsBudget) {
    std::vector<TreeVerdict> out(folders.size(), TreeVerdict::closed);
    std::map<uint64_t, std::pair<StoredSnapshot, std::vector<size_t>>> bySnapshot;
    auto judging =
        history.snapshotsJudgingFolderTrees(volume.uuid, folders, HistoryVisibility::kDeletedTreeJudgesAtMost);
    if (!judging.ok()) return judging.error();
    auto& kept = ClosedInSnapshots::shared();
    // Per folder: whether some judge is left for a later check, and the
    // snapshots that refused the caller now (kept when judged in parts).
    std::vector<char> inParts(folders.size(), 0), leftOver(folders.size(), 0);
    std::vector<std::vector<StoredSnapshot>> refused(folders.size());
    for (size_t i = 0; i < folders.size(); ++i) {
        const auto& holders = (*judging)[i];
        if (!holders || holders->empty()) {
            out[i] = TreeVerdict::undecided;
            continue;
        }
        std::vector<StoredSnapshot> pending = *holders;
        if (pending.size() > HistoryVisibility::kDeletedTreeSnapshotsAtMost) {
            if (!gone[i]) {
                out[i] = TreeVerdict::undecided;
                continue;
            }
            inParts[i] = 1;
            const auto known = kept.closedIn(uid, volume.uuid, folders[i]);
            std::erase_if(pending, [&](const StoredSnapshot& s) {
                return std::binary_search(known.begin(), known.end(),
                                          std::pair{s.xid, ClosedInSnapshots::key(s)});
            });
            // The newest first: it judges most of what the head lost last.
            std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.xid > b.xid; });
            // What one query mounts for such trees, all its checks together.
            if (pending.size() > inPartsBudget) {
                pending.resize(inPartsBudget);
                leftOver[i] = 1;
            }
            inPartsBudget -= pending.size();
        }
        for (const auto& holder : pending) {
            auto& entry = bySnapshot[holder.xid];
            entry.first = holder;
            entry.second.push_back(i);
        }
    }
    auto& checks = daemon::PeerAuthorization::shared();
    using Verdict = daemon::PeerAuthorization::Verdict;
    const std::string operation = "read this folder's history";
    for (const auto& [xid, held] : bySnapshot) {
        // A snapshot whose trees are all told already (open, or undecided by
        // a check that did not answer, as for a caller who went) is not
        // mounted: it has nothing left to tell.
        if (std::none_of(held.second.begin(), held.second.end(),
                         [&](size_t i) { return out[i] == TreeVerdict::closed; }))
            continue;
        auto mount = mountForChecks(history, volume, held.first);
        auto root = mount.ok() ? SafeFS::openDirectory(mount->path) : Result<SafeFS::Directory>(mount.error());
        for (const size_t i : held.second) {
            if (out[i] != TreeVerdict::closed) continue;
            if (!root.ok()) {
                out[i] = TreeVerdict::undecided;
                continue;
            }
            // Closed when the caller could neither list it (its own rows)
            // nor pass through it (every row below it).
            const std::string relative = folders[i].substr(1);
            Verdict verdict = checks.checkReadBeneath(*root, relative, true, uid, operation, mount->path,
                                                      folders[i], kSnapshotCheckSeconds)
                                  .verdict;
            if (verdict != Verdict::allowed)
                if (const auto search = checks.checkSearchBeneath(*root, relative, uid, operation, mount->path,
                                                                  folders[i], kSnapshotCheckSeconds)
                                            .verdict;
                    search != Verdict::denied)
                    verdict = search;
            if (verdict == Verdict::allowed) out[i] = TreeVerdict::open;
            else if (verdict == Verdict::unresponsive) out[i] = TreeVerdict::undecided;
            else if (inParts[i]) refused[i].push_back(held.first);
        }
        if (mount.ok()) history.releaseReadMount(*mount);
    }
    for (size_t i = 0; i < folders.size(); ++i) {
        // A refusal stands whatever the other judges said.
        if (inParts[i]) kept.add(uid, volume.uuid, folders[i], refused[i]);
        if (out[i] == TreeVerdict::closed && leftOver[i]) out[i] = TreeVerdict::undecided;
    }
    return out;
}

// Gone trees each caller could not search, per volume, kept a short while
// so that a later query skips them before it reads: a query whose only
// matches lie there then costs what one matching nothing costs. A verdict
// that went stale meanwhile (a snapshot deleted) errs on hiding.
class KnownDeletedTrees {
public:
    static KnownDeletedTrees& shared() {
        static auto* known = new KnownDeletedTrees();
        return *known;
    }
    std::optional<bool> verdict(uint32_t uid, const std::string& volume, const std::string& tree) {
        std::lock_guard lock(lock_);
        const auto key = keys_.find({uid, volume});
        if (key == keys_.end()) return std::nullopt;
        const auto it = key->second.find(tree);
        if (it == key->second.end() || !fresh(it->second.at)) return std::nullopt;
        return it->second.hidden;
    }
    void learn(uint32_t uid, const std::string& volume, const std::string& tree, bool hidden) {
        std::lock_guard lock(lock_);
        auto& trees = keys_[{uid, volume}];
        if (trees.size() >= kTreesPerCaller) {
            std::erase_if(trees, [&](const auto& entry) { return !fresh(entry.second.at); });
            if (trees.size() >= kTreesPerCaller) trees.erase(trees.begin());
        }
        trees.insert_or_assign(tree, Verdict{hidden, Clock::now()});
    }
    std::vector<std::string> hidden(uint32_t uid, const std::string& volume) {
        std::lock_guard lock(lock_);
        std::vector<std::string> out;
        const auto key = keys_.find({uid, volume});
        if (key == keys_.end()) return out;
        for (const auto& [tree, verdict] : key->second)
            if (verdict.hidden && fresh(verdict.at)) out.push_back(tree);
        return out;
    }

private:
    using Clock = std::chrono::steady_clock;
    // Each caller's share: a user who walks many gone trees keeps a bounded list.
    static constexpr size_t kTreesPerCaller = 256;
    struct Verdict {
        bool hidden;
        Clock::time_point at;
    };
    static bool fresh(Clock::time_point at) {
        return Clock::now() - at < std::chrono::duration<double>(HistoryVisibility::verdictSeconds());
    }
    std::mutex lock_;
    std::map<std::pair<uint32_t, std::string>, std::map<std::string, Verdict>> keys_;
};

// What a volume's history answers alike for every caller and every query,
// per volume and key: reading it tells nothing of what a query matches. It
// changes only when the helper writes the history, so an entry stands while
// the store has counted no commit since the read that filled it began (a
// count taken before that read, so a commit it missed is counted after):
// a caller whose sweep comes due again reads none of it while the history
// stays as it was (each such read is a wait for a reader behind the users
// who keep the readers busy).
template <class Value>
class VolumeReadCache {
public:
    using Read = std::function<Value(sqlite3*)>;
    Result<Value> get(history::SnapshotHistoryManager& history, const std::string& volume, uint64_t key,
                      const Read& read) {
        auto& store = history.store();
        if (const auto commits = store.commitsSoFar()) {
            std::lock_guard lock(lock_);
            const auto it = states_.find({volume, key});
            if (it != states_.end() && it->second.commits == *commits) return it->second.value;
        }
        Value value{};
        std::optional<uint64_t> readAfter;
        auto done = history::captureFailure([&] {
            value = store.withConsistentRead({}, [&](sqlite3* connection) {
                readAfter = store.commitsBeforeThisRead();
                return read(connection);
            });
        });
        if (!done.ok()) return done.error();
        if (!readAfter) return value;
        std::lock_guard lock(lock_);
        // Any user can ask at any snapshot: a few megabytes at most. Those
        // read before the last commit go first.
        if (states_.size() >= kStatesAtMost) {
            const auto commits = store.commitsSoFar();
            std::erase_if(states_, [&](const auto& entry) { return entry.second.commits != commits; });
            if (states_.size() >= kStatesAtMost) states_.clear();
        }
        states_.insert_or_assign(std::pair{volume, key}, State{value, *readAfter});
        return value;
    }

private:
    static constexpr size_t kStatesAtMost = 32;
    struct State {
        Value value;
        uint64_t commits = 0;
    };
    std::mutex lock_;
    std::map<std::pair<std::string, uint64_t>, State> states_;
};

// The folders each snapshot's state held that changed away since: none when
// more changed away than this (left to the per-row rule).
constexpr size_t kChangedFoldersAtMost = 4096;
VolumeReadCache<std::optional<std::vector<std::string>>>& changedFolderCache() {
    static auto* cache = new VolumeReadCache<std::optional<std::vector<std::string>>>();
    return *cache;
}

// The head's folders with their inodes, the shallowest first, that a
// caller's sweep walks.
using FolderInodes = std::vector<std::pair<std::string, uint64_t>>;
VolumeReadCache<FolderInodes>& sweptFolderCache() {
    static auto* cache = new VolumeReadCache<FolderInodes>();
    return *cache;
}

// When each caller's closed trees of a volume were last swept: again once
// the verdicts of that sweep are stale.
class ClosedTreeSweeps {
public:
    static ClosedTreeSweeps& shared() {
        static auto* sweeps = new ClosedTreeSweeps();
        return *sweeps;
    }
    bool due(uint32_t uid, const std::string& volume) {
        std::lock_guard lock(lock_);
        const auto it = swept_.find({uid, volume});
        return it == swept_.end() || !fresh(it->second);
    }
    void done(uint32_t uid, const std::string& volume) {
        std::lock_guard lock(lock_);
        if (swept_.size() >= kCallersAtMost) {
            std::erase_if(swept_, [&](const auto& entry) { return !fresh(entry.second); });
            // Every caller swept within the minute: the one swept longest
            // ago is swept again at its next call, whatever its uid.
            if (swept_.size() >= kCallersAtMost)
                swept_.erase(std::min_element(swept_.begin(), swept_.end(), [](const auto& a, const auto& b) {
                    return a.second < b.second;
                }));
        }
        swept_.insert_or_assign(std::pair{uid, volume}, Clock::now());
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kCallersAtMost = 4096;
    static bool fresh(Clock::time_point at) {
        return Clock::now() - at < std::chrono::duration<double>(HistoryVisibility::verdictSeconds());
    }
    std::mutex lock_;
    std::map<std::pair<uint32_t, std::string>, Clock::time_point> swept_;
};

}  // namespace

Result<HistoryVisibility> HistoryVisibility::forCaller(Caller caller, std::string mountPoint,
                                                       daemon::PeerAuthorization& checks,
                                                       daemon::PeerVisibility& homes) {
    if (caller.uid && (*caller.uid == 0 || caller.administrator))
        return HistoryVisibility(true, *caller.uid, std::move(mountPoint), checks, {});
    if (!caller.uid || !daemon::lookUpUser(*caller.uid)) return unknownCallerError();
    auto hidden = homes.hiddenPrefixes(*caller.uid, mountPoint);
    return HistoryVisibility(false, *caller.uid, std::move(mountPoint), checks, std::move(hidden));
}

Result<HistoryVisibility> HistoryVisibility::forService(const HelperService& service, std::string mountPoint) {
    return forCaller({service.peerUID, service.peerIsAdministrator}, std::move(mountPoint));
}

Result<HistoryVisibility> HistoryVisibility::forService(const HelperService& service, const apfs::VolumeInfo& volume,
                                                        std::shared_ptr<history::SnapshotHistoryManager> history) {
    auto visibility = forService(service, volume.mountPoint);
    if (!visibility.ok() || !history || visibility->seesEverything()) return visibility;
    // The levels of this answer's folders read so far: a level shared by
    // the folders of later batches is read once. Read with the folders'
    // inodes, before the looks at the live folders that come between.
    auto known = std::make_shared<history::SnapshotHistoryManager::FolderReplacements>();
    visibility->useIndexedFolders([history, uuid = volume.uuid, known](const std::vector<std::string>& folders) {
        return history->indexedFolderInodes(uuid, folders, known.get());
    });
    visibility->useDeletedFolderCheck([history, volume, uid = visibility->uid()](
                                          const std::vector<std::string>& folders) -> Result<std::vector<bool>> {
        return deletedFoldersOpenTo(*history, volume, folders, uid);
    });
    // The snapshots this query mounts for trees judged in parts.
    auto inPartsBudget = std::make_shared<size_t>(HistoryVisibility::kDeletedTreeSnapshotsAtMost);
    visibility->useDeletedTreeCheck(volume.uuid, [history, volume, uid = visibility->uid(), inPartsBudget](
                                                     const std::vector<std::string>& folders,
                                                     const std::vector<bool>& gone)
                                                     -> Result<std::vector<std::optional<bool>>> {
        auto verdicts = deletedTreesClosedTo(*history, volume, folders, gone, uid, *inPartsBudget);
        if (!verdicts.ok()) return verdicts.error();
        std::vector<std::optional<bool>> out;
        out.reserve(verdicts->size());
        for (const TreeVerdict verdict : *verdicts)
            out.push_back(verdict == TreeVerdict::undecided ? std::nullopt
                                                            : std::optional<bool>(verdict == TreeVerdict::closed));
        return out;
    });
    visibility->useChangedFolders([history, uuid = volume.uuid](uint64_t xid) {
        return changedFolderCache().get(*history, uuid, xid, [&](sqlite3* connection) {
            return history->store().foldersChangedAwaySince(connection, uuid, xid, kChangedFoldersAtMost);
        });
    });
    visibility->useSweptFolders([history, uuid = volume.uuid](size_t atMost) {
        return sweptFolderCache().get(*history, uuid, atMost, [&](sqlite3* connection) {
            return history->store().headFoldersShallowestFirst(connection, uuid, atMost);
        });
    });
    visibility->useHeadFolders([history, uuid = volume.uuid](const std::string& folder, size_t atMost) {
        return history->headFoldersBelow(uuid, folder, atMost);
    });
    visibility->useEarlierFolderCheck([history, volume, uid = visibility->uid(), known](
                                          const std::vector<std::string>& folders) -> Result<std::vector<bool>> {
        return earlierFoldersOpenTo(*history, volume, folders, uid, *known);
    });
    return visibility;
}

struct HistoryVisibility::LevelWalk {
    explicit LevelWalk(const std::string& mountPoint)
        : top(::open(mountPoint.empty() ? "/" : mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
          walk(top.get(), O_NOFOLLOW) {}
    UniqueFd top;
    FolderLevels walk;
};

Status HistoryVisibility::lookAtLive(const std::vector<std::string>& live, std::function<void(size_t)> look) {
    if (live.empty()) return {};
    const auto keys = checks_->throttleKeys(live);
    std::map<std::string, std::vector<size_t>> byKey;
    for (size_t i = 0; i < live.size(); ++i) byKey[keys[i]].push_back(i);
    const double timeout = kBaseCheckSeconds + static_cast<double>(live.size()) / 1000.0;
    auto shared = std::make_shared<std::function<void(size_t)>>(std::move(look));
    for (auto& [key, indices] : byKey) {
        std::vector<std::string> paths;
        paths.reserve(indices.size());
        for (const size_t i : indices) paths.push_back(live[i]);
        const auto verdict = checks_->lookOnBehalf(
            key, paths.front(), uid_, timeout,
            [shared, paths, indices = std::move(indices)](const daemon::PeerAuthorization::LookAt& lookAt) {
                for (size_t n = 0; n < indices.size(); ++n) {
                    lookAt(paths[n]);
                    (*shared)(indices[n]);
                }
            });
        if (verdict == daemon::PeerAuthorization::Verdict::unresponsive)
            return daemon::volumeUnresponsiveShortError("see its changed paths", paths.front());
    }
    return {};
}

Result<std::optional<struct ::stat>> HistoryVisibility::lookUpLive(const std::string& live) {
    auto found = std::make_shared<std::optional<struct ::stat>>();
    auto looked = lookAtLive({live}, [found, live](size_t) {
        struct ::stat st {};
        if (::lstat(live.c_str(), &st) == 0) *found = st;
    });
    if (!looked.ok()) return looked.error();
    return *found;
}

Result<std::vector<bool>> HistoryVisibility::liveFoldersAre(std::vector<LevelLook> levels) {
    if (levels.empty()) return std::vector<bool>{};
    if (!levelWalk_) {
        // Opening the volume's own root is a look too.
        auto walk = std::make_shared<std::shared_ptr<LevelWalk>>();
        auto opened = lookAtLive({liveFolder("")}, [walk, mountPoint = mountPoint_](size_t) {
            *walk = std::make_shared<LevelWalk>(mountPoint);
        });
        if (!opened.ok()) return opened.error();
        levelWalk_ = *walk;
    }
    if (!levelWalk_->top) return std::vector<bool>(levels.size(), false);
    std::vector<std::string> live;
    live.reserve(levels.size());
    for (const auto& l : levels) live.push_back(liveFolder(l.level));
    auto answers = std::make_shared<std::vector<char>>(levels.size(), 0);
    auto asked = std::make_shared<std::vector<LevelLook>>(std::move(levels));
    // Each group's thread walks from the levels left open before it; one
    // stuck on a mount keeps this walk, and the next look starts anew.
    auto looked = lookAtLive(live, [answers, asked, walkOwner = levelWalk_, live](size_t i) {
        const LevelLook& look = (*asked)[i];
        FolderLevels& walk = walkOwner->walk;
        struct ::stat st {};
        bool found = false;
        auto components = plainComponents(look.level);
        if (components && !components->empty() && components->size() <= FolderLevels::kMostLevels) {
            if (look.keepOpen) {
                const int fd = walk.reach(*components);
                found = fd >= 0 && ::fstat(fd, &st) == 0;
            } else {
                // Only looked at from the open level above: one open fewer.
                const std::string name(components->back());
                components->pop_back();
                const int fd = walk.reach(*components);
                found = fd >= 0 && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            }
        } else {
            found = ::lstat(live[i].c_str(), &st) == 0;
        }
        (*answers)[i] = found && S_ISDIR(st.st_mode) && static_cast<uint64_t>(st.st_ino) == look.inode;
    });
    if (!looked.ok()) {
        levelWalk_.reset();
        return looked.error();
    }
    return std::vector<bool>(answers->begin(), answers->end());
}

Result<std::vector<std::pair<std::string, bool>>> HistoryVisibility::standIns(
    const std::vector<std::string>& folders) {
    std::vector<std::pair<std::string, bool>> out;
    out.reserve(folders.size());
    if (!indexed_) {
        for (const auto& f : folders) out.emplace_back(liveFolder(f), false);
        return out;
    }
    // Every level of every folder, judged once per query. A level is only
    // ever judged with all the levels above it, so a folder's new levels
    // are those below the deepest one judged: deep folders are not split
    // into every level again.
    std::vector<std::string> levels;
    {
        std::unordered_set<std::string_view> fresh;
        for (const auto& f : folders)
            for (std::string_view level = f; !level.empty(); level = IndexPaths::parentLevel(level)) {
                if (levelIsIndexed_.contains(level) || !fresh.insert(level).second) break;
                levels.emplace_back(level);
            }
    }
    std::sort(levels.begin(), levels.end());
    if (!levels.empty()) {
        // The sweep's levels from the folders it walked; one that list
        // lacks may still be a folder of the head (past its bound).
        std::vector<std::string> asked;
        std::map<std::string, uint64_t> swept;
        for (const auto& level : levels) {
            if (sweptInodes_)
                if (const auto it = sweptInodes_->find(level); it != sweptInodes_->end()) {
                    swept.emplace(level, it->second);
                    continue;
                }
            asked.push_back(level);
        }
        auto inodes = asked.empty() ? Result<std::map<std::string, uint64_t>>(std::move(swept)) : indexed_(asked);
        if (!inodes.ok()) return inodes.error();
        if (!asked.empty()) inodes->merge(swept);
        // Each level from the open one above it, links not followed: a
        // level that is a link is not the indexed folder, and nothing
        // below it is asked. A level with none of this batch below it is
        // left closed.
        std::vector<LevelLook> looks;
        std::vector<size_t> lookedAt;
        for (size_t l = 0; l < levels.size(); ++l) {
            const auto& level = levels[l];
            const auto it = inodes->find(level);
            if (it == inodes->end()) continue;
            const std::string below = level + "/";
            const auto next = std::lower_bound(levels.begin(), levels.end(), below);
            looks.push_back({level, it->second, next != levels.end() && next->starts_with(below)});
            lookedAt.push_back(l);
        }
        auto same = liveFoldersAre(std::move(looks));
        if (!same.ok()) return same.error();
        std::vector<bool> isSame(levels.size(), false);
        for (size_t k = 0; k < lookedAt.size(); ++k) isSame[lookedAt[k]] = (*same)[k];
        for (size_t l = 0; l < levels.size(); ++l) levelIsIndexed_.emplace(levels[l], isSame[l]);
    }
    for (const auto& f : folders) {
        // From the nearest folder above resolved already (the volume root is
        // always itself) down to this one, each resolved once per query.
        std::vector<std::string_view> below;
        StandIn at{0, false};
        for (std::string_view level = f; !level.empty(); level = IndexPaths::parentLevel(level)) {
            if (const auto known = standInOf_.find(level); known != standInOf_.end()) {
                at = known->second;
                break;
            }
            below.push_back(level);
        }
        for (auto level = below.rbegin(); level != below.rend(); ++level) {
            if (!at.deleted) {
                const auto known = levelIsIndexed_.find(*level);
                if (known != levelIsIndexed_.end() && known->second) at.length = level->size();
                else at.deleted = true;
            }
            standInOf_.emplace(std::string(*level), at);
        }
        out.emplace_back(liveFolder(std::string_view(f).substr(0, at.length)), at.deleted);
    }
    return out;
}

Result<bool> HistoryVisibility::liveFolderIsIndexed(std::string_view folder) {
    auto checked = standIns({std::string(folder)});
    if (!checked.ok()) return checked.error();
    return !(*checked)[0].second;
}

std::string HistoryVisibility::liveFolder(std::string_view folder) const {
    if (folder.empty()) return mountPoint_;
    if (mountPoint_ == "/") return std::string(folder);
    std::string out = mountPoint_;
    out.append(folder);
    return out;
}

Result<std::vector<bool>> HistoryVisibility::visible(const std::vector<std::string_view>& paths) {
    if (everything_) return std::vector<bool>(paths.size(), true);
    FolderBatch batch(hidden_);
    std::vector<uint32_t> folderOfPath;
    folderOfPath.reserve(paths.size());
    // Below a tree decided before the read nothing is judged: such a path
    // costs what a path that matched nothing costs.
    for (const auto path : paths)
        folderOfPath.push_back(belowTreeHiddenBeforeRead(path) ? kNoFolder : batch.add(path));
    auto verdicts = folderVerdicts(batch.folders());
    if (!verdicts.ok()) return verdicts.error();
    std::vector<bool> out(paths.size(), false);
    for (size_t i = 0; i < paths.size(); ++i)
        if (folderOfPath[i] != kNoFolder) out[i] = (*verdicts)[folderOfPath[i]];
    return out;
}

Result<std::vector<bool>> HistoryVisibility::folderVerdicts(const std::vector<std::string>& folders) {
    std::vector<std::string> unjudged;
    for (const auto& folder : folders)
        if (!verdicts_.contains(folder)) unjudged.push_back(folder);
    if (!unjudged.empty()) {
        auto judged = judgeFolders(unjudged);
        if (!judged.ok()) return judged.error();
        for (size_t f = 0; f < unjudged.size(); ++f) verdicts_.emplace(unjudged[f], (*judged)[f]);
    }
    std::vector<bool> out(folders.size());
    for (size_t f = 0; f < folders.size(); ++f) out[f] = verdicts_.at(folders[f]);
    return out;
}

Result<std::vector<bool>> HistoryVisibility::checkAsCaller(const std::vector<std::string>& live) {
    const double timeout = kBaseCheckSeconds + static_cast<double>(live.size()) / 1000.0;
    auto verdicts = checks_->evaluateFolders(mountPoint_, live, uid_, timeout);
    using Verdict = daemon::PeerAuthorization::Verdict;
    if (verdicts.verdict == Verdict::unresponsive)
        return daemon::volumeUnresponsiveShortError("see its changed paths", mountPoint_);
    if (verdicts.verdict != Verdict::allowed) return unknownCallerError();
    // The folders the caller may not search inside the volume: candidates
    // for trees whose rows need no judging.
    for (const auto& folder : verdicts.unsearchable) {
        std::string relative;
        if (mountPoint_ == "/") relative = folder;
        else if (folder.size() > mountPoint_.size() + 1 && folder.starts_with(mountPoint_) &&
                 folder[mountPoint_.size()] == '/')
            relative = folder.substr(mountPoint_.size());
        if (!relative.empty() && closedMet_.insert(relative).second) closed_.push_back(std::move(relative));
    }
    return std::move(verdicts.visible);
}

std::vector<bool> HistoryVisibility::inHiddenTrees(const std::vector<std::string>& folders,
                                                   const std::vector<bool>& shown) {
    std::vector<bool> out(folders.size(), false);
    if (closedMet_.empty() || !headFolders_) return out;
    // Each refused folder's outermost closed level; a tree is worth
    // deciding (a walk of all its folders) for many folders at once.
    std::vector<std::string_view> treeOf(folders.size());
    PathMap<size_t> count;
    for (size_t f = 0; f < folders.size(); ++f) {
        if (shown[f]) continue;
        for (std::string_view level = folders[f]; !level.empty(); level = IndexPaths::parentLevel(level))
            if (closedMet_.contains(level)) treeOf[f] = level;
        if (!treeOf[f].empty()) ++count[std::string(treeOf[f])];
    }
    for (size_t f = 0; f < folders.size(); ++f) {
        if (treeOf[f].empty()) continue;
        const auto it = count.find(treeOf[f]);
        if (it->second < kHiddenTreeFoldersWorthDeciding || !isHiddenTree(it->first)) continue;
        // Only a folder the head holds there is judged by its live folder;
        // one it no longer holds is judged by the snapshots that held it.
        const auto& held = treeFolders_.at(it->first);
        out[f] = folders[f] == it->first || std::binary_search(held.begin(), held.end(), folders[f]);
    }
    return out;
}

Result<std::vector<bool>> HistoryVisibility::judgeFolders(const std::vector<std::string>& folders) {
    // With the index and the snapshots that judge deleted folders, the
    // caller's own walk comes first, on each folder as it stands: a folder
    // that is the indexed one at every level stands for itself, so that
    // walk is its verdict, and a folder it refuses that the head holds
    // inside a hidden tree needs no other look. Otherwise each folder's
    // stand-in is walked.
    const bool callerFirst = indexed_ && deleted_;
    std::vector<bool> shown;
    std::vector<size_t> rest;
    if (callerFirst) {
        std::vector<std::string> live;
        live.reserve(folders.size());
        for (const auto& f : folders) live.push_back(liveFolder(f));
        auto asCaller = checkAsCaller(live);
        if (!asCaller.ok()) return asCaller.error();
        shown = std::move(*asCaller);
        const std::vector<bool> hidden = inHiddenTrees(folders, shown);
        for (size_t f = 0; f < folders.size(); ++f)
            if (!hidden[f]) rest.push_back(f);
    } else {
        for (size_t f = 0; f < folders.size(); ++f) rest.push_back(f);
    }
    std::vector<std::string> resolving;
    resolving.reserve(rest.size());
    for (const size_t f : rest) resolving.push_back(folders[f]);
    auto checked = standIns(resolving);
    if (!checked.ok()) return checked.error();
    if (!callerFirst) {
        std::vector<std::string> live;
        live.reserve(checked->size());
        for (const auto& [folder, deleted] : *checked) live.push_back(folder);
        auto asCaller = checkAsCaller(live);
        if (!asCaller.ok()) return asCaller.error();
        shown = std::move(*asCaller);
    }
    // A folder that is not the indexed one: as the newest snapshot holding
    // it had its folders, else only to the owner of the one that stands in.
    std::vector<std::string> deleted;
    std::vector<size_t> deletedAt;
    std::vector<std::string> owned;
    std::vector<size_t> ownedAt;
    for (size_t r = 0; r < rest.size(); ++r) {
        const auto& [standIn, isDeleted] = (*checked)[r];
        if (!isDeleted) continue;
        const size_t f = rest[r];
        if (deleted_) {
            deleted.push_back(folders[f]);
            deletedAt.push_back(f);
            continue;
        }
        if (!shown[f]) continue;
        owned.push_back(standIn);
        ownedAt.push_back(f);
    }
    if (!owned.empty()) {
        auto ours = std::make_shared<std::vector<char>>(owned.size(), 0);
        auto looked = lookAtLive(owned, [ours, owned, uid = uid_](size_t i) {
            struct ::stat st {};
            (*ours)[i] = ::lstat(owned[i].c_str(), &st) == 0 && st.st_uid == uid;
        });
        if (!looked.ok()) return looked.error();
        for (size_t o = 0; o < owned.size(); ++o) shown[ownedAt[o]] = (*ours)[o];
    }
    // A folder inside a gone tree the caller could search in none of the
    // snapshots that held it: hidden with all its tree, judged once.
    if (!deleted.empty() && deletedTree_) {
        std::vector<std::string> single;
        std::vector<size_t> singleAt;
        for (size_t d = 0; d < deleted.size(); ++d) {
            const std::string& folder = deleted[d];
            const size_t standIn = standInOf_.at(folder).length;
            const std::string tree = folder.substr(0, folder.find('/', standIn + 1));
            auto hidden = deletedTreeHidden(tree);
            if (!hidden.ok()) return hidden.error();
            if (*hidden) {
                shown[deletedAt[d]] = false;
                continue;
            }
            single.push_back(folder);
            singleAt.push_back(deletedAt[d]);
        }
        deleted = std::move(single);
        deletedAt = std::move(singleAt);
    }
    if (!deleted.empty()) {
        auto open = deleted_(deleted);
        if (!open.ok()) return open.error();
        for (size_t d = 0; d < deleted.size(); ++d) shown[deletedAt[d]] = (*open)[d];
    }
    // Rows an earlier folder at the same path held are judged by that folder.
    if (earlier_) {
        std::vector<std::string> kept;
        std::vector<size_t> keptAt;
        for (size_t f = 0; f < folders.size(); ++f)
            if (shown[f]) {
                kept.push_back(folders[f]);
                keptAt.push_back(f);
            }
        if (!kept.empty()) {
            auto open = earlier_(kept);
            if (!open.ok()) return open.error();
            for (size_t k = 0; k < kept.size(); ++k) shown[keptAt[k]] = (*open)[k];
        }
    }
    return shown;
}

Result<bool> HistoryVisibility::deletedTreeHidden(const std::string& tree) {
    if (const auto known = deletedTreeHidden_.find(tree); known != deletedTreeHidden_.end()) return known->second;
    auto& known = KnownDeletedTrees::shared();
    std::optional<bool> hidden = known.verdict(uid_, treeVolume_, tree);
    if (!hidden) {
        auto decided = deletedTree_({tree}, {true});
        if (!decided.ok()) return decided.error();
        const std::optional<bool> verdict = decided->at(0);
        hidden = verdict.value_or(false);
        if (verdict) known.learn(uid_, treeVolume_, tree, *hidden);
    }
    deletedTreeHidden_.emplace(tree, *hidden);
    if (*hidden) treesLearned_.push_back(tree);
    return *hidden;
}

std::vector<std::string> HistoryVisibility::hiddenDeletedTrees() {
    if (everything_ || !deletedTree_ || !indexed_) return {};
    if (std::exchange(knownTreesAsked_, true)) return std::exchange(treesLearned_, {});
    // Those known from before still stand only where the tree is still the
    // outermost gone level: the same look for any query, whatever it asks.
    auto trees = KnownDeletedTrees::shared().hidden(uid_, treeVolume_);
    std::vector<std::string> out;
    if (trees.empty()) return out;
    auto standing = standIns(trees);
    if (!standing.ok()) return out;
    for (size_t t = 0; t < trees.size(); ++t) {
        const auto& tree = trees[t];
        if (!(*standing)[t].second || standInOf_.at(tree).length != IndexPaths::parentLevel(tree).size()) continue;
        deletedTreeHidden_.emplace(tree, true);
        out.push_back(tree);
    }
    return out;
}

std::vector<std::string> HistoryVisibility::hiddenTreesOfState(uint64_t xid) {
    std::vector<std::string> out = decideTreesOfState(xid);
    hiddenBeforeRead_.insert(out.begin(), out.end());
    return out;
}

std::vector<std::string> HistoryVisibility::closedTreesKnown() {
    std::vector<std::string> out;
    if (everything_ || !deletedTree_ || !indexed_) return out;
    auto trees = KnownDeletedTrees::shared().hidden(uid_, treeVolume_);
    if (trees.empty()) return out;
    auto standing = standIns(trees);
    if (!standing.ok()) return out;
    // Present ones, the indexed folders, that the caller cannot pass now:
    // one walk for all of them, the same for any query.
    std::vector<std::string> present, live;
    for (size_t t = 0; t < trees.size(); ++t)
        if (!(*standing)[t].second) {
            present.push_back(trees[t]);
            live.push_back(liveFolder(trees[t]));
        }
    if (present.empty() || !checkAsCaller(live).ok()) return out;
    for (auto& tree : present)
        for (std::string_view level = tree; !level.empty(); level = IndexPaths::parentLevel(level))
            if (closedMet_.contains(level)) {
                out.push_back(std::move(tree));
                break;
            }
    return out;
}

void HistoryVisibility::learnClosedTreesMet() { learnClosedTrees(kClosedTreesLearnedAtMost); }

void HistoryVisibility::learnClosedTrees(size_t atMost) {
    if (everything_ || !deletedTree_ || !indexed_ || closedMet_.empty()) return;
    auto& known = KnownDeletedTrees::shared();
    std::vector<std::string> asking;
    for (const auto& folder : closedMet_) {
        if (asking.size() == atMost) break;
        bool outermost = true;
        for (std::string_view above = IndexPaths::parentLevel(folder); outermost && !above.empty();
             above = IndexPaths::parentLevel(above))
            outermost = !closedMet_.contains(above);
        if (!outermost || known.verdict(uid_, treeVolume_, folder)) continue;
        // Only the indexed folder: one that is not stands for a gone one.
        auto standing = standIns({folder});
        if (!standing.ok() || (*standing)[0].second) continue;
        asking.push_back(folder);
    }
    // The live folders first: a folder they tell costs no mount, and one
    // held by more snapshots than are mounted for a tree is told as well.
    std::erase_if(asking, [&](const std::string& folder) {
        if (!hidesAllBelowByLiveFolders(folder)) return false;
        known.learn(uid_, treeVolume_, folder, true);
        return true;
    });
    if (asking.empty()) return;
    auto decided = deletedTree_(asking, std::vector<bool>(asking.size(), false));
    if (!decided.ok()) return;
    for (size_t a = 0; a < asking.size(); ++a)
        if (const std::optional<bool> verdict = decided->at(a)) known.learn(uid_, treeVolume_, asking[a], *verdict);
}

bool HistoryVisibility::hidesAllBelowByLiveFolders(const std::string& folder) {
    // Every folder the head holds in it is the indexed one, judged by its
    // live folder, which the closed one bars.
    if (!changedFolders_ || !isHiddenTree(folder)) return false;
    auto read = changedFolders_(0);
    if (!read.ok() || !*read) return false;
    // Any other folder the history held below it changed away since: it
    // must be a gone tree the snapshots that held it close. One at or above
    // it hides which folders it held then.
    std::vector<std::string> below;
    for (const auto& changed : **read) {
        if (isAtOrBelow(folder, changed)) return false;
        if (isBelow(changed, folder)) below.push_back(changed);
    }
    if (below.size() > kTreesDecidedBeforeRead) return false;
    auto& known = KnownDeletedTrees::shared();
    std::vector<std::string> asking;
    for (auto& tree : below) {
        const std::optional<bool> verdict = known.verdict(uid_, treeVolume_, tree);
        if (verdict && !*verdict) return false;
        if (!verdict) asking.push_back(std::move(tree));
    }
    if (asking.empty()) return true;
    auto decided = deletedTree_(asking, std::vector<bool>(asking.size(), true));
    if (!decided.ok()) return false;
    bool closed = true;
    for (size_t a = 0; a < asking.size(); ++a) {
        const std::optional<bool> verdict = decided->at(a);
        if (verdict) known.learn(uid_, treeVolume_, asking[a], *verdict);
        closed = closed && verdict.value_or(false);
    }
    return closed;
}

double HistoryVisibility::verdictSeconds() {
    static const double seconds = [] {
        const auto set = daemon::testNumber("TESSARUNE_TEST_VERDICT_SECONDS");
        return set && *set > 0 ? double(*set) : kDeletedTreeSeconds;
    }();
    return seconds;
}

void HistoryVisibility::sweepClosedTrees() {
    if (everything_ || !deletedTree_ || !indexed_ || !sweptFolders_ || std::exchange(swept_, true)) return;
    auto& sweeps = ClosedTreeSweeps::shared();
    if (!sweeps.due(uid_, treeVolume_)) return;
    // The present folders the caller cannot pass now: the caller's own walk
    // to the head's folders, the outermost first (other users' homes are
    // never shown, so never judged).
    auto folders = sweptFolders_(kSweptFoldersAtMost);
    if (!folders.ok()) return;
    std::unordered_map<std::string_view, uint64_t> inodes;
    inodes.reserve(folders->size());
    for (const auto& [folder, inode] : *folders) inodes.emplace(folder, inode);
    sweptInodes_ = &inodes;
    struct Forget {
        const std::unordered_map<std::string_view, uint64_t>*& inodes;
        ~Forget() { inodes = nullptr; }
    } forget{sweptInodes_};
    // Never into another file system mounted below the volume: a mount
    // that does not answer would hold every user's first call and fence the
    // whole volume for them. A folder there is judged when a read meets it.
    std::vector<std::string> mountedBelow;
    for (const auto& entry : MountTable::read())
        if (mountPoint_ == "/" ? entry.mountPoint != "/" : isBelow(entry.mountPoint, mountPoint_))
            mountedBelow.push_back(entry.mountPoint);
    std::vector<std::string> live;
    live.reserve(folders->size());
    for (const auto& [folder, inode] : *folders) {
        if (!hidden_.empty() && daemon::PeerVisibility::isHidden(folder, hidden_)) continue;
        std::string path = liveFolder(folder);
        if (std::any_of(mountedBelow.begin(), mountedBelow.end(),
                        [&](const std::string& mount) { return isAtOrBelow(path, mount); }))
            continue;
        live.push_back(std::move(path));
    }
    if (!live.empty() && !checkAsCaller(live).ok()) return;
    learnClosedTrees(kSweptTreesAtMost);
    if (helper::callerGone()) return;
    // The gone trees of every version.
    decideGoneTrees(0);
    // A caller who went is swept again at its next call: what it left
    // undecided was no verdict.
    if (!helper::callerGone()) sweeps.done(uid_, treeVolume_);
}

std::vector<std::string> HistoryVisibility::decideTreesOfState(uint64_t xid) {
    // Whatever the call asks, all the caller's closed trees are decided at
    // its first call on the volume, and again once those verdicts are stale.
    sweepClosedTrees();
    std::vector<std::string> out = hiddenDeletedTrees();
    for (auto& tree : closedTreesKnown())
        if (std::find(out.begin(), out.end(), tree) == out.end()) out.push_back(std::move(tree));
    for (auto& tree : decideGoneTrees(xid))
        if (std::find(out.begin(), out.end(), tree) == out.end()) out.push_back(std::move(tree));
    return out;
}

std::vector<std::string> HistoryVisibility::decideGoneTrees(uint64_t xid) {
    std::vector<std::string> out;
    if (everything_ || !deletedTree_ || !indexed_ || !changedFolders_) return out;
    auto read = changedFolders_(xid);
    if (!read.ok() || !*read || (*read)->empty()) return out;
    const std::vector<std::string>& changed = **read;
    auto standing = standIns(changed);
    if (!standing.ok()) return out;
    // Each outermost gone level: its parent is the indexed folder.
    std::set<std::string> gone;
    for (size_t c = 0; c < changed.size(); ++c) {
        if (!(*standing)[c].second) continue;
        const std::string& folder = changed[c];
        gone.insert(folder.substr(0, folder.find('/', standInOf_.at(folder).length + 1)));
    }
    if (gone.empty()) return out;
    // The caller's own walk to their parents names the folders the caller
    // cannot pass there now (the volume's root is no tree).
    std::set<std::string> parents;
    for (const auto& level : gone)
        if (const std::string_view parent = IndexPaths::parentLevel(level); !parent.empty())
            parents.insert(liveFolder(parent));
    if (!parents.empty() && !checkAsCaller({parents.begin(), parents.end()}).ok()) return out;
    std::map<std::string, std::string> liftedTo;
    std::set<std::string> trees;
    for (const auto& level : gone) {
        std::string tree = level;
        for (std::string_view above = IndexPaths::parentLevel(level); !above.empty();
             above = IndexPaths::parentLevel(above))
            if (closedMet_.contains(above)) tree = std::string(above);
        trees.insert(tree);
        if (tree != level) liftedTo.emplace(level, std::move(tree));
    }
    // A present folder hides the gone ones below it when the caller could
    // pass it in none of the snapshots that held it either: those hold every
    // gone folder below it. Decided once a minute for the caller, whatever
    // the query asks; only a definite verdict is kept.
    auto& known = KnownDeletedTrees::shared();
    std::vector<std::string> hidden;
    // The first ones in path order, the same for every query: the rest are
    // left to the per-row rule, so no query mounts without bound.
    size_t budget = kTreesDecidedBeforeRead;
    const auto decide = [&](const std::set<std::string>& asked) {
        std::vector<std::string> asking;
        for (const auto& tree : asked) {
            if (budget == 0) break;
            --budget;
            if (const auto verdict = known.verdict(uid_, treeVolume_, tree)) {
                if (*verdict) hidden.push_back(tree);
            } else if (undecidedBeforeRead_.insert(tree).second) {
                // One left undecided by the sweep of this call is not asked
                // again in it.
                asking.push_back(tree);
            }
        }
        if (asking.empty()) return true;
        std::vector<bool> isGone;
        isGone.reserve(asking.size());
        for (const auto& tree : asking) isGone.push_back(gone.contains(tree));
        auto decided = deletedTree_(asking, isGone);
        if (!decided.ok()) return false;
        for (size_t a = 0; a < asking.size(); ++a) {
            const std::optional<bool> verdict = decided->at(a);
            // Asked once in this query: one that did not answer is judged
            // folder by folder, not asked again.
            if (gone.contains(asking[a])) deletedTreeHidden_.insert_or_assign(asking[a], verdict.value_or(false));
            if (!verdict) continue;
            known.learn(uid_, treeVolume_, asking[a], *verdict);
            if (*verdict) hidden.push_back(asking[a]);
        }
        return true;
    };
    if (!decide(trees)) return out;
    // Below a present folder that does not hide them, each gone one is a
    // tree of its own.
    std::set<std::string> below;
    for (const auto& [level, tree] : liftedTo)
        if (std::find(hidden.begin(), hidden.end(), tree) == hidden.end()) below.insert(level);
    if (!below.empty() && !decide(below)) return out;
    for (auto& tree : hidden) {
        if (gone.contains(tree)) deletedTreeHidden_.insert_or_assign(tree, true);
        if (std::find(out.begin(), out.end(), tree) == out.end()) out.push_back(std::move(tree));
    }
    return out;
}

bool HistoryVisibility::belowTreeHiddenBeforeRead(std::string_view path) const {
    if (hiddenBeforeRead_.empty()) return false;
    for (std::string_view level = IndexPaths::parentLevel(path); !level.empty(); level = IndexPaths::parentLevel(level))
        if (hiddenBeforeRead_.contains(level)) return true;
    return false;
}

Status HistoryVisibility::refuseBelowHiddenTree(std::string_view path) {
    // A path that lies nowhere costs the caller's walk to its folder: so
    // does one below a hidden tree, whose verdict needs none.
    auto walked = checkAsCaller({liveFolder(IndexPaths::parentLevel(path))});
    if (!walked.ok()) return walked.error();
    return {};
}

Result<bool> HistoryVisibility::childrenVisible(std::string_view folder) {
    if (everything_) return true;
    // A path directly in it stands for every child: their folder's verdict.
    const std::string child = folder == "/" ? std::string("/") : std::string(folder) + "/";
    if (belowTreeHiddenBeforeRead(child)) {
        if (auto walked = refuseBelowHiddenTree(child); !walked.ok()) return walked.error();
        return false;
    }
    auto seen = visible({std::string_view(child)});
    if (!seen.ok()) return seen.error();
    return bool((*seen)[0]);
}

bool HistoryVisibility::isHiddenTree(const std::string& folder) {
    if (everything_ || !indexed_ || !headFolders_ || !closedMet_.contains(folder)) return false;
    if (const auto known = treeHidden_.find(folder); known != treeHidden_.end()) return known->second;
    // Its levels as this query judges them.
    const bool hidden = standIns({folder}).ok() && treeIsTheIndexedOne(folder);
    treeHidden_.emplace(folder, hidden);
    return hidden;
}

bool HistoryVisibility::treeIsTheIndexedOne(const std::string& folder) {
    // The folder and each level above it are the indexed ones, as this
    // query judged them: the caller's refusal there holds for the index's
    // folder.
    for (std::string_view level = folder; !level.empty(); level = IndexPaths::parentLevel(level))
        if (const auto it = levelIsIndexed_.find(level); it == levelIsIndexed_.end() || !it->second)
            return false;
    // So is every folder the head holds below it: none stands for a folder
    // that is gone, whose rows the snapshots that held it would judge.
    auto below = headFolders_(folder, kHiddenTreeFoldersAtMost);
    if (!below.ok() || !*below) return false;
    std::vector<LevelLook> looks;
    looks.reserve((*below)->size());
    for (const auto& [path, inode] : **below) looks.push_back({path, inode, false});
    auto same = liveFoldersAre(std::move(looks));
    if (!same.ok() || !std::all_of(same->begin(), same->end(), [](bool b) { return b; })) return false;
    auto& held = treeFolders_[folder];
    held.reserve((*below)->size());
    for (auto& [path, inode] : **below) held.push_back(std::move(path));
    std::sort(held.begin(), held.end());
    return true;
}

Result<bool> HistoryVisibility::earlierFoldersOpen(std::string_view folder) {
    if (everything_ || !earlier_) return true;
    auto open = earlier_({std::string(folder)});
    if (!open.ok()) return open.error();
    return bool((*open)[0]);
}

Status HistoryVisibility::filter(DiffResult& result) {
    if (everything_) return {};
    std::vector<std::string_view> paths;
    paths.reserve(result.rows.size() + result.treeEntries.size());
    for (const auto& row : result.rows) {
        paths.push_back(row.path);
        if (row.oldPath) paths.push_back(*row.oldPath);
    }
    for (const auto& entry : result.treeEntries) paths.push_back(entry.path);
    auto keep = visible(paths);
    if (!keep.ok()) return keep.error();
    keepShown(result, *keep);
    return {};
}

Result<std::vector<bool>> HistoryVisibility::filter(DiffResult& result, const SnapshotIndex::SortedEntryList& tree) {
    if (everything_) return std::vector<bool>();
    // The rows' folders and the tree's in one batch of checks.
    FolderBatch batch(hidden_);
    std::vector<uint32_t> rowFolders;
    for (const auto& row : result.rows) {
        rowFolders.push_back(batch.add(row.path));
        if (row.oldPath) rowFolders.push_back(batch.add(*row.oldPath));
    }
    for (const auto& entry : result.treeEntries) rowFolders.push_back(batch.add(entry.path));
    std::vector<uint32_t> treeFolders;
    treeFolders.reserve(tree.size());
    tree.forEach([&](const SnapshotIndex::Entry& e) { treeFolders.push_back(batch.add(e.path)); });
    auto verdicts = folderVerdicts(batch.folders());
    if (!verdicts.ok()) return verdicts.error();
    auto shown = [&](const std::vector<uint32_t>& folders) {
        std::vector<bool> out(folders.size(), false);
        for (size_t i = 0; i < folders.size(); ++i)
            if (folders[i] != kNoFolder) out[i] = (*verdicts)[folders[i]];
        return out;
    };
    keepShown(result, shown(rowFolders));
    return shown(treeFolders);
}

void HistoryVisibility::keepShown(DiffResult& result, const std::vector<bool>& keep) {
    size_t at = 0;
    std::vector<DiffResult::Row> rows;
    rows.reserve(result.rows.size());
    for (auto& row : result.rows) {
        bool shown = keep[at++];
        if (row.oldPath) shown = keep[at++] && shown;
        if (shown) rows.push_back(std::move(row));
    }
    std::vector<DiffResult::TreeEntry> entries;
    entries.reserve(result.treeEntries.size());
    for (auto& entry : result.treeEntries)
        if (keep[at++]) entries.push_back(std::move(entry));
    result.rows = std::move(rows);
    result.treeEntries = std::move(entries);
    // The count the caller is shown is of what they may see.
    result.totalRowCount = static_cast<int64_t>(result.rows.size());
}

}  // namespace tr::service
