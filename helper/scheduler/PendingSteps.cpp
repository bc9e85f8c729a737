// Steps not built yet: they do nothing.
#include "helper/scheduler/Scheduler.hpp"

namespace tr::scheduler {

std::optional<Date> Scheduler::dueOccurrence(SnapshotCadence, const std::string&, const std::vector<ParsedSnapshot>&, Date) {
    return std::nullopt;
}
void Scheduler::createAutomaticSnapshot(SnapshotCadence, const apfs::VolumeInfo&, const std::string&,
                                        const SchedulePolicy&, Date) {}
bool Scheduler::rotateByCount(const SchedulePolicy&, const apfs::VolumeInfo&, const std::string&) { return true; }
void Scheduler::pruneExpiredLifespans(const apfs::VolumeInfo&, const std::string&) {}
void Scheduler::freeSpaceTick(bool) {}
// Copies the states out in the map's key order while freeSpaceLock_ is held, so the caller gets
// its own vector and can read it without the lock. The keys are dropped, and an empty map gives an
// empty vector, not a failure.
std::vector<protocol::VolumeFreeSpaceState> Scheduler::freeSpaceStates() {
    std::lock_guard guard(freeSpaceLock_);
    std::vector<protocol::VolumeFreeSpaceState> out;
    for (const auto& [key, state] : freeSpaceStates_) out.push_back(state);
    return out;
}

}  // namespace tr::scheduler
