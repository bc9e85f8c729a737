// Log lines of the daemon core: start-up, the listener, the drain, the
// command-line links, the environment and the per-user checks. One place
// for every text, so tests and code quote the same words.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tr::HelperLog::daemon {

// Start-up.
inline std::string starting() { return "TessaruneHelper starting"; }
inline std::string processIDs(uid_t uid, uid_t euid, gid_t gid) { return fmt::format("uid={} euid={} gid={}", uid, euid, gid); }
inline std::string machService(std::string_view name) { return fmt::format("Service name: {}", name); }
inline std::string bundle(std::string_view identifier, std::string_view exe) {
    return fmt::format("Bundle: {}  exe={}", identifier, exe);
}
inline std::string descriptorLimitRaised(uint64_t oldLimit, uint64_t newLimit) {
    return fmt::format("descriptor limit raised {} -> {}", oldLimit, newLimit);
}
inline std::string descriptorLimitNotRaised(uint64_t oldLimit, std::string_view reason) {
    return fmt::format("could not raise the descriptor limit from {}: {}", oldLimit, reason);
}
inline std::string workingDirectoryNotChanged(std::string_view reason) {
    return fmt::format("could not change the working directory to /: {}", reason);
}
inline std::string schedulerStarted() { return "Scheduler started"; }
inline std::string listening(std::string_view socketPath) { return fmt::format("Listening on socket {}", socketPath); }
inline std::string requirementHeader() { return "Designated requirement (peer must satisfy this):"; }
inline std::string requirement(std::string_view text) {
    // A copy is needed because the view is read-only. Newlines become spaces so that the
    // requirement stays on one log line, and the two leading spaces set it under
    // requirementHeader(): "a\nb" comes out as "  a b". Empty text gives just the two spaces.
    std::string flat(text);
    for (auto& c : flat)
        if (c == '\n') c = ' ';
    return "  " + flat;
}
inline std::string enteringRunLoop() { return "Entering the event loop, ready to accept connections"; }
inline std::string runLoopReturned() { return "RunLoop returned; helper exiting"; }
inline std::string terminated(std::string_view signalName, std::string_view socketFate) {
    return fmt::format("{} received; helper exiting ({})", signalName, socketFate);
}
inline std::string stopTimedOut(std::string_view signalName, int64_t milliseconds) {
    return fmt::format("{}: the stop hooks and final steps did not finish within {} ms; exiting without them",
                       signalName, milliseconds);
}
inline std::string leftoverPendingFileRemoved(std::string_view path) {
    return fmt::format("removed the leftover temporary file {}", path);
}
inline std::string leftoverTemporaryFolderRemoved(std::string_view path) {
    return fmt::format("removed the leftover temporary folder {}", path);
}
inline std::string listenFailed(std::string_view reason) {
    return fmt::format("could not listen on the helper socket: {}", reason);
}

// Listener.
inline std::string rejectWhileDraining() { return "Rejecting new connection while helper shutdown is draining"; }
inline std::string failedRequirement(pid_t pid, uid_t uid) {
    return fmt::format("Rejecting connection from pid={} uid={}: peer failed the designated requirement", pid, uid);
}
// For a peer of which only the pid is at hand. The overload below has the same wording plus the
// uid, so a search for "peer identity could not be resolved" finds both.
inline std::string unresolvedPeer(pid_t pid) {
    return fmt::format("Rejecting connection from pid={}: peer identity could not be resolved", pid);
}
inline std::string unresolvedPeer(pid_t pid, uid_t uid) {
    return fmt::format("Rejecting connection from pid={} uid={}: peer identity could not be resolved", pid, uid);
}
// All three texts are views, so the compiler cannot tell them apart: client, user and peer must
// come in this order, and `peer` ends up in the closing parentheses.
inline std::string accepted(pid_t pid, std::string_view client, std::string_view user, std::string_view peer) {
    return fmt::format("Peer pid={} classified as client={} user={}: connection accepted ({})", pid, client, user, peer);
}
// Speaks of a connection turned away; overLimit() below speaks of one being closed, and
// refusedFrame() of a single call refused, with no word of closing.
inline std::string refusedOverLimit(pid_t pid, uid_t uid, std::string_view reason) {
    return fmt::format("Refusing connection from pid={} uid={}: {}", pid, uid, reason);
}
inline std::string anotherHelperRuns(std::string_view stateFolder) {
    return fmt::format("Another helper holds the state folder {}; exiting", stateFolder);
}
inline std::string stateFolderNotLocked(std::string_view problem) {
    return fmt::format("Could not lock the state folder ({}); going on without the lock", problem);
}
inline std::string connectionFailed(pid_t pid, std::string_view what) {
    return fmt::format("closing connection from pid={} after an unexpected failure: {}", pid, what);
}
inline std::string acceptShortOfResources(std::string_view reason) {
    return fmt::format("Cannot accept connections for now ({}); retrying after a pause", reason);
}
inline std::string overLimit(pid_t pid, uid_t uid, std::string_view problem) {
    return fmt::format("closing connection from pid={} uid={}: {}", pid, uid, problem);
}
inline std::string refusedFrame(pid_t pid, uid_t uid, std::string_view problem) {
    return fmt::format("refusing a call from pid={} uid={}: {}", pid, uid, problem);
}
inline std::string outgoingQueueFull(pid_t pid, size_t bound) {
    return fmt::format("closing connection from pid={}: more than {} bytes wait for a peer that does not read", pid,
                       bound);
}
// Here the bound applies to the bytes waiting on one user's connections together: the uid names
// the user whose total went over it, the pid the connection that is closed for it.
inline std::string outgoingQueueFullForUser(pid_t pid, uid_t uid, size_t bound) {
    return fmt::format("closing connection from pid={} uid={}: more than {} bytes wait for this user's connections "
                       "that do not read",
                       pid, uid, bound);
}
inline std::string malformedFrame(pid_t pid, uid_t uid, std::string_view problem) {
    return fmt::format("closing connection from pid={} uid={}: malformed frame ({})", pid, uid, problem);
}

// Shutdown drain.
inline std::string quitRequested(int64_t seconds) {
    // The number is followed directly by its unit, so 30 reads "(timeout 30s)"; the value must
    // already be in seconds.
    return fmt::format("quit requested: draining outstanding work (timeout {}s)", seconds);
}
inline std::string drainTimedOut(int64_t seconds) {
    return fmt::format(
        "quit: drain timed out after {}s; exiting anyway (in-flight work is abandoned and retried by the next helper)",
        seconds);
}
inline std::string drainComplete() { return "quit: drain complete; exiting"; }

// Command-line tool links.
inline std::string linkTargetNotExecutable(std::string_view target) {
    // In this group, "skipping" reports that a link was not made, and "leaving it" that something
    // already at the link's place was kept.
    return fmt::format("CLI symlink: {} is not a regular executable; skipping", target);
}
inline std::string linkTargetInsideHome(std::string_view target, std::string_view user, size_t homes) {
    // The order is target, owner of the home, number of accounts: /home/user1/trune, user1 and 3
    // read "/home/user1/trune is inside user1's home and this computer has 3 user accounts". The
    // plural is fixed text, so the sentence fits counts of two or more.
    return fmt::format(
        "CLI symlink: {} is inside {}'s home and this computer has {} user accounts, so linking it into "
        "/usr/local/bin would let one account choose the `trune` every account runs. Skipping. Install Tessarune as "
        "root (scripts/setup.sh, into /opt/Tessarune) to install the command line tools.",
        target, user, homes);
}
inline std::string linkParentMissing(std::string_view path) { return fmt::format("CLI symlink: {} missing; skipping", path); }
inline std::string linkParentNotDirectory(std::string_view path) {
    return fmt::format("CLI symlink: {} is not a directory; skipping", path);
}
// The sticky bit matters because in a shared writable folder without it, one user can rename or
// delete another's entries and so change what the path leads to.
inline std::string linkParentWritable(std::string_view path) {
    return fmt::format("CLI symlink: {} is group/world-writable without sticky bit; skipping", path);
}
inline std::string linkDirectoryCreateFailed(std::string_view reason) {
    return fmt::format("CLI symlink: failed to create /usr/local/bin: {}", reason);
}
inline std::string linkDirectoryCreated() { return "CLI symlink: created /usr/local/bin"; }
// The linkDirectory functions carry /usr/local/bin in their text, while the linkParent ones take
// the path as an argument; another link folder would mean editing these texts.
inline std::string linkDirectoryNotDirectory() {
    return "CLI symlink: /usr/local/bin exists but is not a directory; skipping";
}
inline std::string linkDirectoryWritable() {
    return "CLI symlink: /usr/local/bin is group/world-writable without sticky bit; skipping";
}
inline std::string linkDirectoryOpenFailed(std::string_view reason) {
    return fmt::format("CLI symlink: cannot open /usr/local/bin: {}", reason);
}
inline std::string linkStatFailed(std::string_view name, std::string_view reason) {
    return fmt::format("CLI symlink: stat {} failed: {}", name, reason);
}
// `name` is the bare file name, such as "trune", since the folder is already in the text; a full
// path would show /usr/local/bin twice.
inline std::string linkNotSymlink(std::string_view name) {
    return fmt::format("CLI symlink: /usr/local/bin/{} exists and is not a symlink; leaving it", name);
}
inline std::string linkReplaceFailed(std::string_view name, std::string_view reason) {
    return fmt::format("CLI symlink: failed to replace {}: {}", name, reason);
}
inline std::string linkUnrelated(std::string_view name) {
    return fmt::format("CLI symlink: /usr/local/bin/{} is an unrelated symlink; leaving it", name);
}
inline std::string linkCreated(std::string_view name, std::string_view target) {
    return fmt::format("CLI symlink: linked {} -> {}", name, target);
}
inline std::string linkCreateFailed(std::string_view name, std::string_view reason) {
    return fmt::format("CLI symlink: failed to create {}: {}", name, reason);
}

// Environment.
inline std::string resumingAfterInterruptedDrain() {
    return "resuming helper environment after an interrupted shutdown drain";
}
inline std::string scheduleStorageDegraded(std::string_view failure) {
    return fmt::format(
        "Schedule storage is degraded; every automatic snapshot creation and deletion path is disabled: {}", failure);
}
inline std::string historyUnavailable(std::string_view description) {
    return fmt::format(
        "Snapshot history is unavailable; snapshot management will continue without diff/index support: {}",
        description);
}

// Per-user permission checks.
// `limit` names the slots that were full ("4 of uid 1001").
inline std::string checksSaturated(std::string_view key, std::string_view limit) {
    // `limit` fills the place before "in flight": with "4 of uid 1001" the line reads "saturated
    // (4 of uid 1001 in flight and none freed within 2s)". The 2s is fixed text, so it must be
    // edited by hand when the wait it describes changes.
    return fmt::format(
        "permission checks on {} are saturated ({} in flight and none freed within 2s); refusing the request", key,
        limit);
}
// `path`: what did not answer; `key`: the volume fenced for it.
inline std::string checkFenced(std::string_view path, std::string_view key, uint32_t uid, int64_t timeoutSeconds) {
    // The values are not in parameter order: path, timeout, key, uid. With /mnt/a/b, key /mnt/a,
    // uid 1001 and 5 seconds it reads "on /mnt/a/b did not answer within 5s; treating /mnt/a as
    // unresponsive for uid 1001". The timeout is passed in, but the 300s is fixed text and does
    // not follow a change to the length of the fence.
    return fmt::format(
        "permission check on {} did not answer within {}s; treating {} as unresponsive for uid {} for 300s. "
        "Operations there will be refused until it answers or is remounted.",
        path, timeoutSeconds, key, uid);
}
inline std::string userChecksStuck(uint32_t uid, int64_t stuck) {
    // No volume is named, because the refusal described here covers the user as a whole and not
    // one volume as in checkFenced().
    return fmt::format(
        "permission checks of uid {}: {} never answered; refusing that user's checks until one of them returns", uid,
        stuck);
}
// One of three endings for a fence announced by checkFenced(): a late answer, a remount or an
// unmount. `seconds` is how long it lasted and `refusals` how many requests were turned away
// meanwhile; both are int64_t, so a swap would compile unnoticed.
inline std::string unfencedByCheck(std::string_view key, int64_t seconds, int64_t refusals) {
    return fmt::format(
        "permission checks on {} un-fenced after {}s (a check completed); {} request(s) were refused while it was "
        "unresponsive",
        key, seconds, refusals);
}
inline std::string unfencedByRemount(std::string_view key, int64_t seconds, int64_t refusals) {
    return fmt::format(
        "permission checks on {} un-fenced after {}s (volume remounted); {} request(s) were refused while it was "
        "unresponsive",
        key, seconds, refusals);
}
inline std::string unfencedByUnmount(std::string_view key, int64_t seconds, int64_t refusals,
                                     std::string_view unmounted) {
    // `unmounted` is the last parameter but the third value in the text, ahead of `refusals`. With
    // /mnt/a, 12, 3 and /mnt/a/b it reads "un-fenced after 12s (/mnt/a/b that did not answer was
    // unmounted); 3 request(s) were refused".
    return fmt::format(
        "permission checks on {} un-fenced after {}s ({} that did not answer was unmounted); {} request(s) were "
        "refused while it was unresponsive",
        key, seconds, unmounted, refusals);
}
inline std::string slowCheck(std::string_view key, int64_t total, int64_t climb, int64_t access) {
    // The total is printed as passed and not summed from the two parts, so 120 with 80 and 30
    // makes a valid line; the other 10ms were then spent outside both.
    return fmt::format(
        "slow permission check on {}: {}ms total (ancestor lookup {}ms, access check {}ms). Healthy volumes answer in "
        "well under a millisecond.",
        key, total, climb, access);
}

}  // namespace tr::HelperLog::daemon
