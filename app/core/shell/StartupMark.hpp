// For the start-up benchmark: with TESSARUNE_STARTUP_MARK set, writes one
// line "startup-ready" to standard output once the main window has shown
// the volume list and the selected volume's snapshots. Unset: nothing.
#pragma once

#include <functional>

namespace tr::app {

class AppController;

void reportStartupWhenReady(AppController& controller, std::function<bool()> windowShown);

}  // namespace tr::app
