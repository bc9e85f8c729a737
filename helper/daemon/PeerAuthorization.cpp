#include "helper/daemon/PeerAuthorization.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <cerrno>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "helper/daemon/Administrators.hpp"
#include "helper/daemon/TestInstallation.hpp"
#include "helper/history/store/ReadingUser.hpp"
#include "helper/log/DaemonMessages.hpp"
#include "helper/runtime/CallerPresence.hpp"
#include "helper/log/HelperLog.hpp"
#include "shared/core/PathBelow.hpp"
#include "shared/core/Paths.hpp"
#include "shared/safefs/FolderLevels.hpp"

namespace tr::daemon {

namespace msg = HelperLog::daemon;
using Verdict = PeerAuthorization::Verdict;

namespace {

constexpr int kReadMode = 4, kReadSearchMode = 5, kWriteSearchMode = 3;
// The group of a user the account database does not know.
constexpr gid_t kNobodyGroup = 65534;
constexpr size_t kCheckStackBytes = 512 * 1024;
constexpr size_t kSlowRecordLimit = 64;

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The user's identity for a check: ids and groups, looked up before the
// check's thread starts so that thread makes no database calls.
struct Identity {
    uid_t uid = 0;
    std::optional<gid_t> group;   // the primary group; nothing for an unknown user
    std::vector<gid_t> supplementary;
    // The account database could not be read: who the user is stays
    // unknown, and no check as a stranger stands for one as them.
    bool unreadable = false;
};

Identity identityOf(uid_t uid) {
    Identity id;
    id.uid = uid;
    if (auto user = lookUpUser(uid, &id.unreadable)) {
        id.group = user->primaryGroup;
        id.supplementary = groupsOfUser(*user);
    }
    return id;
}

// Changes the ids of the calling thread only. The thread never changes back:
// it ends after its one check. `failForTest`: as when the kernel has no
// memory for the groups.
bool becomeUser(const Identity& id, gid_t group, bool failForTest) {
    if (failForTest) {
        errno = ENOMEM;
        return false;
    }
    const auto& groups = id.supplementary;
    if (syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) != 0) return false;
    if (syscall(SYS_setresgid, group, group, group) != 0) return false;
    if (syscall(SYS_setresuid, id.uid, id.uid, id.uid) != 0) return false;
    return true;
}

// A detached thread with a small stack: a check stuck in the kernel must
// not keep anyone waiting to join it.
bool startThread(std::function<void()> body) {
    auto* heap = new std::function<void()>(std::move(body));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kCheckStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
            (*f)();
            return nullptr;
        },
        heap);
    pthread_attr_destroy(&attr);
    if (rc != 0) delete heap;
    return rc == 0;
}

// The steps of a check that a test root makes fail (kTestRootCheckFailsFile).
struct TestFailures {
    bool thread = false;
    bool dup = false;
    bool becomeUser = false;
    bool open = false;
};

TestFailures testFailuresFor(const std::string& key) {
    TestFailures out;
    if (paths::root().empty() || !isAtOrBelow(key, paths::helperMountsDirectory())) return out;
    std::ifstream in(paths::underRoot(kTestRootCheckFailsFile));
    for (std::string step; in >> step;) {
        out.thread = out.thread || step == "thread";
        out.dup = out.dup || step == "dup";
        out.becomeUser = out.becomeUser || step == "become-user";
        out.open = out.open || step == "open";
    }
    return out;
}

// A copy of `fd` for a check's thread, or an invalid one (errno set).
UniqueFd duplicateFor(int fd, const TestFailures& failing) {
    if (failing.dup) {
        errno = EMFILE;
        return UniqueFd();
    }
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Only under a test root, and at most a minute: a check of a path in the
// helper's own snapshot mounts waits while the hold file exists.
void waitWhileTestHoldsSnapshotChecks(const std::string& key) {
    if (paths::root().empty() || !isAtOrBelow(key, paths::helperMountsDirectory())) return;
    const std::string hold = paths::underRoot(kTestRootSnapshotCheckHoldFile);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (::access(hold.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

Error code1040(std::string text) {
    return TessaruneError::make(TessaruneErrorCode::insufficientPrivileges, std::move(text));
}

// What a check as the user answers the caller.
Status accessStatus(Verdict verdict, const std::string& operation, const std::string& path) {
    switch (verdict) {
        case Verdict::allowed: return {};
        case Verdict::denied: return permissionDeniedError(operation, path);
        case Verdict::unresponsive: return volumeUnresponsiveError(operation, path);
    }
    return permissionDeniedError(operation, path);
}

}  // namespace

// Shared by the waiting caller and the check's thread. The thread writes the
// results before it signals; the caller reads them only after the signal.
struct PeerAuthorization::Box {
    // A check that ends before it asked the kernel as the user (its ids not
    // taken, a descriptor it could not open) tells nothing of the user.
    Verdict verdict = Verdict::unresponsive;
    double climbMs = 0;
    double accessMs = 0;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // With m held: what a check of several paths is looking at now, so that
    // the one that did not answer is named.
    std::string lookingAt;
    void lookAt(const std::string& path) {
        std::lock_guard lock(m);
        lookingAt = path;
    }
    // Whoever sets it first gives the slot back: the thread when it returns
    // in time, the caller when the deadline passed first.
    std::atomic<bool> slotReturned{false};
    // Whose slot it is: nothing for an administrator's, from the reserve.
    std::optional<uid_t> taker;
    // Its caller went before it answered: a check of many paths stops.
    std::atomic<bool> callerLeft{false};
};

Error permissionDeniedError(const std::string& operation, const std::string& path) {
    return code1040(fmt::format("You do not have permission to {} at {}.", operation, path));
}

Error volumeUnresponsiveError(const std::string& operation, const std::string& path) {
    return code1040(fmt::format(
        "The disk holding {} stopped responding, so Tessarune could not confirm your permission to {} there. This is "
        "usually a network volume that has gone away. Reconnect it, or eject it, and try again.",
        path, operation));
}

Error locationChangedError(const std::string& operation, const std::string& path) {
    return code1040(fmt::format(
        "You do not have permission to {} at {}. The location changed after the operation was authorized; nothing "
        "was written.",
        operation, path));
}

Error volumeUnresponsiveShortError(const std::string& operation, const std::string& path) {
    return code1040(fmt::format(
        "The disk holding {} stopped responding, so Tessarune could not confirm your permission to {} there.", path,
        operation));
}

Verdict PeerAuthorization::verdictOfFailure(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        // Not there as the user walks: what the user would see.
        case ENOENT:
        case ENOTDIR:
        // The confined walk's own refusals: a link, a mount, a way out.
        case ELOOP:
        case EXDEV:
        case ENAMETOOLONG:
        case EROFS:
        case ETXTBSY:
        case EISDIR:
        case ENXIO:
        case ENODEV:
        case EINVAL:
            return Verdict::denied;
        default:
            // EMFILE, ENFILE, ENOMEM, ENOBUFS, EAGAIN, EINTR, EIO, ESTALE...
            return Verdict::unresponsive;
    }
}

PeerAuthorization& PeerAuthorization::shared() {
    static PeerAuthorization* instance = [] {
        Config config;
        // A test installation plays users whose every check hangs, as ones
        // whose paths lead into a FUSE mount that never answers (uids
        // separated by commas).
        const auto listed = testSetting("TESSARUNE_TEST_UNANSWERED_CHECKS_UID");
        const std::string hung = listed && !listed->empty() ? "," + *listed + "," : std::string();
        // A test root also holds checks in the helper's own snapshot mounts
        // while its hold file exists, as a snapshot check that overran.
        // With TESSARUNE_TEST_CHECKS_FILE, each check run for a user adds a
        // line with the uid: how many a call made, told without timing it.
        auto counted = testSetting("TESSARUNE_TEST_CHECKS_FILE");
        if (!hung.empty() || !paths::root().empty() || counted)
            config.beforeCheck = [hung, counted](const std::string& key, uid_t uid) {
                if (counted) {
                    static std::mutex appending;
                    std::lock_guard g(appending);
                    std::ofstream(*counted, std::ios::app) << uid << '\n';
                }
                while (!hung.empty() && hung.find("," + std::to_string(uid) + ",") != std::string::npos)
                    std::this_thread::sleep_for(std::chrono::hours(1));
                waitWhileTestHoldsSnapshotChecks(key);
            };
        return new PeerAuthorization(std::move(config));
    }();
    return *instance;
}

PeerAuthorization::PeerAuthorization(Config config)
    : config_(std::move(config)),
      slots_({.capacity = size_t(config_.globalSlots),
              .reserve = size_t(config_.administratorsReserve),
              .perUser = size_t(config_.perUserSlots)}) {}

std::string PeerAuthorization::throttleKey(const std::string& path, const std::vector<MountEntry>& mounts) {
    std::string best = "/";
    for (const auto& m : mounts) {
        const std::string& point = m.mountPoint;
        if (point.empty() || point[0] != '/' || point.size() <= best.size()) continue;
        // Never "/": it is no longer than `best`.
        if (isAtOrBelow(path, point)) best = point;
    }
    return best;
}

std::vector<MountEntry> PeerAuthorization::mountTable() const {
    return config_.mounts ? config_.mounts() : MountTable::read();
}

std::string PeerAuthorization::throttleKey(const std::string& path) const { return throttleKey(path, mountTable()); }

std::vector<std::string> PeerAuthorization::throttleKeys(const std::vector<std::string>& paths) const {
    const auto mounts = mountTable();
    std::vector<std::string> keys;
    keys.reserve(paths.size());
    for (const auto& path : paths) keys.push_back(throttleKey(path, mounts));
    return keys;
}

std::optional<UnansweredMount> PeerAuthorization::mountHolding(const std::string& path) const {
    // A made-up table describes no file system to walk.
    if (config_.mounts) return UnansweredMount::holding(path, config_.mounts());
    return unansweredMountOf(path, MountTable::read());
}

bool PeerAuthorization::mayLookAgain(const FenceKey& fence) const {
    if (lookingAgain_.contains(fence)) return false;
    return std::none_of(stuck_.begin(), stuck_.end(), [&](const auto& stuck) {
        return stuck.second.uid == fence.first && stuck.second.onKey && stuck.second.key == fence.second;
    });
}

bool PeerAuthorization::stuckAtBound(uid_t uid, int64_t threads) const {
    // A volume mounted again lets checks there start anew: the threads'
    // own bound keeps a user who remounts without end from gathering more.
    if (threads >= int64_t(config_.stuckPerUser) * config_.perUserSlots) return true;
    std::set<std::string> keys;
    for (const auto& [id, check] : stuck_)
        if (check.uid == uid) keys.insert(check.key);
    return keys.size() >= size_t(config_.stuckPerUser);
}

PeerAuthorization::Admission PeerAuthorization::admit(const std::string& key, uid_t uid, uint64_t& stuckID,
                                                      std::optional<uid_t>& taker) {
    using Refusal = helper::PoolShares::Refusal;
    std::unique_lock lock(mutex_);
    if (auto it = users_.find(uid); it != users_.end() && it->second.stuck > 0 && stuckAtBound(uid, it->second.stuck))
        return Admission::stuckUser;
    // The user's earlier check there never returned: that way is still dead
    // for them, and another thread would only join it.
    for (const auto& [id, check] : stuck_)
        if (check.uid == uid && check.onKey && check.key == key) return Admission::stuckHere;
    const auto limit = std::chrono::steady_clock::now() + config_.admissionWait;
    // Looked up only once the users' part is full: no database read for
    // most checks.
    std::optional<bool> administrator;
    // A user who waits counts among those who share the slots.
    struct Waiting {
        helper::PoolShares& slots;
        std::optional<uid_t> uid;
        ~Waiting() {
            if (uid) slots.stopWaiting(*uid);
        }
    } waiting{slots_, std::nullopt};
    for (;;) {
        const std::optional<uid_t> as = administrator.value_or(false) ? std::nullopt : std::optional<uid_t>(uid);
        const Refusal refusal = slots_.mayTake(as);
        const bool ownFree = users_[uid].inFlight < config_.perUserSlots;
        if (ownFree && refusal == Refusal::none) {
            ++users_[uid].inFlight;
            slots_.take(as);
            taker = as;
            stuckID = nextStuckID_++;
            return Admission::admitted;
        }
        if (ownFree && refusal == Refusal::full && !administrator) {
            lock.unlock();
            administrator = config_.isAdministrator ? config_.isAdministrator(uid) : isAdministrator(uid);
            lock.lock();
            if (*administrator) continue;
        }
        const bool usersOwn = !ownFree || refusal == Refusal::userBound;
        if (auto it = users_.find(uid); it != users_.end() && it->second.inFlight == 0 && it->second.stuck == 0)
            users_.erase(it);
        if (!waiting.uid && as) slots_.startWaiting(*(waiting.uid = as));
        if (slotFreed_.wait_until(lock, limit) == std::cv_status::timeout ||
            std::chrono::steady_clock::now() >= limit) {
            if (auto it = users_.find(uid); it != users_.end() && it->second.inFlight == 0 && it->second.stuck == 0)
                users_.erase(it);
            return usersOwn ? Admission::saturatedUser : Admission::saturatedAll;
        }
    }
}

void PeerAuthorization::release(uid_t uid, std::optional<uid_t> taker) {
    {
        std::lock_guard lock(mutex_);
        slots_.giveBack(taker);
        if (auto it = users_.find(uid); it != users_.end()) {
            it->second.inFlight = std::max<int64_t>(0, it->second.inFlight - 1);
            if (it->second.inFlight == 0 && it->second.stuck == 0) users_.erase(it);
        }
    }
    slotFreed_.notify_all();
}

void PeerAuthorization::checkReturned(Box& box, uid_t uid, uint64_t stuckID) {
    {
        std::lock_guard lock(mutex_);
        left_.erase(stuckID);
        if (!box.slotReturned.exchange(true)) {
            // In time: the slot is still this check's.
            slots_.giveBack(box.taker);
            if (auto it = users_.find(uid); it != users_.end()) {
                it->second.inFlight = std::max<int64_t>(0, it->second.inFlight - 1);
                if (it->second.inFlight == 0 && it->second.stuck == 0) users_.erase(it);
            }
        } else if (auto it = stuck_.find(stuckID); it != stuck_.end()) {
            if (auto user = users_.find(uid); user != users_.end()) {
                user->second.stuck = std::max<int64_t>(0, user->second.stuck - 1);
                if (user->second.inFlight == 0 && user->second.stuck == 0) users_.erase(user);
            }
            stuck_.erase(it);
        }
    }
    slotFreed_.notify_all();
}

bool PeerAuthorization::isFenced(const std::string& key, uid_t uid) { return fenced({uid, key}); }

bool PeerAuthorization::fenced(const FenceKey& fence) {
    std::lock_guard lock(mutex_);
    auto it = unresponsiveUntil_.find(fence);
    if (it == unresponsiveUntil_.end()) return false;
    if (config_.clock->now() >= it->second) {
        unresponsiveUntil_.erase(it);
        return false;
    }
    return true;
}

void PeerAuthorization::countRefusal(const FenceKey& fence) {
    std::lock_guard lock(mutex_);
    // Counted only for a fence the next un-fence line will report.
    if (unresponsiveUntil_.contains(fence)) ++refusalsDuringCooldown_[fence];
}

void PeerAuthorization::fence(const FenceKey& fence, const std::string& unanswered,
                              const std::optional<UnansweredMount>& mount, double timeout) {
    bool isNew = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = config_.clock->now();
        isNew = !unresponsiveUntil_.contains(fence);
        std::erase_if(unresponsiveUntil_, [&](const auto& e) { return e.second <= now; });
        unresponsiveUntil_[fence] = now + config_.fenceLength;
        if (isNew) unresponsiveSince_[fence] = now;
        // The latest that did not answer: its mount gone, the fence goes.
        if (mount) unansweredMount_[fence] = *mount;
        else unansweredMount_.erase(fence);
        pruneStaleEntries();
    }
    if (isNew)
        HelperLog::warn(msg::checkFenced(unanswered, fence.second, fence.first, static_cast<int64_t>(timeout)));
}

void PeerAuthorization::pruneStaleEntries() {
    std::erase_if(unresponsiveSince_, [&](const auto& e) { return !unresponsiveUntil_.contains(e.first); });
    std::erase_if(refusalsDuringCooldown_, [&](const auto& e) { return !unresponsiveUntil_.contains(e.first); });
    std::erase_if(unansweredMount_, [&](const auto& e) { return !unresponsiveUntil_.contains(e.first); });
    if (slowestMs_.size() > kSlowRecordLimit) slowestMs_.clear();
}

PeerAuthorization::Cleared PeerAuthorization::clearFence(const FenceKey& fence) {
    Cleared c;
    c.wasFenced = unresponsiveUntil_.erase(fence) > 0;
    unansweredMount_.erase(fence);
    if (auto it = unresponsiveSince_.find(fence); it != unresponsiveSince_.end()) {
        c.seconds = std::chrono::duration_cast<std::chrono::seconds>(config_.clock->now() - it->second).count();
        unresponsiveSince_.erase(it);
    }
    if (auto it = refusalsDuringCooldown_.find(fence); it != refusalsDuringCooldown_.end()) {
        c.refusals = it->second;
        refusalsDuringCooldown_.erase(it);
    }
    return c;
}

void PeerAuthorization::volumeRemounted(const std::string& path) {
    const std::string key = throttleKey(path);
    Cleared all;
    {
        std::lock_guard lock(mutex_);
        std::vector<FenceKey> fences;
        for (const auto& [fence, until] : unresponsiveUntil_)
            if (fence.second == key) fences.push_back(fence);
        // One line for the volume: the oldest fence's age, every user's refusals.
        for (const auto& fence : fences) {
            const Cleared c = clearFence(fence);
            all.wasFenced = all.wasFenced || c.wasFenced;
            all.seconds = std::max(all.seconds, c.seconds);
            all.refusals += c.refusals;
        }
        // Checks stuck on the old mount no longer speak for this one; their
        // threads still count against their users.
        for (auto& [id, check] : stuck_)
            if (check.key == key) check.onKey = false;
    }
    slotFreed_.notify_all();
    if (all.wasFenced) HelperLog::info(msg::unfencedByRemount(key, all.seconds, all.refusals));
}

void PeerAuthorization::forgetUnmounted(const FenceKey& fence) {
    const auto [uid, key] = fence;
    const auto holds = [&](const std::optional<UnansweredMount>& mount) { return mount && mount->point != "/"; };
    std::vector<UnansweredMount> asked;
    {
        std::lock_guard lock(mutex_);
        if (auto it = unansweredMount_.find(fence); it != unansweredMount_.end() && holds(it->second))
            asked.push_back(it->second);
        for (const auto& [id, check] : stuck_)
            if (check.uid == uid && check.onKey && check.key == key && holds(check.mount) &&
                std::find(asked.begin(), asked.end(), *check.mount) == asked.end())
                asked.push_back(*check.mount);
    }
    // Only a user with a fence or a stuck check here pays for the look.
    std::optional<std::vector<MountEntry>> mounts;
    std::erase_if(asked, [&](const UnansweredMount& mount) {
        if (auto byID = goneByUniqueID(mount)) return !*byID;
        if (!mounts) mounts = mountTable();
        return !goneFrom(mount, *mounts);
    });
    if (asked.empty()) return;
    const auto gone = [&](const UnansweredMount& mount) {
        return std::find(asked.begin(), asked.end(), mount) != asked.end();
    };
    Cleared cleared;
    std::string unmounted;
    {
        std::lock_guard lock(mutex_);
        if (auto it = unansweredMount_.find(fence); it != unansweredMount_.end() && holds(it->second) &&
                                                    gone(it->second)) {
            unmounted = it->second.point;
            cleared = clearFence(fence);
        }
        // Their threads still count against the user until they return.
        for (auto& [id, check] : stuck_)
            if (check.uid == uid && check.onKey && check.key == key && holds(check.mount) && gone(*check.mount))
                check.onKey = false;
    }
    slotFreed_.notify_all();
    if (cleared.wasFenced)
        HelperLog::info(msg::unfencedByUnmount(key, cleared.seconds, cleared.refusals, unmounted));
}

Verdict PeerAuthorization::lookOnBehalf(const std::string& key, const std::string& path, uid_t uid, double timeout,
                                        std::function<void(const LookAt&)> look) {
    if (uid == 0) {
        look([](const std::string&) {});
        return Verdict::allowed;
    }
    return run(
        key, path, uid, timeout,
        [look = std::move(look)](Box& box) {
            const auto start = std::chrono::steady_clock::now();
            look([&box](const std::string& at) { box.lookAt(at); });
            box.accessMs = millisecondsSince(start);
            box.verdict = Verdict::allowed;
        },
        false);
}

PeerAuthorization::Waited PeerAuthorization::waitForCheck(Box& box,
                                                           std::chrono::steady_clock::time_point deadline) {
    // Asked every 100 ms when the thread works for a caller who may go.
    const auto callerGone = helper::currentCallerTest();
    constexpr auto kCallerLook = std::chrono::milliseconds(100);
    std::unique_lock lock(box.m);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return box.done ? Waited::answered : Waited::deadlinePassed;
        const auto until = callerGone ? std::min(deadline, now + kCallerLook) : deadline;
        if (box.cv.wait_until(lock, until, [&] { return box.done; })) return Waited::answered;
        if (callerGone) {
            lock.unlock();
            const bool gone = callerGone();
            lock.lock();
            if (gone && !box.done) return Waited::callerLeft;
        }
    }
}

void PeerAuthorization::overran(const std::shared_ptr<Box>& box, const FenceKey& fenceKey, const std::string& asked,
                                uint64_t stuckID, double timeout, bool waited) {
    const uid_t uid = fenceKey.first;
    std::string unanswered;
    {
        std::lock_guard lock(box->m);
        unanswered = box->lookingAt.empty() ? asked : box->lookingAt;
    }
    bool reachedBound = false, stillOut = false;
    const auto mount = mountHolding(unanswered);
    {
        // Under the lock, so a thread that returns now finds its record.
        std::lock_guard lock(mutex_);
        left_.erase(stuckID);
        if (!box->slotReturned.exchange(true)) {
            stillOut = true;
            auto& user = users_[uid];
            user.inFlight = std::max<int64_t>(0, user.inFlight - 1);
            slots_.giveBack(box->taker);
            const bool before = stuckAtBound(uid, user.stuck);
            stuck_[stuckID] = StuckCheck{uid, fenceKey.second, true, mount};
            reachedBound = !before && stuckAtBound(uid, ++user.stuck);
        }
    }
    slotFreed_.notify_all();
    // One whose caller left and that returned at its deadline says nothing.
    if (!waited && !stillOut) return;
    fence(fenceKey, unanswered, mount, timeout);
    if (reachedBound) HelperLog::warn(msg::userChecksStuck(uid, config_.stuckPerUser));
}

void PeerAuthorization::overranSinceTheirCallersLeft() {
    std::vector<std::pair<uint64_t, LeftCheck>> due;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [id, check] : left_)
            if (check.deadline <= now) due.emplace_back(id, check);
    }
    for (const auto& [id, check] : due) overran(check.box, check.fence, check.asked, id, check.timeout, false);
}

Verdict PeerAuthorization::run(const std::string& key, const std::string& asked, uid_t uid, double timeout,
                               std::function<void(Box&)> check, bool reportClimb) {
    const FenceKey fenceKey{uid, key};
    overranSinceTheirCallersLeft();
    forgetUnmounted(fenceKey);
    // Ends this call's look again, however the call ends.
    struct LookAgain {
        PeerAuthorization* owner = nullptr;
        FenceKey fence;
        ~LookAgain() {
            if (!owner) return;
            std::lock_guard lock(owner->mutex_);
            owner->lookingAgain_.erase(fence);
        }
    } lookAgain;
    if (fenced(fenceKey)) {
        std::unique_lock lock(mutex_);
        if (!mayLookAgain(fenceKey)) {
            lock.unlock();
            countRefusal(fenceKey);
            return Verdict::unresponsive;
        }
        lookingAgain_.insert(fenceKey);
        lookAgain.owner = this;
        lookAgain.fence = fenceKey;
    }
    // A check may wait up to its deadline: a history read it is part of
    // lends its reader to others meanwhile.
    const history::ReaderSetAside readerSetAside;
    uint64_t stuckID = 0;
    std::optional<uid_t> taker;
    const Admission admission = admit(key, uid, stuckID, taker);
    switch (admission) {
        case Admission::admitted: break;
        case Admission::saturatedUser:
        case Admission::saturatedAll: {
            // Any user can make this line at will.
            const std::string limit =
                admission == Admission::saturatedUser
                    ? fmt::format("{} of uid {}", config_.perUserSlots, uid)
                    : fmt::format("{} of all users", config_.globalSlots);
            if (auto line = saturatedLines_.line(uid, msg::checksSaturated(key, limit))) HelperLog::warn(*line);
            countRefusal(fenceKey);
            return Verdict::unresponsive;
        }
        case Admission::stuckHere:
        case Admission::stuckUser:
            // Earlier checks of this user never returned: refused without a
            // thread, and without fencing anyone (no check of this call ran).
            countRefusal(fenceKey);
            return Verdict::unresponsive;
    }
    auto box = std::make_shared<Box>();
    box->taker = taker;
    const auto start = std::chrono::steady_clock::now();
    auto beforeCheck = config_.beforeCheck;
    auto body = [this, box, key, uid, stuckID, check = std::move(check), beforeCheck] {
        if (beforeCheck) beforeCheck(key, uid);
        check(*box);
        checkReturned(*box, uid, stuckID);
        {
            std::lock_guard lock(box->m);
            box->done = true;
        }
        box->cv.notify_all();
    };
    const bool started = !testFailuresFor(key).thread && startThread(std::move(body));
    // The machine's state, not the user's right: no caller keeps it as a
    // refusal.
    if (!started) {
        release(uid, taker);
        return Verdict::unresponsive;
    }
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(std::max(timeout, 0.0)));
    switch (waitForCheck(*box, deadline)) {
        case Waited::answered: break;
        case Waited::deadlinePassed:
            overran(box, fenceKey, asked, stuckID, timeout, true);
            return Verdict::unresponsive;
        case Waited::callerLeft: {
            // Nobody reads the verdict: the wait ends now. The check keeps
            // its slot until it returns; past its deadline it counts as one
            // that overran (the next check of anyone's sees to it).
            box->callerLeft = true;
            {
                std::lock_guard lock(mutex_);
                if (!box->slotReturned) left_[stuckID] = LeftCheck{box, fenceKey, asked, timeout, deadline};
            }
            return Verdict::unresponsive;
        }
    }
    const double total = millisecondsSince(start);
    Cleared cleared;
    bool newSlowest = false;
    {
        std::lock_guard lock(mutex_);
        cleared = clearFence(fenceKey);
        if (total >= 1000) {
            auto it = slowestMs_.find(key);
            if (it == slowestMs_.end() || it->second < total) {
                slowestMs_[key] = total;
                newSlowest = true;
            }
        }
    }
    if (cleared.wasFenced) HelperLog::info(msg::unfencedByCheck(key, cleared.seconds, cleared.refusals));
    if (newSlowest)
        HelperLog::warn(msg::slowCheck(key, static_cast<int64_t>(total),
                                       reportClimb ? static_cast<int64_t>(box->climbMs) : 0,
                                       static_cast<int64_t>(box->accessMs)));
    return box->verdict;
}

Verdict PeerAuthorization::evaluate(bool write, const std::string& path, uid_t uid, double timeout) {
    if (uid == 0) return Verdict::allowed;
    if (path.empty() || path[0] != '/') return Verdict::denied;
    const std::string key = throttleKey(path);
    const std::string target = write ? parentOf(path) : path;
    const Identity identity = identityOf(uid);
    if (identity.unreadable) return Verdict::unresponsive;
    return run(
        key, path, uid, timeout,
        [write, target, path, identity, failing = testFailuresFor(key)](Box& box) {
            const auto start = std::chrono::steady_clock::now();
            std::string current = target;
            struct stat st {};
            for (;;) {
                if (!current.empty() && ::lstat(current.c_str(), &st) == 0) break;
                if (current.empty() || errno != ENOENT) {
                    box.verdict = current.empty() ? Verdict::denied : verdictOfFailure(errno);
                    return;
                }
                const std::string parent = parentOf(current);
                if (parent.empty() || parent == current) {
                    box.verdict = Verdict::denied;
                    return;
                }
                current = parent;
            }
            box.climbMs = millisecondsSince(start);
            int mode = write ? kWriteSearchMode : kReadMode;
            if (!write && current != path) mode = kReadSearchMode;
            if (!becomeUser(identity, identity.group.value_or(st.st_gid), failing.becomeUser)) return;
            const auto accessStart = std::chrono::steady_clock::now();
            const bool ok = ::access(current.c_str(), mode) == 0;
            box.verdict = ok ? Verdict::allowed : verdictOfFailure(errno);
            box.accessMs = millisecondsSince(accessStart);
        },
        true);
}

namespace {

// ENOENT, or the failure that kept the path out of reach; 0 when it is there.
int lookUpHere(const std::string& path) {
    auto fd = SafeFS::openResolved(path, O_PATH | O_NOFOLLOW | O_CLOEXEC, SafeFS::kResolveNoMagicLinks);
    if (fd.ok()) return 0;
    return SafeFS::isPOSIXFailure(fd.error()) ? static_cast<int>(fd.error().code) : EACCES;
}

PeerAuthorization::Lookup lookupOf(int error) {
    if (error == 0) return PeerAuthorization::Lookup::found;
    return error == ENOENT ? PeerAuthorization::Lookup::missing : PeerAuthorization::Lookup::unreachable;
}

}  // namespace

PeerAuthorization::Lookup PeerAuthorization::lookUp(const std::string& path, uid_t uid, double timeout) {
    if (path.empty() || path[0] != '/') return Lookup::unreachable;
    if (uid == 0) return lookupOf(lookUpHere(path));
    const Identity identity = identityOf(uid);
    if (identity.unreadable) return Lookup::unresponsive;
    auto error = std::make_shared<std::atomic<int>>(EACCES);
    const std::string key = throttleKey(path);
    const Verdict verdict = run(
        key, path, uid, timeout,
        [identity, path, error, failing = testFailuresFor(key)](Box& box) {
            if (!becomeUser(identity, identity.group.value_or(kNobodyGroup), failing.becomeUser)) return;
            const auto start = std::chrono::steady_clock::now();
            const int found = lookUpHere(path);
            error->store(found);
            box.accessMs = millisecondsSince(start);
            // Only what the user's walk answered: out of descriptors or
            // memory, it answered nothing.
            box.verdict = found != 0 && verdictOfFailure(found) == Verdict::unresponsive ? Verdict::unresponsive
                                                                                           : Verdict::allowed;
        },
        false);
    if (verdict == Verdict::unresponsive) return Lookup::unresponsive;
    return verdict == Verdict::allowed ? lookupOf(error->load()) : Lookup::unreachable;
}

namespace {

// On the check's thread, already as the user: every answer comes from the
// kernel resolving the path with the user's rights, so an unsearchable
// folder on the way answers EACCES, never ENOENT. The folder's own levels
// are looked up from the descriptors of the ones above, each once per check;
// the same lookups by absolute path fail with the same error.
// A folder on the way that the user may not search goes to `unsearchable`
// (the level above one the walk could not open, or the folder itself).
int folderAccessError(const std::string& folder, FolderLevels& levels, std::set<std::string>& unsearchable) {
    auto components = plainComponents(folder);
    if (!components || components->empty() || components->size() > FolderLevels::kMostLevels)
        return ::access(folder.c_str(), kReadSearchMode) == 0 ? 0 : errno;
    const std::string last(components->back());
    components->pop_back();
    const auto levelPath = [&](size_t count) {
        std::string out;
        for (size_t i = 0; i < count; ++i) out.append("/").append((*components)[i]);
        return out;
    };
    const int parent = levels.reach(*components);
    if (parent < 0) {
        const size_t opened = levels.levelsOpened();
        if (-parent != EACCES || opened == 0) return -parent;
        // The last level opened, asked on its own: a refusal of one name
        // below it need not be a refusal to search it.
        std::string barrier = levelPath(opened);
        if (!unsearchable.contains(barrier)) {
            const std::string name((*components)[opened - 1]);
            components->resize(opened - 1);
            const int above = levels.reach(*components);
            if (above >= 0 && ::faccessat(above, name.c_str(), X_OK, 0) != 0 && errno == EACCES)
                unsearchable.insert(std::move(barrier));
        }
        return EACCES;
    }
    if (::faccessat(parent, last.c_str(), kReadSearchMode, 0) == 0) return 0;
    const int error = errno;
    if (error != EACCES) return error;
    // The name is looked up in its folder, so that folder may be the one
    // that bars the user; else the folder itself, when they may not search it.
    std::string above = levelPath(components->size());
    if (unsearchable.contains(above)) return error;
    if (!components->empty() && ::faccessat(parent, "", X_OK, AT_EMPTY_PATH) != 0) {
        if (errno == EACCES) unsearchable.insert(std::move(above));
        return error;
    }
    if (::faccessat(parent, last.c_str(), X_OK, 0) != 0 && errno == EACCES) unsearchable.insert(above + "/" + last);
    return error;
}

// Nothing when a call failed for the machine's sake (out of descriptors or
// memory): the walk told nothing of the user.
std::optional<bool> folderVisibleAsUser(const std::string& folder, uid_t uid, FolderLevels& levels,
                                        std::map<std::string, bool>& ancestors,
                                        std::set<std::string>& unsearchable) {
    const auto refusal = [](int error) { return PeerAuthorization::verdictOfFailure(error) == Verdict::denied; };
    const int error = folderAccessError(folder, levels, unsearchable);
    if (error == 0) return true;
    if (!refusal(error)) return std::nullopt;
    if (error != ENOENT && error != ENOTDIR) return false;
    // A folder that is gone: rare, walked by absolute path.
    std::vector<std::string> climbed;
    std::string current = parentOf(folder);
    bool visible = false;
    for (;;) {
        if (current.empty()) break;
        if (auto it = ancestors.find(current); it != ancestors.end()) {
            visible = it->second;
            break;
        }
        climbed.push_back(current);
        if (::access(current.c_str(), kReadSearchMode) == 0) {
            struct stat st {};
            const bool looked = ::stat(current.c_str(), &st) == 0;
            if (!looked && !refusal(errno)) return std::nullopt;
            visible = looked && st.st_uid == uid;
            break;
        }
        if (!refusal(errno)) return std::nullopt;
        if ((errno != ENOENT && errno != ENOTDIR) || current == "/") break;
        current = parentOf(current);
    }
    for (const auto& path : climbed) ancestors[path] = visible;
    return visible;
}

}  // namespace

PeerAuthorization::FolderVerdicts PeerAuthorization::evaluateFolders(const std::string& keyPath,
                                                                     const std::vector<std::string>& folders,
                                                                     uid_t uid, double timeout) {
    FolderVerdicts out;
    if (uid == 0) {
        out.verdict = Verdict::allowed;
        out.visible.assign(folders.size(), true);
        return out;
    }
    const Identity identity = identityOf(uid);
    if (identity.unreadable) {
        out.verdict = Verdict::unresponsive;
        return out;
    }
    if (!identity.group) return out;
    if (folders.empty()) {
        out.verdict = Verdict::allowed;
        return out;
    }
    // Written by the check's thread before it signals; read only after a
    // check that ended in time.
    auto answers = std::make_shared<std::vector<bool>>(folders.size(), false);
    auto unsearchable = std::make_shared<std::set<std::string>>();
    const std::string key = throttleKey(keyPath);
    const Verdict verdict = run(
        key, keyPath, uid, timeout,
        [folders, answers, unsearchable, identity, failing = testFailuresFor(key)](Box& box) {
            if (!becomeUser(identity, *identity.group, failing.becomeUser)) return;
            const auto start = std::chrono::steady_clock::now();
            std::map<std::string, bool> ancestors;
            const UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!top) return;
            FolderLevels levels(top.get(), 0);
            // In path order, so that folders of the same branch follow each
            // other and share their open levels.
            std::vector<size_t> order(folders.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return folders[a] < folders[b]; });
            for (const size_t i : order) {
                if (box.callerLeft) return;
                const auto& folder = folders[i];
                box.lookAt(folder);
                if (folder.empty() || folder[0] != '/') continue;
                const auto visible = folderVisibleAsUser(folder, identity.uid, levels, ancestors, *unsearchable);
                if (!visible) return;
                (*answers)[i] = *visible;
            }
            box.accessMs = millisecondsSince(start);
            box.verdict = Verdict::allowed;
        },
        false);
    out.verdict = verdict;
    if (verdict == Verdict::allowed) {
        out.visible = std::move(*answers);
        out.unsearchable.assign(unsearchable->begin(), unsearchable->end());
    }
    return out;
}

std::function<bool(int)> PeerAuthorization::searchBarredByModeBits(uid_t uid) {
    const Identity identity = identityOf(uid);
    return [identity](int fd) {
        if (identity.uid == 0 || !identity.group) return false;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        if (::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0 || (errno != ENODATA && errno != EOPNOTSUPP))
            return false;
        const bool inGroup = st.st_gid == *identity.group ||
                             std::find(identity.supplementary.begin(), identity.supplementary.end(), st.st_gid) !=
                                 identity.supplementary.end();
        const mode_t bit = st.st_uid == identity.uid ? S_IXUSR : inGroup ? S_IXGRP : S_IXOTH;
        return (st.st_mode & bit) == 0;
    };
}

Status PeerAuthorization::authorize(bool write, const std::string& path, uid_t uid, const std::string& operation,
                                    double timeout) {
    return accessStatus(evaluate(write, path, uid, timeout), operation, path);
}

Status PeerAuthorization::authorizeSearch(const std::string& path, uid_t uid, const std::string& operation,
                                          double timeout) {
    if (uid == 0) return {};
    if (path.empty() || path[0] != '/') return permissionDeniedError(operation, path);
    const std::string key = throttleKey(path);
    const Identity identity = identityOf(uid);
    if (identity.unreadable) return accessStatus(Verdict::unresponsive, operation, path);
    const Verdict verdict = run(
        key, path, uid, timeout,
        [path, identity, failing = testFailuresFor(key)](Box& box) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) {
                box.verdict = verdictOfFailure(errno);
                return;
            }
            if (!becomeUser(identity, identity.group.value_or(st.st_gid), failing.becomeUser)) return;
            const auto start = std::chrono::steady_clock::now();
            // Path resolution as the user needs search on every folder on
            // the way; X_OK adds the folder itself.
            const bool ok = ::access(path.c_str(), X_OK) == 0;
            box.verdict = ok ? Verdict::allowed : verdictOfFailure(errno);
            box.accessMs = millisecondsSince(start);
        },
        false);
    return accessStatus(verdict, operation, path);
}

Status PeerAuthorization::authorizeDescriptor(const SafeFS::Directory& directory, const std::string& path, uid_t uid,
                                              const std::string& operation, double timeout) {
    return descriptorAccess(directory, path, uid, operation, timeout, kWriteSearchMode).status;
}

PeerAuthorization::Decision PeerAuthorization::checkDescriptor(const SafeFS::Directory& directory,
                                                               const std::string& path, uid_t uid,
                                                               const std::string& operation, double timeout) {
    return descriptorAccess(directory, path, uid, operation, timeout, kWriteSearchMode);
}

Status PeerAuthorization::authorizeDescriptorRead(const SafeFS::Directory& directory, const std::string& path,
                                                  uid_t uid, const std::string& operation, double timeout) {
    return descriptorAccess(directory, path, uid, operation, timeout, kReadSearchMode).status;
}

PeerAuthorization::Decision PeerAuthorization::descriptorAccess(const SafeFS::Directory& directory,
                                                                const std::string& path, uid_t uid,
                                                                const std::string& operation, double timeout,
                                                                int mode) {
    if (uid == 0) return {};
    const std::string key = throttleKey(path);
    const TestFailures failing = testFailuresFor(key);
    // Out of descriptors, or the account database unreadable: nothing was
    // asked of the user's rights.
    auto duplicate = std::make_shared<UniqueFd>(duplicateFor(directory.fd(), failing));
    const Identity identity = identityOf(uid);
    if (!duplicate->valid() || identity.unreadable)
        return {Verdict::unresponsive, volumeUnresponsiveShortError(operation, path)};
    const Verdict verdict = run(
        key, path, uid, timeout,
        [duplicate, identity, mode, failing](Box& box) {
            struct stat st {};
            const gid_t owner = ::fstat(duplicate->get(), &st) == 0 ? st.st_gid : 0;
            if (!becomeUser(identity, identity.group.value_or(owner), failing.becomeUser)) return;
            const auto start = std::chrono::steady_clock::now();
            const bool ok = ::faccessat(duplicate->get(), ".", mode, 0) == 0;
            box.verdict = ok ? Verdict::allowed : verdictOfFailure(errno);
            box.accessMs = millisecondsSince(start);
            duplicate->reset();
        },
        false);
    switch (verdict) {
        case Verdict::allowed: return {};
        case Verdict::denied: break;
        case Verdict::unresponsive: return {verdict, volumeUnresponsiveShortError(operation, path)};
    }
    return {Verdict::denied, locationChangedError(operation, path)};
}

Status PeerAuthorization::authorizeReadBeneath(const SafeFS::Directory& root, const std::string& relative, bool folder,
                                              uid_t uid, const std::string& operation, const std::string& keyPath,
                                              const std::string& shownPath, double timeout) {
    return checkReadBeneath(root, relative, folder, uid, operation, keyPath, shownPath, timeout).status;
}

Status PeerAuthorization::authorizeSearchBeneath(const SafeFS::Directory& root, const std::string& relative,
                                                uid_t uid, const std::string& operation, const std::string& keyPath,
                                                const std::string& shownPath, double timeout) {
    return checkSearchBeneath(root, relative, uid, operation, keyPath, shownPath, timeout).status;
}

PeerAuthorization::Decision PeerAuthorization::checkReadBeneath(const SafeFS::Directory& root,
                                                                const std::string& relative, bool folder, uid_t uid,
                                                                const std::string& operation,
                                                                const std::string& keyPath,
                                                                const std::string& shownPath, double timeout) {
    // O_NONBLOCK: a FIFO must not hold the check; nothing is read.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (folder ? O_DIRECTORY : 0);
    return openBeneathAs(root, relative, flags, uid, operation, keyPath, shownPath, timeout);
}

PeerAuthorization::Decision PeerAuthorization::checkSearchBeneath(const SafeFS::Directory& root,
                                                                  const std::string& relative, uid_t uid,
                                                                  const std::string& operation,
                                                                  const std::string& keyPath,
                                                                  const std::string& shownPath, double timeout) {
    // Looking up "." inside it needs search permission on it, and an O_PATH
    // open needs no read permission anywhere.
    const std::string inside = relative.empty() ? std::string(".") : relative + "/.";
    return openBeneathAs(root, inside, O_PATH | O_DIRECTORY, uid, operation, keyPath, shownPath, timeout);
}

PeerAuthorization::Decision PeerAuthorization::openBeneathAs(const SafeFS::Directory& root,
                                                             const std::string& relative, int flags, uid_t uid,
                                                             const std::string& operation, const std::string& keyPath,
                                                             const std::string& shownPath, double timeout) {
    // What the confined open answered: only the kernel's refusal is one.
    const auto verdictOfOpen = [](const Result<UniqueFd>& opened) {
        if (opened.ok()) return Verdict::allowed;
        return SafeFS::isPOSIXFailure(opened.error()) ? verdictOfFailure(static_cast<int>(opened.error().code))
                                                      : Verdict::unresponsive;
    };
    // Root walks the same confined way, so only the permission bits differ.
    if (uid == 0) {
        const Verdict verdict = verdictOfOpen(SafeFS::openResolved(root, relative, flags, SafeFS::kResolveConfined));
        return {verdict, accessStatus(verdict, operation, shownPath)};
    }
    const std::string key = throttleKey(keyPath);
    const TestFailures failing = testFailuresFor(key);
    // The thread gets a descriptor of its own: one stuck in the kernel may
    // outlive this call. Without one (out of descriptors), or without the
    // user's account, nothing was asked of the user's rights.
    auto own = SafeFS::adoptDirectory(duplicateFor(root.fd(), failing));
    const Identity identity = identityOf(uid);
    if (!own || identity.unreadable)
        return {Verdict::unresponsive, accessStatus(Verdict::unresponsive, operation, shownPath)};
    const Verdict verdict = run(
        key, shownPath, uid, timeout,
        [from = *own, identity, relative, flags, failing, verdictOfOpen](Box& box) {
            struct stat st {};
            const gid_t owner = ::fstat(from.fd(), &st) == 0 ? st.st_gid : 0;
            if (!becomeUser(identity, identity.group.value_or(owner), failing.becomeUser)) return;
            const auto start = std::chrono::steady_clock::now();
            box.verdict = failing.open ? verdictOfFailure(EMFILE)
                                       : verdictOfOpen(SafeFS::openResolved(from, relative, flags,
                                                                            SafeFS::kResolveConfined));
            box.accessMs = millisecondsSince(start);
        },
        false);
    return {verdict, accessStatus(verdict, operation, shownPath)};
}

}  // namespace tr::daemon
