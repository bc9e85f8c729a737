// Small helpers the scheduler's files share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/core/Date.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::scheduler {

using volumes::isBackupRole;

// Whole milliseconds from `start` to `end`, never negative.
inline int64_t millisecondsSince(Date start, Date end) {
    return std::max<int64_t>(0, static_cast<int64_t>((end.sinceReferenceDate - start.sinceReferenceDate) * 1000));
}

}  // namespace tr::scheduler
