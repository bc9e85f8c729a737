/*
 * Builds the list of home directories, ties each to the mount that holds it and answers which
 * homes lie on a given volume. enumerateHomes joins three account sources in a fixed order, drops
 * unsuitable entries, resolves links and keeps one owner per resolved path. all puts a short-lived
 * cache in front of that walk, and relativePaths and absolutePaths filter its result by mount. The
 * cache, the passwd read and the account walk each have their own guard, so a slow directory
 * service does not hold up callers that the cache can answer.
 */
#include "shared/protocol/HomeDirectories.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/core/PathBelow.hpp"

namespace tr::HomeDirectories {
namespace {

// Compared as whole paths after standardize, so "/var/empty/" is caught but a folder below
// "/var/empty" is not.
constexpr std::array<std::string_view, 5> kRejectedHomePaths = {"/", "/var/empty", "/dev/null", "/nonexistent",
                                                               "/no/home/directory"};
// nobody, and the unsigned forms of -2 and -1.
constexpr std::array<uint32_t, 3> kExcludedUIDs = {65534, 4294967294u, 4294967295u};
constexpr const char* kDataVolumeMount = "/System/Volumes/Data";

// The common shape of all three sources, which lets enumerateHomes join them into one list.
struct PasswdEntry {
    uint32_t uid;
    std::string name;
    std::string dir;
};

// Guards cachedHomes and cachedAt. A function-local static is created on first use, and the
// language makes that creation thread-safe.
std::mutex& cacheLock() {
    static std::mutex m;
    return m;
}
std::mutex& passwordDatabaseLock() {
    static std::mutex m;
    return m;
}
// This and cachedAt are set and cleared together under cacheLock; empty means that nothing has
// been cached yet.
std::optional<std::vector<HomeDirectory>> cachedHomes;
std::optional<Date> cachedAt;

// A file that cannot be opened gives an empty string, and a read error gives the text read so far,
// so the caller sees fewer accounts and no error.
std::string readAll(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A signal may interrupt the read before any data arrives; without the retry the text
        // would be cut short there.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// name:password:uid:gid:gecos:dir:shell
std::vector<PasswdEntry> readPasswd() {
    std::lock_guard lock(passwordDatabaseLock());
    std::vector<PasswdEntry> entries;
    // The lines and fields below are views into text, so it must stay alive and unchanged until
    // the names are copied into entries.
    std::string text = readAll(paths::passwdFile());
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A last line without a newline leaves rest empty, which ends the loop after that line has
        // been handled.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Lines starting with '+' or '-' are compatibility entries that refer to a directory
        // service, not accounts.
        if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') continue;
        std::array<std::string_view, 7> f{};
        size_t count = 0, start = 0;
        // Splits at most seven fields. "user1:x:1000:1000::/home/user1:/bin/sh" gives f[2] "1000",
        // an empty f[4] and f[5] "/home/user1".
        while (count < f.size()) {
            size_t colon = line.find(':', start);
            f[count++] = line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        // Six fields are enough because the shell is not used; a missing name or directory makes
        // the line useless here.
        if (count < 6 || f[0].empty() || f[5].empty()) continue;
        uint32_t uid = 0;
        auto [p, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), uid);
        // The whole field must be a number that fits 32 bits: "1000x" stops before its end and
        // 4294967296 is out of range, so both lines are skipped.
        if (ec != std::errc() || p != f[2].data() + f[2].size()) continue;
        entries.push_back({uid, std::string(f[0]), std::string(f[5])});
    }
    return entries;
}

// Accounts of the system's account database (getpwent: the passwd file and
// directory services such as LDAP or SSSD). A directory service may be slow
// or hang, so the walk runs on a thread of its own, is cut off after
// kAccountWalkSeconds and kAccountWalkLimit entries, and a walk that is still
// running keeps the next one from starting (getpwent has one cursor per
// process).
constexpr auto kAccountWalkSeconds = std::chrono::seconds(5);
constexpr size_t kAccountWalkLimit = 100000;

// Shared by the waiting caller and the detached thread through a shared_ptr, so it outlives
// whichever ends first. m guards entries and done.
struct AccountWalk {
    std::mutex m;
    std::condition_variable cv;
    std::vector<PasswdEntry> entries;
    bool done = false;
};

std::atomic<bool>& accountWalkRunning() {
    static std::atomic<bool> running{false};
    return running;
}

std::vector<PasswdEntry> readAccountDatabase() {
    // exchange tests and sets the flag in one atomic step, so two callers cannot both start a
    // walk. The second gets an empty list at once instead of waiting.
    if (accountWalkRunning().exchange(true)) return {};
    auto walk = std::make_shared<AccountWalk>();
    // Detached because a stuck walk cannot be joined in bounded time. The thread holds its own
    // copy of the pointer and touches no local of the caller, which may have returned by then.
    std::thread([walk] {
        std::vector<PasswdEntry> found;
        // No lock here: a walk stuck in a directory service must not hold
        // up the passwd file; accountWalkRunning keeps walks one at a time.
        ::setpwent();
        while (found.size() < kAccountWalkLimit) {
            // The record may be overwritten by the next getpwent call, so name and directory are
            // copied into strings right away.
            struct passwd* pw = ::getpwent();
            if (!pw) break;
            if (pw->pw_name && pw->pw_dir && *pw->pw_name && *pw->pw_dir)
                found.push_back({static_cast<uint32_t>(pw->pw_uid), pw->pw_name, pw->pw_dir});
        }
        ::endpwent();
        {
            // entries and done change under one lock, so a waiter that sees done also sees the
            // full list.
            std::lock_guard lock(walk->m);
            walk->entries = std::move(found);
            walk->done = true;
        }
        walk->cv.notify_all();
        // Cleared only after endpwent, so the next walk cannot start while this one still uses the
        // process-wide cursor.
        accountWalkRunning() = false;
    }).detach();
    std::unique_lock lock(walk->m);
    // The predicate covers a walk that finished before the wait began as well as spurious wakeups.
    // On a timeout the accounts are left out, and the thread later stores its list where nobody
    // reads it.
    if (!walk->cv.wait_for(lock, kAccountWalkSeconds, [&] { return walk->done; })) return {};
    return std::move(walk->entries);
}

}  // namespace

std::string accountName(uint32_t uid) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    // pw_name points into this buffer, so the name is returned as a string copy. A record too
    // large for the buffer makes the call fail, and the number is returned as for an unknown uid.
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result && pw.pw_name) return pw.pw_name;
    return std::to_string(uid);
}

namespace {

// Every folder directly under /home counts as its owner's home, whether or
// not any account database names it.
std::vector<PasswdEntry> readHomeFolders() {
    std::vector<PasswdEntry> entries;
    const std::string users = paths::usersDirectory();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(users.c_str()), ::closedir);
    if (!dir) return entries;
    std::vector<std::pair<std::string, uid_t>> found;
    while (dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // The lookup is relative to the open directory and does not follow links, so a symbolic
        // link under the users' directory is not taken for a home folder.
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        found.emplace_back(name, st.st_uid);
    }
    // readdir gives no fixed order; sorting makes the order of these entries repeatable.
    std::sort(found.begin(), found.end());
    // The path is spelled with "/home/" and not with the directory opened above, because
    // enumerateHomes passes it through paths::underRoot like the other accounts' paths.
    for (const auto& [name, uid] : found)
        entries.push_back({static_cast<uint32_t>(uid), accountName(uid), "/home/" + name});
    return entries;
}

// Lexical: drops empty and "." components and the trailing slash, applies "..".
std::string standardize(const std::string& path) {
    // A relative or empty path comes back unchanged, and enumerateHomes then drops it for lacking
    // a leading slash.
    if (path.empty() || path.front() != '/') return path;
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view c = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // ".." at the top has nothing to remove and is ignored, so "/.." ends as "/", while
            // "/home//a/./b/../" becomes "/home/a".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(c);
    }
    std::string out;
    for (auto c : parts) {
        out += '/';
        out += c;
    }
    return out.empty() ? "/" : out;
}

bool isRejected(const std::string& path) {
    // Both spellings are tested because the function is called before the root prefix is added and
    // again on the resolved path, which may carry it.
    for (auto r : kRejectedHomePaths)
        if (path == r || path == paths::underRoot(r)) return true;
    return false;
}

std::optional<std::string> resolveLinks(const std::string& path) {
    char buf[PATH_MAX];
    // realpath needs the path to exist, so a home that is missing or cannot be reached yields
    // nothing and is skipped.
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

}  // namespace

std::string normalizedMount(const std::string& mountPoint) {
    if (mountPoint == "/" || mountPoint == kDataVolumeMount) return "/";
    return mountPoint;
}

std::string relativePath(const std::string& path, const std::string& underMount) {
    if (underMount == "/") return path;
    if (path == underMount) return "/";
    // Cutting off only the mount's length keeps the leading slash: "/mnt/d/u" under "/mnt/d" gives
    // "/u". A path outside the mount is returned whole.
    if (isBelow(path, underMount)) return path.substr(underMount.size());
    return path;
}

std::optional<std::pair<std::string, std::string>> mountLocation(const std::string& path) {
    auto entry = MountTable::entryHolding(path);
    if (!entry) return std::nullopt;
    // The mount point is passed on as the table has it; normalizedMount is applied later, when
    // volumes are compared.
    return std::pair{entry->mountPoint, relativePath(path, entry->mountPoint)};
}

std::vector<HomeDirectory> enumerateHomes() {
    std::vector<HomeDirectory> homes;
    std::set<std::string> seen;
    // The passwd file first (its order decides a shared home), then the
    // other account databases, then the folders under /home.
    auto accounts = readPasswd();
    // The order of the sources matters, since the first account to reach a resolved path keeps it.
    // The account walk may hold this line up for its full time limit.
    for (auto& list : {readAccountDatabase(), readHomeFolders()})
        accounts.insert(accounts.end(), list.begin(), list.end());
    for (const auto& e : accounts) {
        // Uids below this limit belong to system accounts, whose directories are not people's
        // homes.
        if (e.uid < kFirstPersonUID) continue;
        if (std::find(kExcludedUIDs.begin(), kExcludedUIDs.end(), e.uid) != kExcludedUIDs.end()) continue;
        std::string standardized = standardize(e.dir);
        if (standardized.empty() || standardized.front() != '/') continue;
        if (isRejected(standardized)) continue;
        auto resolved = resolveLinks(paths::underRoot(standardized));
        // Checked again after resolving, since an acceptable path may be a link to a rejected one
        // such as "/var/empty".
        if (!resolved || isRejected(*resolved)) continue;
        struct stat st {};
        if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // The first account in file order keeps a shared home, even if it fails below.
        if (!seen.insert(*resolved).second) continue;
        auto location = mountLocation(*resolved);
        if (!location) continue;
        homes.push_back({e.uid, e.name, *resolved, location->first, location->second});
    }
    // The result is ordered by path, so the order of the sources decides only who owns a shared
    // home.
    std::sort(homes.begin(), homes.end(), [](const HomeDirectory& a, const HomeDirectory& b) {
        return a.path != b.path ? a.path < b.path : a.uid < b.uid;
    });
    return homes;
}

std::vector<HomeDirectory> all(Date now) {
    {
        std::lock_guard lock(cacheLock());
        // The age is measured from the caller's now: an entry 59 seconds old is served, one of
        // exactly 60 is not.
        if (cachedHomes && cachedAt && now.sinceReferenceDate - cachedAt->sinceReferenceDate < kCacheLifetimeSeconds)
            return *cachedHomes;
    }
    // No lock is held during the walk, so two callers with a stale cache may both walk; the one
    // that finishes last leaves its list in the cache.
    auto homes = enumerateHomes();
    std::lock_guard lock(cacheLock());
    cachedHomes = homes;
    cachedAt = now;
    return homes;
}

std::vector<std::string> relativePaths(const std::string& onVolumeMountedAt, Date now) {
    // Both sides of the comparison are normalised, so asking for "/" or for the data volume's
    // mount point finds the same homes.
    std::string target = normalizedMount(onVolumeMountedAt);
    std::vector<std::string> out;
    for (const auto& h : all(now))
        if (normalizedMount(h.mountPoint) == target) out.push_back(h.relativePath);
    return out;
}

std::vector<std::string> absolutePaths(const std::string& onVolumeMountedAt, Date now) {
    std::string target = normalizedMount(onVolumeMountedAt);
    std::vector<std::string> out;
    // Same filter as relativePaths, but it gives the full resolved path instead of the part below
    // the mount.
    for (const auto& h : all(now))
        if (normalizedMount(h.mountPoint) == target) out.push_back(h.path);
    return out;
}

void resetCacheForTesting() {
    std::lock_guard lock(cacheLock());
    // With both values cleared, the next call to all has to walk again, whatever now it is given.
    cachedHomes.reset();
    cachedAt.reset();
}

}  // namespace tr::HomeDirectories
