// Bounds every call. A deadline that passed while the machine slept, or that
// fired well after its time, is armed once more for a full time-out before it
// fails the call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shared/client/CallClock.hpp"
#include "shared/client/ContinuationGuard.hpp"

namespace tr::client {

// Arms the watchdog of `guard` for `timeoutSeconds` with the failure text `text`.
void armCallWatchdog(const std::shared_ptr<CallClock>& clock, std::shared_ptr<CallGuardBase> guard,
                     double timeoutSeconds, std::string text);

// The same deadline for a caller that waits for its reply itself:
// `wait(seconds)` waits at most that long and answers whether the call
// ended. False once the deadline holds, after the one re-arm a sleep or a
// late wake earns, as the watchdog's; no timer is armed.
bool waitWithinCallDeadline(CallClock& clock, double timeoutSeconds, const std::function<bool(double)>& wait);

// The one line written on a re-arm.
std::string watchdogRearmMessage(double timeoutSeconds, double asleep, double late);

// True when a deadline that fired after `awake` seconds awake, `asleep`
// seconds asleep, does not show a silent helper.
bool watchdogShouldRearm(double timeoutSeconds, double asleep, double awake);

}  // namespace tr::client
