/*
 * Keeps the published registration and connection state in step with the service manager and the
 * helper's answers. Each operation is a chain of callbacks that ends by calling its `done`, and
 * boolean flags keep operations from overlapping: repair, restart and registration turn a call
 * away, while automatic enabling waits and tries again. The monitor loops through a status read, a
 * ping, a health probe and a version check, and that last step may ask an outdated helper to
 * restart. A repair takes the monitor down and starts a new one when it ends. Once isUninstalled_
 * is set, these paths return early.
 */
#include "app/core/helper/HelperManager.hpp"

#include <fmt/format.h>

#include "shared/core/OSLog.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;

constexpr double kPingTimeout = 5;
constexpr auto kPollInterval = 5s;
constexpr auto kHealthSpacing = 60s;
constexpr double kHealthTimeout = 5;
constexpr auto kRestartSpacing = 90s;
// Counts restart requests made without a matching version seen in between, whether or not the
// helper obeyed.
constexpr int kRestartLimit = 5;
constexpr int kRepairPings = 6;
constexpr auto kRepairPause = 1s;
constexpr auto kAutoEnablePause = 2s;
constexpr auto kAutoEnableRegisterSpacing = 5s;
constexpr double kAutoEnableConnectTimeout = 20;

const char* const kApprovalReason = "Helper requires approval in Login Items";
const char* const kRestartingReason = "Restarting helper\u2026";
const char* const kReinstalling = "Reinstalling the background helper\u2026";
const char* const kWaitingApproval = "Waiting for approval in Login Items\u2026";
const char* const kStarting = "Starting the background helper\u2026";
const char* const kRegistering = "Registering the background helper\u2026";

// Callers take this error as success, since the registration they wanted is already there. Domain
// and code must both match, as a code has meaning only within its domain.
bool alreadyRegistered(const Status& s) {
    return !s && s.error().domain == kServiceErrorDomain && s.error().code == kServiceAlreadyRegistered;
}

}  // namespace

HelperManager::HelperManager(Dependencies deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
    if (!deps_.log)
        deps_.log = [](bool isError, const std::string& line) {
            oslog::write("com.brambleoak.tessarune", "helper", isError ? oslog::Level::error : oslog::Level::notice,
                         line);
        };
}

HelperManager::~HelperManager() {
    // The loop's callbacks hold the task too, so dropping the pointer alone would not stop them;
    // cancelling does.
    if (monitorTask_) monitorTask_->cancel();
}

// ---- Published setters: every assignment notifies, equal values included.

void HelperManager::setState(InstallState s) {
    state_ = std::move(s);
    emit stateChanged();
}

void HelperManager::setConnection(ConnectionState c) {
    // Any change, a new version text included, makes the next health probe due at once. Publishing
    // an equal value, as each successful ping of an unchanged helper does, keeps the 60 s spacing.
    if (!(c == connection_)) lastHealthProbe_.reset();
    connection_ = std::move(c);
    emit connectionChanged();
}

void HelperManager::setUninstalling(bool v) {
    isUninstalling_ = v;
    emit isUninstallingChanged();
}

void HelperManager::markUninstalled(std::string reason) {
    // Set first: from here on applyServiceStatus() ignores late status reads, so an answer still
    // on its way cannot replace the state published below.
    isUninstalled_ = true;
    stopMonitoring();
    // Uninstalled is the one state from now on, whatever the service
    // manager still lists: the status line says it once.
    setState({InstallState::Kind::notRegistered, {}});
    setConnection(ConnectionState::offline(std::move(reason)));
    setUninstalling(false);
}

void HelperManager::setRepairing(bool v) {
    isRepairing_ = v;
    emit isRepairingChanged();
}

void HelperManager::setRestarting(bool v) {
    isRestarting_ = v;
    emit isRestartingChanged();
}

void HelperManager::setHealth(std::optional<protocol::HelperHealthStatus> h) {
    health_ = std::move(h);
    emit healthChanged();
}

void HelperManager::setAutoEnableActivity(std::optional<std::string> a) {
    autoEnableActivity_ = std::move(a);
    emit autoEnableActivityChanged();
}

void HelperManager::setAutoEnableError(std::optional<std::string> e) {
    autoEnableError_ = std::move(e);
    emit autoEnableErrorChanged();
}

void HelperManager::log(bool isError, const std::string& line) { deps_.log(isError, line); }

void HelperManager::offloadStatus(std::function<Status()> work, std::function<void(Status)> done) {
    deps_.offloader.call<Status>(this, std::move(work), std::move(done));
}

// ---- Registration

void HelperManager::refreshInstallState() { applyServiceStatus(deps_.service.status()); }

void HelperManager::refreshInstallStateOffThread(std::function<void()> done) {
    auto& service = deps_.service;
    // The worker captures only the service, not the manager, so no field is touched off the GUI
    // thread; the result is applied in the second callback.
    deps_.offloader.call<ServiceStatus>(this, [&service] { return service.status(); },
                                        [this, done](ServiceStatus s) {
                                            applyServiceStatus(s);
                                            if (done) done();
                                        });
}

void HelperManager::applyServiceStatus(ServiceStatus status) {
    if (isUninstalled_) return;
    switch (status) {
    case ServiceStatus::notRegistered:
    case ServiceStatus::notFound: setState({InstallState::Kind::notRegistered, {}}); break;
    case ServiceStatus::enabled: setState({InstallState::Kind::enabled, {}}); break;
    case ServiceStatus::requiresApproval: setState({InstallState::Kind::requiresApproval, {}}); break;
    case ServiceStatus::unknown: setState(InstallState::error("Unknown service status")); break;
    }
}

void HelperManager::registerHelper() {
    // Registering during an uninstall would enable the helper again while
    // its state is being deleted.
    // A dismissed password prompt stays dismissed until the user asks again.
    if (isUninstalling_ || isUninstalled_ || isRegistering_ || registrationHeld_) return;
    // Read synchronously, because the choice below must rest on the current status and not on the
    // last poll.
    refreshInstallState();
    // An enabled service that does not answer needs more than a second registration; the repair
    // unregisters it first. A connection still unknown, as before the first ping, also counts as
    // not online.
    if (state_.kind == InstallState::Kind::enabled && !connection_.isOnline()) {
        repairHelper();
        return;
    }
    // Set before the work leaves the thread, so that neither a second call nor an automatic pass
    // registers again while this one is pending.
    isRegistering_ = true;
    auto& service = deps_.service;
    offloadStatus([&service] { return service.registerService(); },
                  [this](Status result) {
                      isRegistering_ = false;
                      // An existing registration counts as success, but only a fresh one that
                      // needs approval opens the settings window.
                      if (result || alreadyRegistered(result)) {
                          refreshInstallState();
                          if (result && state_.kind == InstallState::Kind::requiresApproval)
                              deps_.service.openLoginItemsSettings();
                          refreshConnection(kPingTimeout);
                          return;
                      }
                      if (isAuthorizationDeclined(result.error())) registrationHeld_ = true;
                      // Set without a status read after it, since applyServiceStatus() would
                      // replace the message; the next read does so.
                      setState(InstallState::error("register failed: " + result.error().localizedDescription()));
                  });
}

void HelperManager::reconcileAfterAppUpdate(std::function<void()> done) {
    if (!done) done = [] {};
    // The build, not the version, decides whether there is work. With "41" stored and "42"
    // running, an enabled helper is repaired and "42" is then stored; the next launch of "42"
    // returns at once.
    const std::string build = deps_.appBuild.empty() ? "0" : deps_.appBuild;
    const auto stored = deps_.preferences.stringValue(kReconciledBuildKey);
    if (stored && *stored == build) {
        done();
        return;
    }
    // Recorded even when the repair fails or is turned away, so a build is reconciled once and not
    // at every launch.
    auto record = [this, build, done] {
        deps_.preferences.setString(kReconciledBuildKey, build);
        done();
    };
    refreshInstallState();
    switch (state_.kind) {
    case InstallState::Kind::notRegistered:
        // A stored build means an earlier one ran here, so the registration is put back. On a
        // first launch nothing is stored and the build is recorded without registering. The
        // registration is not waited for.
        if (stored) registerHelper();
        record();
        break;
    case InstallState::Kind::enabled: repairHelper(record); break;
    default: record(); break;
    }
}

// ---- Repair and restart

void HelperManager::repairHelper(std::function<void()> done) {
    if (!done) done = [] {};
    // A repair during an uninstall would enable the helper again while the
    // uninstall deletes its state.
    if (isRepairing_ || isUninstalling_ || isUninstalled_) {
        done();
        return;
    }
    setRepairing(true);
    // The monitor would otherwise go on polling a service that is being replaced. repairEnd()
    // starts a new one, so each way out below must lead there.
    if (monitorTask_) {
        monitorTask_->cancel();
        monitorTask_.reset();
    }
    setConnection({});
    deps_.helper.invalidateAllConnections([this, done] {
        refreshInstallState();
        auto registerStep = [this, done] {
            auto& service = deps_.service;
            offloadStatus([&service] { return service.registerService(); },
                          [this, done](Status registered) {
                              if (!registered) {
                                  repairFinishWithFailure(registered.error(), done);
                                  return;
                              }
                              refreshInstallState();
                              // A helper awaiting approval cannot be expected to answer, so the
                              // repair ends here without spending its pings.
                              if (state_.kind == InstallState::Kind::requiresApproval) {
                                  deps_.service.openLoginItemsSettings();
                                  setConnection(ConnectionState::offline(kApprovalReason));
                                  repairEnd(done);
                                  return;
                              }
                              repairPing(0, done);
                          });
        };
        // Nothing to unregister in these two cases, so that call is skipped; its failure would end
        // the repair before registering.
        auto status = deps_.service.status();
        if (status == ServiceStatus::notRegistered || status == ServiceStatus::notFound) {
            registerStep();
            return;
        }
        auto& service = deps_.service;
        offloadStatus([&service] { return service.unregisterService(); },
                      [this, done, registerStep](Status unregistered) {
                          if (!unregistered) {
                              repairFinishWithFailure(unregistered.error(), done);
                              return;
                          }
                          registerStep();
                      });
    });
}

// Calls itself through the callbacks until a ping succeeds or the sixth fails. `failures` counts
// those before this ping. If each ping uses its full 5 s, the pings and the six pauses of 1 s take
// about 36 s, as the pause also follows the last failure.
void HelperManager::repairPing(int failures, Done done) {
    deps_.helper.pingVersion(kPingTimeout, [this, failures, done](Result<std::string> version) {
        if (version) {
            setConnection(ConnectionState::online(*version));
            repairEnd(done);
            return;
        }
        Error last = version.error();
        // Connections are dropped after each failure, so the next ping does not reuse one that led
        // to the old process.
        deps_.helper.invalidateAllConnections([this, failures, done, last] {
            auto pause = Task::make();
            pause->pause(deps_.clock, kRepairPause, this, [this, failures, done, last] {
                int n = failures + 1;
                if (n == kRepairPings) {
                    setConnection(ConnectionState::offline(last.localizedDescription()));
                    repairEnd(done);
                    return;
                }
                repairPing(n, done);
            });
        });
    });
}

void HelperManager::repairFinishWithFailure(const Error& e, Done done) {
    // Read first, error second: in the other order the status read would overwrite the message.
    refreshInstallState();
    setState(InstallState::error("re-registration failed: " + e.localizedDescription()));
    setConnection(ConnectionState::offline(e.localizedDescription()));
    repairEnd(done);
}

// The common end of every repair that got past the guard. The flag is cleared before `done` runs,
// so the caller may start another operation from it; the new monitor's first pass is posted and
// therefore comes later.
void HelperManager::repairEnd(Done done) {
    startMonitoring();
    setRepairing(false);
    done();
}

void HelperManager::restartHelper(std::function<void()> done) {
    if (!done) done = [] {};
    if (isRestarting_ || isUninstalling_ || isUninstalled_ || isRepairing_) {
        done();
        return;
    }
    setRestarting(true);
    // The answer is ignored: a helper that refused or could not be reached still has its
    // connections dropped and is shown as offline. The monitor's next successful ping publishes it
    // as online again.
    deps_.helper.requestQuit([this, done](Result<bool>) {
        deps_.helper.invalidateAllConnections([this, done] {
            setConnection(ConnectionState::offline(kRestartingReason));
            setRestarting(false);
            done();
        });
    });
}

// ---- Automatic enabling

void HelperManager::autoEnableHelper(std::shared_ptr<Task> task, std::function<void()> done) {
    if (!done) done = [] {};
    // One run at a time: a second caller gets its `done` at once while the first run goes on with
    // its own task.
    if (isAutoEnabling_) {
        done();
        return;
    }
    if (isUninstalled_) {
        task->finish();
        done();
        return;
    }
    isAutoEnabling_ = true;
    refreshInstallState();
    if (state_.kind == InstallState::Kind::enabled && connection_.isOnline()) {
        task->finish();
        autoEnableFinish(done);
        return;
    }
    // Cleared for each run, so the first registration need not wait and the settings window may
    // open once more.
    autoLastAttempt_.reset();
    autoLoginItemsOpened_ = false;
    autoEnablePass(std::move(task), std::move(done));
}

void HelperManager::tryAgain() {
    registrationHeld_ = false;
    // Without this the next pass could still sit out the rest of the 5 s spacing. Nothing is
    // started here; a running pass or a later call does the registering.
    autoLastAttempt_.reset();
}

void HelperManager::autoEnableFinish(Done done) {
    isAutoEnabling_ = false;
    setAutoEnableActivity(std::nullopt);
    done();
}

// Schedules exactly one further pass on the same task. A branch of autoEnablePass() that continues
// from a callback must return, not break, or two chains of passes would run side by side.
void HelperManager::autoEnableNext(std::shared_ptr<Task> task, Done done) {
    task->pause(deps_.clock, kAutoEnablePause, this, [this, task, done] { autoEnablePass(task, done); });
}

void HelperManager::autoEnablePass(std::shared_ptr<Task> task, Done done) {
    if (task->isCancelled() || isUninstalled_) {
        task->finish();
        autoEnableFinish(done);
        return;
    }
    // Another operation owns the registration for now, so this pass only waits and looks again in
    // 2 s.
    if (isRepairing_ || isRestarting_ || isUninstalling_) {
        setAutoEnableActivity(kReinstalling);
        autoEnableNext(task, done);
        return;
    }
    refreshInstallState();
    if (state_.kind == InstallState::Kind::enabled && connection_.isOnline()) {
        task->finish();
        autoEnableFinish(done);
        return;
    }
    switch (state_.kind) {
    case InstallState::Kind::requiresApproval:
        setAutoEnableActivity(kWaitingApproval);
        // Opened once in a run; the passes return every 2 s and would otherwise bring the window
        // up each time.
        if (!autoLoginItemsOpened_) deps_.service.openLoginItemsSettings();
        autoLoginItemsOpened_ = true;
        break;
    case InstallState::Kind::enabled:
        setAutoEnableActivity(kStarting);
        // The next pass is scheduled when the ping has answered, so a slow start is not met with
        // overlapping pings.
        refreshConnection(kAutoEnableConnectTimeout, [this, task, done] {
            if (connection_.isOnline()) {
                task->finish();
                autoEnableFinish(done);
                return;
            }
            autoEnableNext(task, done);
        });
        return;
    // After the fresh read above, this kind can only come from an unknown service status; the
    // passes go on in case it changes.
    case InstallState::Kind::error: setAutoEnableActivity(std::nullopt); break;
    case InstallState::Kind::notRegistered: {
        // A declined password prompt is not put up again every five seconds.
        if (registrationHeld_ || isRegistering_) break;
        const auto now = deps_.clock.now();
        // With passes about 2 s apart, an attempt at 0 s that fails at once is skipped at 2 s and
        // 4 s and repeated at 6 s. The spacing runs from the start of an attempt, so a slow one
        // may be followed by another at the next pass.
        if (autoLastAttempt_ && now - *autoLastAttempt_ < kAutoEnableRegisterSpacing) break;
        autoLastAttempt_ = now;
        setAutoEnableActivity(kRegistering);
        isRegistering_ = true;
        auto& service = deps_.service;
        offloadStatus([&service] { return service.registerService(); },
                      [this, task, done](Status result) {
                          isRegistering_ = false;
                          if (result || alreadyRegistered(result)) {
                              setAutoEnableError(std::nullopt);
                              refreshInstallState();
                          } else {
                              setAutoEnableError(result.error().localizedDescription());
                              if (isAuthorizationDeclined(result.error())) registrationHeld_ = true;
                          }
                          autoEnableNext(task, done);
                      });
        return;
    }
    }
    autoEnableNext(task, done);
}

// ---- Monitor, connection, health and version

void HelperManager::installPowerObservers() {
    // Called by every startMonitoring(), but subscribes once; a second subscription would handle
    // each sleep and wake twice.
    if (powerObserversInstalled_ || !deps_.power) return;
    powerObserversInstalled_ = true;
    // The subscription may outlive the manager, so the callback holds a guarded pointer and tests
    // it first.
    QPointer<HelperManager> self(this);
    deps_.power->subscribe([self](bool sleeping) {
        if (!self) return;
        if (sleeping) {
            // A monitor that was not running before the sleep leaves pausedForSleep_ unset and so
            // is not started by the wake.
            if (!self->monitorTask_) return;
            self->log(false, "system sleeping, pausing helper poll");
            self->pausedForSleep_ = true;
            self->monitorTask_->cancel();
            self->monitorTask_.reset();
        } else {
            if (!self->pausedForSleep_) return;
            self->log(false, "system woke, resuming helper poll");
            // Makes the first successful ping after waking read the health anew, whatever the 60 s
            // spacing says.
            self->lastHealthProbe_.reset();
            self->startMonitoring();
        }
    });
}

void HelperManager::startMonitoring() {
    installPowerObservers();
    pausedForSleep_ = false;
    if (monitorTask_ || isUninstalled_) return;
    auto task = Task::make();
    // The loop carries its own task instead of reading monitorTask_. A cancelled loop therefore
    // ends by itself even if a new monitor has already taken the field.
    monitorTask_ = task;
    postToGui(this, [this, task] { monitorPass(task); });
}

void HelperManager::stopMonitoring() {
    if (!monitorTask_) return;
    monitorTask_->cancel();
    monitorTask_.reset();
}

void HelperManager::setOffline(std::string reason) { setConnection(ConnectionState::offline(std::move(reason))); }

void HelperManager::monitorPass(std::shared_ptr<Task> task) {
    if (task->isCancelled() || isUninstalled_) {
        task->finish();
        return;
    }
    refreshInstallStateOffThread([this, task] {
        // Tested again because the monitor may have been stopped while the status read was on the
        // offloader; a ping now would publish over what the stopper set.
        if (task->isCancelled()) return task->finish();
        refreshConnection(kPingTimeout, [this, task] {
            // The 5 s run from the end of a pass, so passes never overlap and a slow answer only
            // stretches the period.
            task->pause(deps_.clock, kPollInterval, this, [this, task] { monitorPass(task); });
        });
    });
}

void HelperManager::refreshConnection(double timeout, std::function<void()> done) {
    if (!done) done = [] {};
    // A ping after the uninstall would publish a state nothing may act on.
    if (isUninstalled_) return done();
    deps_.helper.pingVersion(timeout, [this, done](Result<std::string> version) {
        if (!version) {
            setConnection(ConnectionState::offline(version.error().localizedDescription()));
            // Health belongs to a helper that answers; keeping it would show an old report beside
            // an offline connection.
            setHealth(std::nullopt);
            done();
            return;
        }
        const std::string v = *version;
        setConnection(ConnectionState::online(v));
        // The chain is ping, health, version, and `done` runs after the last of them, which is
        // what holds the monitor's next pause back.
        probeHealthIfDue([this, v, done] { checkHelperVersion(v, done); });
    });
}

void HelperManager::probeHealthIfDue(Done done) {
    if (lastHealthProbe_ && deps_.clock.now() - *lastHealthProbe_ < kHealthSpacing) {
        done();
        return;
    }
    deps_.helper.helperHealth(kHealthTimeout, [this, done](Result<protocol::HelperHealthStatus> h) {
        if (!h) {
            log(false, "health probe not delivered, keeping last known status: " + h.error().localizedDescription());
            done();
            return;
        }
        // Stamped only when a report arrives, so a failed probe is tried again at the next
        // successful ping while the old report stays published.
        lastHealthProbe_ = deps_.clock.now();
        // Must be taken before the report is moved into setHealth() on the next line.
        auto summary = h->problemSummary();
        setHealth(std::move(*h));
        // Logs changes only: a helper that stays degraded for the same reason is logged once, and
        // a healthy first report logs nothing because the remembered summary starts empty.
        if (summary != observedHealthSummary_) {
            observedHealthSummary_ = summary;
            log(false, summary ? "helper health degraded: " + *summary : std::string("helper health recovered"));
        }
        done();
    });
}

void HelperManager::checkHelperVersion(const std::string& version, Done done) {
    const std::string& app = deps_.appVersion;
    if (app.empty()) {
        done();
        return;
    }
    // Plain text equality: "1.2" and "1.2.0" differ, and a helper newer than the application is
    // restarted too. A match gives the helper its full five attempts back.
    if (version == app) {
        outdatedRestartAttempts_ = 0;
        done();
        return;
    }
    restartOutdatedHelper("helper " + version + " does not match app " + app, done);
}

void HelperManager::restartOutdatedHelper(const std::string& reason, std::function<void()> done) {
    if (!done) done = [] {};
    if (isRestarting_ || isUninstalling_ || isUninstalled_ || isRepairing_) {
        done();
        return;
    }
    const int n = outdatedRestartAttempts_;
    if (n >= kRestartLimit) {
        // The counter also remembers that the notice went out. Requests take it from 0 to 5; the
        // next mismatch finds 5, sets 6 and posts; later ones find 6 and stay silent until a
        // matching version resets it to 0.
        if (n == kRestartLimit) {
            outdatedRestartAttempts_ = kRestartLimit + 1;
            log(true, fmt::format("helper still outdated after {} restart requests ({}); giving up until relaunch",
                                  kRestartLimit, reason));
            InboxPost notice;
            notice.title = "Tessarune could not restart its background service";
            notice.message =
                "The running background service is from an earlier version and did not restart when asked. "
                "Choose Assistant, then Restart Helper, or restart your computer.";
            notice.category = NotificationCategory::failure;
            notice.importance = NotificationImportance::critical;
            notice.dedupeKey = "helperRestartFailed";
            deps_.inbox.post(notice);
        }
        done();
        return;
    }
    const auto now = deps_.clock.now();
    // The monitor reports a mismatch about every 5 s, and without the spacing the five requests
    // would be used up within half a minute.
    if (lastOutdatedRestartAttempt_ && now - *lastOutdatedRestartAttempt_ < kRestartSpacing) {
        done();
        return;
    }
    // Counted and timed before the request goes out, as restartHelper() does not report whether
    // the helper accepted it.
    outdatedRestartAttempts_ = n + 1;
    lastOutdatedRestartAttempt_ = now;
    log(false, fmt::format("restarting outdated helper (attempt {}): {}", n + 1, reason));
    restartHelper(done);
}

}  // namespace tr::app
