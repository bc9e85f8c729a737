// Connects the scheduler with the helper's environment: at the first start
// the identity hook and the scheduler with its timers; at a resume the
// timers again; at the drain their stop.
#pragma once

#include <functional>
#include <string>

#include "helper/daemon/HelperEnvironment.hpp"
#include "helper/scheduler/Scheduler.hpp"

namespace tr::scheduler {

// What the service layer lends: its batch mark and its coalesced push.
struct SchedulerServiceHooks {
    std::function<void(const std::string& volumeUUID)> beginMutation;
    std::function<bool(const std::string& volumeUUID)> endMutation;
    std::function<void(const std::string& volumeUUID)> scheduleSnapshotsChanged;
    std::function<void(const runtime::QueueRef& queue, std::function<void()> requestFreeSpaceTick)> startDiskEvents;
};

// Adds the start and stop hooks; call before the environment's first start.
void installScheduler(daemon::HelperEnvironment& environment, SchedulerServiceHooks hooks);

}  // namespace tr::scheduler
