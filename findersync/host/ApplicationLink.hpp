// Hands a link to the application: Open on its session-bus name when it
// runs, else its program started detached with the link in its environment
// (protocol::kOpenLinkVariable).
#pragma once

#include <string>

#include <QDBusConnection>

namespace tr::findersync {

inline constexpr const char* kApplicationBusName = "com.brambleoak.tessarune";
inline constexpr const char* kApplicationPath = "/com/brambleoak/tessarune";

bool openInApplication(QDBusConnection bus, const std::string& link, bool activates, const std::string& prefix);

}  // namespace tr::findersync
