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

void watchdogFired(const std::shared_ptr<CallClock>& clock, WatchdogState state) {
    if (state.rearmAllowed) {
        double awake = clock->uptimeNow() - state.armedUptime;
        double asleep = (clock->wallNow() - state.armedWall) - awake;
        if (watchdogShouldRearm(state.timeout, asleep, awake)) {
            oslog::Logger("com.brambleoak.tessarune", "xpc")
                .notice(watchdogRearmMessage(state.timeout, asleep, awake - state.timeout));
            state.rearmAllowed = false;
            arm(clock, std::move(state));
            return;
        }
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

void armCallWatchdog(const std::shared_ptr<CallClock>& clock, std::shared_ptr<CallGuardBase> guard,
                     double timeoutSeconds, std::string text) {
    arm(clock, WatchdogState{true, 0, 0, sanitizedTimeout(timeoutSeconds), std::move(guard), std::move(text)});
}

}  // namespace tr::client
