// Whether a cadence is due on a volume, and the automatic snapshot for it.
#include <clocale>
#include <limits>
#include <ctime>
#include <locale.h>

#include <fmt/format.h>

#include "helper/scheduler/Scheduler.hpp"
#include "helper/scheduler/SchedulerSupport.hpp"
#include "shared/core/ByteCount.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "shared/rules/CadenceCalendar.hpp"

namespace tr::scheduler {

namespace {

// "Dec 13, 2026 at 00:00": abbreviated month and 24-hour time of the local
// zone, month names in the helper's locale.
std::string catchUpDateText(Date date) {
    // localtime_r fills the caller's struct, where localtime would hand out a buffer that other
    // threads share.
    const time_t seconds = static_cast<time_t>(date.unixTime());
    struct tm local {};
    ::localtime_r(&seconds, &local);
    // A locale object of its own, limited to the time category, leaves the process-wide locale
    // alone, so other threads formatting text at that moment are not affected. It has to be freed
    // below.
    locale_t locale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (!locale) locale = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    char buffer[128] = {};
    // The dash in %-d is a glibc extension that drops the zero padding, giving "Dec 3" where %d
    // would give "Dec 03".
    const size_t n = ::strftime_l(buffer, sizeof buffer, "%b %-d, %Y at %H:%M", &local, locale);
    if (locale) ::freelocale(locale);
    // strftime_l returns 0 when the text does not fit and leaves the buffer contents unspecified.
    // Building the string from the returned length yields an empty string then, never half a date.
    return std::string(buffer, n);
}

}  // namespace


// Returns the occurrence to create now, or nothing when the planner finds none due or an earlier
// attempt at that same occurrence still holds it back. It works from the snapshots passed in plus
// two maps under attemptLock_: futureDatedSeenAt_, kept here, and attemptRecords_, which
// createAutomaticSnapshot writes.
std::optional<Date> Scheduler::dueOccurrence(SnapshotCadence cadence, const std::string& volumeUUID,
                                             const std::vector<ParsedSnapshot>& snapshots, Date at) {
    std::optional<Date> newest;
    bool futureDated = false;
    for (const auto& snapshot : snapshots) {
        // Other cadences, manual and safety snapshots say nothing about whether this cadence is
        // due.
        if (snapshot.kind != SnapshotNameInfo::Kind::automatic(cadence)) continue;
        if (snapshot.createdAt > at) futureDated = true;
        else if (!newest || snapshot.createdAt > *newest) newest = snapshot.createdAt;
    }
    std::lock_guard guard(attemptLock_);
    // A snapshot dated in the future (made while the clock ran ahead) counts
    // as made when it was first seen so: the cadence goes on from there
    // instead of waiting for that date.
    const std::string key = attemptKey(volumeUUID, cadence);
    // Example: at 12:00 there are snapshots dated 10:00 and 14:00. The later one only sets the
    // flag, so newest is 10:00 until the first-seen time, 12:00, replaces it. On a call at 12:30
    // try_emplace keeps the stored 12:00, so the reference does not slide forward with each check.
    if (futureDated) {
        const Date seen = futureDatedSeenAt_.try_emplace(key, at).first->second;
        if (!newest || seen > *newest) newest = seen;
    } else {
        // Without the erase, a later future-dated snapshot would inherit the first-seen time of
        // this one.
        futureDatedSeenAt_.erase(key);
    }
    auto occurrence = SchedulePlanner::dueOccurrence(cadence, newest, at);
    if (!occurrence) return std::nullopt;
    auto it = attemptRecords_.find(key);
    // The record blocks only the occurrence it was written for, so a newer occurrence passes at
    // once. For the same one, notBefore is either a retry time, after which it is due again, or
    // infinity, which no time reaches.
    if (it != attemptRecords_.end() && it->second.occurrence == *occurrence && at < it->second.notBefore)
        return std::nullopt;
    return occurrence;
}

// The cool-down is keyed by volume, event kind and cadence, and it is checked before both
// channels, so the broadcast and the client notification are sent or held back together. A failure
// of one cadence does not silence the same failure of another.
void Scheduler::reportScheduleEvent(ScheduleEventKind kind, const std::string& volumeUUID, SnapshotCadence cadence,
                                    const std::string& message, double coolDown) {
    if (!shouldSendScheduleNotice(reportKey(volumeUUID, kind, cadence), coolDown)) return;
    broadcastScheduleEvent(toLower(volumeUUID), std::string(cadence.rawValue()), std::string(eventRaw(kind)), message);
    parts_.clientNotifier->notifyScheduleEvent(kind, volumeUUID, message);
}

// Writes one activity log entry for a creation attempt, whatever its outcome. The duration runs
// from the start passed in to the moment of this call, so it has to be called once the work is
// over.
void Scheduler::appendCreateRecord(const apfs::VolumeInfo& volume, const std::string& volumeUUID,
                                   const std::optional<std::string>& snapshotName, const std::string& detail,
                                   CreateOutcome outcome, const std::optional<std::string>& error, Date start) {
    HelperEvent event;
    event.id = makeUUIDString();
    event.timestamp = now();
    event.kind = HelperEvent::Kind::createSnapshot;
    event.client = HelperEvent::Client::helper;
    event.volumeName = volume.name;
    event.volumeUUID = toLower(volumeUUID);
    event.snapshotName = snapshotName;
    event.detail = detail;
    // Two flags carry three outcomes: created is true/false, skipped is false/true, and failed
    // leaves both false. A skipped attempt still carries its explanation in errorMessage.
    event.succeeded = outcome == CreateOutcome::created;
    event.skipped = outcome == CreateOutcome::skipped;
    event.errorMessage = error;
    event.durationMs = millisecondsSince(start, now());
    (void)ActivityLog::append(event);
}

// Makes the snapshot for an occurrence and records how it went, in one of three ways: skipped for
// low space, failed, or created. Each way updates attemptRecords_ for dueOccurrence and appends
// one log entry. The lock is held only around the map, not while a snapshot is made or an event is
// sent.
void Scheduler::createAutomaticSnapshot(SnapshotCadence cadence, const apfs::VolumeInfo& volume,
                                        const std::string& volumeUUID, const SchedulePolicy& policy, Date occurrence) {
    const Date start = now();
    const std::string raw(cadence.rawValue());
    const std::string key = attemptKey(volumeUUID, cadence);
    if (policy.pruneOnLowSpace) {
        // Space is measured afresh here, not taken from the cache. If it cannot be measured there
        // is no state, and the snapshot is attempted anyway.
        auto state = refreshFreeSpaceState(volumeUUID, volume.mountPoint, std::nullopt);
        if (state && state->freeBytes < state->lowSpaceBytesThreshold) {
            {
                std::lock_guard guard(attemptLock_);
                // This occurrence is given up for good; the next one is judged anew.
                attemptRecords_[key] = {occurrence, Date{std::numeric_limits<double>::infinity()}};
            }
            // The volume by the name the user knows, as at this moment: a
            // device name ("loop1s5") means nothing to them, and one looked
            // up later may name another volume.
            const std::string message =
                fmt::format("Skipped {} snapshot on {}: free {} is below minimum {}", raw, volume.name,
                            byteCountText(state->freeBytes), byteCountText(state->lowSpaceBytesThreshold));
            // Sent after the lock scope has closed, so that no notification work runs while
            // dueOccurrence may be waiting for attemptLock_.
            reportScheduleEvent(ScheduleEventKind::skippedLowSpace, volumeUUID, cadence, message, kLowSpaceReportInterval);
            appendCreateRecord(volume, volumeUUID, std::nullopt, "scheduled " + raw + " skipped (low space)",
                               CreateOutcome::skipped, message, start);
            return;
        }
    }
    // The stamp may differ from the occurrence when creation runs late; the comparison further
    // down uses that to tell a catch-up from a punctual snapshot.
    const Date stamp = SchedulePlanner::stampDate(occurrence, now(), kStampGrace);
    // The history row is written in the volume's creation order, from the
    // new snapshot's own XID.
    auto* history = parts_.history ? parts_.history() : nullptr;
    // The callback borrows history and volumeUUID by reference, so it must run before this method
    // returns.
    auto created = parts_.snapshots->createSnapshot(
        volume, SnapshotNameInfo::Kind::automatic(cadence), stamp, [&](const protocol::SnapshotRecord& record) {
            if (history) history->registerCreatedSnapshot(volumeUUID, record.xid, record.name, record.createdAt);
        });
    if (!created.ok()) {
        const std::string reason = created.error().localizedDescription();
        {
            std::lock_guard guard(attemptLock_);
            // The same occurrence becomes due again once kRetryDelay has passed, counted from the
            // failure and not from the start of the attempt.
            attemptRecords_[key] = {occurrence, now().adding(kRetryDelay)};
        }
        reportScheduleEvent(ScheduleEventKind::createFailed, volumeUUID, cadence,
                            "Failed to create " + raw + " snapshot: " + reason, kFailureReportInterval);
        appendCreateRecord(volume, volumeUUID, std::nullopt, "scheduled " + raw + " failed", CreateOutcome::failed,
                           reason, start);
        log_.error(fmt::format("createSnapshot({}) failed: {}", raw, reason));
        return;
    }
    {
        std::lock_guard guard(attemptLock_);
        // Success clears what an earlier failed attempt left behind for this volume and cadence.
        attemptRecords_.erase(key);
    }
    log_.info(fmt::format("created {}", *created));
    // For a raw value of "daily" the text is "scheduled daily" when the stamp is the occurrence
    // itself, and otherwise "scheduled daily (catch-up for missed Dec 13, 2026 at 00:00
    // occurrence)".
    const std::string detail = stamp == occurrence ? "scheduled " + raw
                                                   : "scheduled " + raw + " (catch-up for missed " +
                                                         catchUpDateText(occurrence) + " occurrence)";
    appendCreateRecord(volume, volumeUUID, *created, detail, CreateOutcome::created, std::nullopt, start);
}

}  // namespace tr::scheduler
