/*
 * Reopens a connection whenever it ends, with a growing pause between tries. An end reported on
 * any thread is posted to the GUI thread, where endedOnGui starts a pause through retryLater or
 * leaves the decision to an attempt under way. After the pause, attempt opens the channel through
 * the offloader and, back on the GUI thread, announces success or pauses again. The shared stop
 * flag is checked at each hand-over.
 */
#include "app/core/helper/EventChannel.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>

#include "app/core/common/Task.hpp"
#include "app/core/helper/HelperCalls.hpp"
#include "shared/client/HelperClient.hpp"

namespace tr::app {

EventChannel::EventChannel(runtime::Clock& clock, Offloader& offloader, Open open, QObject* parent)
    : QObject(parent),
      clock_(clock),
      offloader_(offloader),
      open_(std::move(open)),
      alive_(std::make_shared<bool>(true)),
      stopped_(std::make_shared<std::atomic<bool>>(false)) {
    if (auto* app = QCoreApplication::instance()) connect(app, &QCoreApplication::aboutToQuit, this, &EventChannel::stop);
    client::HelperClient::setEventChannelEndHandler([this] { ended(); });
}

EventChannel::~EventChannel() {
    // Once cleared, no connection's thread reaches this object.
    client::HelperClient::setEventChannelEndHandler({});
    stop();
}

void EventChannel::ended() {
    auto* app = QCoreApplication::instance();
    if (!app || *stopped_) return;
    std::weak_ptr<bool> alive = alive_;
    QMetaObject::invokeMethod(
        app,
        [alive, this] {
            if (alive.lock()) endedOnGui();
        },
        Qt::QueuedConnection);
}

void EventChannel::stop() {
    *stopped_ = true;
    if (pause_) pause_->cancel();
    pause_.reset();
}

bool EventChannel::isRetrying() const { return pause_ != nullptr || opening_; }

void EventChannel::endedOnGui() {
    if (*stopped_) return;
    // The end of the attempt's own connection: its answer decides.
    if (opening_) {
        endedWhileOpening_ = true;
        return;
    }
    // A pause already running will reopen the channel, so further ends neither restart it nor
    // lengthen the next one.
    if (pause_) return;
    // A channel that ended sooner keeps the count, so a helper that answers and soon drops still
    // meets growing pauses.
    if (openedAt_ && clock_.bootTime() - *openedAt_ >= kSettled) failures_ = 0;
    openedAt_.reset();
    retryLater();
}

void EventChannel::retryLater() {
    // Doubles from 250 ms: 250, 500, 1000, 2000, 4000, then 5000, as 8000 exceeds the cap.
    // Limiting the exponent keeps the shift from overflowing as failures_ grows.
    const runtime::Duration delay =
        std::min<runtime::Duration>(kLongestRetry, kFirstRetry * (1 << std::min(failures_, 8)));
    ++failures_;
    auto task = Task::make();
    pause_ = task;
    task->pause(clock_, delay, this, [this, task] {
        if (task->isCancelled() || *stopped_) return;
        pause_.reset();
        attempt();
    });
}

void EventChannel::attempt() {
    opening_ = true;
    endedWhileOpening_ = false;
    auto stopped = stopped_;
    // Copies for the work, which may still run once this object is gone.
    auto open = open_;
    // A retry queued before the quit makes no connection after it.
    offloader_.call<bool>(this, [stopped, open] { return !*stopped && open(); }, [this](bool answered) {
        opening_ = false;
        if (*stopped_) return;
        if (!answered || endedWhileOpening_) {
            retryLater();
            return;
        }
        openedAt_ = clock_.bootTime();
        emit reopened();
    });
}

}  // namespace tr::app
