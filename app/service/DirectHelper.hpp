// The helper where no systemd runs it, started and stopped by the service
// program and by scripts/helper.sh alike (the script keeps the same rule):
// its pid is kept in one pid file, and a process counts as the helper only
// when /proc/<pid>/exe is the installed helper binary. A running helper is
// adopted, never replaced by a second one: the second would stop at the
// state-folder lock anyway.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tr::directhelper {

struct Running {
    pid_t pid = -1;
    // Its binary was deleted or replaced since it started (an update, or an
    // uninstall by hand): /proc/<pid>/exe reads "<path> (deleted)".
    bool replaced = false;
};

// The helper serving this root: the pid in the pid file when that process
// runs `helperPath`, else the process listening on the helper socket when it
// does.
std::optional<Running> find(const std::string& helperPath);

// Adopts a running helper (and names it in the pid file when the file does
// not), stops one whose binary was replaced, and otherwise starts
// `helperPath` with standard error appended to `log`, waits until it listens
// and records its pid. The failure sentence, or nothing.
std::optional<std::string> start(const std::string& helperPath, const std::string& log);

// Stops the helper found by find() (SIGTERM, SIGKILL after the deadline) and
// returns once it has ended; removes the pid file. Nothing running is no failure.
std::optional<std::string> stop(const std::string& helperPath);

}  // namespace tr::directhelper
