/*
 * Runs the wait as a chain of callbacks sharing one Drain record: a quit request, then timed
 * checks of the process, then the continuation. The chain ends in finish(), or stops without it
 * once the context has gone.
 */
#include "app/core/helper/HelperDrain.hpp"

#include <poll.h>

#include <memory>

#include "app/core/common/Task.hpp"
#include "shared/core/OSLog.hpp"

namespace tr::app {
namespace {

struct Drain {
    HelperDrain::Dependencies deps;
    QPointer<QObject> context;
    std::function<void()> continuation;
    std::shared_ptr<UniqueFd> process;
    runtime::WallTime deadline;
    std::shared_ptr<Task> task = Task::make();
};

// Without a pidfd the helper counts as running until the deadline.
bool exited(const UniqueFd& process) {
    if (!process) return false;
    pollfd p{process.get(), POLLIN, 0};
    // A zero timeout makes this a test and not a wait; a pidfd turns readable when its process
    // ends.
    return ::poll(&p, 1, 0) > 0;
}

void finish(const std::shared_ptr<Drain>& d) {
    d->task->finish();
    d->continuation();
}

void waitForExit(std::shared_ptr<Drain> d) {
    if (!d->context) return;
    d->task->pause(d->deps.clock, HelperDrain::kPollInterval, d->context, [d] {
        if (exited(*d->process)) return finish(d);
        // The exit is tested before the deadline, so a helper that ended during the last pause is
        // not logged as late.
        if (d->deps.clock.now() < d->deadline) return waitForExit(d);
        d->deps.log(HelperDrain::kTimeoutLine);
        finish(d);
    });
}

}  // namespace

void HelperDrain::run(Dependencies deps, QObject* context, std::function<void()> continuation) {
    if (!deps.log)
        deps.log = [](const std::string& line) {
            oslog::write("com.brambleoak.tessarune", "update", oslog::Level::notice, line);
        };
    auto d = std::make_shared<Drain>(Drain{std::move(deps), context, std::move(continuation), nullptr, {}});
    d->deps.helper.requestQuitWatchingProcess([d](Result<std::shared_ptr<UniqueFd>> accepted) {
        if (!accepted) return finish(d);
        // A null pointer becomes an empty UniqueFd, because exited() is handed the dereferenced
        // pointer.
        d->process = *accepted ? *accepted : std::make_shared<UniqueFd>();
        d->deadline = d->deps.clock.now() + HelperDrain::kLongestWait;
        waitForExit(d);
    });
}

}  // namespace tr::app
