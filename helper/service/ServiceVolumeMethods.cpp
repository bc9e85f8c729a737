// createAPFSVolume (logged as createVolume) and setVolumeMountpoint: a new volume (a btrfs subvolume
// made by our diskutil) and moving a volume to a mount point of the user's
// choice, kept across remounts by its tagged line in /etc/fstab. Neither
// writes an audit record; both hold the service until they reply.
#include <fcntl.h>

#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helper/log/HelperLog.hpp"
#include "helper/log/ServiceMessages.hpp"
#include "helper/log/VolumeServiceMessages.hpp"
#include "helper/service/FstabEditor.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceMountPoints.hpp"
#include "helper/service/ServiceMountVolumeMethods.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"

namespace tr::service {

namespace msg = HelperLog::service;
using nlohmann::json;

namespace {

// Both bounds are handed to every diskutil run separately, so a relocation that unmounts, mounts
// and then mounts again after a failure gets the full deadline three times, not a share of one.
constexpr double kDiskutilDeadline = 120;
constexpr size_t kDiskutilOutputLimit = 8388608;

// Linux device names stand where the system expects "disk<N>", and volume
// names "<device>s<subvolume id>" where it expects "disk<N>s<M>".
const std::regex kContainer("^[a-z][a-z0-9_-]*$");
// The closing "s" and digits are what tell a volume from its container: "loop0s257" matches,
// "loop0" and "sda" do not. Neither pattern lets a name begin with "-", so diskutil cannot take it
// for an option.
const std::regex kVolumeDevice("^[a-z][a-z0-9_-]*s[0-9]+$");
// The unit is optional, and a "B" may only follow a unit letter: "1024", "100G" and "100GB" match,
// "100B", "1.5G" and "-5G" do not.
const std::regex kSize("^[0-9]+([KkMmGgTt][Bb]?)?$");

// Both texts arrive trimmed, and are empty when the output was not valid UTF-8. An empty text
// therefore says nothing about success: callers go by the status and keep a wording of their own
// for an empty error text.
struct DiskutilResult {
    int32_t status = 0;
    std::string out;
    std::string err;
};

// Strips white space from both ends. Text that is not UTF-8, or holds nothing but white space,
// becomes empty. For " ok\n" the first kept index is 1 and the last is 2, so 2 - 1 + 1 = 2
// characters remain, "ok".
std::string trimmedText(const std::string& s) {
    if (!isValidUTF8(s)) return {};
    auto first = s.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    auto last = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(first, last - first + 1);
}

// Runs diskutil once and waits for its result. Arguments travel as separate strings, so a volume
// name with spaces stays one argument. Without input the runner still gets an empty string instead
// of nullopt; only the creation of an encrypted volume has something to send.
DiskutilResult diskutil(const std::vector<std::string>& arguments, const std::optional<std::string>& input) {
    auto out = runtime::BoundedProcessRunner::run(apfs::APFSManager::diskutilPath(), arguments,
                                                  input ? input : std::optional<std::string>(std::string()),
                                                  kDiskutilDeadline, kDiskutilOutputLimit);
    return {out.status, trimmedText(out.stdoutData), trimmedText(out.stderrData)};
}

// The bytes are read as unsigned. With a signed char, every byte of a multi-byte UTF-8 character
// would be negative, compare below 0x20 and turn an accented hint into a refused one.
bool containsControlCharacter(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20) return true;
    return false;
}

// Shortens the many refusals below, each of which pairs an error code with a text for the user.
Error code(TessaruneErrorCode c, std::string text) { return TessaruneError::make(c, std::move(text)); }

// What the volume's fstab line needs, read from the mount at `mountedAt`.
std::optional<FstabEntry> fstabEntryFor(const std::string& mountedAt, const std::string& mountpoint,
                                        const std::string& volumeUUID) {
    // The facts can only be read from a live mount, so this must run while the volume is mounted
    // at `mountedAt`. No entry there, another file system or a failed open all give nothing, and
    // the caller decides whether that is an error or a warning.
    auto entry = MountTable::entryAt(resolvedMountpointPath(mountedAt));
    if (!entry || entry->fsType != "btrfs") return std::nullopt;
    UniqueFd fd(::open(entry->mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    btrfs::FileSystemFacts facts;
    if (!fd || btrfs::fileSystemFacts(fd.get(), facts) != 0) return std::nullopt;
    // `mountpoint` goes into the line as given and need not equal `mountedAt`: a relocation reads
    // the facts at the old place and writes the new one. An empty root is written as "/".
    return FstabEntry{btrfs::formatUUID(facts.fsid), mountpoint, entry->root.empty() ? "/" : entry->root, volumeUUID};
}

// The owner derived from the path wins; the connected peer is asked only when the path yields
// none. The result can still be empty.
std::optional<MountpointOwner> ownerFor(const std::string& mountpoint, std::optional<uint32_t> peerUID) {
    if (auto owner = mountpointOwner(mountpoint)) return owner;
    return peerOwner(peerUID);
}

// Every check comes before diskutil runs, and until that run has succeeded any problem ends in a
// failed reply. Afterwards the volume exists, so later trouble only adds a warning to a successful
// reply.
void createAPFSVolume(MethodCall& c) {
    auto& service = *c.service;
    const std::string container = c.text(0);
    const std::string name = c.text(1);
    const bool caseSensitive = c.boolean(2);
    const auto passphrase = c.optionalText(3);
    const auto hint = c.optionalText(4);
    const auto quota = c.optionalText(5);
    const auto reserve = c.optionalText(6);
    const auto mountpoint = c.optionalText(7);
    // An empty passphrase counts as none: the volume is then created without encryption and the
    // hint is left out.
    const bool encrypted = passphrase && !passphrase->empty();

    // Logs and replies in one step. Each use is a `return fail(...)`, which keeps the rule of one
    // reply for each call; going on after it would reply twice.
    auto fail = [&](const Error& error) {
        HelperLog::error(msg::failed("createVolume", error.description));
        c.responder.fail(error);
    };
    if (!std::regex_match(container, kContainer))
        return fail(code(TessaruneErrorCode::invalidVolumeUUID, "Container must be a device name such as loop0 or sda."));
    if (!isValidVolumeName(name))
        return fail(code(TessaruneErrorCode::invalidLabel, "Volume name is empty or contains illegal characters."));
    if (quota && !std::regex_match(*quota, kSize))
        return fail(code(TessaruneErrorCode::invalidLabel, fmt::format("Invalid quota \"{}\" (use e.g. 100G).", *quota)));
    if (reserve && !std::regex_match(*reserve, kSize))
        return fail(
            code(TessaruneErrorCode::invalidLabel, fmt::format("Invalid reserve \"{}\" (use e.g. 50G).", *reserve)));
    if (mountpoint && !isValidMountpoint(*mountpoint))
        return fail(code(TessaruneErrorCode::invalidMountPath,
                         "Mountpoint must be an absolute path whose parent exists, with no \"..\" and no white space "
                         "other than plain spaces."));
    // Without a mount point the volume goes to /media/<name>, which must
    // pass the same test: a mount there must never hide what it holds.
    const std::string placed = mountpoint ? *mountpoint : paths::userMountsDirectory() + "/" + name;
    if (auto refusal = refuseMountpointTarget(placed, service.peerUID)) return fail(*refusal);
    // The hint is tested even when no passphrase came with it, although it is then not passed on.
    if (hint && containsControlCharacter(*hint))
        return fail(code(TessaruneErrorCode::invalidLabel, "Passphrase hint contains control characters."));

    // Stays empty for the default place, where no ownership is adopted after the mount.
    std::optional<MountpointOwner> owner;
    std::optional<MountpointTarget> held;  // a chosen target, open from its check to its mount
    if (mountpoint) {
        // The owner has to be settled before the folder is made, because the creation takes it. A
        // failed creation is not reported here, unlike in setVolumeMountpoint; the open that
        // follows decides whether the request goes on.
        owner = ownerFor(*mountpoint, service.peerUID);
        (void)createMountpointDirectory(*mountpoint, owner);
        auto opened = openMountpointTarget(*mountpoint, service.peerUID);
        if (!opened.ok()) return fail(opened.error());
        held = std::move(*opened);
    }
    // Where the volume goes: a chosen folder as its descriptor found it.
    const std::string placedAt = held ? held->path() : placed;
    // The first five arguments are positional, and the options follow them. Quota and reserve are
    // passed as the user wrote them, for example "100G", since their form was checked above.
    std::vector<std::string> args{"apfs", "addVolume", container, caseSensitive ? "APFSX" : "APFS", name};
    if (encrypted) {
        args.push_back("-stdinpassphrase");
        if (hint && !hint->empty()) args.insert(args.end(), {"-passphraseHint", *hint});
    }
    if (quota) args.insert(args.end(), {"-quota", *quota});
    if (reserve) args.insert(args.end(), {"-reserve", *reserve});
    // Through the checked descriptor, never by the name (see setVolumeMountpoint).
    if (held) args.insert(args.end(), {"-mountpoint", held->mountArgument()});
    // The passphrase goes through standard input, ended by a newline, because other processes can
    // read an argument list. `held` must still be open here: the mount argument was made from its
    // descriptor.
    auto run = diskutil(args, encrypted ? std::optional<std::string>(*passphrase + "\n") : std::nullopt);
    if (run.status != 0) {
        // The error text is preferred, then the normal output. The status is named only when both
        // are empty, which includes output dropped for not being UTF-8.
        std::string text = !run.err.empty() ? run.err
                           : !run.out.empty() ? run.out
                                              : fmt::format("diskutil addVolume failed (status {})", run.status);
        return fail(code(TessaruneErrorCode::internalError, text));
    }
    // The volume now exists, so nothing from here on calls `fail`. A failed reply would suggest
    // that no volume was made and invite a second attempt.
    HelperLog::info(msg::createAPFSVolumeOK(name, container));
    std::optional<std::string> device;
    // The container name can be put into the expression unescaped because kContainer admits only
    // lower-case letters, digits, "_" and "-", none of them special there. The last match wins:
    // for "loop0" and an output naming loop0s256 and then loop0s257, the device is loop0s257.
    // Without a match the reply just omits it.
    const std::regex identifier(container + "s[0-9]+");
    for (std::sregex_iterator it(run.out.begin(), run.out.end(), identifier), end; it != end; ++it)
        device = it->str();
    std::string message = fmt::format("Created btrfs volume \"{}\"", name);
    if (device) message += " (" + *device + ")";
    message += " on " + container + ".";
    // The owner was worked out before the mount. By now the path leads to the root of the new
    // volume, so asking again would answer for that instead of the folder.
    if (held) adoptMountpointOwnership(owner, placedAt, std::nullopt);
    // The default place gets its line too: without one the volume would not
    // be mounted again after a reboot.
    {
        const std::string warning =
            "\nWarning: could not persist the mountpoint in /etc/fstab; it may not be mounted again after a restart.";
        // The UUID is looked up by the place of the mount, not by the device found in the output,
        // so a line can be written even when no device name was recognised.
        auto uuid = volumeUUIDForDevice(placedAt);
        // The same path serves twice because the volume already stands where the line is to put
        // it.
        auto entry = uuid ? fstabEntryFor(placedAt, placedAt, *uuid) : std::nullopt;
        if (!uuid || !entry) {
            HelperLog::warn(msg::fstabNoVolumeUUID(placedAt));
            message += warning;
        } else if (auto persisted = FstabEditor::shared().setEntry(*entry); !persisted.ok()) {
            HelperLog::error(msg::fstabPersistenceFailed(persisted.error().description));
            message += warning;
        } else {
            message += fmt::format("\nPersisted mount at {} via /etc/fstab.", placedAt);
            // A successful edit may carry a text of its own. The line counts as persisted all the
            // same, and the text is added to the reply as a warning.
            if (*persisted) {
                HelperLog::warn(msg::fstabSyncWarning(**persisted));
                message += "\nWarning: " + **persisted;
            }
        }
    }
    replyText(c.responder, message);
}

// The order is check, edit /etc/fstab, unmount, mount, then read back where the volume landed.
// With the edit first, a failed edit ends the request while the volume is still mounted. The price
// is that a failed mount has to undo the edit.
void setVolumeMountpoint(MethodCall& c) {
    auto& service = *c.service;
    const std::string bsdName = c.text(0);
    const std::string volumeUUID = c.text(1);
    // The mount point is argument 3; argument 2 appears only in the trace line. Absent and empty
    // both ask for the default place.
    const auto requested = c.optionalText(3);
    const bool custom = requested && !requested->empty();
    auto fail = [&](const Error& error) {
        HelperLog::error(msg::failed("setVolumeMountpoint", error.description));
        c.responder.fail(error);
    };

    if (!std::regex_match(bsdName, kVolumeDevice))
        return fail(code(TessaruneErrorCode::invalidVolumeUUID, fmt::format("Invalid volume device \"{}\".", bsdName)));
    if (!isValidVolumeUUID(volumeUUID)) return fail(code(TessaruneErrorCode::invalidVolumeUUID, "Volume UUID is malformed."));
    auto volume = apfs::APFSManager::volumeInfo(volumeUUID);
    if (!volume.ok()) return fail(volume.error());
    // The two arguments must name one volume, because the UUID selects the /etc/fstab line and the
    // device is what gets unmounted and mounted. A mismatch would move one volume and rewrite the
    // line of another.
    if (volume->bsdName != bsdName)
        return fail(code(TessaruneErrorCode::invalidVolumeUUID,
                         fmt::format("Volume {} is {}, not {}; refusing a relocation with a mismatched device.",
                                     volumeUUID, volume->bsdName, bsdName)));
    // "/" plays the system's data volume on Linux.
    if ((volume->role && !volume->role->empty()) || volume->mountPoint == "/" ||
        volume->mountPoint == "/System/Volumes/Data")
        return fail(code(TessaruneErrorCode::volumeNotAPFSData,
                         fmt::format("Refusing to relocate {}: only secondary non-system btrfs volumes can be relocated.",
                                     volume->name)));

    auto& editor = FstabEditor::shared();
    // Must be read before the edit below replaces or removes the line. It also chooses the
    // rollback: put the old line back if there was one, otherwise remove the new one.
    const auto previous = editor.mountpoint(volumeUUID);
    // Text for messages only. In the default case it is a phrase and not a path, so it must not be
    // used to mount.
    const std::string target = custom ? *requested : "the default /media location";
    // The line's device facts come from where the volume is mounted now.
    auto lineFor = [&](const std::string& at) { return fstabEntryFor(volume->mountPoint, at, volumeUUID); };
    // Built before anything moves: the rollback needs it while the volume is unmounted.
    const auto previousEntry = previous ? lineFor(*previous) : std::nullopt;
    std::optional<MountpointOwner> owner;
    std::optional<MountpointTarget> held;  // the target, open from its check to its mount
    // Collects what the edits report although they succeeded. The texts are logged and added to
    // the reply only at the end, so a failed reply does not carry them.
    std::vector<std::string> warnings;
    if (custom) {
        if (!isValidMountpoint(*requested))
            return fail(code(TessaruneErrorCode::invalidMountPath,
                             "Mountpoint must be an absolute path whose parent exists, with no \"..\" and no white "
                             "space other than plain spaces."));
        if (auto refusal = refuseMountpointTarget(*requested, service.peerUID)) return fail(*refusal);
        owner = ownerFor(*requested, service.peerUID);
        // A folder that cannot be made ends the request here, before /etc/fstab has been touched.
        if (auto made = createMountpointDirectory(*requested, owner); !made) return fail(made.error());
        auto opened = openMountpointTarget(*requested, service.peerUID);
        if (!opened.ok()) return fail(opened.error());
        held = std::move(*opened);
        // The line names the folder as the descriptor found it, links resolved.
        auto entry = lineFor(held->path());
        // An unreadable mount stops the move while the old line and the old mount are both still
        // in place.
        if (!entry)
            return fail(internalError(fmt::format("Could not read the file system facts of {}.", volume->mountPoint)));
        auto persisted = editor.setEntry(*entry);
        if (!persisted.ok()) return fail(persisted.error());
        if (*persisted) warnings.push_back(**persisted);
    } else {
        // Without a line, the plain mount below goes to the default place. Where that is becomes
        // known only after the mount, so the new line is written then.
        auto removed = editor.removeEntries(volumeUUID);
        if (!removed.ok()) return fail(removed.error());
        if (*removed) warnings.push_back(**removed);
    }

    auto unmount = diskutil({"unmount", bsdName}, std::nullopt);
    // A volume that was not mounted to begin with is as good as unmounted. Both phrases are
    // needed, since "not currently mounted" does not contain "not mounted"; lower case makes the
    // test independent of how diskutil capitalises them.
    const std::string lowerErr = toLower(unmount.err);
    if (unmount.status != 0 && lowerErr.find("not mounted") == std::string::npos &&
        lowerErr.find("not currently mounted") == std::string::npos) {
        const std::string reason = unmount.err.empty() ? "the volume is in use" : unmount.err;
        HelperLog::error(msg::setVolumeMountpointUnmountFailed(bsdName, reason));
        // There is no rollback here: the volume has not moved and the edit stays in force, which
        // is what the message tells the user.
        return fail(code(TessaruneErrorCode::volumeBusy,
                         fmt::format("{0} is in use and could not be unmounted ({1}). Nothing has moved yet. The new "
                                     "location is saved, so {0} will use {2} the next time it is mounted. Quit whatever "
                                     "is using the volume and unmount it, or restart the computer.",
                                     volume->name, reason, target)));
    }
    // Mounted through the descriptor that was checked, never by the name:
    // the name may lead elsewhere by now.
    auto mount = custom ? diskutil({"mount", "-mountPoint", held->mountArgument(), bsdName}, std::nullopt)
                        : diskutil({"mount", bsdName}, std::nullopt);
    // The volume is unmounted at this point, so the old line is restored first and the volume is
    // mounted again only if that worked.
    if (mount.status != 0) {
        std::string message = mount.err.empty() ? "Failed to mount at the new location." : mount.err;
        // Starts out as success; the branches below only ever record a failure.
        Status restored;
        if (previous) {
            // There was a line, but its facts could not be read at the start. They cannot be read
            // now either, as the volume is unmounted, so the rollback is reported as failed.
            if (!previousEntry) {
                restored = internalError("the previous line could not be rebuilt");
            } else if (auto r = editor.setEntry(*previousEntry); !r.ok()) {
                restored = r.error();
            }
        } else if (auto r = editor.removeEntries(volumeUUID); !r.ok()) {
            restored = r.error();
        }
        // Without its old line the volume is left unmounted, and the message says which location
        // the next mount will use.
        if (!restored) {
            message += fmt::format(" The new /etc/fstab rule could NOT be rolled back ({}); the volume will use the new "
                                   "location on next mount.",
                                   restored.error().description);
        } else {
            auto remount = previous ? diskutil({"mount", "-mountPoint", *previous, bsdName}, std::nullopt)
                                    : diskutil({"mount", bsdName}, std::nullopt);
            message += remount.status == 0 ? " The previous mount location was restored."
                                           : " The previous /etc/fstab rule was restored, but the volume could not be "
                                             "remounted; mount it manually or replug it.";
        }
        // The reply is a failure even when the volume is back at its old place, because the
        // requested move did not happen.
        return fail(code(TessaruneErrorCode::snapshotMountFailed, message));
    }

    // Stands if the volume cannot be read back, which does not fail the request. The reply then
    // names the requested path, or says "the default /media location".
    std::string mountedAt = target;
    if (auto again = apfs::APFSManager::volumeInfo(volumeUUID); again.ok()) {
        if (!custom) {
            mountedAt = again->mountPoint;
            // The default place keeps a line of its own, or the volume
            // would not come back after a restart.
            auto entry = fstabEntryFor(mountedAt, mountedAt, volumeUUID);
            // Without an entry a successful empty result takes the place of the edit, so `entry`
            // must be tested before `persisted`, and the error is read only when an edit really
            // failed.
            auto persisted = entry ? editor.setEntry(*entry) : Result<std::optional<std::string>>(std::optional<std::string>());
            if (!entry || !persisted.ok()) {
                HelperLog::error(msg::fstabPersistenceFailed(entry ? persisted.error().description
                                                                   : "no file system facts for " + mountedAt));
                warnings.push_back("could not persist the mountpoint in /etc/fstab; it may not be mounted again "
                                   "after a restart.");
            } else if (*persisted) {
                warnings.push_back(**persisted);
            }
        } else if (again->mountPoint == held->path()) {
            // Compared with the resolved path, as the mount table knows no links. If the request
            // is /home/a/work and leads to /srv/work, the volume is expected at /srv/work, while
            // the reply repeats /home/a/work.
            adoptMountpointOwnership(owner, held->path(), volumeUUID);
            mountedAt = *requested;
        } else {
            // The mount succeeded but landed elsewhere. Nothing is undone: the volume stays where
            // it is and the line keeps the new path, so the message names both.
            return fail(code(TessaruneErrorCode::invalidMountPath,
                             fmt::format("{} was remounted at {}, not {}. The /etc/fstab rule points at {}; check that "
                                         "the path is an empty directory that the system can mount over.",
                                         volume->name, again->mountPoint, *requested, held->path())));
        }
    }
    std::string message = fmt::format("Mount point updated; the volume is now mounted at {}.", mountedAt);
    for (const auto& w : warnings) {
        HelperLog::warn(msg::fstabSyncWarning(w));
        message += "\nWarning: " + w;
    }
    replyText(c.responder, message);
}

}  // namespace

// The context is not needed, because both methods take the service from the call itself.
void registerVolumeMethods(daemon::Dispatcher& dispatcher, ServiceContext&) {
    serveQueued(dispatcher, protocol::sel::createAPFSVolume,
                {.queue = WorkQueue::mutation,
                 .capture = Capture::strong,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     // Only whether a passphrase was given reaches the log, never its text. The
                     // string test must come first, as get_ref throws on a null argument. An empty
                     // string counts as none, as it does in createAPFSVolume.
                     const bool encrypted = a[3].is_string() && !a[3].get_ref<const std::string&>().empty();
                     return msg::createAPFSVolumeCall(a[0].get<std::string>(), a[1].get<std::string>(),
                                                      a[2].get<bool>(), encrypted);
                 }},
                createAPFSVolume);
    serveQueued(dispatcher, protocol::sel::setVolumeMountpoint,
                {.queue = WorkQueue::mutation,
                 .capture = Capture::strong,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     // Runs on the raw arguments before the method's own checks, so the logged
                     // values may still be refused. The two optional ones get a placeholder when
                     // they are not strings, since `get` would throw.
                     return msg::setVolumeMountpointCall(a[0].get<std::string>(), a[1].get<std::string>(),
                                                         a[2].is_string() ? a[2].get<std::string>() : "-",
                                                         a[3].is_string() ? a[3].get<std::string>() : "<default>");
                 }},
                setVolumeMountpoint);
}

}  // namespace tr::service
