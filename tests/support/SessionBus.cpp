/*
 * Puts together the command line and the configuration file for a private D-Bus session; the bus
 * itself starts when a caller runs the command.
 */
#include "tests/support/SessionBus.hpp"

#include <fstream>
#include <stdexcept>

namespace tr::testing {

std::string sessionBusConfig() { return std::string(TR_SOURCE_DIR) + "/tests/support/session-bus.conf"; }

std::vector<std::string> underSessionBus(const std::vector<std::string>& command) {
    // By its full path: some runners start clients without a search path.
    std::vector<std::string> argv = {"/usr/bin/dbus-run-session", "--config-file=" + sessionBusConfig(), "--"};
    // Placed after "--", so the command's own options are not read as dbus-run-session's.
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::string writeSessionBusConfig(const std::string& dir, const std::vector<std::string>& serviceFolders) {
    const std::string path = dir + "/session-bus.conf";
    std::ofstream out(path);
    out << "<busconfig>\n  <include>" << sessionBusConfig() << "</include>\n";
    for (const auto& folder : serviceFolders) out << "  <servicedir>" << folder << "</servicedir>\n";
    out << "</busconfig>\n";
    // A failed open or write shows only in the stream's state, so this one check covers both.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace tr::testing
