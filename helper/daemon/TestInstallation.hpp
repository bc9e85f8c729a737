// Settings that a test installation hands its helper through the helper's
// own environment (hangs and holds to play a slow disk or a long read).
// Honoured only where the installation has a trusted test client list,
// which production installs never have; root sets the environment either way.
#pragma once

#include <optional>
#include <string>

namespace tr::daemon {

// The variable's value, or nothing outside a test installation.
std::optional<std::string> testSetting(const char* name);
// The same read as a whole number; nothing when it is not one.
std::optional<long> testNumber(const char* name);

}  // namespace tr::daemon
