/*
 * Keeps the badge table and looks entries up in it. historyIdentifier spells its nonempty results
 * exactly as the table does, so badgeIdentifier finds an entry for each of them; a change to one
 * spelling needs the other.
 */
#include "findersync/core/BadgeNames.hpp"

namespace tr::findersync {

const std::vector<BadgeIdentifier>& badgeIdentifiers() {
    // Built on the first call and kept, so pointers handed out by badgeIdentifier stay valid.
    static const std::vector<BadgeIdentifier> table = [] {
        std::vector<BadgeIdentifier> out;
        for (int n = 1; n <= 9; ++n)
            out.push_back({"history-" + std::to_string(n),
                           std::to_string(n) + " Tessarune snapshot" + (n == 1 ? "" : "s"), kHistoryEmblem});
        out.push_back({"history-many", "9+ Tessarune snapshots", kHistoryEmblem});
        out.push_back({"modified", "Modified since last Tessarune snapshot", kModifiedEmblem});
        return out;
    }();
    return table;
}

const BadgeIdentifier* badgeIdentifier(const std::string& identifier) {
    for (const auto& b : badgeIdentifiers())
        if (b.identifier == identifier) return &b;
    return nullptr;
}

std::string historyIdentifier(int64_t snapshotCount) {
    if (snapshotCount < 1) return {};
    if (snapshotCount > 9) return "history-many";
    return "history-" + std::to_string(snapshotCount);
}

}  // namespace tr::findersync
