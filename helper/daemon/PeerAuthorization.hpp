// Whether the user behind a connection could read an item, or write into the
// folder that receives one, answered by the kernel itself: a short-lived
// thread takes on the user's ids and groups (raw system calls, so only that
// thread changes) and calls access(). Every check has a deadline; a volume
// whose check overran is fenced for that user for 300 seconds and their
// requests there refused at once, until the mount that did not answer is
// gone or, once the check came back, a look there answers.
//
// Everything is counted per user, since any user can mount a FUSE file
// system that never answers and point a path into it: at most 4 checks of
// one uid in flight (256 in all, 16 of them kept for administrators, and
// each user within a fair share while many check); a caller waits at most
// 2 seconds for a slot. A check that overran its deadline gives its slot back at that
// moment (its thread may stay stuck in the kernel for good) and counts
// against its uid until its thread returns: at 4 such, that uid's checks are
// refused without a thread. No user's stuck checks refuse another's.
//
// A caller who goes (the connection of a call named with a
// helper::CallerScope closed) stops waiting within about 100 ms: its check
// answers nobody. The check keeps its slot while its thread runs, and once
// past its deadline counts as one that overran, seen to by the next check.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "helper/daemon/UnansweredMount.hpp"
#include "helper/log/LineLimiter.hpp"
#include "helper/runtime/PoolShares.hpp"
#include "shared/core/Result.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/runtime/Clock.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::daemon {

// Under a test root only: while this file exists there, checks in the
// helper's own snapshot mounts wait (at most a minute).
inline constexpr const char* kTestRootSnapshotCheckHoldFile = "/etc/com.brambleoak.tessarune.snapshot-check-hold";
// Under a test root only: while this file exists there, the steps of a
// check that it names (one a line) fail in checks of the helper's own
// snapshot mounts, as on a machine out of threads, descriptors or memory:
// "thread" (no thread starts), "dup" (the descriptor handed to the
// thread, EMFILE), "become-user" (the thread's change of ids, ENOMEM) and
// "open" (the open as the user, EMFILE).
inline constexpr const char* kTestRootCheckFailsFile = "/etc/com.brambleoak.tessarune.check-fails";

class PeerAuthorization {
public:
    // `denied` only when the kernel refused the user (or the user's own walk
    // found nothing there); a check that failed for the machine's sake (no
    // thread, no descriptor, no memory, the user's ids not taken, a disk
    // error) is `unresponsive`, like one that did not answer in time:
    // callers keep only refusals.
    enum class Verdict { allowed, denied, unresponsive };
    // What a failure of a call made as the user tells: a refusal for the
    // errors by which the kernel refuses or misses that user's walk,
    // unresponsive for every other.
    static Verdict verdictOfFailure(int error);

    struct Config {
        int perUserSlots = 4;
        int globalSlots = 256;
        // Of the global slots, kept for administrators (root is never checked).
        int administratorsReserve = 16;
        // Who is one (default: the user and group databases).
        std::function<bool(uid_t)> isAdministrator;
        std::chrono::milliseconds admissionWait{2000};
        std::chrono::seconds fenceLength{300};
        // Volumes on which checks of one uid overran and whose threads have
        // not returned; past it every check of that uid is refused. Checks
        // stuck together on one volume (a disk that hung under several) count
        // once, so that disk alone never refuses the user's others; the
        // threads themselves stop at four a volume.
        int stuckPerUser = 4;
        runtime::Clock* clock = &runtime::Clock::system();
        // Runs on the check's thread before it switches identity (tests
        // hold a check there to play a volume that stopped answering).
        std::function<void(const std::string& key, uid_t uid)> beforeCheck;
        // The mount table the keys come from (default: the kernel's).
        std::function<std::vector<MountEntry>()> mounts;
    };

    static PeerAuthorization& shared();
    explicit PeerAuthorization(Config config);
    PeerAuthorization() : PeerAuthorization(Config{}) {}

    // The mount a path's fences and slots are kept under: the mount point
    // of the deepest mount whose folder holds the path, matched by name so
    // that a hung mount is never touched on the caller's thread; "/" when
    // none does. Each mount under /mnt or /run/media/<user> has its own key.
    static std::string throttleKey(const std::string& path, const std::vector<MountEntry>& mounts);
    std::string throttleKey(const std::string& path) const;

    // write false: may the user read the item; true: may the user create or
    // replace an entry in the item's folder. `timeout` in seconds.
    Verdict evaluate(bool write, const std::string& path, uid_t uid, double timeout);
    // How the user's own lookup of `path` ends, the last component not
    // followed: there, missing (ENOENT as the user sees it) or out of the
    // user's reach (any other failure). What root sees never shows: whether
    // something lies in a folder the user cannot search stays unknown.
    enum class Lookup { found, missing, unreachable, unresponsive };
    Lookup lookUp(const std::string& path, uid_t uid, double timeout);
    // The same, as an error of code 1040 that names `operation` and the path.
    Status authorize(bool write, const std::string& path, uid_t uid, const std::string& operation, double timeout);
    // May the user search every folder down to `path` and `path` itself
    // (reach what lies inside it), as that user; code 1040 otherwise.
    Status authorizeSearch(const std::string& path, uid_t uid, const std::string& operation, double timeout);
    // Write and search permission on a folder the caller already opened (the
    // last check of a restore before it writes).
    Status authorizeDescriptor(const SafeFS::Directory& directory, const std::string& path, uid_t uid,
                               const std::string& operation, double timeout);
    // The same check with its verdict, so a caller can tell a refusal from
    // a volume that stopped answering; `status` is what authorizeDescriptor
    // answers.
    struct Decision {
        Verdict verdict = Verdict::allowed;
        Status status;
    };
    Decision checkDescriptor(const SafeFS::Directory& directory, const std::string& path, uid_t uid,
                             const std::string& operation, double timeout);
    // May the user open `relative` below `root` read-only, walking there as
    // that user with the confined resolution (no link, no mount, nothing
    // above `root`); `folder` opens it with O_DIRECTORY. `keyPath` is the
    // path of `root` (for fences and slots), `shownPath` what the refusal
    // names. Code 1040 otherwise.
    Status authorizeReadBeneath(const SafeFS::Directory& root, const std::string& relative, bool folder, uid_t uid,
                                const std::string& operation, const std::string& keyPath,
                                const std::string& shownPath, double timeout);
    // May the user search every folder from `root` down to `relative` and
    // `relative` itself (reach what lies inside it), walking the same
    // confined way; code 1040 otherwise.
    Status authorizeSearchBeneath(const SafeFS::Directory& root, const std::string& relative, uid_t uid,
                                  const std::string& operation, const std::string& keyPath,
                                  const std::string& shownPath, double timeout);
    // Those two with their verdicts: a refusal is an answer, a check that
    // did not answer (a busy slot, a fence, a time-out) is none.
    Decision checkReadBeneath(const SafeFS::Directory& root, const std::string& relative, bool folder, uid_t uid,
                              const std::string& operation, const std::string& keyPath, const std::string& shownPath,
                              double timeout);
    Decision checkSearchBeneath(const SafeFS::Directory& root, const std::string& relative, uid_t uid,
                                const std::string& operation, const std::string& keyPath,
                                const std::string& shownPath, double timeout);
    // Read and search permission on a folder the caller already opened: what
    // root lists through it is what the user could list.
    Status authorizeDescriptorRead(const SafeFS::Directory& directory, const std::string& path, uid_t uid,
                                   const std::string& operation, double timeout);
    // The folders of one answer, checked together: one thread as the user,
    // one slot and one deadline of the volume that holds `keyPath`, so a
    // call with thousands of folders costs one check, not thousands. A
    // folder counts when the user may read and search it; a folder that no
    // longer exists counts only when its nearest existing ancestor is
    // readable, searchable and owned by the user. `visible` follows
    // `folders`; it is filled only when `verdict` is allowed (denied for a
    // user the account database does not know).
    struct FolderVerdicts {
        Verdict verdict = Verdict::denied;
        std::vector<bool> visible;
        // Folders met on the way that the kernel refused the user to
        // search (absolute, each once): nothing below them opens to them.
        std::vector<std::string> unsearchable;
    };
    FolderVerdicts evaluateFolders(const std::string& keyPath, const std::vector<std::string>& folders, uid_t uid,
                                   double timeout);
    // Whether the mode bits alone bar the user from searching an open
    // folder, told by root without a check as the user: only a folder
    // without an access list counts, where the bits are all the kernel
    // asks. Unsure is false. The user's groups are looked up once.
    static std::function<bool(int folderFd)> searchBarredByModeBits(uid_t uid);
    // A volume mounted again: its fences end now, and checks stuck on it
    // no longer refuse new ones there (they still count against their uid).
    void volumeRemounted(const std::string& path);

    // A look the helper itself makes at the live tree on a caller's behalf
    // (a stat, a listing, as root): on a thread of its own under the
    // caller's slots, deadline and fences of `key`, since a mount root can
    // reach may never answer. `lookAt` names what the look is at, so a
    // warning names what did not answer. `look` must own all it touches: on
    // a time-out it runs on. Root's looks run here, on the caller's thread.
    using LookAt = std::function<void(const std::string& path)>;
    Verdict lookOnBehalf(const std::string& key, const std::string& path, uid_t uid, double timeout,
                         std::function<void(const LookAt&)> look);
    // The throttle key of each path, from one read of the mount table.
    std::vector<std::string> throttleKeys(const std::vector<std::string>& paths) const;

    bool isFenced(const std::string& key, uid_t uid);

private:
    Decision openBeneathAs(const SafeFS::Directory& root, const std::string& relative, int flags, uid_t uid,
                           const std::string& operation, const std::string& keyPath, const std::string& shownPath,
                           double timeout);
    Decision descriptorAccess(const SafeFS::Directory& directory, const std::string& path, uid_t uid,
                              const std::string& operation, double timeout, int mode);
    struct Box;
    enum class Admission { admitted, stuckUser, stuckHere, saturatedUser, saturatedAll };
    using FenceKey = std::pair<uid_t, std::string>;

    // `taker` is whose the slot is counted as: nothing for an administrator.
    Admission admit(const std::string& key, uid_t uid, uint64_t& stuckID, std::optional<uid_t>& taker);
    void release(uid_t uid, std::optional<uid_t> taker);
    void countRefusal(const FenceKey& fence);
    // `unanswered`: the path whose check did not answer (below the fenced key).
    void fence(const FenceKey& fence, const std::string& unanswered, const std::optional<UnansweredMount>& mount,
               double timeout);
    std::vector<MountEntry> mountTable() const;
    // The mount that held what did not answer (none when the table had no
    // entry for it): unmounted, or another in its place, it speaks for
    // nothing. Links are followed only in the kernel's own table.
    std::optional<UnansweredMount> mountHolding(const std::string& path) const;
    // A fenced user's call may look again once the checks that did not
    // answer there have all returned, one look at a time: an answer in time
    // ends the fence. With mutex_ held.
    bool mayLookAgain(const FenceKey& fence) const;
    // With mutex_ held.
    struct Cleared {
        bool wasFenced = false;
        int64_t seconds = 0;
        int64_t refusals = 0;
    };
    Cleared clearFence(const FenceKey& fence);
    void pruneStaleEntries();
    // Ends the uid's fence on the key, and lets its checks stuck there
    // refuse no more, when the mount that did not answer is gone.
    void forgetUnmounted(const FenceKey& fence);
    // On the check's thread: its slot back, or its stuck record gone.
    void checkReturned(Box& box, uid_t uid, uint64_t stuckID);
    bool fenced(const FenceKey& fence);

    // `asked`: the path the check is about, named when it does not answer
    // (a check of several paths names the one it was looking at).
    Verdict run(const std::string& key, const std::string& asked, uid_t uid, double timeout,
                std::function<void(Box&)> check, bool reportClimb);
    // The caller's wait for a check's thread: until it answers, its
    // deadline passes, or the caller the waiting thread works for goes
    // (helper::callerGone, asked every 100 ms).
    enum class Waited { answered, deadlinePassed, callerLeft };
    Waited waitForCheck(Box& box, std::chrono::steady_clock::time_point deadline);
    // A check past its deadline: its slot back, its thread counted as
    // stuck, the user fenced there. `waited`: its caller waited to the end
    // (else it fences only when the thread has still not returned).
    void overran(const std::shared_ptr<Box>& box, const FenceKey& fence, const std::string& asked, uint64_t stuckID,
                 double timeout, bool waited);
    // Those whose callers left and whose deadline has passed since.
    void overranSinceTheirCallersLeft();

    Config config_;
    std::mutex mutex_;
    std::condition_variable slotFreed_;
    helper::PoolShares slots_;   // checks in flight, of every user
    struct UserChecks {
        int64_t inFlight = 0;
        int64_t stuck = 0;
    };
    std::map<uid_t, UserChecks> users_;
    // Checks past their deadline whose threads have not returned, by the
    // id the thread gives back; `onKey` until their volume is remounted.
    struct StuckCheck {
        uid_t uid = 0;
        std::string key;
        bool onKey = true;
        std::optional<UnansweredMount> mount;
    };
    std::map<uint64_t, StuckCheck> stuck_;
    // Checks whose callers left before they answered, by the same id, with
    // their deadlines: in flight until they return or the deadline passes.
    struct LeftCheck {
        std::shared_ptr<Box> box;
        FenceKey fence;
        std::string asked;
        double timeout = 0;
        std::chrono::steady_clock::time_point deadline;
    };
    std::map<uint64_t, LeftCheck> left_;
    // With mutex_ held: whether the uid's stuck checks are at the bound
    // (distinct volumes, or threads past four a volume's worth).
    bool stuckAtBound(uid_t uid, int64_t threads) const;
    uint64_t nextStuckID_ = 1;
    std::map<FenceKey, runtime::WallTime> unresponsiveUntil_;
    std::map<FenceKey, runtime::WallTime> unresponsiveSince_;
    std::map<FenceKey, int64_t> refusalsDuringCooldown_;
    std::map<FenceKey, UnansweredMount> unansweredMount_;
    std::set<FenceKey> lookingAgain_;
    std::map<std::string, double> slowestMs_;
    HelperLog::LineLimiter saturatedLines_;
};

// The errors of a refused check (code 1040).
Error permissionDeniedError(const std::string& operation, const std::string& path);
Error volumeUnresponsiveError(const std::string& operation, const std::string& path);
Error locationChangedError(const std::string& operation, const std::string& path);
Error volumeUnresponsiveShortError(const std::string& operation, const std::string& path);

}  // namespace tr::daemon
