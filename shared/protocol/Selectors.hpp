// The one table of every selector of the three protocols. The transport
// decodes calls and encodes replies from it, and the daemon checks who may
// call from it; nothing else lists selectors.
//
// Wire kinds (a frame's "args" array and "reply" array, in this order):
//   text          JSON string (a missing text arrives as "")
//   optionalText  JSON string or null
//   data          JSON string holding base64 of the payload bytes (UTF-8 JSON)
//   textArray     JSON array of strings
//   boolean       JSON true/false
//   uint64        JSON unsigned integer, every digit kept
//   int64         JSON signed integer
//   error         null or an error object (shared/core/Error wire form)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace tr::protocol {

// text and optionalText differ in what a missing value becomes: "" for the first, null for the
// second. Choose optionalText when the method must tell "not given" from "given but empty".
enum class Kind : uint8_t { text, optionalText, data, textArray, boolean, uint64, int64, error };

// The shape of a reply block. `none` is a one-way message (pushes and
// cancelSearchWithRequestID:). In the result+error shapes the result slot
// is null when the error is set, except for an audit warning.
enum class ReplyShape : uint8_t {
    // In kSelectors this shape belongs to cancelSearch and the client pushes. The sender learns
    // neither success nor failure.
    none,          // no reply block
    text,          // (text), never fails
    boolean,       // (Boolean), never fails
    int64,         // (Int64), never fails
    error,         // (error)
    textError,     // (optional text, error)
    dataError,     // (optional data, error)
    booleanError,  // (Boolean, error)
};

// Which protocol declares the selector (a selector may be in two).
enum ProtocolMask : uint8_t {
    // The values are single bits so that one table entry can carry several protocols: helper and
    // Finder together are 1 | 2 = 3.
    kHelperProtocol = 1 << 0,  // TessaruneHelperProtocol: served to the app and the CLI
    kFinderProtocol = 1 << 1,  // TessaruneFinderProtocol: served to the Finder extension
    kClientProtocol = 1 << 2,  // TessaruneClientProtocol: pushed by the helper to clients
};

// Who may call. The peer's uid is the boundary; the executable is advisory.
enum class Access : uint8_t {
    // The client pushes carry this value as well, although nobody calls them through the helper's
    // own protocol.
    read,           // every local user, results filtered by that user's visibility
    everyUser,      // acts for the caller (mount, pin, restore, tickets, unmount); every local user, and
                    // the method checks each object (unmount: administrators or the mount's own users)
    administrator,  // changes snapshots, volumes, mount points, schedules, settings, e-mail, or re-indexes
};

struct Argument {
    std::string_view name;
    Kind kind = Kind::text;
};

// Upper bound for the fixed argument array of each entry. The longest list in the table, that of
// createAPFSVolume, has 8, so one slot is spare. Raise this before adding a selector with more
// than 9.
inline constexpr size_t kMaxArguments = 9;

// One row of the table. The arguments lie in a fixed array and not a vector so that the whole
// table can be a compile-time constant.
struct SelectorInfo {
    std::string_view name;  // the selector as the frame's "method" carries it
    uint8_t protocols = 0;
    std::array<Argument, kMaxArguments> argumentStorage{};
    // Number of slots in use. The rest keep their defaults, an empty name and Kind::text, and must
    // not be taken for real arguments; read them through arguments().
    uint8_t argumentCount = 0;
    ReplyShape reply = ReplyShape::none;
    Access access = Access::read;
    // Independent of access: setProtected needs an administrator and is not refused, while
    // diffSnapshots is a read and is.
    bool refusedWhileDraining = false;  // replies 1060 at once while the helper drains

    // Cuts the storage to the slots in use. The span points into this object, so it must not
    // outlive it; for entries of kSelectors, which are static, it stays valid.
    std::span<const Argument> arguments() const { return {argumentStorage.data(), argumentCount}; }
    // Decided by access alone, so an everyUser call such as startFileRestore answers false here.
    bool mutates() const { return access == Access::administrator; }
    bool requiresAdministrator() const { return access == Access::administrator; }
    // Tests one bit of the mask: for an entry with both helper and Finder bits, 3 & 2 = 2, which
    // is true; for a helper-only entry, 1 & 2 = 0.
    bool inProtocol(ProtocolMask p) const { return (protocols & p) != 0; }
};

namespace detail {
// These arrays have static storage because replyKinds hands out spans over them; an array local to
// that function would be gone when it returned.
inline constexpr Kind kTextSlots[] = {Kind::text};
inline constexpr Kind kBooleanSlots[] = {Kind::boolean};
inline constexpr Kind kInt64Slots[] = {Kind::int64};
inline constexpr Kind kErrorSlots[] = {Kind::error};
inline constexpr Kind kTextErrorSlots[] = {Kind::optionalText, Kind::error};
// There is no optional kind for data as there is for text, so code that goes by this list must
// itself allow null in the first slot when the error is set.
inline constexpr Kind kDataErrorSlots[] = {Kind::data, Kind::error};
inline constexpr Kind kBooleanErrorSlots[] = {Kind::boolean, Kind::error};
}  // namespace detail

// The slots of a reply array for a shape, in order. A data slot is null when
// the error slot holds a failure.
constexpr std::span<const Kind> replyKinds(ReplyShape shape) {
    // There is no default case, so that a compiler can warn when a new ReplyShape has no slots
    // listed here.
    switch (shape) {
        case ReplyShape::none: return {};
        case ReplyShape::text: return detail::kTextSlots;
        case ReplyShape::boolean: return detail::kBooleanSlots;
        case ReplyShape::int64: return detail::kInt64Slots;
        case ReplyShape::error: return detail::kErrorSlots;
        case ReplyShape::textError: return detail::kTextErrorSlots;
        case ReplyShape::dataError: return detail::kDataErrorSlots;
        case ReplyShape::booleanError: return detail::kBooleanErrorSlots;
    }
    // Reached only by a value that is no enumerator; it gets an empty list, the same as a one-way
    // message.
    return {};
}

namespace detail {
// Builds one row from the table's short notation. The drain flag defaults to false, so a selector
// that must be refused during a drain has to say so with kDrain.
constexpr SelectorInfo entry(std::string_view name, uint8_t protocols, std::initializer_list<Argument> args,
                           ReplyShape reply, Access access, bool drain = false) {
    SelectorInfo s;
    s.name = name;
    s.protocols = protocols;
    size_t i = 0;
    // No bound is checked in the code, but kSelectors is evaluated at compile time, where writing
    // past the ninth slot is an error that stops the build. A call at run time would not have that
    // protection.
    for (const auto& a : args) s.argumentStorage[i++] = a;
    s.argumentCount = static_cast<uint8_t>(i);
    s.reply = reply;
    s.access = access;
    s.refusedWhileDraining = drain;
    return s;
}
}  // namespace detail

namespace sel {
// These strings are compared whole with the method name in a frame, so changing a character breaks
// peers that still send the old one. Each argument has a colon and so has the reply block:
// createSnapshot has three colons for two arguments and a reply, cancelSearch one colon for its
// single argument and no reply. A new name also needs a row in kSelectors, or findSelector will
// not know it.
inline constexpr std::string_view helperVersion = "helperVersionWithReply:";
inline constexpr std::string_view helperGitCommit = "helperGitCommitWithReply:";
// The one selector that replies with a bare Boolean: there is no error slot, so a false answer
// cannot carry a reason.
inline constexpr std::string_view requestQuit = "requestQuitWithReply:";
// Served to the Finder extension as well as to the app and CLI, like helperVersion, with a plain
// number and no error slot.
inline constexpr std::string_view protocolVersion = "protocolVersionWithReply:";
inline constexpr std::string_view auditLogHealth = "auditLogHealthWithReply:";
inline constexpr std::string_view helperHealth = "helperHealthWithReply:";
// The volume comes first here, then the label. The label is plain text, so a missing one reaches
// the method as "" and not as null.
inline constexpr std::string_view createSnapshot = "createSnapshotOnVolume:label:reply:";
inline constexpr std::string_view createSafetySnapshot = "createSafetySnapshotOnVolume:label:reply:";
// The first three arguments are required; the five from passphrase to mountpoint are optionalText,
// so null can mean that the caller gave nothing.
inline constexpr std::string_view createAPFSVolume =
    "createAPFSVolumeWithContainer:name:caseSensitive:passphrase:passphraseHint:quota:reserve:mountpoint:reply:";
// role and mountpoint may be null, while bsdName and volumeUUID may not.
inline constexpr std::string_view setVolumeMountpoint = "setVolumeMountpointWithBsdName:volumeUUID:role:mountpoint:reply:";
// The name comes before the volume, the reverse of createSnapshot. Both are text, so the kinds do
// not reveal a swapped pair. The same order holds for setProtected, setSnapshotTag and
// mountSnapshot.
inline constexpr std::string_view deleteSnapshot = "deleteSnapshotWithName:onVolume:force:reply:";
inline constexpr std::string_view setProtected = "setProtectedWithName:onVolume:isProtected:reply:";
inline constexpr std::string_view setSnapshotTag = "setSnapshotTagWithName:onVolume:tag:reply:";
// Open to every local user, unlike creating or deleting a snapshot, so the check of the object
// itself lies with the method.
inline constexpr std::string_view mountSnapshot = "mountSnapshotWithName:onVolume:xid:reply:";
// Takes one path and replies with an error alone; unmountSnapshots takes an array of paths and
// replies with a payload.
inline constexpr std::string_view unmountSnapshotAtPath = "unmountSnapshotAtPath:reply:";
// token may be null here, whereas unpinSnapshotMounts takes it as required text. Neither call is
// refused while the helper drains.
inline constexpr std::string_view pinSnapshotMounts = "pinSnapshotMountsWithPaths:reason:token:reply:";
inline constexpr std::string_view unpinSnapshotMounts = "unpinSnapshotMountsWithToken:reply:";
// includeSizes and forceSizeRefresh are neighbouring Booleans, so swapping them passes the kind
// check unnoticed.
inline constexpr std::string_view listSnapshots = "listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:";
inline constexpr std::string_view indexedXIDs = "indexedXIDsOnVolume:reply:";
// Has the same argument kinds in the same order as searchSnapshotEntries; only the selector tells
// a parent path from a query.
inline constexpr std::string_view getSnapshotEntries = "getSnapshotEntriesOnVolume:xid:parentPath:reply:";
inline constexpr std::string_view searchSnapshotEntries = "searchSnapshotEntriesOnVolume:xid:query:reply:";
// Each side gives its xid and then its name, first A and then B. It is the one read call refused
// while draining, and its result is text where the other comparisons reply with data.
inline constexpr std::string_view diffSnapshots =
    "diffSnapshotsOnVolume:xidA:nameA:xidB:nameB:includeTree:ignoreExclusions:reply:";
// The three reindex calls share one pattern: administrators only, refused while draining, and a
// reply that holds just an error.
inline constexpr std::string_view reindexVolume = "reindexVolumeWithVolumeUUID:reply:";
inline constexpr std::string_view reindexAllVolumes = "reindexAllVolumesWithReply:";
inline constexpr std::string_view reindexSnapshot = "reindexSnapshotOnVolume:xid:reply:";
// One of the few volume queries that the Finder extension may also call; indexedXIDs is the other.
inline constexpr std::string_view fileVersions = "fileVersionsOnVolume:path:reply:";
inline constexpr std::string_view unionChildEntries = "unionChildEntriesOnVolume:parentPath:reply:";
// The caller passes requestID with the search itself, because it needs an ID to give cancelSearch
// before the reply has come.
inline constexpr std::string_view searchAllVersions = "searchAllVersionsOnVolume:query:requestID:reply:";
// One-way: the caller gets no sign that the search was found or stopped.
inline constexpr std::string_view cancelSearch = "cancelSearchWithRequestID:";
// limit is a signed kind, so zero and negative numbers get through the kind check and are left to
// the method.
inline constexpr std::string_view deletedFilesCatalog = "deletedFilesCatalogOnVolume:limit:reply:";
inline constexpr std::string_view snapshotUsageTotal = "snapshotUsageTotalOnVolume:forceRefresh:reply:";
inline constexpr std::string_view spaceHostageReport = "spaceHostageReportOnVolume:xid:reply:";
// Takes two paths and no volume UUID, unlike compareSubtree, which takes one path and two xids on
// a volume.
inline constexpr std::string_view compareLocalPaths = "compareLocalPathsWithPathA:pathB:applyExclusions:subtreePath:reply:";
inline constexpr std::string_view compareSubtree = "compareSubtreeOnVolume:path:xidA:xidB:reply:";
// replaceOriginal and takeSafetySnapshot are neighbouring Booleans, and the two trailing paths are
// optional, so the order of arguments matters more than the kinds can check. Any local user may
// call it, but not while the helper drains.
inline constexpr std::string_view startFileRestore =
    "startFileRestoreOnVolume:path:snapshotXID:replaceOriginal:takeSafetySnapshot:destinationPath:snapshotSourcePath:reply:";
inline constexpr std::string_view restoreJobStatus = "restoreJobStatusWithJobID:reply:";
inline constexpr std::string_view activeRestoreJobs = "activeRestoreJobsWithReply:";
// Not refused while draining, although startFileRestore is, so a running job can still be
// cancelled then.
inline constexpr std::string_view cancelRestoreJob = "cancelRestoreJobWithJobID:reply:";
// The list travels as one data payload, base64 of JSON text, and the reply is a payload too;
// mountSnapshot takes its fields one by one and replies with text.
inline constexpr std::string_view mountSnapshots = "mountSnapshotsWithSpecsJSON:reply:";
inline constexpr std::string_view unmountSnapshots = "unmountSnapshotsWithPaths:reply:";
// The payload comes before the volume here, and the volume before the payload in setSchedule.
inline constexpr std::string_view deleteSnapshots = "deleteSnapshotsWithSpecsJSON:onVolume:reply:";
inline constexpr std::string_view getSchedule = "getScheduleForVolume:reply:";
// Needs an administrator, while getSchedule and listSchedules are reads. It is not refused while
// draining.
inline constexpr std::string_view setSchedule = "setScheduleForVolume:policyJSON:reply:";
inline constexpr std::string_view listSchedules = "listSchedulesWithReply:";
inline constexpr std::string_view getFreeSpaceStates = "getFreeSpaceStatesWithReply:";
// The Finder extension may read the settings, but setHelperSettings is in the helper protocol
// alone and needs an administrator.
inline constexpr std::string_view getHelperSettings = "getHelperSettingsWithReply:";
inline constexpr std::string_view finderSyncRoots = "finderSyncRootsWithReply:";
// A ticket can be issued through the helper or the Finder protocol, but consumeFinderActionTicket
// is served through the helper protocol alone.
inline constexpr std::string_view issueFinderActionTicket = "issueFinderActionTicketWithAction:payload:reply:";
// Sends the action and payload again beside the ticket. It is the one selector with the
// booleanError shape, so a refusal can come with its error.
inline constexpr std::string_view consumeFinderActionTicket = "consumeFinderActionTicketWithTicket:action:payload:reply:";
inline constexpr std::string_view getEmailNotificationSettings = "getEmailNotificationSettingsWithReply:";
inline constexpr std::string_view setEmailNotificationSettings = "setEmailNotificationSettings:reply:";
inline constexpr std::string_view sendTestEmail = "sendTestEmailWithReply:";
inline constexpr std::string_view forwardNotification = "forwardNotification:reply:";
inline constexpr std::string_view setHelperSettings = "setHelperSettings:reply:";
inline constexpr std::string_view smartReport = "smartReportForDisk:reply:";
// Pushes of TessaruneClientProtocol.
inline constexpr std::string_view freeSpaceUpdate = "freeSpaceUpdateWithJsonStates:";
// The four arguments are all text, so only their order tells cadence, event and message apart.
inline constexpr std::string_view scheduleEvent = "scheduleEventWithVolumeUUID:cadenceRaw:eventRaw:message:";
inline constexpr std::string_view indexProgress = "indexProgressWithVolumeUUID:snapshotXID:phase:filesScanned:";
// The selector says jsonSizes and the table calls the argument "sizes". The args array goes by
// position, so the two need not match.
inline constexpr std::string_view snapshotSizesUpdate = "snapshotSizesUpdateWithVolumeUUID:jsonSizes:";
// snapshotName and snapshotError are both plain text, not optionalText, so a missing one arrives
// as "".
inline constexpr std::string_view monitorAlarm =
    "monitorAlarmWithVolumeUUID:volumeName:rootPath:eventCount:windowSeconds:snapshotName:snapshotError:";
// Carries the volume UUID and nothing about what changed, so a client that needs the new state has
// to ask for it.
inline constexpr std::string_view snapshotsChanged = "snapshotsChangedWithVolumeUUID:";
inline constexpr std::string_view notificationPosted = "notificationPostedWithJson:";
}  // namespace sel

namespace detail {
using K = Kind;
using R = ReplyShape;
using A = Access;
inline constexpr uint8_t H = kHelperProtocol;
// For selectors served to both sides. Adding the Finder bit to a row is what opens that selector
// to the extension's protocol.
inline constexpr uint8_t HF = kHelperProtocol | kFinderProtocol;
inline constexpr uint8_t C = kClientProtocol;
inline constexpr bool kDrain = true;
}  // namespace detail

// TessaruneHelperProtocol in declaration order, then the client pushes.
inline constexpr auto kSelectors = [] {
    using namespace detail;
    // The array's length is deduced from the rows, so adding one needs no count changed. Lookups
    // take the first row with a matching name, so each name must stay unique within its protocol.
    return std::array{
        entry(sel::helperVersion, HF, {}, R::text, A::read),
        entry(sel::helperGitCommit, H, {}, R::text, A::read),
        entry(sel::requestQuit, H, {}, R::boolean, A::administrator),
        entry(sel::protocolVersion, HF, {}, R::int64, A::read),
        entry(sel::auditLogHealth, H, {}, R::dataError, A::read),
        entry(sel::helperHealth, H, {}, R::dataError, A::read),
        entry(sel::createSnapshot, H, {{"volumeUUID", K::text}, {"label", K::text}}, R::textError, A::administrator, kDrain),
        entry(sel::createSafetySnapshot, H, {{"volumeUUID", K::text}, {"label", K::text}}, R::textError, A::administrator,
            kDrain),
        entry(sel::createAPFSVolume, H,
            {{"container", K::text},
             {"name", K::text},
             {"caseSensitive", K::boolean},
             {"passphrase", K::optionalText},
             {"passphraseHint", K::optionalText},
             {"quota", K::optionalText},
             {"reserve", K::optionalText},
             {"mountpoint", K::optionalText}},
            R::textError, A::administrator, kDrain),
        entry(sel::setVolumeMountpoint, H,
            {{"bsdName", K::text}, {"volumeUUID", K::text}, {"role", K::optionalText}, {"mountpoint", K::optionalText}},
            R::textError, A::administrator, kDrain),
        entry(sel::deleteSnapshot, H, {{"name", K::text}, {"volumeUUID", K::text}, {"force", K::boolean}}, R::error,
            A::administrator, kDrain),
        entry(sel::setProtected, H, {{"name", K::text}, {"volumeUUID", K::text}, {"isProtected", K::boolean}}, R::error,
            A::administrator),
        entry(sel::setSnapshotTag, H, {{"name", K::text}, {"volumeUUID", K::text}, {"tag", K::text}}, R::error,
            A::administrator),
        entry(sel::mountSnapshot, H, {{"name", K::text}, {"volumeUUID", K::text}, {"xid", K::uint64}}, R::textError,
            A::everyUser, kDrain),
        entry(sel::unmountSnapshotAtPath, H, {{"path", K::text}}, R::error, A::everyUser, kDrain),
        entry(sel::pinSnapshotMounts, H, {{"paths", K::textArray}, {"reason", K::text}, {"token", K::optionalText}},
            R::textError, A::everyUser),
        entry(sel::unpinSnapshotMounts, H, {{"token", K::text}}, R::error, A::everyUser),
        entry(sel::listSnapshots, H,
            {{"volumeUUID", K::text}, {"includeSizes", K::boolean}, {"forceSizeRefresh", K::boolean}}, R::dataError,
            A::read),
        entry(sel::indexedXIDs, HF, {{"volumeUUID", K::text}}, R::dataError, A::read),
        entry(sel::getSnapshotEntries, H, {{"volumeUUID", K::text}, {"xid", K::uint64}, {"parentPath", K::text}},
            R::dataError, A::read),
        entry(sel::searchSnapshotEntries, H, {{"volumeUUID", K::text}, {"xid", K::uint64}, {"query", K::text}},
            R::dataError, A::read),
        entry(sel::diffSnapshots, H,
            {{"volumeUUID", K::text},
             {"xidA", K::uint64},
             {"nameA", K::text},
             {"xidB", K::uint64},
             {"nameB", K::text},
             {"includeTree", K::boolean},
             {"ignoreExclusions", K::boolean}},
            R::textError, A::read, kDrain),
        entry(sel::reindexVolume, H, {{"volumeUUID", K::text}}, R::error, A::administrator, kDrain),
        entry(sel::reindexAllVolumes, H, {}, R::error, A::administrator, kDrain),
        entry(sel::reindexSnapshot, H, {{"volumeUUID", K::text}, {"xid", K::uint64}}, R::error, A::administrator, kDrain),
        entry(sel::fileVersions, HF, {{"volumeUUID", K::text}, {"path", K::text}}, R::dataError, A::read),
        entry(sel::unionChildEntries, H, {{"volumeUUID", K::text}, {"parentPath", K::text}}, R::dataError, A::read),
        entry(sel::searchAllVersions, H, {{"volumeUUID", K::text}, {"query", K::text}, {"requestID", K::text}},
            R::dataError, A::read),
        entry(sel::cancelSearch, H, {{"requestID", K::text}}, R::none, A::read),
        entry(sel::deletedFilesCatalog, H, {{"volumeUUID", K::text}, {"limit", K::int64}}, R::dataError, A::read),
        entry(sel::snapshotUsageTotal, H, {{"volumeUUID", K::text}, {"forceRefresh", K::boolean}}, R::dataError, A::read),
        entry(sel::spaceHostageReport, H, {{"volumeUUID", K::text}, {"xid", K::uint64}}, R::dataError, A::read),
        entry(sel::compareLocalPaths, H,
            {{"pathA", K::text}, {"pathB", K::text}, {"applyExclusions", K::boolean}, {"subtreePath", K::optionalText}},
            R::dataError, A::read),
        entry(sel::compareSubtree, H,
            {{"volumeUUID", K::text}, {"path", K::text}, {"xidA", K::uint64}, {"xidB", K::uint64}}, R::dataError,
            A::read),
        entry(sel::startFileRestore, H,
            {{"volumeUUID", K::text},
             {"path", K::text},
             {"snapshotXID", K::uint64},
             {"replaceOriginal", K::boolean},
             {"takeSafetySnapshot", K::boolean},
             {"destinationPath", K::optionalText},
             {"snapshotSourcePath", K::optionalText}},
            R::textError, A::everyUser, kDrain),
        entry(sel::restoreJobStatus, H, {{"jobID", K::text}}, R::dataError, A::read),
        entry(sel::activeRestoreJobs, H, {}, R::dataError, A::read),
        entry(sel::cancelRestoreJob, H, {{"jobID", K::text}}, R::error, A::everyUser),
        entry(sel::mountSnapshots, H, {{"specsJSON", K::data}}, R::dataError, A::everyUser, kDrain),
        entry(sel::unmountSnapshots, H, {{"paths", K::textArray}}, R::dataError, A::everyUser, kDrain),
        entry(sel::deleteSnapshots, H, {{"specsJSON", K::data}, {"volumeUUID", K::text}}, R::dataError, A::administrator,
            kDrain),
        entry(sel::getSchedule, H, {{"volumeUUID", K::text}}, R::dataError, A::read),
        entry(sel::setSchedule, H, {{"volumeUUID", K::text}, {"policyJSON", K::data}}, R::dataError, A::administrator),
        entry(sel::listSchedules, H, {}, R::dataError, A::read),
        entry(sel::getFreeSpaceStates, H, {}, R::dataError, A::read),
        entry(sel::getHelperSettings, HF, {}, R::dataError, A::read),
        entry(sel::finderSyncRoots, HF, {}, R::dataError, A::read),
        entry(sel::issueFinderActionTicket, HF, {{"action", K::text}, {"payload", K::text}}, R::textError, A::everyUser),
        entry(sel::consumeFinderActionTicket, H, {{"ticket", K::text}, {"action", K::text}, {"payload", K::text}},
            R::booleanError, A::everyUser),
        entry(sel::getEmailNotificationSettings, H, {}, R::dataError, A::read),
        entry(sel::setEmailNotificationSettings, H, {{"update", K::data}}, R::dataError, A::administrator),
        entry(sel::sendTestEmail, H, {}, R::error, A::administrator),
        // Only the application may forward; the per-client check is the daemon's.
        entry(sel::forwardNotification, H, {{"notification", K::data}}, R::error, A::everyUser),
        entry(sel::setHelperSettings, H, {{"settings", K::data}}, R::dataError, A::administrator),
        entry(sel::smartReport, H, {{"disk", K::text}}, R::dataError, A::read),

        entry(sel::freeSpaceUpdate, C, {{"states", K::data}}, R::none, A::read),
        entry(sel::scheduleEvent, C,
            {{"volumeUUID", K::text}, {"cadenceRaw", K::text}, {"eventRaw", K::text}, {"message", K::text}}, R::none,
            A::read),
        entry(sel::indexProgress, C,
            {{"volumeUUID", K::text}, {"snapshotXID", K::uint64}, {"phase", K::text}, {"filesScanned", K::int64}},
            R::none, A::read),
        entry(sel::snapshotSizesUpdate, C, {{"volumeUUID", K::text}, {"sizes", K::data}}, R::none, A::read),
        entry(sel::monitorAlarm, C,
            {{"volumeUUID", K::text},
             {"volumeName", K::text},
             {"rootPath", K::text},
             {"eventCount", K::int64},
             {"windowSeconds", K::int64},
             {"snapshotName", K::text},
             {"snapshotError", K::text}},
            R::none, A::read),
        entry(sel::snapshotsChanged, C, {{"volumeUUID", K::text}}, R::none, A::read),
        entry(sel::notificationPosted, C, {{"notification", K::data}}, R::none, A::read),
    };
}();

// The entry for a selector of the given protocol, or nothing: a selector
// outside the protocol that a connection exports gets no service.
constexpr const SelectorInfo* findSelector(std::string_view name, ProtocolMask protocol) {
    // Name and protocol must match in the same row: consumeFinderActionTicket with kFinderProtocol
    // gives nullptr, since its mask holds the helper bit alone. The pointer refers to the static
    // table, so it stays valid and must not be freed.
    for (const auto& s : kSelectors)
        if (s.name == name && s.inProtocol(protocol)) return &s;
    return nullptr;
}

// Ignores the protocol, so a hit says that the selector exists, not that a given connection
// exports it. Use the two-argument form, or inProtocol() on the result, to decide that.
constexpr const SelectorInfo* findSelector(std::string_view name) {
    for (const auto& s : kSelectors)
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace tr::protocol
