/*
 * Translates typed calls into JSON argument arrays, and reply arrays back into typed reply blocks.
 * Apart from the one-way cancelSearch, a method names its selector, lines up its arguments by
 * position and picks the adapter that fits the shape of the reply; call then hands all of it to
 * HelperConnection::send. When the reply arrives, the adapter checks its slots and runs either the
 * typed block or the proxy's error handler, which also receives the connection's own errors.
 * Nothing here waits for an answer: the blocks run when the reading thread dispatches it.
 */
#include "shared/client/HelperProxy.hpp"

#include "shared/client/ClientError.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::client {

namespace sel = protocol::sel;
using nlohmann::json;
using ReplyHandler = HelperConnection::ReplyHandler;
using ErrorHandler = HelperConnection::ErrorHandler;

namespace {

// An absent value is sent as null to keep its place. Arguments carry no names, just positions, so
// leaving out role in setVolumeMountpoint would move the mountpoint into its slot. An empty string
// stays an empty string, distinct from null.
json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
// Sent as base64 because a JSON string has to be valid UTF-8 and these bytes need not be. Bytes
// that are JSON themselves, such as specsJSON, also travel as one string and not as a nested
// value.
json data(const protocol::Data& d) { return xpc::base64Encode(d.bytes); }

// The selector goes into the text because the error handler receives nothing but the Error and
// could not tell which call it belongs to.
Error malformedReply(std::string_view selector) {
    return clientError("The helper sent a malformed reply to " + std::string(selector));
}

// Reads one slot of a reply array; false when the slot has the wrong kind.
bool slotText(const json& r, size_t i, std::optional<std::string>& out) {
    // A slot past the end counts as null, so a reply may drop trailing empty slots: ["snap"] reads
    // as the text "snap" with no error. That is a valid result; false is kept for a value of the
    // wrong kind.
    if (r.size() <= i || r[i].is_null()) return out.reset(), true;
    if (!r[i].is_string()) return false;
    out = r[i].get<std::string>();
    return true;
}
bool slotData(const json& r, size_t i, std::optional<protocol::Data>& out) {
    if (r.size() <= i || r[i].is_null()) return out.reset(), true;
    // A listing's or a search's JSON text, as the frame decoder lifted it out
    // of the frame.
    if (r[i].is_binary()) {
        const auto& text = r[i].get_binary();
        out = protocol::Data{std::string(text.begin(), text.end())};
        return true;
    }
    // The same text where a decoder parsed it into a tree.
    if (r[i].is_array() || r[i].is_object()) {
        // An indent of -1 writes the text on one line. Invalid UTF-8 is replaced, since dump would
        // otherwise throw out of the reply handler. Spacing and key order may differ from what the
        // helper wrote, so the text suits parsing, not comparing byte by byte.
        out = protocol::Data{r[i].dump(-1, ' ', false, json::error_handler_t::replace)};
        return true;
    }
    if (!r[i].is_string()) return false;
    // Decoded where it lies: a listing's text runs to megabytes.
    auto bytes = xpc::base64Decode(r[i].get_ref<const std::string&>());
    // Text that is not base64 makes the whole reply malformed through the adapter, rather than
    // passing on as empty data.
    if (!bytes) return false;
    out = protocol::Data{std::move(*bytes)};
    return true;
}
bool slotError(const json& r, size_t i, std::optional<Error>& out) {
    if (r.size() <= i || r[i].is_null()) return out.reset(), true;
    // null means no error, but a value that cannot be read as an error makes the reply malformed,
    // so that a failure does not pass for success.
    out = xpc::readErrorArgument(r[i]);
    return out.has_value();
}

// Each adapter turns a reply array into the typed reply block, or reports
// a reply of the wrong shape through the call's error handler.
ReplyHandler textReply(std::string_view s, protocol::TextReply reply, ErrorHandler onError) {
    // s is captured as a view, so its text must live until the reply arrives; the methods below
    // pass sel constants. The same holds for the other adapters, and in each of them either reply
    // or onError runs, not both.
    return [s, reply = std::move(reply), onError](const json& r) {
        if (r.empty() || !r[0].is_string()) return onError(malformedReply(s));
        reply(r[0].get<std::string>());
    };
}
ReplyHandler boolReply(std::string_view s, protocol::BoolReply reply, ErrorHandler onError) {
    return [s, reply = std::move(reply), onError](const json& r) {
        // Other kinds are not converted: 1 or "true" is reported as malformed, not taken for true.
        if (r.empty() || !r[0].is_boolean()) return onError(malformedReply(s));
        reply(r[0].get<bool>());
    };
}
ReplyHandler int64Reply(std::string_view s, protocol::Int64Reply reply, ErrorHandler onError) {
    return [s, reply = std::move(reply), onError](const json& r) {
        // 3 passes and 3.0 does not, since parsing keeps the second as a floating-point value.
        if (r.empty() || !r[0].is_number_integer()) return onError(malformedReply(s));
        reply(r[0].get<int64_t>());
    };
}
// An empty reply array means success: slot 0 is then absent, so reply runs with no error.
ReplyHandler errorReply(std::string_view s, protocol::ErrorReply reply, ErrorHandler onError) {
    return [s, reply = std::move(reply), onError](const json& r) {
        std::optional<Error> e;
        if (!slotError(r, 0, e)) return onError(malformedReply(s));
        reply(std::move(e));
    };
}
// Does not demand that either slot is filled. With [null, null] the block gets neither text nor
// error, and the receiver has to settle what that means, as HelperClient does with missingText and
// defaultText.
ReplyHandler textErrorReply(std::string_view s, protocol::TextErrorReply reply, ErrorHandler onError) {
    return [s, reply = std::move(reply), onError](const json& r) {
        std::optional<std::string> t;
        std::optional<Error> e;
        if (!slotText(r, 0, t) || !slotError(r, 1, e)) return onError(malformedReply(s));
        reply(std::move(t), std::move(e));
    };
}
// Data and an error that arrive together are both passed on; choosing between them is left to the
// block.
ReplyHandler dataErrorReply(std::string_view s, protocol::DataErrorReply reply, ErrorHandler onError) {
    return [s, reply = std::move(reply), onError](const json& r) {
        std::optional<protocol::Data> d;
        std::optional<Error> e;
        if (!slotData(r, 0, d) || !slotError(r, 1, e)) return onError(malformedReply(s));
        reply(std::move(d), std::move(e));
    };
}
// Stricter than the text and data forms: slot 0 must be a real boolean even when slot 1 holds an
// error, because a bool has no empty state to hand on. [false, error] passes, [null, error] is
// malformed.
ReplyHandler boolErrorReply(std::string_view s, protocol::BoolErrorReply reply, ErrorHandler onError) {
    return [s, reply = std::move(reply), onError](const json& r) {
        std::optional<Error> e;
        if (r.empty() || !r[0].is_boolean() || !slotError(r, 1, e)) return onError(malformedReply(s));
        reply(r[0].get<bool>(), std::move(e));
    };
}

}  // namespace

// One error handler and one abandoned check serve the calls made through this proxy, so both have
// to fit each of them. The shared pointer keeps the connection alive as long as the proxy.
HelperProxy::HelperProxy(std::shared_ptr<HelperConnection> connection, ErrorHandler errorHandler,
                         std::function<bool()> abandoned)
    : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)), abandoned_(std::move(abandoned)) {}

// errorHandler_ goes along for connection errors, while the adapter inside onReply already holds a
// copy for malformed replies, so both kinds reach the same place. A null onReply makes the call
// one-way.
void HelperProxy::call(std::string_view selector, json args, ReplyHandler onReply) {
    connection_->send(selector, std::move(args), std::move(onReply), errorHandler_, abandoned_);
}

// These macros work inside HelperProxy methods, as they name errorHandler_, and they move from r,
// so r must not be used afterwards. s has to be the selector given to call, or a malformed reply
// would be reported under another method's name.
#define TR_TEXT(s, r) textReply(s, std::move(r), errorHandler_)
#define TR_BOOL(s, r) boolReply(s, std::move(r), errorHandler_)
#define TR_INT64(s, r) int64Reply(s, std::move(r), errorHandler_)
#define TR_ERROR(s, r) errorReply(s, std::move(r), errorHandler_)
#define TR_TEXT_ERROR(s, r) textErrorReply(s, std::move(r), errorHandler_)
#define TR_DATA_ERROR(s, r) dataErrorReply(s, std::move(r), errorHandler_)
#define TR_BOOL_ERROR(s, r) boolErrorReply(s, std::move(r), errorHandler_)

// A call without arguments sends an empty array and not null, so the argument field is an array in
// every call of this proxy.
void HelperProxy::helperVersion(protocol::TextReply r) { call(sel::helperVersion, json::array(), TR_TEXT(sel::helperVersion, r)); }
void HelperProxy::helperGitCommit(protocol::TextReply r) {
    call(sel::helperGitCommit, json::array(), TR_TEXT(sel::helperGitCommit, r));
}
void HelperProxy::requestQuit(protocol::BoolReply r) { call(sel::requestQuit, json::array(), TR_BOOL(sel::requestQuit, r)); }
void HelperProxy::protocolVersion(protocol::Int64Reply r) {
    call(sel::protocolVersion, json::array(), TR_INT64(sel::protocolVersion, r));
}
void HelperProxy::auditLogHealth(protocol::DataErrorReply r) {
    call(sel::auditLogHealth, json::array(), TR_DATA_ERROR(sel::auditLogHealth, r));
}
// The data slot is handed on undecoded; HelperClient::helperHealth turns it into a record.
void HelperProxy::helperHealth(protocol::DataErrorReply r) {
    call(sel::helperHealth, json::array(), TR_DATA_ERROR(sel::helperHealth, r));
}
void HelperProxy::createSnapshot(std::string v, std::string label, protocol::TextErrorReply r) {
    call(sel::createSnapshot, json::array({v, label}), TR_TEXT_ERROR(sel::createSnapshot, r));
}
void HelperProxy::createSafetySnapshot(std::string v, std::string label, protocol::TextErrorReply r) {
    call(sel::createSafetySnapshot, json::array({v, label}), TR_TEXT_ERROR(sel::createSafetySnapshot, r));
}
// Eight positional slots, of which the last five may be null. With no options given and
// caseSensitive false the array is [container, name, false, null, null, null, null, null].
void HelperProxy::createAPFSVolume(std::string container, std::string name, bool caseSensitive,
                                   std::optional<std::string> passphrase, std::optional<std::string> passphraseHint,
                                   std::optional<std::string> quota, std::optional<std::string> reserve,
                                   std::optional<std::string> mountpoint, protocol::TextErrorReply r) {
    call(sel::createAPFSVolume,
         json::array({container, name, caseSensitive, opt(passphrase), opt(passphraseHint), opt(quota), opt(reserve),
                      opt(mountpoint)}),
         TR_TEXT_ERROR(sel::createAPFSVolume, r));
}
void HelperProxy::setVolumeMountpoint(std::string bsdName, std::string v, std::optional<std::string> role,
                                      std::optional<std::string> mountpoint, protocol::TextErrorReply r) {
    call(sel::setVolumeMountpoint, json::array({bsdName, v, opt(role), opt(mountpoint)}),
         TR_TEXT_ERROR(sel::setVolumeMountpoint, r));
}
// The name comes before the volume here, as in setProtected, setSnapshotTag and mountSnapshot,
// while createSnapshot and the listing calls start with the volume. Both are strings, so swapping
// them compiles without complaint.
void HelperProxy::deleteSnapshot(std::string name, std::string v, bool force, protocol::ErrorReply r) {
    call(sel::deleteSnapshot, json::array({name, v, force}), TR_ERROR(sel::deleteSnapshot, r));
}
void HelperProxy::setProtected(std::string name, std::string v, bool isProtected, protocol::ErrorReply r) {
    call(sel::setProtected, json::array({name, v, isProtected}), TR_ERROR(sel::setProtected, r));
}
void HelperProxy::setSnapshotTag(std::string name, std::string v, std::string tag, protocol::ErrorReply r) {
    call(sel::setSnapshotTag, json::array({name, v, tag}), TR_ERROR(sel::setSnapshotTag, r));
}
// xid is stored as an unsigned 64-bit integer and not as a double, so values above 2^53 stay
// exact.
void HelperProxy::mountSnapshot(std::string name, std::string v, uint64_t xid, protocol::TextErrorReply r) {
    call(sel::mountSnapshot, json::array({name, v, xid}), TR_TEXT_ERROR(sel::mountSnapshot, r));
}
void HelperProxy::unmountSnapshotAtPath(std::string path, protocol::ErrorReply r) {
    call(sel::unmountSnapshotAtPath, json::array({path}), TR_ERROR(sel::unmountSnapshotAtPath, r));
}
// paths stays one argument: two paths give [["/a", "/b"], reason, token], not four slots.
void HelperProxy::pinSnapshotMounts(protocol::TextArray paths, std::string reason, std::optional<std::string> token,
                                    protocol::TextErrorReply r) {
    call(sel::pinSnapshotMounts, json::array({json(paths), reason, opt(token)}), TR_TEXT_ERROR(sel::pinSnapshotMounts, r));
}
void HelperProxy::unpinSnapshotMounts(std::string token, protocol::ErrorReply r) {
    call(sel::unpinSnapshotMounts, json::array({token}), TR_ERROR(sel::unpinSnapshotMounts, r));
}
void HelperProxy::listSnapshots(std::string v, bool includeSizes, bool forceSizeRefresh, protocol::DataErrorReply r) {
    call(sel::listSnapshots, json::array({v, includeSizes, forceSizeRefresh}), TR_DATA_ERROR(sel::listSnapshots, r));
}
void HelperProxy::indexedXIDs(std::string v, protocol::DataErrorReply r) {
    call(sel::indexedXIDs, json::array({v}), TR_DATA_ERROR(sel::indexedXIDs, r));
}
void HelperProxy::getSnapshotEntries(std::string v, uint64_t xid, std::string parentPath, protocol::DataErrorReply r) {
    call(sel::getSnapshotEntries, json::array({v, xid, parentPath}), TR_DATA_ERROR(sel::getSnapshotEntries, r));
}
void HelperProxy::searchSnapshotEntries(std::string v, uint64_t xid, std::string query, protocol::DataErrorReply r) {
    call(sel::searchSnapshotEntries, json::array({v, xid, query}), TR_DATA_ERROR(sel::searchSnapshotEntries, r));
}
// The result comes back as text, where compareLocalPaths and compareSubtree return data. slotText
// reads it, so a reply with a JSON tree in slot 0 would be malformed here.
void HelperProxy::diffSnapshots(std::string v, uint64_t xidA, std::string nameA, uint64_t xidB, std::string nameB,
                                bool includeTree, bool ignoreExclusions, protocol::TextErrorReply r) {
    call(sel::diffSnapshots, json::array({v, xidA, nameA, xidB, nameB, includeTree, ignoreExclusions}),
         TR_TEXT_ERROR(sel::diffSnapshots, r));
}
void HelperProxy::reindexVolume(std::string v, protocol::ErrorReply r) {
    call(sel::reindexVolume, json::array({v}), TR_ERROR(sel::reindexVolume, r));
}
void HelperProxy::reindexAllVolumes(protocol::ErrorReply r) {
    call(sel::reindexAllVolumes, json::array(), TR_ERROR(sel::reindexAllVolumes, r));
}
void HelperProxy::reindexSnapshot(std::string v, uint64_t xid, protocol::ErrorReply r) {
    call(sel::reindexSnapshot, json::array({v, xid}), TR_ERROR(sel::reindexSnapshot, r));
}
void HelperProxy::fileVersions(std::string v, std::string path, protocol::DataErrorReply r) {
    call(sel::fileVersions, json::array({v, path}), TR_DATA_ERROR(sel::fileVersions, r));
}
void HelperProxy::unionChildEntries(std::string v, std::string parentPath, protocol::DataErrorReply r) {
    call(sel::unionChildEntries, json::array({v, parentPath}), TR_DATA_ERROR(sel::unionChildEntries, r));
}
// The caller supplies requestID up front, because cancelSearch sends nothing but such an id and
// the reply to this call would come too late to provide one.
void HelperProxy::searchAllVersions(std::string v, std::string query, std::string requestID, protocol::DataErrorReply r) {
    call(sel::searchAllVersions, json::array({v, query, requestID}), TR_DATA_ERROR(sel::searchAllVersions, r));
}
// The null handler keeps this call out of pending_, so no reply is awaited. errorHandler_ still
// runs if the connection has already ended or the frame cannot be encoded.
void HelperProxy::cancelSearch(std::string requestID) { call(sel::cancelSearch, json::array({requestID}), nullptr); }
void HelperProxy::deletedFilesCatalog(std::string v, int64_t limit, protocol::DataErrorReply r) {
    call(sel::deletedFilesCatalog, json::array({v, limit}), TR_DATA_ERROR(sel::deletedFilesCatalog, r));
}
void HelperProxy::snapshotUsageTotal(std::string v, bool forceRefresh, protocol::DataErrorReply r) {
    call(sel::snapshotUsageTotal, json::array({v, forceRefresh}), TR_DATA_ERROR(sel::snapshotUsageTotal, r));
}
void HelperProxy::spaceHostageReport(std::string v, uint64_t xid, protocol::DataErrorReply r) {
    call(sel::spaceHostageReport, json::array({v, xid}), TR_DATA_ERROR(sel::spaceHostageReport, r));
}
void HelperProxy::compareLocalPaths(std::string pathA, std::string pathB, bool applyExclusions,
                                    std::optional<std::string> subtreePath, protocol::DataErrorReply r) {
    call(sel::compareLocalPaths, json::array({pathA, pathB, applyExclusions, opt(subtreePath)}),
         TR_DATA_ERROR(sel::compareLocalPaths, r));
}
void HelperProxy::compareSubtree(std::string v, std::string path, uint64_t xidA, uint64_t xidB,
                                 protocol::DataErrorReply r) {
    call(sel::compareSubtree, json::array({v, path, xidA, xidB}), TR_DATA_ERROR(sel::compareSubtree, r));
}
// The two optional paths close the array, destination first and snapshot source second. With just
// a source given it ends in null and then the source; both are texts, so a swap would still
// compile.
void HelperProxy::startFileRestore(std::string v, std::string path, uint64_t snapshotXID, bool replaceOriginal,
                                   bool takeSafetySnapshot, std::optional<std::string> destinationPath,
                                   std::optional<std::string> snapshotSourcePath, protocol::TextErrorReply r) {
    call(sel::startFileRestore,
         json::array({v, path, snapshotXID, replaceOriginal, takeSafetySnapshot, opt(destinationPath),
                      opt(snapshotSourcePath)}),
         TR_TEXT_ERROR(sel::startFileRestore, r));
}
void HelperProxy::restoreJobStatus(std::string jobID, protocol::DataErrorReply r) {
    call(sel::restoreJobStatus, json::array({jobID}), TR_DATA_ERROR(sel::restoreJobStatus, r));
}
void HelperProxy::activeRestoreJobs(protocol::DataErrorReply r) {
    call(sel::activeRestoreJobs, json::array(), TR_DATA_ERROR(sel::activeRestoreJobs, r));
}
void HelperProxy::cancelRestoreJob(std::string jobID, protocol::ErrorReply r) {
    call(sel::cancelRestoreJob, json::array({jobID}), TR_ERROR(sel::cancelRestoreJob, r));
}
void HelperProxy::mountSnapshots(protocol::Data specsJSON, protocol::DataErrorReply r) {
    call(sel::mountSnapshots, json::array({data(specsJSON)}), TR_DATA_ERROR(sel::mountSnapshots, r));
}
// json::array matters for a list of two paths: in a plain braced list, ["/a", "/b"] would look
// like a key with its value and become an object. Here it stays [["/a", "/b"]], one argument.
void HelperProxy::unmountSnapshots(protocol::TextArray paths, protocol::DataErrorReply r) {
    call(sel::unmountSnapshots, json::array({json(paths)}), TR_DATA_ERROR(sel::unmountSnapshots, r));
}
// The specs come before the volume, the reverse of setSchedule, where the volume is first and the
// policy second.
void HelperProxy::deleteSnapshots(protocol::Data specsJSON, std::string v, protocol::DataErrorReply r) {
    call(sel::deleteSnapshots, json::array({data(specsJSON), v}), TR_DATA_ERROR(sel::deleteSnapshots, r));
}
void HelperProxy::getSchedule(std::string v, protocol::DataErrorReply r) {
    call(sel::getSchedule, json::array({v}), TR_DATA_ERROR(sel::getSchedule, r));
}
void HelperProxy::setSchedule(std::string v, protocol::Data policyJSON, protocol::DataErrorReply r) {
    call(sel::setSchedule, json::array({v, data(policyJSON)}), TR_DATA_ERROR(sel::setSchedule, r));
}
void HelperProxy::listSchedules(protocol::DataErrorReply r) {
    call(sel::listSchedules, json::array(), TR_DATA_ERROR(sel::listSchedules, r));
}
void HelperProxy::getFreeSpaceStates(protocol::DataErrorReply r) {
    call(sel::getFreeSpaceStates, json::array(), TR_DATA_ERROR(sel::getFreeSpaceStates, r));
}
void HelperProxy::getHelperSettings(protocol::DataErrorReply r) {
    call(sel::getHelperSettings, json::array(), TR_DATA_ERROR(sel::getHelperSettings, r));
}
void HelperProxy::finderSyncRoots(protocol::DataErrorReply r) {
    call(sel::finderSyncRoots, json::array(), TR_DATA_ERROR(sel::finderSyncRoots, r));
}
void HelperProxy::issueFinderActionTicket(std::string action, std::string payload, protocol::TextErrorReply r) {
    call(sel::issueFinderActionTicket, json::array({action, payload}), TR_TEXT_ERROR(sel::issueFinderActionTicket, r));
}
// The one user of boolErrorReply, so the helper has to send a boolean in slot 0 even when it
// reports an error in slot 1.
void HelperProxy::consumeFinderActionTicket(std::string ticket, std::string action, std::string payload,
                                            protocol::BoolErrorReply r) {
    call(sel::consumeFinderActionTicket, json::array({ticket, action, payload}),
         TR_BOOL_ERROR(sel::consumeFinderActionTicket, r));
}
void HelperProxy::getEmailNotificationSettings(protocol::DataErrorReply r) {
    call(sel::getEmailNotificationSettings, json::array(), TR_DATA_ERROR(sel::getEmailNotificationSettings, r));
}
// Answers with a data slot beside the error, as setHelperSettings does, while sendTestEmail and
// forwardNotification report just an error.
void HelperProxy::setEmailNotificationSettings(protocol::Data update, protocol::DataErrorReply r) {
    call(sel::setEmailNotificationSettings, json::array({data(update)}),
         TR_DATA_ERROR(sel::setEmailNotificationSettings, r));
}
void HelperProxy::sendTestEmail(protocol::ErrorReply r) {
    call(sel::sendTestEmail, json::array(), TR_ERROR(sel::sendTestEmail, r));
}
void HelperProxy::forwardNotification(protocol::Data notification, protocol::ErrorReply r) {
    call(sel::forwardNotification, json::array({data(notification)}), TR_ERROR(sel::forwardNotification, r));
}
void HelperProxy::setHelperSettings(protocol::Data settings, protocol::DataErrorReply r) {
    call(sel::setHelperSettings, json::array({data(settings)}), TR_DATA_ERROR(sel::setHelperSettings, r));
}

// disk fills the slot where the snapshot queries put a volume. The report reaches the block as
// bytes that the caller still has to decode.
void HelperProxy::smartReport(std::string disk, protocol::DataErrorReply r) {
    call(sel::smartReport, json::array({disk}), TR_DATA_ERROR(sel::smartReport, r));
}

}  // namespace tr::client
