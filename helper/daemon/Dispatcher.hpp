// The one dispatch table: every call is looked up in the protocol's selector
// table, its arguments checked against the declared kinds, its caller
// checked against the selector's access rule, and only then handed to the
// handler that serves it. Failures before the handler become error replies;
// nothing throws across the socket.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/daemon/CallsInFlight.hpp"
#include "helper/daemon/Session.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::daemon {

// Answers one call once. A failure goes into the reply's error slot when the
// reply block has one, else into the frame's "error".
class Responder {
public:
    Responder(std::weak_ptr<Session> session, uint64_t id, const protocol::SelectorInfo* selector)
        : state_(std::make_shared<State>(std::move(session), id, selector)) {}

    // A reply too large for a frame is answered with an error instead
    // (`tooLarge`, or replyTooLargeError()), and the session stays.
    void reply(nlohmann::json arguments) const;
    // The reply (data, error or null), framed straight from the bytes.
    void replyData(std::string_view bytes, const std::optional<Error>& error,
                   const std::optional<Error>& tooLarge = std::nullopt) const;
    // The reply (JSON array, error or null) with the array's text written
    // into the frame as it is: the form of the snapshot list.
    void replyJSONText(std::string_view jsonText, const std::optional<Error>& error) const;
    void fail(const Error& error) const;
    // Counts about `bytes` of this call's reply, while it is built and
    // encoded, toward its user's share of reply bytes until it is sent
    // (replacing an earlier hold); false when the user may not begin one
    // now. A data reply without such a hold counts its text and frame
    // alone, and is refused the same way.
    bool holdReplyWork(size_t bytes) const;
    // Whether a reply could begin now (with `room`, whether that much of
    // the user's share is free): asked before costly work.
    bool mayBeginReply(size_t room = 0) const;
    // Nobody is left to take the answer: the connection has ended (its
    // reader saw the peer close, or the helper closed it), also while calls
    // in flight still keep its session.
    bool peerGone() const;
    bool answered() const { return state_->answered.load(); }
    // Counts the call against its user's share until it is answered or
    // nothing can answer it any more.
    void hold(CallsInFlight::Token token) const { state_->inFlight = std::move(token); }

private:
    struct State {
        State(std::weak_ptr<Session> s, uint64_t i, const protocol::SelectorInfo* sel)
            : session(std::move(s)), id(i), selector(sel) {}
        std::weak_ptr<Session> session;
        uint64_t id;
        const protocol::SelectorInfo* selector;
        std::atomic<bool> answered{false};
        CallsInFlight::Token inFlight;   // touched only by whoever answers, or at the end
        std::optional<Session::ReplyWork> work;   // the same
    };
    bool claim() const {
        if (state_->answered.exchange(true)) return false;
        state_->inFlight.release();
        return true;
    }
    void send(xpc::Reply reply) const;
    // Holds the work of a data reply's text and frame unless the call holds its reply's already.
    bool holdFrameWork(size_t textBytes, size_t frameBytes) const;
    void sendFrame(std::optional<std::string> frame, const std::optional<Error>& tooLarge) const;
    // The reply that carries `error`, in the reply block's error slot when it has one.
    xpc::Reply failure(const Error& error) const;
    std::shared_ptr<State> state_;
};

class Dispatcher {
public:
    using Handler =
        std::function<void(const std::shared_ptr<Session>&, const xpc::Call&, const Responder&)>;

    // The drain gate, read for every call of a selector that refuses work
    // while the helper drains.
    explicit Dispatcher(std::function<bool()> isDraining) : isDraining_(std::move(isDraining)) {}

    // Installs the handler of a selector (replacing an earlier one). The
    // selector must be in the table.
    void setHandler(std::string_view selector, Handler handler);

    // Runs the checks and the handler on the calling thread.
    void dispatch(const std::shared_ptr<Session>& session, const xpc::Call& call) const;

    // Why a call's arguments do not fit the selector, or nothing.
    static std::optional<std::string> argumentProblem(const protocol::SelectorInfo& selector,
                                                      const nlohmann::json& args);

private:
    std::function<bool()> isDraining_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler, std::less<>> handlers_;
};

// Errors of the frame, shared with the tests.
Error unknownMethodError(std::string_view method);
Error malformedArgumentsError(std::string_view method, std::string_view problem);
Error administratorRequiredError();
Error restartingError();
Error notServedError(std::string_view method);
// A reply larger than a frame may hold.
Error replyTooLargeError();
// A call past its user's share of calls in flight.
Error tooManyCallsInFlightError();
// A reply refused while its user holds their share of reply bytes.
Error replyBytesError();

}  // namespace tr::daemon
