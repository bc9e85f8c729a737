#pragma once
// The volume views' context as the installed probes wire it: the probe's
// helper endpoint and schedules, the system clock and the shared trackers.

#include "app/core/controller/HelperTrackers.hpp"
#include "app/tests/ProbeWiring.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app::probe {

inline VolumeViewsContext probeViewsContext(ProbeWiring& w, VolumeHost& host, ReclaimableSpace& reclaimable) {
    return VolumeViewsContext{host,
                              w.endpoint,
                              w.schedules,
                              runtime::Clock::system(),
                              HelperCalls::shared(),
                              reclaimable,
                              FreeSpaceTracker::shared(),
                              IndexProgressTracker::shared()};
}

}  // namespace tr::app::probe
