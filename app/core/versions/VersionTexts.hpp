// What the version timeline says about one version: its badge against the
// next older version, its dates and its snapshot count.
#pragma once

#include <QLocale>
#include <QString>

#include <optional>
#include <string>

#include "app/core/versions/VersionControlEndpoint.hpp"

namespace tr::app {

enum class BadgeTone { secondary, teal, blue, purple, orange };

struct ChangeBadge {
    std::string text;
    BadgeTone tone = BadgeTone::secondary;
    bool operator==(const ChangeBadge&) const = default;
};

ChangeBadge changeBadge(const FileVersion& version, const FileVersion* previous);
std::string snapshotCountText(int64_t count);
// "Today at 14:05", "Yesterday at 9:30", else "5 March 2024 at 14:07".
std::string timelineDateText(Date date, Date now, const QLocale& locale = QLocale::system());
// "Unknown date", one date, or "first – last".
std::string versionDateRange(const FileVersion& version, Date now, const QLocale& locale = QLocale::system());
// Last seen, else first seen, relative to now; empty without either.
std::string relativeVersionDate(const FileVersion& version, Date now);
// "1.2 MB · Modified 5 Mar 2024, 14:07"; empty when nothing is known.
std::string liveSummaryText(const std::optional<LiveAttributes>& attributes, const QLocale& locale = QLocale::system());

}  // namespace tr::app
