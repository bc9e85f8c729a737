/*
 * Finds the mount a path leads into without hanging the caller on one that does not answer, and
 * later tells whether that mount is gone. unansweredMountOf has pathThroughLinks resolve the path
 * on a detached thread, passes the result to holding to pick the table entry, and adds the unique
 * id. Thread and caller share one Walk, which keeps the last path looked at, so a time-out still
 * yields a place to match. goneByUniqueID and goneFrom then test the mount that was found.
 */
#include "helper/daemon/UnansweredMount.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "shared/core/PathBelow.hpp"
#include "shared/core/ReadLink.hpp"
#include "shared/rules/IndexPaths.hpp"

namespace tr::daemon {

namespace {

constexpr int kMostLinks = 40;

// Empty parts are dropped: "/a//b/" gives a and b.
std::deque<std::string> linkComponents(std::string_view path) {
    std::deque<std::string> out;
    size_t at = 0;
    while (at < path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > at) out.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Written by the walk, read by whoever waits for it; the walk may outlive
// the wait, stuck where the path stopped answering.
struct Walk {
    std::mutex m;
    std::condition_variable cv;
    std::string at;
    bool done = false;
    void lookingAt(std::string path, bool finished = false) {
        {
            std::lock_guard lock(m);
            // Path and flag change under one lock, so the waiter never sees a finished flag beside
            // an older path.
            at = std::move(path);
            done = finished;
        }
        if (finished) cv.notify_all();
    }
};

void walkThroughLinks(Walk& walk, const std::string& path, const std::set<std::string>& mountPoints) {
    std::string resolved = "/";
    auto rest = linkComponents(path);
    int links = 0;
    // Appends the components not yet walked by name alone, without asking the file system.
    const auto asWritten = [&](std::string from) {
        for (const auto& c : rest) from = IndexPaths::childPath(from, c);
        return from;
    };
    while (!rest.empty()) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // The links before this point are already followed, so the parent by name is the real
            // parent.
            resolved = std::string(IndexPaths::parentFolder(resolved));
            continue;
        }
        const std::string next = IndexPaths::childPath(resolved, name);
        // A mount point is a folder: its root, perhaps one that never
        // answers, is not asked.
        if (mountPoints.contains(next)) {
            resolved = next;
            continue;
        }
        // Noted before the lookup, because statx may never return and this is then the path the
        // caller gets.
        walk.lookingAt(next);
        struct statx st {};
        constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
        // statx can succeed without filling in the type, so the mask is checked before stx_mode is
        // used.
        const bool looked = ::statx(AT_FDCWD, next.c_str(), kFlags, STATX_TYPE, &st) == 0 && (st.stx_mask & STATX_TYPE);
        resolved = next;
        if (looked && !S_ISLNK(st.stx_mode)) continue;
        if (!looked || ++links > kMostLinks) break;
        std::string target;
        if (readLinkAt(AT_FDCWD, next.c_str(), target) != 0 || target.empty()) break;
        auto inTarget = linkComponents(target);
        // The target's parts go in front of what is left. With /a/link/x and link pointing to
        // ../b/c, rest becomes .., b, c, x and resolved goes back to /a, which leads to /b/c/x.
        rest.insert(rest.begin(), inTarget.begin(), inTarget.end());
        resolved = target.front() == '/' ? std::string("/") : std::string(IndexPaths::parentFolder(next));
    }
    walk.lookingAt(asWritten(resolved), true);
}

}  // namespace

std::optional<UnansweredMount> UnansweredMount::holding(const std::string& path,
                                                        const std::vector<MountEntry>& mounts) {
    const MountEntry* best = nullptr;
    for (const auto& m : mounts) {
        if (m.mountPoint.empty() || m.mountPoint[0] != '/' || !isAtOrBelow(path, m.mountPoint)) continue;
        // Entries that hold the path at equal length share one mount point, so >= lets the later,
        // upper one win.
        if (!best || m.mountPoint.size() >= best->mountPoint.size()) best = &m;
    }
    if (!best) return std::nullopt;
    return UnansweredMount{.point = best->mountPoint,
                           .mountID = best->mountID,
                           .major = best->major,
                           .minor = best->minor,
                           .root = best->root,
                           .fsType = best->fsType,
                           .source = best->source,
                           .superOptions = best->superOptions};
}

bool UnansweredMount::sameAs(const MountEntry& entry) const {
    return entry.mountID == mountID && entry.mountPoint == point && entry.major == major && entry.minor == minor &&
           entry.root == root && entry.fsType == fsType && entry.source == source &&
           entry.superOptions == superOptions;
}

std::string pathThroughLinks(const std::string& path, const std::vector<MountEntry>& mounts,
                             std::chrono::milliseconds wait) {
    std::set<std::string> mountPoints;
    for (const auto& m : mounts) mountPoints.insert(m.mountPoint);
    auto walk = std::make_shared<Walk>();
    // Set before the thread starts, so a wait that ends before the first lookup still returns a
    // usable path.
    walk->at = path;
    // Detached: a walk stuck in a mount that never answers returns only
    // when that mount goes.
    try {
        // Everything is captured by value or shared pointer, since the thread may run on after
        // this call has returned and its arguments are gone.
        std::thread([walk, path, mountPoints = std::move(mountPoints)] {
            walkThroughLinks(*walk, path, mountPoints);
        }).detach();
    } catch (const std::system_error&) {
        return path;  // no thread to spare: the path as written
    }
    std::unique_lock lock(walk->m);
    // The predicate also catches a walk that finished before the wait began; on a time-out, at is
    // read under the same lock.
    walk->cv.wait_for(lock, wait, [&] { return walk->done; });
    return walk->at;
}

std::optional<UnansweredMount> unansweredMountOf(const std::string& path, const std::vector<MountEntry>& mounts) {
    // A walk on answering mounts takes well under this; one that stopped
    // answering is where it stands by then, and the caller is kept no longer.
    constexpr std::chrono::milliseconds kWalkWait{500};
    auto mount = UnansweredMount::holding(pathThroughLinks(path, mounts, kWalkWait), mounts);
    if (mount) {
        // Searched from the end, as holding prefers the last of the stacked entries. Without an id
        // uniqueID stays 0, which goneByUniqueID answers with nothing.
        const auto entry = std::find_if(mounts.rbegin(), mounts.rend(), [&](const MountEntry& m) {
            return mount->sameAs(m);
        });
        if (entry != mounts.rend()) mount->uniqueID = MountTable::uniqueIDOf(*entry).value_or(0);
    }
    return mount;
}

std::optional<bool> goneByUniqueID(const UnansweredMount& mount) {
    if (mount.uniqueID == 0) return std::nullopt;
    auto mounted = MountTable::isStillMounted(mount.uniqueID);
    if (!mounted) return std::nullopt;
    return !*mounted;
}

bool goneFrom(const UnansweredMount& mount, const std::vector<MountEntry>& mounts) {
    return std::none_of(mounts.begin(), mounts.end(), [&](const MountEntry& m) { return mount.sameAs(m); });
}

}  // namespace tr::daemon
