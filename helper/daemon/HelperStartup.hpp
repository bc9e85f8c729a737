// The helper's start-up, in order: line-buffered standard error, the
// working directory "/", the descriptor limit, the start lines, the environment and its start, the
// command-line links, the listener, then the wait until the drain ends the
// process.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "helper/daemon/Dispatcher.hpp"
#include "helper/daemon/Session.hpp"

#include "shared/core/Result.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::daemon {

inline constexpr rlim_t kDescriptorCeiling = 10240;
// How long SIGTERM or SIGINT waits for the stop hooks before the exit; well
// inside systemd's default stop time-out.
inline constexpr std::chrono::milliseconds kStopBound{10000};

// The soft limit to set, or nothing when the current one already reaches
// the smaller of the hard limit and the ceiling.
std::optional<rlim_t> descriptorLimitTarget(rlim_t soft, rlim_t hard);
void raiseDescriptorLimit();

// The socket systemd handed over, else a socket bound at paths::helperSocket()
// (mode 0666, its folder created 0755 when missing).
// `boundHere` (when given) tells whether the helper bound the socket itself
// rather than taking one that systemd passed in.
Result<UniqueFd> helperListeningSocket(bool* boundHere = nullptr);

// What the executable plugs into the daemon core: the handlers of the
// methods it serves and the per-connection work at accept (the service
// object). The core itself serves protocolVersionWithReply: and
// requestQuitWithReply:.
class HelperEnvironment;

struct HelperExtensions {
    std::function<void(Dispatcher&)> installHandlers;
    std::function<void(const std::shared_ptr<Session>&)> accepted;
    // Runs once the environment exists (its state folder secured) and before
    // its scheduler starts: the start-up sweeps that need the layers above.
    std::function<void(HelperEnvironment&)> prepareEnvironment;
};

// Runs start-up and then waits; returns only when the wait ends.
int runHelper(int argc, char** argv, const HelperExtensions& extensions = {});

}  // namespace tr::daemon
