/*
 * Wraps a method's work in the handler a dispatcher calls, and supplies that work with its
 * arguments, replies, log lines and audit records. A queued call is traced and checked on arrival,
 * hops to one of its service's queues, becomes a MethodCall there and passes through runWork,
 * which may send it through a per-user gate first; a direct call goes straight to its work. The
 * caller's uid and administrator flag are read on arrival and travel with the call, where they
 * decide log level, gating and record limits. The limiters and the record allowance are
 * process-wide, so a user's connections share them.
 */
#include "helper/service/ServiceFrame.hpp"

#include <time.h>

#include "helper/history/store/ReadingUser.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/LineLimiter.hpp"
#include "helper/log/ServiceMessages.hpp"
#include "helper/runtime/CallerPresence.hpp"
#include "helper/service/UserRecordAllowance.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "shared/volumes/MountedVolumes.hpp"

namespace tr::service {

using nlohmann::json;
namespace msg = HelperLog::service;

namespace {

void logCallLine(bool byAdministrator, std::string line) {
    if (byAdministrator) HelperLog::info(std::move(line));
    else HelperLog::debug(std::move(line));
}

}  // namespace

uint64_t monotonicNanoseconds() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast precedes the multiplication so that the product is taken in 64 bits; 2 s and 5 ns
    // give 2000000005.
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

std::string MethodCall::text(size_t i) const {
    // at throws for a position past the end; only a value of another kind, such as null, turns
    // into the empty string.
    const auto& a = args.at(i);
    return a.is_string() ? a.get<std::string>() : std::string();
}

// Unlike text, keeps null apart from an empty string: null gives nullopt, while \"\" gives a
// present, empty text.
std::optional<std::string> MethodCall::optionalText(size_t i) const {
    const auto& a = args.at(i);
    if (a.is_string()) return a.get<std::string>();
    return std::nullopt;
}

// get throws on anything but a JSON boolean, null included, so this relies on the kinds having
// been checked before.
bool MethodCall::boolean(size_t i) const { return args.at(i).get<bool>(); }

uint64_t MethodCall::uint64(size_t i) const {
    const auto& a = args.at(i);
    // The JSON library stores parsed non-negative integers as unsigned and negative ones as
    // signed, so the stored form is read first and cast afterwards. A -1 comes out as
    // 18446744073709551615.
    return a.is_number_unsigned() ? a.get<uint64_t>() : static_cast<uint64_t>(a.get<int64_t>());
}

int64_t MethodCall::int64(size_t i) const {
    const auto& a = args.at(i);
    // The mirror case: an unsigned value above 9223372036854775807 wraps to a negative one.
    return a.is_number_unsigned() ? static_cast<int64_t>(a.get<uint64_t>()) : a.get<int64_t>();
}

std::string MethodCall::data(size_t i) const {
    const auto& a = args.at(i);
    if (!a.is_string()) return {};
    // Text that does not decode gives the same empty result as a value that is no string, so the
    // work cannot tell either from data of zero bytes.
    return xpc::base64Decode(a.get_ref<const std::string&>()).value_or(std::string());
}

std::vector<std::string> MethodCall::textArray(size_t i) const {
    std::vector<std::string> out;
    // Elements of another kind are skipped, which shifts positions: [\"a\", 1, \"b\"] gives a and
    // b.
    for (const auto& e : args.at(i))
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

void MethodCall::logInfo(std::string line) const { logCallLine(byAdministrator, std::move(line)); }

void MethodCall::logFailure(std::string line) const {
    if (byAdministrator) return HelperLog::error(std::move(line));
    // Any user can repeat a failing call at will.
    static auto* limiter = new HelperLog::LineLimiter();
    if (auto limited = limiter->line(callerUID, std::move(line))) HelperLog::error(std::move(*limited));
}

int64_t MethodCall::elapsedMilliseconds() const {
    // The division drops the fraction: 1999999 ns count as 1 ms. The result means something only
    // after runWork or serveDirect has set startNanos.
    return static_cast<int64_t>((monotonicNanoseconds() - startNanos) / 1000000ull);
}

// The answer can change while a call waits, so serveQueued asks on arrival and runWork asks again
// for a call that had to wait for its turn.
std::optional<Error> isRestarting() {
    if (daemon::ShutdownCoordinator::shared().isDraining()) return daemon::restartingError();
    return std::nullopt;
}

namespace {

// The reference points into service, so the caller must keep the service alive while it uses the
// queue.
const runtime::QueueRef& queueOf(const HelperService& service, WorkQueue queue) {
    switch (queue) {
        case WorkQueue::query: return service.queryQueue;
        case WorkQueue::mutation: return service.mutationQueue;
        case WorkQueue::mount: return service.mountQueue;
        case WorkQueue::history: return service.historyQueue;
    }
    return service.queryQueue;
}

// The work, through the method's per-user gate when the caller must pass it;
// a call whose connection has gone while it waited is dropped unanswered,
// one whose turn comes while the helper drains is answered 1060, and one
// past the user's waiting bound is answered with the gate's refusal.
// A user's history reads take the read pool's connections as that user's
// (a comparison's as that user's comparison's).
// The methods behind a per-user gate are the reads any user can repeat at
// length: their work, whoever calls, ends when its caller goes (the history
// store and the walks ask), so no closed connection keeps the helper busy.
std::optional<helper::CallerScope> callerOf(const PerUserGate* gate, const MethodCall& c) {
    if (!gate) return std::nullopt;
    // The predicate copies the responder, so asking whether the peer has gone does not depend on
    // the lifetime of c.
    return std::make_optional<helper::CallerScope>([responder = c.responder] { return responder.peerGone(); });
}

void runWork(PerUserGate* gate, const Work& work, MethodCall c) {
    // An administrator skips the gate's line but not the caller scope: callerOf looks only at
    // gate, so this work too can end when its caller goes.
    const bool gated = gate && !c.byAdministrator;
    std::optional<history::ReadingUser> reader;
    // Built before c is moved from. The comparison gate is recognised by its address, so
    // comparisonGate must keep returning the same object.
    if (!c.byAdministrator) reader = history::ReadingUser{c.callerUID, gate == &comparisonGate()};
    if (!gated) {
        // Both scopes have to be named locals; as temporaries they would end before the work
        // starts.
        history::ReadingUserScope scope(reader);
        const auto caller = callerOf(gate, c);
        // Stamped after the queue wait, so measured durations cover the work alone.
        c.startNanos = monotonicNanoseconds();
        return work(c);
    }
    // Copied out first, because c is moved from on the next statement.
    const uint32_t uid = c.callerUID;
    // Shared between the closure and this function: when the gate turns the closure away, the
    // responder is still needed for the refusal at the end.
    auto call = std::make_shared<MethodCall>(std::move(c));
    const bool kept = gate->run(uid, [work, call, reader, gate] {
        if (call->responder.peerGone()) return;
        // Its turn came while the helper stops: not begun, and not to hold
        // up the drain.
        if (PerUserGate::waitedForTurn())
            if (auto refusal = isRestarting()) return call->responder.fail(*refusal);
        history::ReadingUserScope scope(reader);
        const auto caller = callerOf(gate, *call);
        // Stamped only now, so time spent waiting in the gate is not counted either.
        call->startNanos = monotonicNanoseconds();
        work(*call);
    });
    // Only work the gate did not keep is answered here; kept work answers for itself, and a reply
    // in both cases would answer the call twice.
    if (!kept) call->responder.fail(internalError(gate->refusal()));
}

}  // namespace

void serveQueued(daemon::Dispatcher& dispatcher, std::string_view selector, MethodOptions options, Work work) {
    const auto* info = protocol::findSelector(selector);
    // Looked up once, at registration. A selector absent from the table is installed without the
    // restart gate.
    const bool gated = info && info->refusedWhileDraining;
    dispatcher.setHandler(selector, [options, work = std::move(work), gated](
                                        const std::shared_ptr<daemon::Session>& session, const xpc::Call& call,
                                        const daemon::Responder& responder) {
        const bool byAdministrator = session->peer().isRootOrAdministrator();
        // The trace comes before the restart gate, so a call refused while draining still leaves
        // its line.
        if (options.trace)
            if (auto line = options.trace(call.args)) logCallLine(byAdministrator, msg::trace(*line));
        if (gated)
            if (auto refusal = isRestarting()) return responder.fail(*refusal);
        auto service = HelperService::of(session);
        // Applies to Capture::none as well, since the queue to hop to belongs to the service.
        if (!service) return responder.fail(internalError("This connection has no service."));
        std::weak_ptr<daemon::Session> weakSession = session;
        const uint32_t uid = session->peer().uid;
        // A reference into the service, which the local shared pointer keeps alive until async has
        // been called.
        auto& queue = queueOf(*service, options.queue);
        PerUserGate* const gate = options.perUser;
        switch (options.capture) {
            case Capture::weak:
                // The queued closure holds the service and the session weakly, so waiting calls do
                // not keep a closed connection's service alive. Once locked, the service is held
                // strongly by the MethodCall, also while that waits in a per-user gate.
                queue->async([weak = std::weak_ptr<HelperService>(service), weakSession, args = call.args, responder,
                              work, uid, byAdministrator, gate] {
                    auto strong = weak.lock();
                    if (!strong) return;  // the connection has gone: no work, no reply
                    MethodCall c(std::move(strong), weakSession, args, responder);
                    c.callerUID = uid;
                    c.byAdministrator = byAdministrator;
                    runWork(gate, work, std::move(c));
                });
                break;
            case Capture::strong:
                // The closure owns a reference to the service, so c.service is valid even if the
                // connection closes before the work runs. The session stays weak, and the work
                // must lock it before use.
                queue->async([service, weakSession, args = call.args, responder, work, uid, byAdministrator, gate] {
                    MethodCall c(service, weakSession, args, responder);
                    c.callerUID = uid;
                    c.byAdministrator = byAdministrator;
                    runWork(gate, work, std::move(c));
                });
                break;
            case Capture::none:
                // The gate is not passed on: runWork gets nullptr, so a perUser option has no
                // effect together with Capture::none.
                queue->async([weakSession, args = call.args, responder, work, uid, byAdministrator] {
                    MethodCall c(nullptr, weakSession, args, responder);
                    c.callerUID = uid;
                    c.byAdministrator = byAdministrator;
                    runWork(nullptr, work, std::move(c));
                });
                break;
        }
    });
}

void serveDirect(daemon::Dispatcher& dispatcher, std::string_view selector,
                 std::function<std::optional<std::string>(const json& args)> trace, DirectWork work) {
    dispatcher.setHandler(selector, [trace = std::move(trace), work = std::move(work)](
                                        const std::shared_ptr<daemon::Session>& session, const xpc::Call& call,
                                        const daemon::Responder& responder) {
        const bool byAdministrator = session->peer().isRootOrAdministrator();
        if (trace)
            if (auto line = trace(call.args)) logCallLine(byAdministrator, msg::trace(*line));
        auto service = HelperService::of(session);
        // A missing service is not refused here as it is in serveQueued: c.service and the first
        // argument of work may be null, and the work has to check.
        MethodCall c(service, session, call.args, responder);
        c.callerUID = session->peer().uid;
        c.byAdministrator = byAdministrator;
        c.startNanos = monotonicNanoseconds();
        // Runs inside the handler, so the connection's thread is held until the work returns.
        work(service, session, c);
    });
}

namespace {
// The warning slot is present even without a warning, which keeps the arrays at a fixed length: a
// true without warning is sent as [true, null], a bare completion as [null].
json errorSlot(const std::optional<Error>& e) { return e ? json(*e) : json(nullptr); }
}  // namespace

void replyText(const daemon::Responder& r, const std::string& text, const std::optional<Error>& warning) {
    r.reply(json::array({text, errorSlot(warning)}));
}

void replyData(const daemon::Responder& r, std::string_view bytes, const std::optional<Error>& warning,
               const std::optional<Error>& tooLarge) {
    r.replyData(bytes, warning, tooLarge);
}

// ordered_json keeps the order of insertion, so the bytes follow the order in which the value was
// built. dump throws on text that is not valid UTF-8.
void replyJSON(const daemon::Responder& r, const nlohmann::ordered_json& value) { replyData(r, value.dump()); }

void replyDone(const daemon::Responder& r, const std::optional<Error>& warning) {
    r.reply(json::array({errorSlot(warning)}));
}

void replyBoolean(const daemon::Responder& r, bool value, const std::optional<Error>& warning) {
    r.reply(json::array({value, errorSlot(warning)}));
}

Error auditWarningFor(HelperEvent::Kind kind, const Error& appendError) {
    return TessaruneError::auditWarning(TessaruneError::auditWarningMessage(rawValue(kind), appendError.description),
                                        appendError);
}

namespace {

// The success records of users who are not administrators.
UserRecordAllowance& userRecords() {
    // Built once, on first use, and shared by every caller. Its writer is the same append that
    // administrators' records go through directly.
    static const auto allowance = UserRecordAllowance::make(
        [](const HelperEvent& event) { return ActivityLog::append(event); },
        runtime::DispatchQueue::serial("com.brambleoak.tessarune.user-records", runtime::QoS::utility));
    return *allowance;
}

// The timestamp is taken when the outcome is recorded, not when the work began. succeeded is left
// for the caller to set, as is errorMessage on a failure.
HelperEvent makeEvent(const HelperService& service, const AuditFields& f, int64_t durationMs) {
    HelperEvent e;
    e.id = makeUUIDString();
    e.timestamp = Date::now();
    e.kind = f.kind;
    e.client = service.client;
    e.user = service.user;
    e.volumeName = f.volumeName;
    e.volumeUUID = f.volumeUUID;
    e.snapshotName = f.snapshotName;
    e.detail = f.detail;
    e.durationMs = durationMs;
    return e;
}

}  // namespace

std::optional<Error> auditSuccess(const HelperService& service, const AuditFields& fields, int64_t durationMs) {
    auto event = makeEvent(service, fields, durationMs);
    event.succeeded = true;
    if (auto failure = ActivityLog::append(event)) return auditWarningFor(fields.kind, *failure);
    return std::nullopt;
}

// Dereferences c.service, so work under Capture::none must not call it. An administrator's record
// is appended directly, and anyone else's goes through the allowance under the caller's uid.
std::optional<Error> auditSuccess(const MethodCall& c, const AuditFields& fields, int64_t durationMs) {
    if (c.byAdministrator) return auditSuccess(*c.service, fields, durationMs);
    auto event = makeEvent(*c.service, fields, durationMs);
    event.succeeded = true;
    if (auto failure = userRecords().record(c.callerUID, std::move(event))) return auditWarningFor(fields.kind, *failure);
    return std::nullopt;
}

void flushLeftOutRecords() { userRecords().flush(); }

void auditFailure(const HelperService& service, const AuditFields& fields, const Error& error, int64_t durationMs) {
    auto event = makeEvent(service, fields, durationMs);
    event.succeeded = false;
    event.errorMessage = error.description;
    (void)ActivityLog::append(event);
}

void auditFailure(const MethodCall& c, const AuditFields& fields, const Error& error, int64_t durationMs) {
    if (c.byAdministrator) return auditFailure(*c.service, fields, error, durationMs);
    // Separate from the limiter in logFailure, so writing a log line does not use up the user's
    // audit record for that second.
    static auto* limiter = new HelperLog::LineLimiter();
    const auto leftOut = limiter->admit(c.callerUID);
    // Nothing means this record is left out; a count, zero included, means it is written. With a
    // count of 3 the description gains \"(3 more such failures of this user left unrecorded)\".
    if (!leftOut) return;
    // A copy, so the note about omitted failures goes into the record while the caller's error
    // keeps its own text.
    Error recorded = error;
    if (*leftOut > 0)
        recorded.description = fmt::format("{} ({} more such failures of this user left unrecorded)",
                                           error.description, *leftOut);
    auditFailure(*c.service, fields, recorded, durationMs);
}

std::string volumeNameOrEmpty(std::string_view volumeUUID) {
    // Malformed identifiers end here, before a volume lookup is made for them.
    if (!isValidVolumeUUID(volumeUUID)) return {};
    auto volume = apfs::APFSManager::volumeInfo(volumeUUID);
    if (volume.ok()) return volume->name;
    // A volume that cannot hold snapshots (ext4, vfat...) is refused, and
    // its record names it as the volume list does, not by its UUID.
    const std::string wanted = toLower(volumeUUID);
    // Reached only when volumeInfo failed. UUIDs are compared without regard to case; a match
    // without a name gets the untitled name, while no match gives an empty string.
    for (const auto& other : volumes::mountedVolumes())
        if (toLower(other.uuid) == wanted) return other.name.value_or(std::string(btrfs::kUntitledVolumeName));
    return {};
}

// A missing service, a gate's refusal, absent history and an unknown caller all share this code,
// so only the description tells them apart.
Error internalError(std::string message) {
    return TessaruneError::make(TessaruneErrorCode::internalError, std::move(message));
}

Error noHistoryError() { return internalError("Snapshot history is unavailable"); }

Error unknownCallerError() { return internalError("Could not securely resolve the requesting user's identity"); }

Error clientRefused(std::string message) {
    return TessaruneError::make(TessaruneErrorCode::insufficientPrivileges, std::move(message));
}

Error mountPathError(std::string message) {
    return TessaruneError::make(TessaruneErrorCode::invalidMountPath, std::move(message));
}

bool isAppOrTool(const std::shared_ptr<HelperService>& service) {
    // The null test comes first, so a call without a service simply gets false.
    return service && (service->client == HelperEvent::Client::gui || service->client == HelperEvent::Client::cli);
}

// An empty result makes the handler skip the trace line, just as an empty trace function does.
std::optional<std::string> noTrace(const nlohmann::json&) { return std::nullopt; }

}  // namespace tr::service
