/*
 * Runs blocking helper calls on a queue and lets a program wait for them before it frees what they
 * use. ClientHelperEndpoint hands its calls to an offloader, which posts the answers back to the
 * GUI thread. Queued work passes through QueuedWork::counted, whose count rises when work is
 * queued and falls when its wrapper has finished or is dropped. waitForQueuedWork waits on these
 * counts, one queue after another, under a single time limit.
 */
#include "app/core/helper/HelperCalls.hpp"

#include <algorithm>
#include <vector>

#include "shared/client/HelperClient.hpp"

namespace tr::app {

HelperCalls& HelperCalls::shared() {
    static HelperCalls calls;
    return calls;
}

HelperCalls::HelperCalls()
    // Workers stay a little while: the monitor and the views call often.
    : queue_(runtime::DispatchQueue::concurrentLingering("com.brambleoak.tessarune.helpercalls",
                                                          runtime::QoS::userInitiated, std::chrono::seconds(2))) {}

void HelperCalls::run(std::function<void()> work) { queue_->async(work_.counted(std::move(work))); }

// The count rises here, before the queue sees the work, so a waiter cannot find zero between
// queueing and start.
std::function<void()> QueuedWork::counted(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        ++inFlight_;
    }
    // Shared, so a copy of the wrapper that is dropped unrun is not counted twice.
    struct Done {
        QueuedWork* owner;
        // Woken under the lock: a waiter that sees the count drop may
        // destroy the owner, so nothing of it is touched after the unlock.
        ~Done() {
            std::lock_guard lock(owner->mutex_);
            --owner->inFlight_;
            if (owner->endHook_) owner->endHook_();
            owner->idle_.notify_all();
        }
    };
    std::shared_ptr<Done> done(new Done{this});
    return [work = std::move(work), done]() mutable {
        work();
        work = nullptr;  // what the work captured goes before it counts as ended
        // Drops the count now rather than when the queue destroys the wrapper, which may be later.
        done.reset();
    };
}

bool QueuedWork::waitUntilIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return inFlight_ == 0; });
}

namespace {

std::mutex endQueuesMutex;
std::vector<QueueOffloader*> endQueues;

}  // namespace

// Only the address is kept and nothing removes it, so the queue must outlive the last
// waitForQueuedWork.
void waitForAtProgramEnd(QueueOffloader& queue) {
    std::lock_guard lock(endQueuesMutex);
    endQueues.push_back(&queue);
}

bool waitForQueuedWork(std::chrono::milliseconds limit, std::initializer_list<QueueOffloader*> more) {
    return waitForQueuedWork(limit, std::vector<QueueOffloader*>(more));
}

bool waitForQueuedWork(std::chrono::milliseconds limit, const std::vector<QueueOffloader*>& more) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // What remains of the one limit, never negative: with 1000 ms given and 700 ms spent on the
    // helper calls, the other queues share 300 ms. At zero a queue that is already idle still
    // passes.
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
    if (!HelperCalls::shared().waitUntilIdle(left())) return false;
    std::vector<QueueOffloader*> queues;
    {
        // Copied so that the lock is not held through the waits, which would block
        // waitForAtProgramEnd on other threads.
        std::lock_guard lock(endQueuesMutex);
        queues = endQueues;
    }
    queues.insert(queues.end(), more.begin(), more.end());
    for (auto* queue : queues)
        if (queue && !queue->waitUntilIdle(left())) return false;
    return true;
}

ClientHelperEndpoint::ClientHelperEndpoint(QObject* context, client::HelperClient& client, Offloader& offloader)
    : context_(context), client_(client), offloader_(offloader) {}

void ClientHelperEndpoint::pingVersion(double timeout, std::function<void(Result<std::string>)> done) {
    // The work captures the client, not this endpoint, so the endpoint may go while a call is
    // queued; the client must not.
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
            auto accepted = c.requestQuit();
            if (!accepted) return accepted.error();
            return process;
        },
        std::move(done));
}

void ClientHelperEndpoint::invalidateAllConnections(std::function<void()> done) {
    auto& c = client_;
    // The offloader keeps the work's result as an object, which void does not allow, so a bool
    // stands in and is ignored.
    offloader_.call<bool>(
        context_,
        [&c] {
            c.invalidateAllConnections();
            return true;
        },
        [done = std::move(done)](bool) { done(); });
}

}  // namespace tr::app
