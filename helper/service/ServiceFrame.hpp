// The frame every service method follows: the trace line on receipt, the
// restart gate, the hop to one of the connection's queues holding the
// service weakly (strongly, or not at all, where a method says so), the
// start time, then the method's own work; plus the audit record of the
// outcome and the reply forms of the protocol's reply shapes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/daemon/Dispatcher.hpp"
#include "helper/daemon/HelperEnvironment.hpp"
#include "helper/service/HelperService.hpp"
#include "helper/service/PerUserGate.hpp"
#include "shared/core/Error.hpp"
#include "shared/core/Result.hpp"
#include "shared/events/HelperEvent.hpp"

namespace tr::service {

// What every area's register function receives.
struct ServiceContext {
    daemon::HelperEnvironment& environment;
};

enum class WorkQueue { query, mutation, mount, history };
enum class Capture {
    weak,    // the work ends without a reply when the connection has gone
    strong,  // the work always runs to its reply
    none,    // the work needs nothing of the service
};

// Monotonic nanoseconds (uptime).
uint64_t monotonicNanoseconds();

// One call as its work sees it.
class MethodCall {
public:
    MethodCall(std::shared_ptr<HelperService> service, std::weak_ptr<daemon::Session> session, nlohmann::json args,
               daemon::Responder responder)
        : service(std::move(service)), session(std::move(session)), args(std::move(args)),
          responder(std::move(responder)) {}

    std::shared_ptr<HelperService> service;  // null under Capture::none
    std::weak_ptr<daemon::Session> session;
    nlohmann::json args;
    daemon::Responder responder;
    uint64_t startNanos = 0;
    uint32_t callerUID = 0;   // the peer's uid, read when the call arrived
    bool byAdministrator = false;   // root or an administrator, read with the uid

    // A line about this call at INFO for root and administrators, else at
    // DEBUG: what any user can repeat must not push root's lines out of the log.
    void logInfo(std::string line) const;
    // A failure of this call at ERROR; for anyone else than root and the
    // administrators at most one such line a second per uid, which counts
    // those left out.
    void logFailure(std::string line) const;

    // Arguments by position; the dispatcher has checked their kinds.
    std::string text(size_t i) const;
    std::optional<std::string> optionalText(size_t i) const;
    bool boolean(size_t i) const;
    uint64_t uint64(size_t i) const;
    int64_t int64(size_t i) const;
    std::string data(size_t i) const;  // the decoded bytes
    std::vector<std::string> textArray(size_t i) const;

    // Whole milliseconds since the start of the work.
    int64_t elapsedMilliseconds() const;
};

struct MethodOptions {
    WorkQueue queue = WorkQueue::query;
    Capture capture = Capture::weak;
    // The call as the trace line names it (after "Call "), or nothing for a
    // method that writes no trace line before the hop.
    std::function<std::optional<std::string>(const nlohmann::json& args)> trace;
    // When set, a caller who is neither root nor an administrator runs the
    // work through it after the hop.
    PerUserGate* perUser = nullptr;
};

using Work = std::function<void(MethodCall&)>;

// Installs a method that hops to a queue: trace, restart gate (for the
// selectors the table marks), hop, service check, start time, work.
void serveQueued(daemon::Dispatcher& dispatcher, std::string_view selector, MethodOptions options, Work work);

// Installs a method that runs on the connection's own thread, after the
// trace line (when given) and without a gate.
using DirectWork = std::function<void(const std::shared_ptr<HelperService>& service,
                                      const std::shared_ptr<daemon::Session>& session, MethodCall& call)>;
void serveDirect(daemon::Dispatcher& dispatcher, std::string_view selector,
                 std::function<std::optional<std::string>(const nlohmann::json& args)> trace, DirectWork work);

// The restart gate: code 1060 while the helper drains.
std::optional<Error> isRestarting();

// Replies for each reply shape; `warning` is an audit warning that travels
// with a result.
void replyText(const daemon::Responder& r, const std::string& text, const std::optional<Error>& warning = std::nullopt);
// `tooLarge` answers instead when no frame holds the data (a generic
// sentence when absent).
void replyData(const daemon::Responder& r, std::string_view bytes, const std::optional<Error>& warning = std::nullopt,
               const std::optional<Error>& tooLarge = std::nullopt);
void replyJSON(const daemon::Responder& r, const nlohmann::ordered_json& value);
void replyDone(const daemon::Responder& r, const std::optional<Error>& warning = std::nullopt);
void replyBoolean(const daemon::Responder& r, bool value, const std::optional<Error>& warning = std::nullopt);

// The audit record of one operation.
struct AuditFields {
    HelperEvent::Kind kind = HelperEvent::Kind::createSnapshot;
    std::string volumeName;
    std::string volumeUUID;
    std::optional<std::string> snapshotName;
    std::string detail;
};

// Appends the success record; answers the audit warning (code 1061) when
// the record could not be stored.
std::optional<Error> auditSuccess(const HelperService& service, const AuditFields& fields, int64_t durationMs);
// The same for a call anyone may make: a user who is not an administrator
// gets at most one success record a second (UserRecordAllowance: what was
// left out is written by kind within half a minute); one left out answers
// no warning.
std::optional<Error> auditSuccess(const MethodCall& c, const AuditFields& fields, int64_t durationMs);
// Writes now what those records left out (the helper's last step at a quit).
void flushLeftOutRecords();
// Appends the failure record; a failed append changes nothing.
void auditFailure(const HelperService& service, const AuditFields& fields, const Error& error, int64_t durationMs);
// The same for a call anyone may make: a user who is not an administrator
// gets at most one such record a second (it names how many were left out),
// so failures asked for without end cannot rotate others' records away.
void auditFailure(const MethodCall& c, const AuditFields& fields, const Error& error, int64_t durationMs);
// "The <op> operation completed, but Tessarune could not persist its audit
// record: <reason>", with the append error underneath.
Error auditWarningFor(HelperEvent::Kind kind, const Error& appendError);

// The name of a volume resolved again by UUID, or "".
std::string volumeNameOrEmpty(std::string_view volumeUUID);

// Errors that other layers hand back as plain descriptions.
Error internalError(std::string message);
// "Snapshot history is unavailable".
Error noHistoryError();
// The caller's user could not be established for a rights check.
Error unknownCallerError();
// Code insufficientPrivileges with `message`.
Error clientRefused(std::string message);
// Code invalidMountPath with `message`.
Error mountPathError(std::string message);

// Whether the connection is the application's or the command-line tool's.
bool isAppOrTool(const std::shared_ptr<HelperService>& service);

// The trace of a method whose arguments are not worth a line.
std::optional<std::string> noTrace(const nlohmann::json& args);

}  // namespace tr::service
