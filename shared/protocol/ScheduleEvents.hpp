// The scheduleEvent push that follows every schedule the helper stores,
// whichever client stored it: open windows follow schedules without
// polling for them.
#pragma once

#include <string_view>

namespace tr::protocol {

inline constexpr std::string_view kScheduleChangedEvent = "schedule_changed";
inline constexpr std::string_view kScheduleChangedMessage = "The snapshot schedule of this volume was changed.";

}  // namespace tr::protocol
