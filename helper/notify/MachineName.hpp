// The name the machine goes by in mail: the pretty host name an
// administrator set, else the network host name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tr::notify {

// PRETTY_HOSTNAME of a machine-info text (shell-style KEY=VALUE lines,
// optionally quoted); nothing when absent or empty.
std::optional<std::string> prettyHostName(std::string_view machineInfo);

// Read once per process from paths::machineInfoFile(), else gethostname().
const std::string& machineName();
// The same, read now (tests change the root).
std::string currentMachineName();

}  // namespace tr::notify
