// Plugs the service into the daemon core: every area's methods into the
// dispatch table, a service object onto each accepted connection, and the
// hooks through which the snapshot layer's changes reach the clients.
#pragma once

#include "helper/daemon/Dispatcher.hpp"
#include "helper/daemon/HelperEnvironment.hpp"
#include "helper/daemon/HelperStartup.hpp"

namespace tr::service {

void installServiceHandlers(daemon::Dispatcher& dispatcher, daemon::HelperEnvironment& environment);

// What the helper executable passes to runHelper.
daemon::HelperExtensions helperExtensions();

}  // namespace tr::service
