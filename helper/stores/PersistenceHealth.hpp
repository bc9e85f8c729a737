// The helper's health report: the audit log, history, the three stores that
// automatic deletion relies on, and the scheduler. A change of the problem
// text starts a new episode, whose identifier the user notice quotes.
// The environment owns one and answers its questions through the sources.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "shared/core/Date.hpp"
#include "shared/protocol/HealthRecords.hpp"

namespace tr::stores {

class SchedulePersistence;
class HelperSettingsPersistence;
class VolumeProtectionStore;

inline constexpr const char* kHealthNoticeKey = "helperHealthDegraded";

class PersistenceHealth {
public:
    struct Sources {
        std::function<protocol::AuditLogHealth()> auditHealth;
        // The history manager's summary, or nothing when there is no manager.
        std::function<std::optional<protocol::HelperSubsystemHealth>()> historySummary;
        std::function<std::optional<std::string>()> historyFailureDescription;
        SchedulePersistence* schedules = nullptr;
        HelperSettingsPersistence* settings = nullptr;
        VolumeProtectionStore* protection = nullptr;
        std::function<bool()> schedulerStarted;
        // The notice poster: is a notice of this key still open; resolve one.
        std::function<bool(const std::string& dedupeKey)> hasOpenNotice;
        std::function<void(const std::string& dedupeKey, const std::string& title, const std::string& message)>
            resolveNotice;
        // Posts, refreshes or resolves the user notice about the helper's health.
        std::function<void(const std::optional<std::string>& summary, const std::string& impact,
                           const std::string& correlationID)>
            evaluateHealth;
        std::function<Date()> now = [] { return Date::now(); };
    };

    explicit PersistenceHealth(Sources sources);

    // Never fails.
    protocol::HelperHealthStatus persistenceHealth();

    std::string currentEpisodeID();

private:
    protocol::HelperSubsystemHealth storeHealth(const std::optional<std::string>& failure) const;

    Sources sources_;
    std::mutex healthLogLock_;  // guards the three fields below
    std::string healthEpisodeID_;
    std::optional<std::string> lastHealthProblem_;
    bool healthEvaluatedOnce_ = false;
};

}  // namespace tr::stores
