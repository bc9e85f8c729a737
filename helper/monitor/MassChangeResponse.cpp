/*
 * Decides what one burst alarm leads to and carries it out. respond folds repeats for the same
 * volume, then may take a checkpoint, then may put snapshots on hold, and last reports the outcome
 * to the activity record, the broadcast and the user. The checkpoint comes before the holds so
 * that they can cover it. Times kept per volume UUID limit alarms, checkpoints and holds, each
 * kind under its own mutex. A failed checkpoint or hold becomes text in the reports and does not
 * stop the later steps.
 */
#include "helper/monitor/MassChangeResponse.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "helper/log/HelperLog.hpp"
#include "helper/log/MonitorMessages.hpp"
#include "helper/monitor/AlarmDeepLink.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/rules/PruneRules.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::monitor {
namespace msg = HelperLog::monitor;
using std::chrono::seconds;

namespace {

bool isBackupRole(const apfs::VolumeInfo& volume) {
    return volumes::isBackupRole(volume.role);
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

// Each text starts with a space because respond appends it straight to its detail. With no error,
// nothing held, nothing already protected and no limit reached, the result is empty.
std::string AlarmHoldResult::summary() const {
    const std::string limitNote =
        dailyLimitReached
            ? " Tessarune has reached its daily limit for holding snapshots on this volume automatically, so it "
              "stopped there rather than keep taking up disk on its own. Protect anything else you want to keep."
            : "";
    if (error)
        return " Snapshots could not be put on hold automatically: " + *error +
               " Protect the ones you want to keep before cleanup reaches them.";
    if (!protectedNames.empty()) {
        const size_t n = protectedNames.size();
        std::string text = n == 1 ? " 1 snapshot was put on hold so automatic cleanup cannot delete it: "
                                  : fmt::format(" {} snapshots were put on hold so automatic cleanup cannot delete them: ", n);
        text += includesCheckpoint ? "the checkpoint taken now, plus the most recent snapshots from before the burst"
                                   : "the most recent snapshots from before the burst";
        return text + "." + " They stay until you unprotect them in the snapshot list." + limitNote;
    }
    if (!alreadyProtected.empty()) return " The snapshots covering this period were already protected." + limitNote;
    return limitNote;
}

MassChangeResponse::MassChangeResponse(Dependencies dependencies) : deps_(std::move(dependencies)) {}

bool MassChangeResponse::shouldRaiseAlarm(const std::string& volumeKey) {
    // Alarms without a known volume have no key to compare, so none of them is folded into
    // another.
    if (volumeKey.empty()) return true;
    std::lock_guard lock(alarmNotifyLock_);
    const auto t = now();
    auto it = alarmNotifiedAt_.find(volumeKey);
    // A folded alarm leaves the stored time alone. The wait is measured from the last alarm let
    // through, so a steady run of them cannot keep the volume silent.
    if (it != alarmNotifiedAt_.end() && t - it->second < seconds(kFoldSeconds)) return false;
    alarmNotifiedAt_[volumeKey] = t;
    return true;
}

// Checking and recording happen under one lock, so two alarms at the same moment cannot both take
// the last place. The place is taken before the snapshot exists, so an attempt that fails later
// counts as well.
AlarmSnapshotDecision MassChangeResponse::alarmSnapshotDecision(const std::string& volumeKey) {
    std::lock_guard lock(alarmSnapshotLock_);
    const auto t = now();
    auto& times = alarmSnapshotTimes_[volumeKey];
    std::erase_if(times, [&](runtime::WallTime w) { return !(w > t - seconds(3600)); });
    // The latest time is searched for because wall time can step back, which leaves the list out
    // of order.
    if (!times.empty() && t - *std::max_element(times.begin(), times.end()) < seconds(kCheckpointSpacingSeconds))
        return AlarmSnapshotDecision::recentCheckpoint;
    if (times.size() >= kCheckpointsPerHour) return AlarmSnapshotDecision::hourlyCap;
    times.push_back(t);
    return AlarmSnapshotDecision::allowed;
}

int64_t MassChangeResponse::remainingAlarmHolds(const std::string& volumeKey) {
    std::lock_guard lock(alarmHoldLock_);
    const auto t = now();
    auto& times = alarmHoldTimes_[volumeKey];
    // Dropping a time after 86400 seconds frees budget only; the snapshot held then is not
    // released.
    std::erase_if(times, [&](runtime::WallTime w) { return !(w > t - seconds(86400)); });
    return std::max<int64_t>(0, kHoldsPerDay - static_cast<int64_t>(times.size()));
}

void MassChangeResponse::recordAlarmHold(const std::string& volumeKey) {
    std::lock_guard lock(alarmHoldLock_);
    alarmHoldTimes_[volumeKey].push_back(now());
}

// Lists the snapshots, lets PruneRules choose targets and protects them one by one within the
// daily budget. A failed hold or a spent budget ends the loop, and holds made before that stay in
// place and in the result. checkpointName is empty when no checkpoint was taken.
AlarmHoldResult MassChangeResponse::applyAlarmHolds(const apfs::VolumeInfo& volume, const std::string& checkpointName) {
    AlarmHoldResult result;
    auto listed = deps_.apfs->listSnapshots(volume);
    if (!listed.ok()) {
        result.error = listed.error().description;
        return result;
    }
    std::vector<protocol::SnapshotRecord> snapshots = *listed;
    // Names with this prefix are removed before the choice, so they can neither be held nor take
    // the place of another target.
    std::erase_if(snapshots, [](const protocol::SnapshotRecord& s) { return s.name.starts_with("com.apple.os"); });
    auto protectedSet = deps_.protection->protectedXIDs(volume.uuid, volume.mountPoint);
    if (!protectedSet.ok()) {
        result.error = protectedSet.error().description;
        return result;
    }
    std::vector<PruneRules::Snap> candidates;
    for (const auto& s : snapshots)
        candidates.push_back({s.name, s.xid, s.createdAt, protectedSet->contains(s.xid),
                              s.name.starts_with("com.brambleoak.Tessarune.")});
    const auto targets = PruneRules::alarmHoldTargets(candidates, checkpointName, kPriorHolds,
                                                      Date::fromTimePoint(now()));
    // With a budget of 1, a protected target A and unprotected B and C: A is listed without cost,
    // B is held and leaves 0, and C sets dailyLimitReached and ends the loop.
    int64_t budget = remainingAlarmHolds(volume.uuid);
    for (const auto& target : targets) {
        if (target.isProtected) {
            result.alreadyProtected.push_back(target.name);
            continue;
        }
        if (budget < 1) {
            result.dailyLimitReached = true;
            HelperLog::warn(msg::holdLimitReached(volume.name, target.name));
            break;
        }
        // Listed again at the moment of protecting, so a snapshot that
        // vanished or was replaced under the same name stays unprotected.
        const apfs::APFSManager* apfs = deps_.apfs;
        auto changed = deps_.protection->setProtected(
            true, volume.uuid, volume.mountPoint, [apfs, &volume, name = target.name]() -> Result<std::optional<uint64_t>> {
                auto again = apfs->listSnapshots(volume);
                if (!again.ok()) return again.error();
                for (const auto& s : *again)
                    if (s.name == name) return std::optional<uint64_t>(s.xid);
                return std::optional<uint64_t>();
            });
        if (!changed.ok()) {
            result.error = changed.error().description;
            HelperLog::error(msg::holdFailed(target.name, changed.error().description));
            break;
        }
        if (!*changed) {
            result.alreadyProtected.push_back(target.name);
            continue;
        }
        result.protectedNames.push_back(target.name);
        if (target.name == checkpointName) result.includesCheckpoint = true;
        // Recorded only after success, so a failed attempt uses up none of the day's budget.
        recordAlarmHold(volume.uuid);
        --budget;
    }
    if (!result.protectedNames.empty())
        HelperLog::warn(msg::holdsMade(result.protectedNames.size(), volume.name, joined(result.protectedNames)));
    return result;
}

void MassChangeResponse::respond(const std::string& root, int64_t score, int64_t windowSeconds,
                                 const std::optional<apfs::VolumeInfo>& volume) {
    // An unresolved volume gives an empty key, which is not folded. Such an alarm is still
    // reported but gets neither a checkpoint nor holds.
    const std::string key = volume ? volume->uuid : "";
    const std::string volumeName = volume ? volume->name : "";
    if (!shouldRaiseAlarm(key)) {
        HelperLog::info(msg::alarmFolded(root, volumeName));
        return;
    }
    // A degraded schedule prevents the checkpoint and leaves its hourly place unused; the holds
    // further down do not depend on it.
    const bool degraded = deps_.scheduleDegraded && deps_.scheduleDegraded();
    const auto policyOf = [&](const apfs::VolumeInfo& v) {
        return deps_.policy ? deps_.policy(v.uuid) : SchedulePolicy{};
    };

    // At most one of these is set: a skip reason prevents the attempt, and an attempt ends in
    // either a name or an error. When all are empty, the reports say nothing about a checkpoint.
    std::optional<std::string> checkpoint, snapshotError, skipReason;
    if (volume && deps_.monitorAutoSnapshot && deps_.monitorAutoSnapshot()) {
        if (!degraded) {
            switch (alarmSnapshotDecision(volume->uuid)) {
                case AlarmSnapshotDecision::recentCheckpoint:
                    skipReason = "this volume was already checkpointed moments ago";
                    HelperLog::info(msg::checkpointRecent(volume->name));
                    break;
                case AlarmSnapshotDecision::hourlyCap:
                    skipReason = "hourly cap";
                    HelperLog::info(msg::checkpointHourlyCap(volume->name));
                    break;
                case AlarmSnapshotDecision::allowed: break;
            }
        }
        if (!degraded && !skipReason && !isBackupRole(*volume) && policyOf(*volume).isTracked()) {
            // Registered in the volume's creation order, from its own XID.
            auto created = deps_.apfs->createSnapshotInOrder(
                *volume, kCheckpointLabel, SnapshotNameInfo::Kind::safety(), Date::fromTimePoint(now()),
                [&](const protocol::SnapshotRecord& record) {
                    if (deps_.registerCreated) deps_.registerCreated(*volume, record);
                });
            if (!created.ok()) {
                snapshotError = created.error().description;
                HelperLog::error(msg::checkpointFailed(*snapshotError));
            } else {
                checkpoint = *created;
            }
        }
    }

    std::string holdSummary;
    const bool holds = deps_.settings && deps_.settings().holdsSnapshotsOnAlarm();
    // The new checkpoint's name is passed on so that it can be chosen as a target and mentioned in
    // the summary.
    if (holds && volume && !isBackupRole(*volume) && policyOf(*volume).isTracked())
        holdSummary = applyAlarmHolds(*volume, checkpoint.value_or("")).summary();

    std::string detail = fmt::format("A lot of files changed in {}: {} weighted changes in {} seconds.", root, score,
                                     windowSeconds);
    if (checkpoint) detail += " A safety snapshot was taken.";
    else if (skipReason) detail += " No snapshot was taken (" + *skipReason + ").";
    else if (snapshotError) detail += " The safety snapshot FAILED: " + *snapshotError;
    detail += holdSummary;

    if (deps_.recordActivity) {
        HelperEvent event;
        event.id = makeUUIDString();
        event.timestamp = Date::fromTimePoint(now());
        event.kind = HelperEvent::Kind::monitorAlarm;
        event.client = HelperEvent::Client::helper;
        event.volumeName = volumeName;
        event.volumeUUID = key;
        event.snapshotName = checkpoint;
        event.detail = detail;
        // Only a failed checkpoint marks the event as failed. A failed hold shows up in the detail
        // text alone.
        event.succeeded = !snapshotError;
        event.errorMessage = snapshotError;
        event.durationMs = 0;
        deps_.recordActivity(event);
    }

    // The seven values are told apart by position. A missing checkpoint or error is sent as an
    // empty string so that the places stay fixed, and a skip reason is not sent.
    if (deps_.broadcast)
        deps_.broadcast(xpc::Event{std::string(protocol::sel::monitorAlarm),
                                   nlohmann::json::array({key, volumeName, root, score, windowSeconds,
                                                          checkpoint.value_or(""), snapshotError.value_or("")})});

    if (deps_.deliver) {
        HelperNotification n;
        n.id = makeUUIDString();
        n.timestamp = Date::fromTimePoint(now());
        n.kind = HelperNotification::Kind::post;
        n.title = "A lot of files changed";
        // This text carries the checkpoint's outcome but not the hold summary, which goes into the
        // activity detail.
        n.message = fmt::format("{} weighted changes in {} in {} seconds.", score, root, windowSeconds);
        if (checkpoint)
            n.message += " Tessarune saved a snapshot of " + volumeName + " so you can go back.";
        else if (snapshotError)
            n.message += " Tessarune could not save a snapshot of " + volumeName + ": " + *snapshotError +
                         ". There is no checkpoint for these changes. Create a snapshot now if you need one.";
        else if (skipReason)
            n.message += " No snapshot was taken (" + *skipReason + ").";
        n.category = NotificationCategory::massChange;
        n.importance = NotificationImportance::critical;
        if (volume) n.volumeUUID = volume->uuid;
        if (volume && !volume->name.empty()) n.volumeName = volume->name;
        // An unknown volume is passed as no value, a missing checkpoint as an empty one. For root
        // "/srv" the query is then "volume&snapshot=&root=%2Fsrv".
        n.deepLink = alarmDeepLink(volume ? std::optional<std::string>(volume->uuid) : std::nullopt,
                                   checkpoint.value_or(""), root);
        n.emailable = true;
        deps_.deliver(n);
    }
}

}  // namespace tr::monitor
