/*
 * Moves synchronous helper client calls off the GUI thread. Each endpoint method gives the
 * offloader a closure that makes the client call and a callback for its result, with context_ as
 * the receiving object. The closures capture the client by reference and not the endpoint, so the
 * client must outlive the calls still under way. HelperCalls adds one process-wide concurrent
 * queue for such work.
 */
#include "app/core/HelperCalls.hpp"

#include "shared/client/HelperClient.hpp"

namespace tr::app {

HelperCalls& HelperCalls::shared() {
    // Built at the first call; C++ makes other threads that arrive meanwhile wait for that one
    // construction.
    static HelperCalls calls;
    return calls;
}

HelperCalls::HelperCalls()
    // Workers stay a little while: the monitor and the views call often.
    : queue_(runtime::DispatchQueue::concurrentLingering("com.brambleoak.tessarune.helpercalls",
                                                          runtime::QoS::userInitiated, std::chrono::seconds(2))) {}

void HelperCalls::run(std::function<void()> work) { queue_->async(std::move(work)); }

ClientHelperEndpoint::ClientHelperEndpoint(QObject* context, client::HelperClient& client, Offloader& offloader)
    : context_(context), client_(client), offloader_(offloader) {}

void ClientHelperEndpoint::pingVersion(double timeout, std::function<void(Result<std::string>)> done) {
    auto& c = client_;
    offloader_.call<Result<std::string>>(context_, [&c, timeout] { return c.pingVersion(timeout); }, std::move(done));
}

void ClientHelperEndpoint::helperHealth(double timeout,
                                        std::function<void(Result<protocol::HelperHealthStatus>)> done) {
    auto& c = client_;
    offloader_.call<Result<protocol::HelperHealthStatus>>(context_, [&c, timeout] { return c.helperHealth(timeout); },
                                                          std::move(done));
}

void ClientHelperEndpoint::requestQuit(std::function<void(Result<bool>)> done) {
    auto& c = client_;
    offloader_.call<Result<bool>>(context_, [&c] { return c.requestQuit(); }, std::move(done));
}

void ClientHelperEndpoint::requestQuitWatchingProcess(std::function<void(Result<std::shared_ptr<UniqueFd>>)> done) {
    auto& c = client_;
    offloader_.call<Result<std::shared_ptr<UniqueFd>>>(
        context_,
        [&c]() -> Result<std::shared_ptr<UniqueFd>> {
            // The quit request goes on the same connection, so the pidfd names
            // the process that accepts it.
            auto process = std::make_shared<UniqueFd>(c.helperProcessDescriptor(client::ConnectionPurpose::mutation));
            // The descriptor is taken before this request, because afterwards the process may
            // already be gone. A refused request returns its error alone, without a process to
            // watch.
            auto accepted = c.requestQuit();
            if (!accepted) return accepted.error();
            return process;
        },
        std::move(done));
}

void ClientHelperEndpoint::invalidateAllConnections(std::function<void()> done) {
    auto& c = client_;
    // The client call returns nothing, so the worker reports a placeholder true that is dropped
    // before done runs.
    offloader_.call<bool>(
        context_,
        [&c] {
            c.invalidateAllConnections();
            return true;
        },
        [done = std::move(done)](bool) { done(); });
}

}  // namespace tr::app
