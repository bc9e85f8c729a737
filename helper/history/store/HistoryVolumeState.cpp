/*
 * Maps a volume's state to its stored word and back, with the spellings kept in one place.
 */
#include "helper/history/store/HistoryVolumeState.hpp"

namespace tr::history {

// Rows keep these words: after a change to one, rows holding the old word read as unavailable.
std::string_view stateText(HistoryVolumeState state) {
    switch (state) {
        case HistoryVolumeState::healthy: return "healthy";
        case HistoryVolumeState::baselinePending: return "baselinePending";
        case HistoryVolumeState::repairQueued: return "repairQueued";
        case HistoryVolumeState::rebuilding: return "rebuilding";
        case HistoryVolumeState::unavailable: return "unavailable";
    }
    return "unavailable";
}

HistoryVolumeState volumeStateFromText(std::string_view text) {
    // Leaves out unavailable, which the fallback below returns anyway.
    for (auto s : {HistoryVolumeState::healthy, HistoryVolumeState::baselinePending, HistoryVolumeState::repairQueued,
                   HistoryVolumeState::rebuilding})
        if (stateText(s) == text) return s;
    return HistoryVolumeState::unavailable;
}

}  // namespace tr::history
