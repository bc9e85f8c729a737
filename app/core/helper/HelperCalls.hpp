// Helper calls off the GUI thread. HelperClient blocks, so each call runs on
// one concurrent queue and its result comes back to the GUI thread through
// the event loop; a receiver that is gone by then drops it.
#pragma once

#include <QCoreApplication>
#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/helper/HelperEndpoint.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::client {
class HelperClient;
}

namespace tr::app {

// Runs `fn` later on the GUI thread, unless `context` has gone by then.
template <class F>
void postToGui(QObject* context, F fn) {
    QPointer<QObject> guard(context);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, fn = std::move(fn)]() mutable {
            if (guard) fn();
        },
        Qt::QueuedConnection);
}

// Where blocking work runs: the helper-call queue in the application, the
// caller's thread in tests.
class Offloader {
public:
    virtual ~Offloader() = default;
    virtual void run(std::function<void()> work) = 0;

    // `work` off the GUI thread, then `done` with its value on it.
    template <class R>
    void call(QObject* context, std::function<R()> work, std::function<void(R)> done) {
        QPointer<QObject> guard(context);
        run([guard, work = std::move(work), done = std::move(done)]() mutable {
            auto value = std::make_shared<R>(work());
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [guard, value, done = std::move(done)]() mutable {
                    if (guard) done(std::move(*value));
                },
                Qt::QueuedConnection);
        });
    }
};

// Work handed to a queue borrows objects of its caller (the client, the
// service manager, the volume inventory) by reference. A program's end waits
// here until none is running before those objects go; otherwise a call still
// on a worker runs on a destroyed object.
class QueuedWork {
public:
    // Wraps `work` so it counts while queued or running.
    std::function<void()> counted(std::function<void()> work);
    // True once nothing counted is left; false when `limit` passed first.
    // Once it is true no worker touches this object any more: the waiter
    // may destroy it.
    bool waitUntilIdle(std::chrono::milliseconds limit);
    // Tests run this where a worker ends, after its count dropped.
    void setEndHookForTesting(std::function<void()> hook) { endHook_ = std::move(hook); }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int inFlight_ = 0;
    std::function<void()> endHook_;
};

class HelperCalls final : public Offloader {
public:
    // The process's queue "com.brambleoak.tessarune.helpercalls".
    static HelperCalls& shared();
    void run(std::function<void()> work) override;
    bool waitUntilIdle(std::chrono::milliseconds limit) { return work_.waitUntilIdle(limit); }

private:
    HelperCalls();
    runtime::QueueRef queue_;
    QueuedWork work_;
};

// Blocking work on a queue of the caller's choosing (the volume scans').
class QueueOffloader final : public Offloader {
public:
    explicit QueueOffloader(runtime::QueueRef queue) : queue_(std::move(queue)) {}
    void run(std::function<void()> work) override { queue_->async(work_.counted(std::move(work))); }
    bool waitUntilIdle(std::chrono::milliseconds limit) { return work_.waitUntilIdle(limit); }

private:
    runtime::QueueRef queue_;
    QueuedWork work_;
};

// Queues that live as long as the process (the previews' reads) are waited
// for at its end too.
void waitForAtProgramEnd(QueueOffloader& queue);

// The end of a program, the application's and every test program's alike:
// the helper calls, the queues registered above and the program's own
// `more` have nothing queued or running. The caller has stopped queueing
// and dropped its helper connections first. False when work outlasted
// `limit`: the program then ends with _exit rather than free what that
// work still uses.
bool waitForQueuedWork(std::chrono::milliseconds limit, std::initializer_list<QueueOffloader*> more = {});
bool waitForQueuedWork(std::chrono::milliseconds limit, const std::vector<QueueOffloader*>& more);

// The helper reached through the process's HelperClient, every call on
// HelperCalls, every answer on the GUI thread.
class ClientHelperEndpoint final : public HelperEndpoint {
public:
    ClientHelperEndpoint(QObject* context, client::HelperClient& client, Offloader& offloader = HelperCalls::shared());
    void pingVersion(double timeout, std::function<void(Result<std::string>)> done) override;
    void helperHealth(double timeout, std::function<void(Result<protocol::HelperHealthStatus>)> done) override;
    void requestQuit(std::function<void(Result<bool>)> done) override;
    void requestQuitWatchingProcess(std::function<void(Result<std::shared_ptr<UniqueFd>>)> done) override;
    void invalidateAllConnections(std::function<void()> done) override;

private:
    QPointer<QObject> context_;
    client::HelperClient& client_;
    Offloader& offloader_;
};

}  // namespace tr::app
