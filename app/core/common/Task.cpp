#include "app/core/common/Task.hpp"

#include "app/core/helper/HelperCalls.hpp"

namespace tr::app {

void Task::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
    }
    resume();
}

bool Task::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool Task::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void Task::finish() {
    std::lock_guard lock(mutex_);
    running_ = false;
}

void Task::pause(runtime::Clock& clock, runtime::Duration delay, QObject* context, std::function<void()> next) {
    QPointer<QObject> guard(context);
    auto step = [guard, next = std::move(next)]() mutable {
        if (guard) next();
    };
    bool now;
    {
        std::lock_guard lock(mutex_);
        now = cancelled_;
        if (!now) pending_ = std::move(step);
    }
    if (now) {
        postToGui(QCoreApplication::instance(), std::move(step));
        return;
    }
    // The alarm holds the task until it fires or is cancelled, so a pause
    // nobody else keeps a handle on still ends.
    auto alarm = clock.afterBootDelay(delay, [self = shared_from_this()] { self->resume(); });
    std::lock_guard lock(mutex_);
    if (pending_) alarm_ = std::move(alarm);
}

// Whichever comes first, the alarm or cancel(), takes the pending step.
void Task::resume() {
    std::function<void()> step;
    std::shared_ptr<runtime::Alarm> alarm;
    {
        std::lock_guard lock(mutex_);
        step = std::move(pending_);
        pending_ = nullptr;
        alarm = std::move(alarm_);
    }
    if (alarm) alarm->cancel();
    if (step) postToGui(QCoreApplication::instance(), std::move(step));
}

}  // namespace tr::app
