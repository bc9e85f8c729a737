// The application's one owner of the helper daemon's registration and
// liveness: registration, repair, restart, automatic enabling, the
// connection monitor with its health probe and the restart of an outdated
// helper. Lives on the GUI thread; registration runs off it (a password
// prompt may be up) with the guard flags set before it starts.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/helper/HelperEndpoint.hpp"
#include "app/core/inbox/NotificationInbox.hpp"
#include "app/core/settings/Preferences.hpp"
#include "app/core/common/Task.hpp"
#include "app/platform/PowerEvents.hpp"
#include "app/platform/ServiceManager.hpp"
#include "shared/protocol/HealthRecords.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app {

struct InstallState {
    enum class Kind { error, notRegistered, enabled, requiresApproval };
    Kind kind = Kind::notRegistered;
    std::string message;  // for error
    static InstallState error(std::string m) { return {Kind::error, std::move(m)}; }
    bool operator==(const InstallState&) const = default;
};

struct ConnectionState {
    enum class Kind { online, offline, unknown };
    Kind kind = Kind::unknown;
    std::string text;  // the version when online, the reason when offline
    static ConnectionState online(std::string v) { return {Kind::online, std::move(v)}; }
    static ConnectionState offline(std::string r) { return {Kind::offline, std::move(r)}; }
    bool isOnline() const { return kind == Kind::online; }
    bool operator==(const ConnectionState&) const = default;
};

class HelperManager : public QObject {
    Q_OBJECT
public:
    using LogSink = std::function<void(bool isError, const std::string& line)>;
    static constexpr const char* kReconciledBuildKey = "helper.lastReconciledApplicationBuild";

    struct Dependencies {
        ServiceManager& service;
        HelperEndpoint& helper;
        Preferences& preferences;
        NotificationInbox& inbox;
        runtime::Clock& clock;
        Offloader& offloader;
        PowerEvents* power = nullptr;
        std::string appVersion;  // empty: no version check
        std::string appBuild;    // empty: "0"
        LogSink log;             // empty: the unified log, category "helper"
    };

    explicit HelperManager(Dependencies deps, QObject* parent = nullptr);
    ~HelperManager() override;

    // Published fields.
    const InstallState& state() const { return state_; }
    const ConnectionState& connection() const { return connection_; }
    bool isUninstalling() const { return isUninstalling_; }
    // Set by a finished uninstall and never cleared: nothing registers,
    // repairs, restarts, pings or monitors the helper until the process ends.
    bool isUninstalled() const { return isUninstalled_; }
    bool isRepairing() const { return isRepairing_; }
    bool isRestarting() const { return isRestarting_; }
    const std::optional<protocol::HelperHealthStatus>& health() const { return health_; }
    const std::optional<std::string>& autoEnableActivity() const { return autoEnableActivity_; }
    const std::optional<std::string>& autoEnableError() const { return autoEnableError_; }
    // Not published.
    bool isAutoEnabling() const { return isAutoEnabling_; }
    bool isRegistering() const { return isRegistering_; }
    bool isMonitoring() const { return monitorTask_ != nullptr; }
    bool pausedForSleep() const { return pausedForSleep_; }
    int outdatedRestartAttempts() const { return outdatedRestartAttempts_; }
    const std::optional<std::string>& observedHealthSummary() const { return observedHealthSummary_; }
    // A registration the user declined is held until tryAgain(): neither the
    // automatic enabling nor registerHelper() puts the prompt up again.
    bool registrationHeld() const { return registrationHeld_; }

    void setUninstalling(bool v);
    // The uninstall succeeded: stops the monitor, publishes the helper as
    // offline with `reason` and ends the uninstalling flag.
    void markUninstalled(std::string reason);

    // Reads the service manager on the GUI thread: for one-off reads where
    // the next step needs the answer at once.
    void refreshInstallState();
    // The same read on the offloader (a bus call may take seconds); `done`
    // runs on the GUI thread with the state published. Polls use this.
    void refreshInstallStateOffThread(std::function<void()> done = {});
    void registerHelper();
    void reconcileAfterAppUpdate(std::function<void()> done = {});
    void repairHelper(std::function<void()> done = {});
    void restartHelper(std::function<void()> done = {});
    // Runs until the helper is enabled and online or `task` is cancelled.
    void autoEnableHelper(std::shared_ptr<Task> task, std::function<void()> done = {});
    // "Try again" after a declined password prompt.
    void tryAgain();

    void startMonitoring();
    // The uninstall stops the monitor and reports the helper's end itself.
    void stopMonitoring();
    void setOffline(std::string reason);
    void refreshConnection(double timeout, std::function<void()> done = {});
    void restartOutdatedHelper(const std::string& reason, std::function<void()> done = {});

signals:
    void stateChanged();
    void connectionChanged();
    void isUninstallingChanged();
    void isRepairingChanged();
    void isRestartingChanged();
    void healthChanged();
    void autoEnableActivityChanged();
    void autoEnableErrorChanged();

private:
    using Done = std::function<void()>;
    void setState(InstallState s);
    void applyServiceStatus(ServiceStatus status);
    void setConnection(ConnectionState c);
    void setRepairing(bool v);
    void setRestarting(bool v);
    void setHealth(std::optional<protocol::HelperHealthStatus> h);
    void setAutoEnableActivity(std::optional<std::string> a);
    void setAutoEnableError(std::optional<std::string> e);
    void log(bool isError, const std::string& line);
    void offloadStatus(std::function<Status()> work, std::function<void(Status)> done);

    void repairPing(int failures, Done done);
    void repairFinishWithFailure(const Error& e, Done done);
    void repairEnd(Done done);
    void autoEnablePass(std::shared_ptr<Task> task, Done done);
    void autoEnableNext(std::shared_ptr<Task> task, Done done);
    void autoEnableFinish(Done done);
    void installPowerObservers();
    void monitorPass(std::shared_ptr<Task> task);
    void probeHealthIfDue(Done done);
    void checkHelperVersion(const std::string& version, Done done);

    Dependencies deps_;

    InstallState state_;
    ConnectionState connection_;
    bool isUninstalling_ = false;
    bool isUninstalled_ = false;
    bool isRepairing_ = false;
    bool isRestarting_ = false;
    std::optional<protocol::HelperHealthStatus> health_;
    std::optional<std::string> autoEnableActivity_;
    std::optional<std::string> autoEnableError_;
    bool isAutoEnabling_ = false;
    bool isRegistering_ = false;
    std::optional<std::string> observedHealthSummary_;
    std::shared_ptr<Task> monitorTask_;
    bool pausedForSleep_ = false;
    bool powerObserversInstalled_ = false;
    std::optional<runtime::WallTime> lastHealthProbe_;
    int outdatedRestartAttempts_ = 0;
    std::optional<runtime::WallTime> lastOutdatedRestartAttempt_;
    bool registrationHeld_ = false;
    // Per run of the automatic enabling.
    std::optional<runtime::WallTime> autoLastAttempt_;
    bool autoLoginItemsOpened_ = false;
};

}  // namespace tr::app
