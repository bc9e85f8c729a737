// Small helpers the scheduler's files share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/core/Date.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::scheduler {

// True for a volume whose role is "backup", in any case.
inline bool isBackupRole(const std::optional<std::string>& role) { return role && toLower(*role) == "backup"; }

// Whole milliseconds from `start` to `end`, never negative.
inline int64_t millisecondsSince(Date start, Date end) {
    return std::max<int64_t>(0, static_cast<int64_t>((end.sinceReferenceDate - start.sinceReferenceDate) * 1000));
}

}  // namespace tr::scheduler
