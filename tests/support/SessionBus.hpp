// The private session bus of a test or benchmark. Its configuration
// (tests/support/session-bus.conf) lists no service folder, so a name no
// test serves is never activated from a program the machine has installed
// (a desktop file manager, say).
#pragma once

#include <string>
#include <vector>

namespace tr::testing {

// The configuration every private session bus uses.
std::string sessionBusConfig();

// `command` run under a session bus of its own (dbus-run-session).
std::vector<std::string> underSessionBus(const std::vector<std::string>& command);

// Writes `<dir>/session-bus.conf`: the tests' configuration with the test's
// own service folders added. Returns its path.
std::string writeSessionBusConfig(const std::string& dir, const std::vector<std::string>& serviceFolders);

}  // namespace tr::testing
