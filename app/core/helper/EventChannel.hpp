// Keeps open the connection the helper pushes its events over. The
// connection's end is itself the signal (the helper restarted, however
// briefly, or is away), so nothing polls the helper: after each end the
// channel is made again, after a pause that grows while the helper stays
// away. `reopened` tells the views to read again what the pushes lost in
// between would have told them. GUI thread only.
#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "shared/runtime/Clock.hpp"

namespace tr::app {

class Offloader;
class Task;

class EventChannel : public QObject {
    Q_OBJECT
public:
    // Blocking: makes the channel and answers whether the helper replied over it.
    using Open = std::function<bool()>;

    static constexpr auto kFirstRetry = std::chrono::milliseconds(250);
    static constexpr auto kLongestRetry = std::chrono::seconds(5);
    // A channel that lasted this long ended for a new reason: retried quickly again.
    static constexpr auto kSettled = std::chrono::seconds(30);

    // Hears every history connection's end for as long as it lives (one per process).
    EventChannel(runtime::Clock& clock, Offloader& offloader, Open open, QObject* parent = nullptr);
    ~EventChannel() override;

    // The channel ended by itself; any thread.
    void ended();
    // No retry from now on (the application quits).
    void stop();
    bool isRetrying() const;

signals:
    void reopened();

private:
    void endedOnGui();
    void retryLater();
    void attempt();

    runtime::Clock& clock_;
    Offloader& offloader_;
    Open open_;
    // Checked on the GUI thread by what other threads posted.
    std::shared_ptr<bool> alive_;
    std::shared_ptr<std::atomic<bool>> stopped_;
    std::shared_ptr<Task> pause_;
    bool opening_ = false;
    bool endedWhileOpening_ = false;
    int failures_ = 0;
    std::optional<runtime::BootTime> openedAt_;
};

}  // namespace tr::app
