/*
 * Keeps the connections over which calls reach the helper, in two forms. A purpose's connection is
 * made by State::connection on first use, cached under the state's lock and shared by calls for
 * that purpose; when it ends, dropConnection forgets it, so the next call makes a new one.
 * callReadingOnCaller instead borrows an idle connection or makes one, writes the request, reads
 * on the calling thread and hands the connection back only after a call that ended in time. The
 * hooks are process-wide under their own lock, taken after the state's lock where both are held.
 */
#include "shared/client/HelperClient.hpp"

#include "shared/client/EventDispatch.hpp"
#include "shared/client/HelperClientCall.hpp"
#include "shared/client/HelperProxy.hpp"
#include "shared/core/Paths.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::client {

namespace {

struct Hooks {
    std::mutex lock;
    HelperClient::EventReceiverFactory eventReceiverFactory;
    HelperClient::AuditWarningHandler auditWarningHandler;
    HelperClient::EventChannelEndHandler eventChannelEndHandler;
};

Hooks& hooks() {
    // Never destroyed, so a connection thread still running at process exit finds a live mutex.
    static auto* h = new Hooks();
    return *h;
}

// Exported by every connection that has no receiver of its own.
std::shared_ptr<protocol::TessaruneClientProtocol> ignoringClient() {
    static auto* client = new std::shared_ptr<protocol::TessaruneClientProtocol>(
        std::make_shared<protocol::IgnoringClient>());
    return *client;
}

}  // namespace

// Held by shared_ptr so that connection handlers and cancel steps can refer to it weakly and find
// out when the client is gone.
struct HelperClient::State : std::enable_shared_from_this<State> {
    std::string socketPath;
    HelperRequirement requirement;

    std::mutex lock;  // the client's "actor": guards everything below
    std::map<ConnectionPurpose, std::shared_ptr<HelperConnection>> connections;
    std::map<ConnectionPurpose, ConnectionPurpose> sharedWith;
    DiffCache<std::shared_ptr<const DiffResult>> diffCache;
    // Connections of a client whose callers read their replies, each free
    // for the next caller; as many as callers ever called at once.
    std::vector<std::shared_ptr<HelperConnection>> idleCallerConnections;

    std::shared_ptr<HelperConnection> connection(ConnectionPurpose purpose);
    // The purpose whose connection `purpose` uses; `lock` held.
    ConnectionPurpose carrierOf(ConnectionPurpose purpose) const {
        // Follows one step only: with query shared to mutation and mutation to mount, query uses
        // mutation's slot, not mount's.
        auto shared = sharedWith.find(purpose);
        return shared != sharedWith.end() ? shared->second : purpose;
    }

    // Runs on the ending connection's own thread. `token` recognises the
    // connection without keeping it alive; a late end of an old connection
    // never removes a newer one.
    void dropConnection(ConnectionPurpose purpose, const std::weak_ptr<HelperConnection>& token) {
        auto ended = token.lock();
        if (!ended) return;
        {
            std::lock_guard guard(lock);
            auto it = connections.find(purpose);
            // Compares identity, because the slot may already hold a successor made after this
            // connection was removed.
            if (it == connections.end() || it->second != ended) return;
            connections.erase(it);
            ended->clearHandlers();
            ended->invalidate();
        }
        if (purpose != ConnectionPurpose::history) return;
        // The state's lock is free by now, but this one is held during the handler, so a handler
        // that calls a hook setter would lock the same mutex twice.
        std::lock_guard hooksGuard(hooks().lock);
        if (hooks().eventChannelEndHandler) hooks().eventChannelEndHandler();
    }
};

HelperClient& HelperClient::shared() {
    static auto* client = new HelperClient();
    return *client;
}

HelperClient::HelperClient() : HelperClient(Configuration{}) {}

HelperClient::HelperClient(Configuration configuration) : state_(std::make_shared<State>()) {
    state_->socketPath = configuration.socketPath.empty() ? paths::helperSocket() : configuration.socketPath;
    state_->requirement =
        configuration.requirement ? *configuration.requirement : HelperRequirement::installed();
    clock_ = configuration.clock ? configuration.clock : systemCallClock();
    callerReads_ = configuration.callerReads;
}

HelperClient::~HelperClient() { invalidateAllConnections(); }

void HelperClient::setEventReceiverFactory(EventReceiverFactory factory) {
    std::lock_guard lock(hooks().lock);
    hooks().eventReceiverFactory = std::move(factory);
}

void HelperClient::setAuditWarningHandler(AuditWarningHandler handler) {
    std::lock_guard lock(hooks().lock);
    hooks().auditWarningHandler = std::move(handler);
}

void HelperClient::setEventChannelEndHandler(EventChannelEndHandler handler) {
    std::lock_guard lock(hooks().lock);
    hooks().eventChannelEndHandler = std::move(handler);
}

void HelperClient::reportAuditWarning(const std::string& text) {
    if (!AuditWarningDeduplicator::shared().shouldReport(text)) return;
    AuditWarningHandler handler;
    {
        std::lock_guard lock(hooks().lock);
        // Copied out so that the handler runs without the lock and may itself use the setters.
        handler = hooks().auditWarningHandler;
    }
    if (handler) handler(text);
}

std::shared_ptr<HelperConnection> HelperClient::State::connection(ConnectionPurpose purpose) {
    std::lock_guard guard(lock);
    // Mapped before anything else, so the slot, the receiver and the end handler all belong to the
    // carrier. If history is shared with query, the connection is query's and gets the ignoring
    // receiver, not one from the factory.
    purpose = carrierOf(purpose);
    // Inserts an empty slot when there is none; it is filled only at the end, so an exception in
    // between leaves a null entry that the next call fills.
    auto& slot = connections[purpose];
    if (slot) return slot;

    std::shared_ptr<protocol::TessaruneClientProtocol> receiver;
    if (purpose == ConnectionPurpose::history) {
        // The factory runs with the state's lock held, so it must not call back into this client's
        // connections.
        EventReceiverFactory factory;
        {
            std::lock_guard hooksGuard(hooks().lock);
            factory = hooks().eventReceiverFactory;
        }
        // Called once per history connection: a re-made one gets a new receiver.
        if (factory) receiver = factory();
    }
    if (!receiver) receiver = ignoringClient();

    auto made = std::make_shared<HelperConnection>(
        socketPath, requirement,
        [receiver](const xpc::Event& event) { dispatchClientEvent(*receiver, event); });
    // The handler is stored in the connection, which the state owns; strong pointers here would
    // form a cycle and keep both alive.
    std::weak_ptr<State> weakState = shared_from_this();
    std::weak_ptr<HelperConnection> token = made;
    made->setInvalidationHandler([weakState, purpose, token] {
        if (auto state = weakState.lock()) state->dropConnection(purpose, token);
    });
    // Started only after the handler is set, so that an early end is not missed.
    made->resume();
    slot = made;
    return made;
}

std::shared_ptr<HelperConnection> HelperClient::connection(ConnectionPurpose purpose) {
    return state_->connection(purpose);
}

UniqueFd HelperClient::helperProcessDescriptor(ConnectionPurpose purpose) {
    auto c = connection(purpose);
    return c ? c->peerProcessDescriptor() : UniqueFd();
}

void HelperClient::shareConnection(ConnectionPurpose purpose, ConnectionPurpose with) {
    std::lock_guard guard(state_->lock);
    // Sharing a purpose with itself changes nothing. A connection already cached for `purpose`
    // stays in its slot but is no longer used by its calls.
    if (purpose != with) state_->sharedWith[purpose] = with;
}

bool HelperClient::hasConnection(ConnectionPurpose purpose) const {
    std::lock_guard guard(state_->lock);
    auto it = state_->connections.find(state_->carrierOf(purpose));
    // An entry alone is not enough, since a slot can be empty.
    return it != state_->connections.end() && it->second;
}

void HelperClient::invalidateAllConnections() {
    std::map<ConnectionPurpose, std::shared_ptr<HelperConnection>> taken;
    std::vector<std::shared_ptr<HelperConnection>> idle;
    {
        std::lock_guard guard(state_->lock);
        // Emptied before anything is invalidated, so dropConnection finds no match and returns
        // before the channel-end hook. The invalidation then runs without the lock.
        taken.swap(state_->connections);
        idle.swap(state_->idleCallerConnections);
    }
    for (auto& c : idle) c->invalidate();
    // Their handlers stay set and find nothing to remove.
    for (auto& [purpose, c] : taken) c->invalidate();
}

Result<std::shared_ptr<protocol::TessaruneHelperProtocol>> HelperClient::remoteProxy(ConnectionPurpose purpose,
                                                                                     ProxyErrorHandler errorHandler,
                                                                                     std::function<bool()> abandoned) {
    auto c = connection(purpose);
    if (!c) return clientError(kProxyUnavailableText);
    return std::shared_ptr<protocol::TessaruneHelperProtocol>(
        std::make_shared<HelperProxy>(c, std::move(errorHandler), std::move(abandoned)));
}

// On a time-out the guard is not resumed here; the false result tells the caller.
bool HelperClient::callReadingOnCaller(const std::shared_ptr<CallGuardBase>& guard, double timeout,
                                       const std::function<void(Proxy&)>& send,
                                       const std::function<void()>& meanwhile) {
    std::shared_ptr<HelperConnection> connection;
    {
        std::lock_guard lock(state_->lock);
        // Taking the connection out of the list gives this call sole use of it, so the lock need
        // not be held while writing or reading.
        if (!state_->idleCallerConnections.empty()) {
            connection = std::move(state_->idleCallerConnections.back());
            state_->idleCallerConnections.pop_back();
        }
    }
    if (!connection) {
        connection = std::make_shared<HelperConnection>(state_->socketPath, state_->requirement, nullptr,
                                                        HelperReading::caller);
        connection->resume();
    }
    // Nobody else ends this call while it writes: the write gives up at the time-out.
    const double writeDeadline = clock_->uptimeNow() + sanitizedTimeout(timeout);
    HelperProxy proxy(
        connection, [guard](const Error& error) { guard->resumeThrowing(error); },
        [clock = clock_, writeDeadline] { return clock->uptimeNow() >= writeDeadline; });
    send(proxy);
    // Inside the wait, so that its time counts against the deadline.
    bool meanwhileDue = meanwhile && !guard->isDone();
    const bool inTime = waitWithinCallDeadline(*clock_, timeout, [&](double seconds) {
        if (meanwhileDue) {
            // Cleared first because the wait can be entered a second time after a re-arm, and the
            // caller's work must run once.
            meanwhileDue = false;
            meanwhile();
        }
        return connection->readOnCaller([&] { return guard->isDone(); }, seconds);
    });
    // A connection whose call timed out may still carry its reply: not reused.
    if (!inTime) connection->invalidate();
    // A call can end in time because its connection broke, so validity is checked too; a broken
    // connection is released instead of pooled.
    if (inTime && connection->isValid()) {
        std::lock_guard lock(state_->lock);
        state_->idleCallerConnections.push_back(std::move(connection));
    }
    return inTime;
}

bool HelperClient::warmUpEventChannel() {
    // Any call over the history connection would make it; the version text is discarded and only
    // success counts.
    auto result = perform<std::string>(
        "warmUpEventChannel()", ConnectionPurpose::history, 10, "event-channel warm-up timed out",
        [](Proxy& p, auto g) { p.helperVersion([g](std::string v) { g->resume(std::move(v)); }); });
    return result.ok();
}

std::shared_ptr<const DiffResult> HelperClient::cachedComparison(const DiffCacheKey& key) {
    std::lock_guard guard(state_->lock);
    // Needs the lock even though it reads, because a hit reorders the cache. A miss gives a null
    // pointer.
    return state_->diffCache.lookup(key).value_or(nullptr);
}

void HelperClient::storeComparison(const DiffCacheKey& key, std::shared_ptr<const DiffResult> result) {
    std::lock_guard guard(state_->lock);
    state_->diffCache.store(key, result);
}

void HelperClient::dropComparisons(const std::string& volumeUUID) {
    std::lock_guard guard(state_->lock);
    state_->diffCache.dropVolume(volumeUUID);
}

std::function<void()> HelperClient::searchCancelStep(std::string requestID) {
    // Holds the client weakly: a cancellation may come after the client is gone.
    std::weak_ptr<State> weakState = state_;
    return [weakState, requestID = std::move(requestID)] {
        auto state = weakState.lock();
        if (!state) return;
        // Goes over the query connection, made anew if it is missing. Errors are ignored, since
        // nobody waits for this request.
        HelperProxy(state->connection(ConnectionPurpose::query), [](const Error&) {}).cancelSearch(requestID);
    };
}

std::vector<DiffCacheKey> HelperClient::diffCacheKeys() const {
    std::lock_guard guard(state_->lock);
    const auto& order = state_->diffCache.order();
    // Copied while the lock is held, so the caller's list is unaffected by later lookups and
    // stores.
    return {order.begin(), order.end()};
}

}  // namespace tr::client
