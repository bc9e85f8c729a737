// Schedules, helper settings and the helper's version: they run on the
// connection's own thread, pass no restart gate and write no audit record.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "shared/core/BuildInfo.hpp"
#include "shared/core/Uuid.hpp"
#include "helper/daemon/PeerAuthorization.hpp"
#include "helper/daemon/TestInstallation.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/monitor/MonitoredPaths.hpp"
#include "helper/log/ServiceMessages.hpp"
#include "helper/scheduler/Scheduler.hpp"
#include "helper/service/ServiceFinderRootCache.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceMethods.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/protocol/ScheduleEvents.hpp"
#include "shared/protocol/Selectors.hpp"


namespace tr::service {

namespace msg = HelperLog::service;
using nlohmann::json;

namespace {

constexpr double kMonitoredPathCheckSeconds = 10;

void getSchedule(daemon::HelperEnvironment& environment, MethodCall& c) {
    const std::string volumeUUID = c.text(0);
    // Only the reply carries this refusal; the trace line is the only line.
    if (!isValidVolumeUUID(volumeUUID)) return c.responder.fail(malformedVolumeUUIDError());
    replyJSON(c.responder, toJSON(environment.persistence.policy(volumeUUID)));
}

void setSchedule(daemon::HelperEnvironment& environment, MethodCall& c) {
    const std::string volumeUUID = c.text(0);
    auto fail = [&](const Error& error) {
        HelperLog::error(msg::failed("setSchedule", error.description));
        c.responder.fail(error);
    };
    if (!isValidVolumeUUID(volumeUUID)) return fail(malformedVolumeUUIDError());
    auto decoded = schedulePolicyFromJSON(std::string_view(c.data(1)));
    if (!decoded.ok()) return fail(decoded.error());
    const SchedulePolicy policy = decoded->normalized();
    // A volume that cannot hold snapshots gets no schedule at all, on or
    // off: every client (trune, the application) hears the same sentence.
    // A volume that cannot be resolved now (unmounted) is not checked.
    if (auto volume = apfs::APFSManager::volumeInfo(volumeUUID); volume.ok()) {
        if (policy.enabled)
            if (auto refusal = refuseBackupRoleVolume(*volume, "schedule automatic snapshots")) return fail(*refusal);
    } else if (auto refusal = apfs::APFSManager::cannotHoldSnapshots(volumeUUID)) {
        return fail(*refusal);
    }
    auto& store = environment.persistence;
    const std::optional<bool> oldTracked = store.policy(volumeUUID).tracked;
    std::optional<SchedulePolicy> previous;
    if (store.hasStoredPolicy(volumeUUID)) previous = store.policy(volumeUUID);
    const SchedulePolicy stamped = policy.stampingDisableTransitions(previous, Date::now());
    auto stored = store.setPolicy(stamped, volumeUUID);
    if (!stored.ok()) return fail(stored.error());
    // Rotation runs again at the next tick under the new policy.
    if (auto scheduler = scheduler::runningScheduler()) scheduler->bumpSetGeneration(volumeUUID);

    const bool oldValue = oldTracked.value_or(true);
    const std::optional<bool> newTracked = stored->tracked;
    if (!(!newTracked && oldValue) && (!newTracked || *newTracked != oldValue))
        FinderRootInventoryCache::shared().invalidate("volume-tracking-changed");
    replyJSON(c.responder, toJSON(*stored));
    // Every client hears of it, so none needs to poll the schedules.
    environment.broadcast(xpc::Event{std::string(protocol::sel::scheduleEvent),
                                     json::array({toLower(volumeUUID), "", std::string(protocol::kScheduleChangedEvent),
                                                  std::string(protocol::kScheduleChangedMessage)})});
}

void listSchedules(daemon::HelperEnvironment& environment, MethodCall& c) {
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    for (const auto& [uuid, policy] : environment.persistence.allPolicies()) all[uuid] = toJSON(policy);
    replyJSON(c.responder, all);
}

void getHelperSettings(daemon::HelperEnvironment& environment, MethodCall& c) {
    replyJSON(c.responder, toJSON(environment.settings.current()));
}

void setHelperSettings(daemon::HelperEnvironment& environment, const std::shared_ptr<HelperService>& service,
                       MethodCall& c) {
    if (!isAppOrTool(service))
        return c.responder.fail(clientRefused("This client is not authorized to change helper settings."));
    auto fail = [&](const Error& error) {
        HelperLog::error(msg::failed("setHelperSettings", error.description));
        c.responder.fail(error);
    };
    auto decoded = helperSettingsFromJSON(std::string_view(c.data(0)));
    if (!decoded.ok()) return fail(decoded.error());
    // Every folder is watched recursively out of root's shared inotify
    // budget: only folders the administrator may read, never "/" or the
    // kernel's trees, kept canonical so that events below them match.
    const uint32_t uid = c.callerUID;
    auto monitored = monitor::validateMonitoredPaths(decoded->monitoredPaths, [uid](const std::string& path) {
        return daemon::PeerAuthorization::shared().evaluate(false, path, uid, kMonitoredPathCheckSeconds) ==
               daemon::PeerAuthorization::Verdict::allowed;
    });
    if (!monitored.ok()) return fail(monitored.error());
    decoded->monitoredPaths = *monitored;
    const HelperSettings before = environment.settings.current();
    auto stored = environment.settings.save(*decoded);
    if (!stored.ok()) return fail(stored.error());
    if (auto changeMonitor = environment.changeMonitor()) changeMonitor->reload();
    replyJSON(c.responder, toJSON(*stored));
    if (before.excludedPathRules != stored->excludedPathRules ||
        before.excludedDirectoryNames != stored->excludedDirectoryNames)
        HelperLog::info(msg::exclusionRulesChanged());
}

std::string helperVersion() {
    return build::kVersion;
}

std::string helperGitCommit() {
    const std::string c = build::kGitCommit;
    return c.empty() ? "unknown" : c;
}

}  // namespace

void registerConfigurationMethods(daemon::Dispatcher& dispatcher, ServiceContext& context) {
    auto& env = context.environment;
    serveDirect(dispatcher, protocol::sel::getSchedule,
                [](const json& a) -> std::optional<std::string> { return msg::getScheduleCall(a[0].get<std::string>()); },
                [&env](const auto&, const auto&, MethodCall& c) { getSchedule(env, c); });
    serveDirect(
        dispatcher, protocol::sel::setSchedule,
        [](const json& a) -> std::optional<std::string> {
            return msg::setScheduleCall(a[0].get<std::string>(),
                                        xpc::base64Decode(a[1].get_ref<const std::string&>()).value_or("").size());
        },
        [&env](const auto&, const auto&, MethodCall& c) { setSchedule(env, c); });
    serveDirect(dispatcher, protocol::sel::listSchedules, noTrace,
                [&env](const auto&, const auto&, MethodCall& c) { listSchedules(env, c); });
    // Without a scheduler there are no free-space states.
    serveDirect(dispatcher, protocol::sel::getFreeSpaceStates, noTrace, [](const auto&, const auto&, MethodCall& c) {
        nlohmann::ordered_json states = nlohmann::ordered_json::array();
        if (auto scheduler = scheduler::runningScheduler())
            for (const auto& state : scheduler->freeSpaceStates()) states.push_back(state);
        replyJSON(c.responder, states);
    });
    serveDirect(dispatcher, protocol::sel::getHelperSettings, noTrace,
                [&env](const auto&, const auto&, MethodCall& c) { getHelperSettings(env, c); });
    serveDirect(
        dispatcher, protocol::sel::setHelperSettings,
        [](const json& a) -> std::optional<std::string> {
            return msg::setHelperSettingsCall(xpc::base64Decode(a[0].get_ref<const std::string&>()).value_or("").size());
        },
        [&env](const std::shared_ptr<HelperService>& service, const auto&, MethodCall& c) {
            setHelperSettings(env, service, c);
        });
    serveDirect(dispatcher, protocol::sel::helperVersion, noTrace, [](const auto&, const auto&, MethodCall& c) {
        const std::string version = helperVersion();
        // The application polls this every few seconds: a DEBUG line even
        // for root, or the polls would fill the log.
        HelperLog::debug(msg::trace(msg::helperVersionCall(version)));
        // Index progress would be replayed to the caller here; without a
        // history manager no volume is being indexed.
        c.responder.reply(json::array({version}));
    });
    serveDirect(dispatcher, protocol::sel::requestQuit,
                [](const json&) -> std::optional<std::string> { return msg::requestQuitCall(); },
                [](const auto&, const auto&, MethodCall& c) {
                    daemon::ShutdownCoordinator::shared().requestQuit(
                        daemon::ShutdownCoordinator::kQuitTimeoutSeconds, [&c](bool started) {
                            // A test installation may hold the reply back, as a busy machine may.
                            if (const long hold = daemon::testNumber("TESSARUNE_TEST_QUIT_REPLY_HOLD_MS").value_or(0);
                                hold > 0)
                                std::this_thread::sleep_for(std::chrono::milliseconds(hold));
                            c.responder.reply(json::array({started}));
                        });
                });
    serveDirect(dispatcher, protocol::sel::helperGitCommit, noTrace,
                [](const auto&, const auto&, MethodCall& c) { c.responder.reply(json::array({helperGitCommit()})); });
}

}  // namespace tr::service
