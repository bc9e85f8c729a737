// The schedule's arithmetic and texts as the schedule sheet and the two
// cards show them. Pure functions; times come in as arguments.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>

#include "shared/core/Date.hpp"
#include "shared/rules/SchedulePolicy.hpp"

namespace tr::app {

struct CadenceTexts {
    QString name, description, symbol;
};
CadenceTexts cadenceTexts(SnapshotCadence cadence);

// The count a row shows and the total counts: a missing entry reads as the
// helper fills it (SchedulePolicy::normalized), so monthly reads 1, not 0.
int64_t shownRetention(const SchedulePolicy& policy, SnapshotCadence cadence);
int64_t totalKept(const SchedulePolicy& policy);
bool totalAboveCeiling(int64_t total);  // drawn orange; Save stays available
QString totalText(int64_t total);       // "35 of 64"

// The gigabyte field: bytes shown as whole decimal gigabytes, truncated.
QString gigabyteFieldText(int64_t bytes, const QLocale& locale = QLocale());
// The bytes an entry stores; none keeps the previous value (empty or
// non-numeric text, or more than a signed 64-bit byte count holds).
std::optional<int64_t> committedLowSpaceBytes(const QString& text, const QLocale& locale = QLocale());
QString pruneMinimumCaption();
// The figure in force when the volume is too small for the one set (at most
// a fifth of its size applies); empty when the one set applies.
QString lowSpaceInForceText(int64_t lowSpaceBytes, int64_t volumeTotalBytes);

// Cards.
std::optional<Date> nextScheduled(const SchedulePolicy& policy, Date now);
QString nextRunText(const QDateTime& next, const QDateTime& now);
QString scheduleSummary(const SchedulePolicy& policy);
QString pruningStatusText(Date nextPruneCheckAt, Date now);
// While the helper does not answer: neither on nor off is known.
QString scheduleUnknownText();
// The schedule sheet opened before any policy was read.
QString scheduleUnreadText();
// The dot is orange while free space is below the helper's threshold.
bool scheduleHeldBack(const std::optional<int64_t>& freeBytes, const std::optional<int64_t>& threshold);

QDateTime localDateTime(Date d);

}  // namespace tr::app
