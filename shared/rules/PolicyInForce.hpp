// The policy the scheduler works for a volume.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "shared/rules/SchedulePolicy.hpp"

namespace tr {

// The policy the scheduler works for a volume, from getSchedule's answer and
// listSchedules' answer: with nothing stored it neither takes snapshots nor
// prunes on low space, so both read off (the rest of the answer is the
// defaults an edit starts from); an untracked volume's schedule is off. What
// every place shows, and what an edit of single fields applies to, so that
// saving one changed field switches nothing else on.
SchedulePolicy policyInForce(SchedulePolicy read, const std::map<std::string, SchedulePolicy>& storedPolicies,
                             std::string_view volumeUUID);

}  // namespace tr
