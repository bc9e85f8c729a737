// What a user may not see in a volume's history: the home folders of other
// users on that volume, as prefixes relative to the volume's root. Kept for
// 60 seconds per user and volume. Root, or a peer without a uid, sees all.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/core/Date.hpp"
#include "shared/protocol/HomeDirectories.hpp"

namespace tr::daemon {

class PeerVisibility {
public:
    using HomesProvider = std::function<std::vector<HomeDirectory>(Date now)>;
    using NowProvider = std::function<Date()>;

    static PeerVisibility& shared();
    PeerVisibility(HomesProvider homes, NowProvider now) : homes_(std::move(homes)), now_(std::move(now)) {}

    std::vector<std::string> hiddenPrefixes(std::optional<uid_t> uid, const std::string& mount);

    // A result path (relative to the volume root) that a caller must drop:
    // equal to a prefix or below it, never a sibling that merely shares
    // the first characters.
    static bool isHidden(const std::string& relativePath, const std::vector<std::string>& prefixes);

    static constexpr double kCacheSeconds = 60;

private:
    HomesProvider homes_;
    NowProvider now_;
    std::mutex lock_;
    std::map<std::pair<uid_t, std::string>, std::pair<std::vector<std::string>, Date>> cache_;
};

}  // namespace tr::daemon
