/*
 * Turns each incoming call into at most one reply frame. dispatch() finds the selector, runs the
 * checks in a fixed order and hands the call to its handler with a Responder. Copies of a
 * Responder share one State, so a handler may keep one and answer later; the first to win claim()
 * answers, and later attempts do nothing. A data reply then reserves reply bytes, is encoded, and
 * passes to the session, which State holds only weakly, so a pending call does not keep a
 * connection alive.
 */
#include "helper/daemon/Dispatcher.hpp"

#include <fmt/format.h>

#include "helper/daemon/Administrators.hpp"
#include "platform/xpc/Frame.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/protocol/Draining.hpp"

namespace tr::daemon {

using nlohmann::json;
using protocol::Kind;

void Responder::send(xpc::Reply reply) const { sendFrame(xpc::encodeFrame(xpc::toJSON(reply)), std::nullopt); }

void Responder::sendFrame(std::optional<std::string> frame, const std::optional<Error>& tooLarge) const {
    // Built: from here the frame counts in the session's queue.
    state_->work.reset();
    auto session = state_->session.lock();
    // The session ended while the call was being served: the reply is dropped, and the reservation
    // above has already been given back.
    if (!session) return;
    // No frame holds the reply: the caller learns why and the session stays.
    if (!frame) frame = xpc::encodeFrame(xpc::toJSON(failure(tooLarge ? *tooLarge : replyTooLargeError())));
    session->sendFrame(std::move(frame));
}

// An array is taken as the full list of reply slots, anything else as the single slot: "x" is sent
// as ["x"]. A reply whose one slot is itself an array must therefore arrive wrapped, as [[a, b]],
// or its elements would be read as separate slots.
void Responder::reply(json arguments) const {
    if (!claim()) return;
    xpc::Reply r;
    r.id = state_->id;
    r.reply = arguments.is_array() ? std::move(arguments) : json::array({std::move(arguments)});
    send(std::move(r));
}

// The earlier hold is dropped before the new one is asked for, so the two never count together.
// After a false return the call therefore holds nothing, not its old amount.
bool Responder::holdReplyWork(size_t bytes) const {
    state_->work.reset();
    auto session = state_->session.lock();
    if (!session) return true;   // nobody to answer: nothing will be built
    auto work = session->beginReplyWork(bytes);
    if (!work) return false;
    state_->work = std::move(*work);
    return true;
}

bool Responder::peerGone() const {
    const auto session = state_->session.lock();
    return !session || !session->isOpen();
}

bool Responder::mayBeginReply(size_t room) const {
    auto session = state_->session.lock();
    // A session that is gone gives true, as in holdReplyWork(): there is no user left to refuse,
    // and the reply is dropped later.
    return !session || session->mayBeginReply(room);
}

// Text and encoded frame are in memory together, so both count: 3000 bytes of data make 4000 of
// base64, and 7000 are asked for.
bool Responder::holdFrameWork(size_t textBytes, size_t frameBytes) const {
    if (state_->work) return true;   // the call counted its whole reply already
    return holdReplyWork(textBytes + frameBytes);
}

// The call is claimed before anything is encoded, so a competing answer cannot start the same
// work, and the call's in-flight share is returned at this point. For a peer that has left, the
// claim stands and no frame is built.
void Responder::replyData(std::string_view bytes, const std::optional<Error>& error,
                          const std::optional<Error>& tooLarge) const {
    if (!claim()) return;
    if (peerGone()) return;
    // The refusal goes through send(), because fail() would find the call already claimed and say
    // nothing.
    if (!holdFrameWork(bytes.size(), xpc::base64Length(bytes.size()))) return send(failure(replyBytesError()));
    sendFrame(xpc::encodeDataReplyFrame(state_->id, bytes, xpc::errorArgument(error)), tooLarge);
}

// The text is not parsed here, so the caller must pass valid JSON. It counts twice, once as text
// and once as frame: 1 MB of text asks for 2 MB.
void Responder::replyJSONText(std::string_view jsonText, const std::optional<Error>& error) const {
    if (!claim()) return;
    if (peerGone()) return;
    if (!holdFrameWork(jsonText.size(), jsonText.size())) return send(failure(replyBytesError()));
    sendFrame(xpc::encodeJSONTextReplyFrame(state_->id, jsonText, xpc::errorArgument(error)), std::nullopt);
}

void Responder::fail(const Error& error) const {
    if (!claim()) return;
    send(failure(error));
}

// With an error slot in the reply block, every slot is filled so that positions still match: a
// block of (data, error) gives [null, error], one of (boolean, error) gives [false, error].
// Without such a slot, or without a selector, the error goes into the frame's own field.
xpc::Reply Responder::failure(const Error& error) const {
    xpc::Reply r;
    r.id = state_->id;
    const auto slots = state_->selector ? protocol::replyKinds(state_->selector->reply) : std::span<const Kind>{};
    bool hasErrorSlot = false;
    for (auto k : slots) hasErrorSlot = hasErrorSlot || k == Kind::error;
    if (!hasErrorSlot) {
        r.error = error;
        return r;
    }
    r.reply = json::array();
    for (auto k : slots) {
        if (k == Kind::error) r.reply.push_back(json(error));
        else if (k == Kind::boolean) r.reply.push_back(false);
        else r.reply.push_back(nullptr);
    }
    return r;
}

Error unknownMethodError(std::string_view method) {
    return TessaruneError::make(TessaruneErrorCode::internalError,
                                fmt::format("The helper does not offer the method {}.", method));
}

Error malformedArgumentsError(std::string_view method, std::string_view problem) {
    return TessaruneError::make(TessaruneErrorCode::internalError,
                                fmt::format("The request {} was malformed: {}.", method, problem));
}

Error administratorRequiredError() {
    auto group = administratorsGroup();
    const std::string who = group ? fmt::format("root or a member of the \"{}\" group", group->name) : "root";
    return TessaruneError::make(
        TessaruneErrorCode::insufficientPrivileges,
        fmt::format("This operation changes snapshots, volumes or settings, which only an administrator may do. "
                    "Run it as {}.",
                    who));
}

Error restartingError() {
    return TessaruneError::make(TessaruneErrorCode::helperRestarting, protocol::kHelperRestartingMessage);
}

Error tooManyCallsInFlightError() {
    return TessaruneError::make(TessaruneErrorCode::internalError, CallsInFlight::shared().refusal());
}

Error replyBytesError() {
    return TessaruneError::make(TessaruneErrorCode::internalError, Session::replyBytesRefusal());
}

// The shift turns bytes into whole units of 1,048,576 bytes, rounding down.
Error replyTooLargeError() {
    return TessaruneError::make(
        TessaruneErrorCode::internalError,
        fmt::format("The answer is larger than {} MB, the most one answer may hold. Ask for a smaller part.",
                    xpc::kMaxFrameBytes >> 20));
}

Error notServedError(std::string_view method) {
    return TessaruneError::make(TessaruneErrorCode::internalError,
                                fmt::format("This helper cannot serve {} yet.", method));
}

// dispatch() copies the handler before running it, so a replacement affects later calls while one
// already running finishes with the old handler.
void Dispatcher::setHandler(std::string_view selector, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[std::string(selector)] = std::move(handler);
}

// Reports the first misfit only, with arguments numbered from 1. The count must match exactly, so
// optional arguments are sent as null, not left out; a value that is no array is reported as 0
// arguments.
std::optional<std::string> Dispatcher::argumentProblem(const protocol::SelectorInfo& selector, const json& args) {
    const auto expected = selector.arguments();
    if (!args.is_array() || args.size() != expected.size())
        return fmt::format("expected {} argument(s), got {}", expected.size(), args.is_array() ? args.size() : 0);
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& a = args[i];
        bool fits = false;
        switch (expected[i].kind) {
            case Kind::text: fits = a.is_string(); break;
            case Kind::optionalText: fits = a.is_string() || a.is_null(); break;
            // Decoded in full only to learn whether the text is valid base64; the bytes are not
            // kept.
            case Kind::data: fits = a.is_string() && xpc::base64Decode(a.get_ref<const std::string&>()).has_value(); break;
            case Kind::textArray:
                fits = a.is_array();
                // Starting from `fits` keeps a non-array refused even if the loop finds strings in
                // it, since the JSON library also iterates over objects and single values. An
                // empty array fits.
                for (const auto& e : a) fits = fits && e.is_string();
                break;
            case Kind::boolean: fits = a.is_boolean(); break;
            // The library keeps signed and unsigned integers apart, and a value built in code as a
            // signed 5 is as good as a parsed, unsigned 5. Only negative numbers and non-integers
            // are refused.
            case Kind::uint64: fits = a.is_number_unsigned() || (a.is_number_integer() && a.get<int64_t>() >= 0); break;
            case Kind::int64:
                // is_number_integer() is true for unsigned values too, so these are excluded here
                // and checked for range next: 9223372036854775807 fits, 9223372036854775808 does
                // not.
                fits = (a.is_number_integer() && !a.is_number_unsigned()) ||
                       (a.is_number_unsigned() && a.get<uint64_t>() <= uint64_t(INT64_MAX));
                break;
            case Kind::error: fits = a.is_null() || a.is_object(); break;
        }
        if (!fits) return fmt::format("argument {} ({}) has the wrong type", i + 1, expected[i].name);
    }
    return std::nullopt;
}

void Dispatcher::dispatch(const std::shared_ptr<Session>& session, const xpc::Call& call) const {
    // The Finder client is looked up in its own protocol only, so any method outside it is
    // answered as unknown, before its arguments are looked at.
    const auto protocolMask =
        session->peer().client == ClientKind::finderSync ? protocol::kFinderProtocol : protocol::kHelperProtocol;
    const protocol::SelectorInfo* selector = protocol::findSelector(call.method, protocolMask);
    Responder responder(session, call.id, selector);
    if (!selector) return responder.fail(unknownMethodError(call.method));
    // A draining helper answers its gated methods with 1060 before anything
    // else, so a caller always learns to retry rather than a side issue.
    if (selector->refusedWhileDraining && isDraining_ && isDraining_()) return responder.fail(restartingError());
    // A Responder without a selector puts this error into the frame's own field instead of the
    // reply block's error slot.
    if (auto problem = argumentProblem(*selector, call.args))
        return Responder(session, call.id, nullptr).fail(malformedArgumentsError(call.method, *problem));
    if (selector->requiresAdministrator() && !session->peer().administrator)
        return responder.fail(administratorRequiredError());
    // Only ordinary users are counted. The token moves into the Responder's state, so it lasts as
    // long as the call is unanswered, even when the handler returns first.
    if (const auto& peer = session->peer(); !peer.isRootOrAdministrator()) {
        auto token = CallsInFlight::shared().take(peer.uid, CallsInFlight::bytesOf(call.args));
        if (!token) return responder.fail(tooManyCallsInFlightError());
        responder.hold(std::move(*token));
    }

    Handler handler;
    {
        // The handler is copied out and runs without the lock, so a slow one does not hold up
        // other calls, and it may itself call setHandler().
        std::lock_guard lock(mutex_);
        if (auto it = handlers_.find(call.method); it != handlers_.end()) handler = it->second;
    }
    if (handler) return handler(session, call, responder);
    // The caller of a method without a reply expects no answer, so a missing handler is passed
    // over in silence.
    if (selector->reply == protocol::ReplyShape::none) return;
    responder.fail(notServedError(call.method));
}

}  // namespace tr::daemon
