// A handle on work that runs in steps on the GUI thread: it can be
// cancelled and asked whether it still runs. Pauses count boot time, so a
// pause spans a suspend; cancelling ends a pending pause at once.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

#include "shared/runtime/Clock.hpp"

namespace tr::app {

class Task : public std::enable_shared_from_this<Task> {
public:
    static std::shared_ptr<Task> make() { return std::shared_ptr<Task>(new Task); }

    void cancel();
    bool isCancelled() const;
    bool isRunning() const;
    // The work has reached its end.
    void finish();

    // Runs `next` on the GUI thread once `delay` of boot time has passed, or
    // at once (still later, through the event loop) when the task is or
    // becomes cancelled. Dropped when `context` is gone.
    void pause(runtime::Clock& clock, runtime::Duration delay, QObject* context, std::function<void()> next);

private:
    Task() = default;
    void resume();

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    bool running_ = true;
    std::shared_ptr<runtime::Alarm> alarm_;
    std::function<void()> pending_;
};

}  // namespace tr::app
