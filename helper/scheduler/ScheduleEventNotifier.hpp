// What the scheduler tells the rest of the helper: client pushes, notices,
// the coalesced snapshot-list push and the free-space states. The helper
// environment answers it; tests record it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "helper/stores/SchedulerState.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::scheduler {

class ScheduleEventNotifier {
public:
    virtual ~ScheduleEventNotifier() = default;
    // scheduleEventWithVolumeUUID:cadenceRaw:eventRaw:message: to every live client.
    virtual void broadcastScheduleEvent(const std::string& volumeUUID, const std::string& cadenceRaw,
                                        const std::string& eventRaw, const std::string& message) = 0;
    // The user notice of an event (none for some kinds).
    virtual void notifyScheduleEvent(ScheduleEventKind kind, const std::string& volumeUUID,
                                     const std::string& message) = 0;
    // freeSpaceUpdateWithJsonStates: to every live client.
    virtual void broadcastFreeSpaceStates(const std::string& json) = 0;
    // The early low-space warnings of the notice poster.
    virtual void evaluateFreeSpace(const std::vector<protocol::VolumeFreeSpaceState>& states,
                                   const std::set<std::string>& lowSpacePruningVolumes,
                                   const std::vector<volumes::APFSVolume>& volumes) = 0;
    // One coalesced snapshotsChangedWithVolumeUUID: push.
    virtual void scheduleSnapshotsChanged(const std::string& volumeUUID) = 0;
};

}  // namespace tr::scheduler
