// The eleven answers a badge request can carry besides "none", what the
// file manager draws for each and the text its column shows.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tr::findersync {

struct BadgeIdentifier {
    std::string identifier;  // what the host answers: "history-3", "modified"
    std::string label;
    std::string emblem;      // the theme icon is "emblem-" + this
};

inline constexpr const char* kHistoryEmblem = "tessarune-history";
inline constexpr const char* kModifiedEmblem = "tessarune-modified";

// In order: history-1 … history-9, history-many, modified.
const std::vector<BadgeIdentifier>& badgeIdentifiers();
// Nothing for "" and for text that is no identifier.
const BadgeIdentifier* badgeIdentifier(const std::string& identifier);
// "history-n" for 1 … 9, "history-many" above; "" below 1.
std::string historyIdentifier(int64_t snapshotCount);

}  // namespace tr::findersync
