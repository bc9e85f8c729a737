#include "shared/client/CallWatchdog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "shared/client/ClientError.hpp"
#include "shared/core/OSLog.hpp"

namespace tr::client {
namespace {

struct WatchdogState {
    bool rearmAllowed;
    double armedWall;
    double armedUptime;
    double timeout;
    std::shared_ptr<CallGuardBase> guard;
    std::string text;
};

void arm(const std::shared_ptr<CallClock>& clock, WatchdogState state);

// Whether a deadline armed at (`armedWall`, `armedUptime`) that has come
// earns its one re-arm; says so in the log when it does.
bool deadlineRearms(CallClock& clock, double timeout, double armedWall, double armedUptime) {
    double awake = clock.uptimeNow() - armedUptime;
    double asleep = (clock.wallNow() - armedWall) - awake;
    if (!watchdogShouldRearm(timeout, asleep, awake)) return false;
    oslog::Logger("com.brambleoak.tessarune", "xpc").notice(watchdogRearmMessage(timeout, asleep, awake - timeout));
    return true;
}

void watchdogFired(const std::shared_ptr<CallClock>& clock, WatchdogState state) {
    if (state.rearmAllowed && deadlineRearms(*clock, state.timeout, state.armedWall, state.armedUptime)) {
        state.rearmAllowed = false;
        arm(clock, std::move(state));
        return;
    }
    state.guard->resumeThrowing(clientError(state.text));
}

void arm(const std::shared_ptr<CallClock>& clock, WatchdogState state) {
    state.armedWall = clock->wallNow();
    state.armedUptime = clock->uptimeNow();
    double delay = state.timeout;
    clock->schedule(delay, [clock, state = std::move(state)]() mutable { watchdogFired(clock, std::move(state)); });
}

}  // namespace

bool watchdogShouldRearm(double timeoutSeconds, double asleep, double awake) {
    double late = awake - timeoutSeconds;
    return asleep > 1.0 || late > std::max(1.0, 0.1 * timeoutSeconds);
}

std::string watchdogRearmMessage(double timeoutSeconds, double asleep, double late) {
    return fmt::format("watchdog re-armed: {}s deadline saw {:.1f}s asleep and fired {:.1f}s late",
                       wholeSeconds(timeoutSeconds), asleep, late);
}

bool waitWithinCallDeadline(CallClock& clock, double timeoutSeconds, const std::function<bool(double)>& wait) {
    // Waits end at least this often, so a deadline is checked against the
    // call clock even where that clock is not the one the wait sleeps on.
    constexpr double kLongestWait = 1.0;
    const double timeout = sanitizedTimeout(timeoutSeconds);
    bool rearmAllowed = true;
    double armedWall = clock.wallNow();
    double armedUptime = clock.uptimeNow();
    for (;;) {
        const double awake = clock.uptimeNow() - armedUptime;
        if (awake < timeout) {
            if (wait(std::min(timeout - awake, kLongestWait))) return true;
            continue;
        }
        if (!rearmAllowed || !deadlineRearms(clock, timeout, armedWall, armedUptime)) return false;
        rearmAllowed = false;
        armedWall = clock.wallNow();
        armedUptime = clock.uptimeNow();
    }
}

void armCallWatchdog(const std::shared_ptr<CallClock>& clock, std::shared_ptr<CallGuardBase> guard,
                     double timeoutSeconds, std::string text) {
    arm(clock, WatchdogState{true, 0, 0, sanitizedTimeout(timeoutSeconds), std::move(guard), std::move(text)});
}

}  // namespace tr::client
