/*
 * Builds one health report by asking each source in turn, then compares its problem summary with
 * the previous one to decide whether a new episode begins. A change is logged, while
 * evaluateHealth is called on each evaluation, with an empty summary when there is no problem. The
 * stores are asked before healthLogLock_ is taken, so it is not held while waiting for their
 * locks. The callbacks in Sources may be empty, except now, which is called without a check.
 */
#include "helper/stores/PersistenceHealth.hpp"

#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"
#include "helper/stores/HelperSettingsPersistence.hpp"
#include "helper/stores/SchedulePersistence.hpp"
#include "helper/stores/VolumeProtectionStore.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::stores {

using protocol::HelperSubsystemHealth;
using protocol::HelperSubsystemState;

PersistenceHealth::PersistenceHealth(Sources sources)
    : sources_(std::move(sources)), healthEpisodeID_(makeUUIDString()) {}

std::string PersistenceHealth::currentEpisodeID() {
    std::lock_guard guard(healthLogLock_);
    return healthEpisodeID_;
}

HelperSubsystemHealth PersistenceHealth::storeHealth(const std::optional<std::string>& failure) const {
    if (!failure) return {};
    return {HelperSubsystemState::unavailable, failure};
}

protocol::HelperHealthStatus PersistenceHealth::persistenceHealth() {
    protocol::HelperHealthStatus status;

    auto audit = sources_.auditHealth ? sources_.auditHealth() : protocol::AuditLogHealth{};
    // The current run of failures decides, not the total: with 5 failed writes in total but none
    // in the current run, the entry keeps its default. The total appears only in the text.
    if (audit.consecutiveFailedWrites != 0)
        status.audit = {HelperSubsystemState::degraded,
                        fmt::format("{} write(s) failed: {}", audit.failedWriteCount,
                                    audit.lastError.value_or("unknown error"))};

    if (auto history = sources_.historySummary ? sources_.historySummary() : std::nullopt) {
        status.history = *history;
    } else if (auto failure = sources_.historyFailureDescription ? sources_.historyFailureDescription()
                                                                 : std::nullopt) {
        status.history = {HelperSubsystemState::unavailable, failure};
    }

    // One store lock at a time, never two.
    if (sources_.schedules) status.schedules = storeHealth(sources_.schedules->currentFailureDescription());
    if (sources_.settings) status.settings = storeHealth(sources_.settings->currentFailureDescription());
    if (sources_.protection) {
        std::lock_guard guard(sources_.protection->lock());
        (void)sources_.protection->loadLocalIfNeeded();
        status.protection = storeHealth(sources_.protection->localLoadFailureDescription());
    }
    // An absent callback counts as not started, whereas an absent store or history source leaves
    // its entry at the default.
    if (!sources_.schedulerStarted || !sources_.schedulerStarted())
        status.scheduler = {HelperSubsystemState::unavailable, std::string("scheduler has not started")};

    status.correlationID = "pending";
    status.generatedAt = sources_.now();
    const auto summary = status.problemSummary();

    bool newEpisode = false;
    bool resolveOldNotice = false;
    std::string episode;
    {
        std::lock_guard guard(healthLogLock_);
        // lastHealthProblem_ starts empty, so a healthy first evaluation is not a change. Asking
        // once for an open notice lets one left from an earlier run be resolved.
        if (!healthEvaluatedOnce_) {
            healthEvaluatedOnce_ = true;
            if (!summary && sources_.hasOpenNotice) resolveOldNotice = sources_.hasOpenNotice(kHealthNoticeKey);
        }
        // For the summaries none, A, A, B, none, new episodes begin at the first A, at B and at
        // the last none. The constructor's identifier covers the first none.
        if (summary != lastHealthProblem_) {
            newEpisode = true;
            healthEpisodeID_ = makeUUIDString();
            lastHealthProblem_ = summary;
        }
        // Copied under the lock, so the log, the notice and the report quote the same episode even
        // if another thread starts a new one meanwhile.
        episode = healthEpisodeID_;
    }

    if (resolveOldNotice && sources_.resolveNotice)
        sources_.resolveNotice(kHealthNoticeKey, "Tessarune helper recovered", "The background service started healthy.");
    if (newEpisode) {
        if (summary) HelperLog::error(fmt::format("helper-health[{}] degraded: {}", episode, *summary));
        else HelperLog::info(fmt::format("helper-health[{}] recovered", episode));
    }
    const std::string impact = status.blocksAutomaticDeletion()
                                   ? "Automatic snapshot deletion is paused until helper health recovers."
                                   : "Automatic snapshot deletion continues; some features may be limited.";
    if (sources_.evaluateHealth) sources_.evaluateHealth(summary, impact, episode);

    status.correlationID = episode;
    status.generatedAt = sources_.now();
    return status;
}

}  // namespace tr::stores
