// Hands a link to the application: Open on its session-bus name when it
// runs, else its program started detached with the link in its environment
// (protocol::kOpenLinkVariable), in the graphical session of the caller.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QDBusConnection>

namespace tr::findersync {

inline constexpr const char* kApplicationBusName = "com.brambleoak.tessarune";
inline constexpr const char* kApplicationPath = "/com/brambleoak/tessarune";

// The variables that place a program in a graphical session.
inline constexpr const char* kSessionVariables[] = {
    "DISPLAY",           "WAYLAND_DISPLAY",     "XAUTHORITY",          "XDG_RUNTIME_DIR", "XDG_SESSION_ID",
    "XDG_SESSION_TYPE",  "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION"};

// The caller's values of kSessionVariables; a variable it lacks is absent.
using SessionEnvironment = std::map<std::string, std::string>;

// The session of process `pid`, read from its environment; none when that
// cannot be read (gone, or another user's).
std::optional<SessionEnvironment> sessionEnvironmentOf(pid_t pid);

// How a start failed: the program never ran, or it ended before it took
// its bus name.
enum class StartFailure { notStarted, endedAtOnce };
// A failed start, with one line for the log naming the display it was given
// and never the link.
using FailedStart = std::function<void(StartFailure, const std::string& why)>;

// The desktop notice that tells the user.
inline constexpr const char* kFailedStartTitle = "Tessarune could not be opened";
const char* failedStartBody(StartFailure failure);

// Started, the application runs in `session` where given (the bus's
// activation environment may have no display at all); `failed` is called
// later, on this thread, when it ends before it takes its bus name, or at
// once when it cannot be started.
bool openInApplication(QDBusConnection bus, const std::string& link, bool activates, const std::string& prefix,
                       const std::optional<SessionEnvironment>& session = std::nullopt, FailedStart failed = {});

}  // namespace tr::findersync
