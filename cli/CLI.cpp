/*
 * Runs the trune command line: it checks that the helper speaks the same protocol, picks the
 * command by its first word and turns helper errors into messages and exit codes.
 * Environment::process binds the outside world (helper client, volume listings, terminal, mount
 * facts) into one Environment, and the CLI methods use only that, the client's process-wide hooks
 * and small local helpers. run must come first, because it sets the start time that listEachVolume
 * measures its deadline from and may fill the volume list that volumes() hands out. Commands
 * resolve a volume locally, then ask the helper for its snapshots. Text from outside is escaped or
 * quoted before it goes into an error or warning, and a failed step returns an exit code after its
 * message has been printed.
 */
#include "cli/CLI.hpp"

#include <limits.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "cli/CommandSupport.hpp"
#include "cli/Operands.hpp"
#include "cli/Text.hpp"
#include "shared/core/BuildInfo.hpp"
#include "shared/core/Paths.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/mounts/SnapshotMountRecord.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/core/ReadLink.hpp"

namespace tr::cli {

namespace {

// Printed to standard output for help, for an empty command line and for an unknown command. The
// words here are matched by hand with the chain of comparisons in run, so a command added or
// renamed there needs its entry changed here too. The short form "snap" is accepted by run without
// being listed.
const char* kUsage =
    "trune — manage btrfs snapshots via Tessarune helper\n"
    "\n"
    "  list [-t volume|snapshot|container] [-p] [<volume>]\n"
    "                                  list volumes (default), snapshots, or\n"
    "                                  containers (btrfs file systems).  -p: exact bytes.\n"
    "  snapshot [--safety] <volume>[@<label>]\n"
    "                                  create a snapshot; prints <volume>@<snapshot-name>.\n"
    "                                  --safety (-s): auto-expires after the safety\n"
    "                                  retention period (24h default) — recommended\n"
    "                                  for scripted/agent checkpoints.\n"
    "                                  Label is optional and may not contain '@'.\n"
    "  create [-o k=v,...] <container>/<volume-name>\n"
    "                                  add a volume (btrfs subvolume) to a container\n"
    "                                  (btrfs file system, e.g. loop0). Options:\n"
    "                                  quota=100G, reserve=50G, mountpoint=/path.\n"
    "                                  btrfs volumes are always case-sensitive.\n"
    "  destroy [-f] <volume>@<ref> ... destroy snapshots. -f/--force unmounts mounted\n"
    "                                  targets and bypasses snapshot protection.\n"
    "  destroy --all-snapshots -f <volume>\n"
    "                                  destroy every visible snapshot on one volume.\n"
    "  hold     <volume>@<ref> ...     protect snapshots (auto-pruning skips them).\n"
    "  unhold   <volume>@<ref> ...     release the hold (alias: release).\n"
    "  holds    [<volume>]             list protected snapshots.\n"
    "  tag      <volume>@<ref> [value] set/replace, or (no value) print, the\n"
    "                                  snapshot's one free-form tag (any string,\n"
    "                                  e.g. JSON). --clear removes it.\n"
    "  tags     [<volume>]             list tagged snapshots.\n"
    "  mount                           list Tessarune-managed snapshot mounts.\n"
    "  mount    <volume>@<ref> ...     mount snapshots; prints resolved read-only paths.\n"
    "  unmount  <volume>@<ref> | <path> ...\n"
    "                                  unmount snapshots by selector or mount path.\n"
    "  diff [--format=unified|zfs|tree] [--full] <volume>@<a> <volume>@<b>\n"
    "                                  --full ignores indexing exclusions\n"
    "                                  (one-off full scan; saves nothing).\n"
    "                                  changed-path diff between two snapshots on the\n"
    "                                  same volume. Order is normalized older → newer.\n"
    "  schedule   ...                  see `trune schedule` for sub-help.\n"
    "  index-mode [full|off]           show or set snapshot indexing mode.\n"
    "  email status|set|test           email notifications (see `trune email`).\n"
    "  version                         print the trune version.\n"
    "\n"
    "A <volume> resolves case-insensitively by display name, filesystem UUID,\n"
    "mount path, or device name such as loop0s256 (with or without /dev/). A name\n"
    "shared by two volumes is ambiguous — use the UUID.\n"
    "\n"
    "A <ref> (snapshot) is the full kernel name (com.brambleoak.Tessarune.…), the\n"
    "decimal XID, or a relative reference: HEAD is the newest snapshot, HEAD~1 the\n"
    "second-newest, and so on. A compound operand is split on the first '@' that\n"
    "is not its first character, so a volume named @data is @data@HEAD.\n"
    "\n"
    "The helper must be installed and running: as root, bash scripts/setup.sh (see the README).\n";

// Shared by the two places that can notice a protocol mismatch, the check in run and the error
// case in report. Both return kExitProtocol with it, so scripts can tell a stale install from an
// ordinary failure.
const char* kReinstall = "error: Reinstall/restart the matching helper.\n";

// Writes the whole text or gives up silently; callers get no sign of a failure.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed stream is not the command's failure
        }
        // write may take fewer bytes than it was offered, for example 4096 of 10000 into a pipe.
        // The rest stays in the view and goes out on the next turn.
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// The helper accepted the connection and then closed it.
bool closedOnUs(const Error& error) {
    // An interrupted connection counts by its code alone. An invalid one is a wider class, so it
    // counts only if its description ends with the system's text for ECONNRESET. That makes the
    // test depend on the wording: a description with anything appended after the system text no
    // longer matches.
    if (error.domain != client::kConnectionErrorDomain) return false;
    if (error.code == client::kConnectionInterrupted) return true;
    const std::string reset = std::strerror(ECONNRESET);
    const auto& d = error.description;
    return error.code == client::kConnectionInvalid && d.size() >= reset.size() &&
           d.compare(d.size() - reset.size(), reset.size(), reset) == 0;
}

// Nothing listens on the helper's socket: there is no socket, or it was
// left by a helper that ended.
bool helperNotRunning(const Error& error) {
    if (error.domain != client::kConnectionErrorDomain || error.code != client::kConnectionInvalid) return false;
    const auto& d = error.description;
    // Both parts are needed: the opening words show that the connect step failed, and the ending
    // shows why. A missing file elsewhere also ends in the ENOENT text, but does not mean that the
    // helper is down.
    if (d.find("connect to \"") == std::string::npos) return false;
    for (int code : {ENOENT, ECONNREFUSED}) {
        const std::string text = std::strerror(code);
        if (d.size() >= text.size() && d.compare(d.size() - text.size(), text.size(), text) == 0) return true;
    }
    return false;
}

// Reads one line and returns it without its line ending. Nothing is returned only when input ends
// or fails before the first byte; an empty line gives an empty string, and a last line without a
// newline still counts. "ab\r\n" gives "ab".
std::optional<std::string> readLineFromStdin(bool secret) {
    termios saved{};
    // Echo is switched off only for a secret typed at a terminal whose settings could be saved. A
    // secret that comes through a pipe gets no prompt, and there are no settings to put back
    // afterwards.
    bool echoOff = secret && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (echoOff) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        writeAll(STDERR_FILENO, "Password: ");
    }
    std::string line;
    bool any = false;
    char c;
    for (;;) {
        // One byte at a time, so that nothing after the newline is consumed. A larger read would
        // take input that belongs to the next reader of standard input.
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        line += c;
    }
    if (echoOff) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The user's Enter was not echoed, so without this the next message would continue on the
        // prompt's line.
        writeAll(STDERR_FILENO, "\n");
    }
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The names in `folder`: an empty set when it is not there, nothing when it
// cannot be listed (each path is then asked on its own).
std::optional<std::set<std::string>> entriesForMountCheck(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) {
        // A missing folder is a firm answer, nothing in it can be a mount point, and so it gives
        // an empty set. Other failures, such as a denied permission, say nothing about the entries
        // and must not be taken for an empty folder.
        if (errno == ENOENT) return std::set<std::string>{};
        return std::nullopt;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    std::set<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared first so that an old value is not taken for a failure; a listing cut short by an
    // error is thrown away, since a name missing from it would wrongly read as absent.
    errno = 0;
    while (auto* e = ::readdir(d)) names.insert(e->d_name);
    if (errno != 0) return std::nullopt;
    return names;
}

// Commands whose first step is the quick volume listing: a snapshot table,
// a new snapshot, a deletion.
bool beginsWithVolumeListing(const std::string& command, const std::vector<std::string>& args) {
    // This is only a hint for starting the listing early in run. A command left out here still
    // works, because volumes() then lists on demand, but it loses the overlap with the protocol
    // check.
    if (command == "snapshot" || command == "snap" || command == "destroy") return true;
    if (command != "list") return false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Accepts both spellings, "-t snapshot" and "-t=snapshot". A trailing "-t" without a value
        // gives the empty type, which matches nothing and leaves the complaint to the command
        // itself.
        const std::string type = a == "-t" && i + 1 < args.size() ? args[i + 1] : a.rfind("-t=", 0) == 0 ? a.substr(3) : "";
        if (type == "snapshot" || type == "snap") return true;
    }
    return false;
}

}  // namespace

// Only the volume's name is lowercased; the snapshot's name keeps its case. The quoting covers the
// joined text, so volume "Data" and snapshot "X" are quoted as the single word data@X.
std::string snapshotLabel(const APFSVolume& volume, const std::string& name) {
    // Names come from users and other tools: one escaped word per snapshot.
    return quotedText(lowercased(volume.name) + "@" + name);
}

std::string lowercasedName(const APFSVolume& volume) { return lowercased(volume.name); }

// Builds the Environment of a real run. The two listing functions come from the caller; the quick
// one may be empty, and then run starts no early listing and volumes() uses the full one.
Environment Environment::process(std::function<std::vector<APFSVolume>()> listVolumes,
                                 std::function<std::vector<APFSVolume>()> listVolumesQuickly) {
    Environment env;
    env.client = &client::HelperClient::shared();
    // One call at a time: a deletion after the protocol check needs no
    // connection of its own (and the helper no second peer check).
    env.client->shareConnection(client::ConnectionPurpose::mutation, client::ConnectionPurpose::query);
    env.listVolumes = std::move(listVolumes);
    env.listVolumesQuickly = std::move(listVolumesQuickly);
    env.writeOut = [](std::string_view t) { writeAll(STDOUT_FILENO, t); };
    env.writeErr = [](std::string_view t) { writeAll(STDERR_FILENO, t); };
    env.stderrIsTerminal = ::isatty(STDERR_FILENO);
    env.readLine = readLineFromStdin;
    env.buildCommit = build::kGitCommit;
    // Stays empty when the link cannot be read. report then leaves out its hint about the
    // installed trune, since it cannot tell which executable this is.
    if (std::string exe; readLinkAt(AT_FDCWD, "/proc/self/exe", exe) == 0 && !exe.empty()) env.selfExecutable = exe;
    env.installedTool = paths::installPrefix() + "/bin/" + paths::kCommandLineToolName;
    env.installPrefix = paths::installPrefix();
    env.diskutilPath = paths::installPrefix() + "/libexec/" + paths::kDiskutilName;
    env.mountRoot = TessaruneXPC::mountRoot();
    // The folders are worked out on the first call and kept. The cache sits behind a shared
    // pointer because the closure's own members are const when it is called, and so that copies of
    // the Environment share one answer.
    env.mountFolders = [cached = std::make_shared<std::optional<std::vector<std::string>>>()] {
        if (!*cached) *cached = TessaruneXPC::mountFolders(static_cast<uint32_t>(::geteuid()));
        return **cached;
    };
    env.snapshotMountsMade = [] { return SnapshotMountRecord::live(MountTable::read()); };
    // A folder that is not there is no mount point: one listing of each
    // parent tells that for every row of a long table, where a status call
    // per row would cost thousands. The mount table is read once, for the
    // first folder that is there.
    struct MountPointFacts {
        // Keyed by parent folder. A missing key means not looked at yet, and a key without a value
        // means the folder could not be listed, so a failed listing is not tried again for each
        // path.
        std::map<std::string, std::optional<std::set<std::string>>> children;  // nothing: unlistable
        std::optional<std::set<std::string>> mountPoints;
    };
    // Answers in up to three steps, the cheapest first: the parent's listing, a status call if
    // that listing gave nothing, then the mount table. The facts live as long as the closure and
    // its copies and are not refreshed, so a mount made after the first look may not show in later
    // answers.
    env.isMountPoint = [facts = std::make_shared<MountPointFacts>()](const std::string& p) {
        bool listed = false;
        // Only a path with a real parent and a last part can use the listing: "/a/b/c" gives
        // parent "/a/b" and name "c". "/a", a path ending in a slash and one without a slash go to
        // the status call instead.
        if (const auto slash = p.rfind('/'); slash != std::string::npos && slash > 0 && slash + 1 < p.size()) {
            const std::string parent = p.substr(0, slash);
            auto known = facts->children.find(parent);
            if (known == facts->children.end())
                known = facts->children.emplace(parent, entriesForMountCheck(parent)).first;
            // A name absent from a listed parent ends the question without reading the mount
            // table. A name that is there proves only that the entry exists, so the table still
            // has to decide.
            if (known->second && !known->second->count(p.substr(slash + 1))) return false;
            listed = known->second.has_value();
        }
        if (!listed) {
            struct statx stx {};
            // Only ENOENT settles the answer here. On another error the path may still be a mount
            // point, for instance one whose file system no longer answers properly, so the mount
            // table is asked. Links are not followed, because the question is about this very
            // path.
            if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) != 0 && errno == ENOENT) return false;
        }
        if (!facts->mountPoints) {
            facts->mountPoints.emplace();
            for (auto& e : MountTable::read()) facts->mountPoints->insert(e.mountPoint);
        }
        // The match is on the exact text, so a path must be spelled as the mount table spells it.
        return facts->mountPoints->count(p) > 0;
    };
    env.isSnapshotMount = [](const std::string& p) { return TessaruneXPC::isAPFSSnapshotMount(p); };
    return env;
}

CLI::CLI(Environment env) : env_(std::move(env)) {}

// Joins the text and its newline before writing, so the writer receives the line in one call.
void CLI::outLine(std::string_view text) {
    std::string s(text);
    s += "\n";
    out(s);
}

void CLI::printTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
    out(formatTable(headers, rows));
}

// Also serves as the client's audit warning handler, set in run, so the text may come from outside
// this program and is escaped here rather than by each caller.
void CLI::printWarning(const std::string& text) { err("warning: " + escapedControls(text) + "\n"); }

// Prints the error and returns the exit code that goes with it, so callers can write "return
// report(error)". The special cases come first: a protocol mismatch has its own exit code, and a
// connection closed on another copy of trune gets an explanation in place of the raw error.
int CLI::report(const Error& error) {
    if (error.domain == kTessaruneErrorDomain && error.code == 1053) {
        err(kReinstall);
        return kExitProtocol;
    }
    if (closedOnUs(error) && !env_.selfExecutable.empty() && env_.selfExecutable != env_.installedTool) {
        // The helper hangs up on executables it does not know; "reset by
        // peer" would send the user looking for a crash.
        err("error: the helper closed the connection: only the installed trune at " + quotedText(env_.installedTool) +
            " may talk to the helper\n");
        return kExitFailure;
    }
    // Descriptions may carry names and tags: no control character reaches the terminal.
    err("error: " + escapedControls(error.localizedDescription()) + "\n");
    // Added after the error itself, not in its place, so the socket path and the system's reason
    // stay visible above the advice.
    if (helperNotRunning(error))
        // The service unit is named after the helper's executable.
        err("The helper is not running. Start it as root with: systemctl start " +
            std::string(paths::kHelperExecutableName) + " (where systemd runs it), or: bash " +
            quotedText(env_.installPrefix + "/share/Tessarune/helper.sh") + " start\n");
    return kExitFailure;
}

// Sorts by lowercased name with displayLess. The sort is stable, so volumes whose names compare
// equal keep the order in which they were listed.
std::vector<APFSVolume> CLI::volumesByName(std::vector<APFSVolume> list) {
    std::vector<std::pair<std::string, APFSVolume>> keyed;
    // Moving v in the same call as reading v.name is fine: std::move is only a cast, and the
    // volume is moved inside emplace_back, after the key has been made.
    for (auto& v : list) keyed.emplace_back(lowercased(v.name), std::move(v));
    std::stable_sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return displayLess(a.first, b.first); });
    std::vector<APFSVolume> out;
    for (auto& k : keyed) out.push_back(std::move(k.second));
    return out;
}

// Takes a fresh listing on each call and asks for no sizes, since the names and order are enough
// to resolve a reference. A failed listing is passed on unprinted for the caller to report.
Result<std::string> CLI::resolveSnapshotName(const std::string& ref, const std::string& volumeUUID) {
    auto listed = helper().listSnapshots(volumeUUID, false, false);
    if (!listed) return listed.error();
    return resolveSnapshotNameIn(ref, *listed);
}

// Gives the volumes a listing command should cover. Without an operand these are the ones that
// support snapshots, sorted by name; with one, it is that single volume, taken as named without
// the snapshot filter. Operands after the first are not looked at here. An empty result means that
// the message has already been printed and the caller only has to choose its exit code.
std::optional<std::vector<APFSVolume>> CLI::listedVolumeSet(std::string_view command,
                                                             const std::vector<std::string>& args) {
    auto listed = volumes();
    auto operands = operandsOf(args);
    if (operands.empty()) return volumesByName(snapshotCapable(std::move(listed)));
    auto resolved = resolveVolume(operands.front(), listed);
    if (auto* e = std::get_if<SelectorError>(&resolved)) {
        err(std::string(command) + ": " + e->description() + "\n");
        return std::nullopt;
    }
    return std::vector<APFSVolume>{std::get<APFSVolume>(resolved)};
}

std::vector<APFSVolume> CLI::snapshotCapable(std::vector<APFSVolume> list) {
    std::erase_if(list, [](const APFSVolume& v) { return !v.supportsSnapshots(); });
    return list;
}

// Asks the helper for each volume's snapshots in turn, under one deadline for the whole command.
// The int alternative is an exit code whose error has already been printed. Some failures beside
// at least one success become warnings, and the volumes that answered are still returned; an empty
// set gives an empty list and no error.
std::variant<std::vector<CLI::VolumeSnapshots>, int> CLI::listEachVolume(const std::vector<APFSVolume>& set,
                                                                         bool includeSizes,
                                                                         std::string spinnerMessage) {
    // A frozen helper must not cost one full time-out per volume in a row.
    const auto deadline = started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(env_.listingDeadline));
    std::vector<VolumeSnapshots> listed;
    std::vector<std::pair<APFSVolume, Error>> failed;
    SpinnerScope spinner(env_.stderrIsTerminal, env_.writeErr, std::move(spinnerMessage));
    for (auto& v : set) {
        // Each call may use only what is left. With a deadline of 60 s and 45 s gone since run
        // began, the next volume gets 15 s; once nothing is left, the remaining volumes are not
        // asked and get the time-out error directly.
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        auto snaps = left > 0 ? helper().listSnapshots(v.id, includeSizes, false, left)
                              : Result<std::vector<SnapshotRecord>>(
                                    client::clientError(client::standardTimeoutText(env_.listingDeadline)));
        if (snaps) listed.push_back({v, std::move(*snaps)});
        else failed.emplace_back(v, snaps.error());
    }
    // Stopped before anything is printed, so that the spinner and the messages do not mix on
    // standard error.
    spinner.stop();
    // With a non-empty set and no success, every volume has failed, so failed cannot be empty
    // here. Only the first error is shown, as a helper that is down would otherwise repeat it for
    // each volume.
    if (!set.empty() && listed.empty()) return report(failed.front().second);
    for (auto& [v, error] : failed)
        printWarning("could not list the snapshots of " + quotedText(lowercasedName(v)) + ": " +
                     error.localizedDescription());
    return listed;
}

// Turns "<volume>@<ref>" into a volume and one of its snapshots, or into an exit code after
// printing why not. A malformed operand or an unresolved volume is a usage error, while a failed
// listing or an unknown snapshot goes through report. The volume list is passed in, so a command
// with many operands can read it once; the snapshots are listed anew for each operand.
std::variant<CLI::ResolvedSnapshot, int> CLI::resolveSnapshotOperand(std::string_view command,
                                                                     const std::string& operand,
                                                                     const std::vector<APFSVolume>& listed) {
    auto split = splitSelector(operand);
    if (auto* e = std::get_if<SelectorError>(&split)) {
        err(std::string(command) + ": " + e->description() + "\n");
        return kExitUsage;
    }
    auto& [selector, ref] = std::get<0>(split);
    auto resolved = resolveVolume(selector, listed);
    if (auto* e = std::get_if<SelectorError>(&resolved)) {
        err(std::string(command) + ": " + e->description() + "\n");
        return kExitUsage;
    }
    auto& volume = std::get<APFSVolume>(resolved);
    auto snaps = helper().listSnapshots(volume.id, false, false);
    if (!snaps) return report(snaps.error());
    auto found = resolveSnapshot(ref, *snaps);
    // Two layers: the outer result fails when the reference itself cannot be resolved, and the
    // inner value is empty when it is well formed but matches no snapshot.
    if (!found) return report(found.error());
    if (!*found) return report(snapshotNotFound("No snapshot \"" + ref + "\" on " + quotedText(lowercasedName(volume))));
    return ResolvedSnapshot{volume, **found};
}

// Gives the path where the snapshot is mounted or would be. The leaf is the same in each folder
// and ends in the XID in decimal. With several folders, the first that has the leaf mounted wins;
// if none has, or there is only one folder to choose, the first folder is the answer. An empty
// folder list falls back to mountRoot.
std::string CLI::snapshotMountPath(const APFSVolume& volume, uint64_t xid) const {
    const std::string leaf = "/" + TessaruneXPC::snapshotMountComponent(volume.name, volume.id) +
                             TessaruneXPC::mountSuffix + std::to_string(xid);
    const auto folders = env_.mountFolders ? env_.mountFolders() : std::vector<std::string>{env_.mountRoot};
    if (folders.size() > 1)
        for (const auto& folder : folders)
            if (env_.isMountPoint(folder + leaf)) return folder + leaf;
    return (folders.empty() ? env_.mountRoot : folders.front()) + leaf;
}

int CLI::run(const std::vector<std::string>& args) {
    // Set before anything else, so the protocol check and the volume listing count against the
    // listing deadline too.
    started_ = std::chrono::steady_clock::now();
    auto errWriter = env_.writeErr;
    bool terminal = env_.stderrIsTerminal;
    // The receiver factory holds copies of the writer and the flag and so does not depend on this
    // object. The warning handler below captures this, so the CLI must outlive any helper call
    // that can raise a warning.
    client::HelperClient::setEventReceiverFactory(
        [errWriter, terminal] { return std::make_shared<CLIProgressPrinter>(errWriter, terminal); });
    client::HelperClient::setAuditWarningHandler([this](const std::string& text) { printWarning(text); });

    if (args.empty()) {
        out(kUsage);
        return kExitUsage;
    }
    const std::string& word = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (word == "help" || word == "-h" || word == "--help") {
        out(kUsage);
        return kExitSuccess;
    }
    // Answered before the protocol check, so the versions can still be read when tool and helper
    // do not match, which is when they are needed.
    if (word == "version" || word == "--version") return version();

    // Reading the volumes asks nothing of the helper: for the commands that
    // begin with it, it runs while the helper answers the protocol check.
    std::future<std::vector<APFSVolume>> early;
    if (env_.listVolumesQuickly && beginsWithVolumeListing(word, rest)) {
        try {
            early = std::async(std::launch::async, env_.listVolumesQuickly);
        } catch (const std::system_error&) {
            // No thread to spare: the command lists them itself.
        }
    }
    const auto protocol = helper().getProtocolVersion();
    // Only an answer with a different number stops the command. A call that failed does not: the
    // command goes on and meets the helper's error, if it needs the helper, in its own step.
    if (protocol.ok() && *protocol != TessaruneXPC::protocolVersion) {
        // The listing thread is let finish before the process reports and leaves. The future of
        // std::async would block in its destructor anyway; waiting here puts that pause before the
        // message.
        if (early.valid()) early.wait();
        err(kReinstall);
        return kExitProtocol;
    }
    // get waits for the listing and rethrows what it threw. The list is kept for the first call of
    // volumes().
    if (early.valid()) earlyVolumes_ = early.get();

    if (word == "list") return list(rest);
    if (word == "snapshot" || word == "snap") return snapshot(rest);
    if (word == "destroy") return destroy(rest);
    if (word == "create") return create(rest);
    if (word == "hold") return hold(rest, true);
    if (word == "unhold" || word == "release") return hold(rest, false);
    if (word == "holds") return holds(rest);
    if (word == "tag") return tag(rest);
    if (word == "tags") return tags(rest);
    if (word == "mount") return mount(rest);
    if (word == "unmount") return unmount(rest);
    if (word == "diff") return diff(rest);
    if (word == "schedule") return schedule(rest);
    if (word == "index-mode") return indexMode(rest);
    if (word == "email") return email(rest);
    err("trune: unknown command \"" + escapedControls(word) + "\"\n");
    out(kUsage);
    return kExitUsage;
}

// Hands out the early list once and then forgets it. A later call in the same command reads the
// volumes again and so sees changes made in between.
std::vector<APFSVolume> CLI::volumes() {
    if (earlyVolumes_) {
        auto listed = std::move(*earlyVolumes_);
        earlyVolumes_.reset();
        return listed;
    }
    return env_.listVolumesQuickly ? env_.listVolumesQuickly() : env_.listVolumes();
}

int CLI::version() {
    // The commit this tool was built from: the helper's may differ, and
    // mixing them up hides a stale install.
    std::string v = kToolVersion;
    const std::string& commit = env_.buildCommit;
    if (!commit.empty() && commit != "unknown") outLine("CLI v" + v + " (" + commit + ")");
    else outLine("CLI v" + v);
    // A helper that does not answer is reported as a line of output, not as an error, and the exit
    // code stays kExitSuccess because the tool's own version was printed.
    auto helperVersion = helper().pingVersion(5);
    if (helperVersion.ok()) outLine("Helper v" + *helperVersion);
    else outLine("helper unavailable");
    return kExitSuccess;
}

}  // namespace tr::cli
