// The history state of one volume, stored as text in `volumes.state`.
#pragma once

#include <string_view>

namespace tr::history {

enum class HistoryVolumeState { healthy, baselinePending, repairQueued, rebuilding, unavailable };

std::string_view stateText(HistoryVolumeState state);
// A text that names none of the states reads as unavailable.
HistoryVolumeState volumeStateFromText(std::string_view text);

}  // namespace tr::history
