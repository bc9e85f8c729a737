/*
 * Keeps the table of roots and the set of observed folders up to date, and turns menu actions into
 * links for the application. Startup, mount events and a repeating fallback timer all go through
 * requestRootRefresh, where a gate decides whether a fetch starts. The fetch runs on a worker, and
 * applyRoots checks and stores its result back on the event loop. Actions resolve their paths
 * against the same table; the snapshot ones ask the helper for a ticket before the link is opened.
 * Callbacks from other threads check alive_ and then post to the event loop, so the host's state
 * is changed on one thread.
 */
#include "findersync/host/FinderSyncHost.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cmath>

#include <QMetaObject>
#include <QPointer>

#include "findersync/core/FinderLinks.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/safefs/Utf8Lossy.hpp"

namespace tr::findersync {

namespace {

// Gives the kind with its payload in brackets: duplicateMountPath with the text "/mnt/a" reads
// "duplicateMountPath(/mnt/a)", and an int payload is written in decimal.
std::string policyErrorText(const volumes::FinderRootPolicyError& e) {
    using K = volumes::FinderRootPolicyError::Kind;
    const char* name = "";
    switch (e.kind) {
        case K::malformedMountPath: name = "malformedMountPath"; break;
        case K::duplicateMountPath: name = "duplicateMountPath"; break;
        case K::missingVolumeUUID: name = "missingVolumeUUID"; break;
        case K::disallowedObservedPath: name = "disallowedObservedPath"; break;
        case K::tooManyObservedPaths: name = "tooManyObservedPaths"; break;
    }
    std::string value = std::holds_alternative<int>(e.payload) ? std::to_string(std::get<int>(e.payload))
                                                               : std::get<std::string>(e.payload);
    return std::string(name) + "(" + value + ")";
}

}  // namespace

FinderSyncHost::FinderSyncHost(FinderHostServices services, FinderDiagnostics& diagnostics, runtime::Clock& clock,
                               PathResolver resolver, QObject* parent)
    : QObject(parent), services_(std::move(services)), diagnostics_(diagnostics), clock_(clock),
      roots_(std::move(resolver)) {}

FinderSyncHost::~FinderSyncHost() {
    *alive_ = false;
    // alive_ is cleared before the alarms are cancelled, so a callback that starts in the meantime
    // returns without posting.
    if (fallback_) fallback_->cancel();
    for (auto& a : settles_) a->cancel();
}

void FinderSyncHost::log(const std::string& line) {
    if (services_.log) services_.log(line);
    else oslog::write("com.brambleoak.tessarune.findersync", "sync", oslog::Level::notice, line);
}

template <class T>
void FinderSyncHost::callHelper(std::function<T()> call, std::function<void(T)> done) {
    // Two guards for two threads: the worker reads the shared flag, because a QPointer may only be
    // relied on in the object's own thread, and the posted block checks self there. A done
    // callback may therefore capture a bare this, since it is skipped once the host is gone.
    QPointer<FinderSyncHost> self(this);
    auto alive = alive_;
    services_.runHelperCall([self, alive, call = std::move(call), done = std::move(done)]() mutable {
        // The result is held by a shared pointer so that the posted block can be copied without
        // copying the result, and done can still move it out.
        auto result = std::make_shared<T>(call());
        if (!*alive) return;
        QMetaObject::invokeMethod(
            self.data(), [self, done = std::move(done), result] { if (self) done(std::move(*result)); },
            Qt::QueuedConnection);
    });
}

void FinderSyncHost::start() {
    log("FinderSync launched");
    diagnostics_.record("extension-launched");
    requestRootRefresh("startup");
    // The interval is drawn once per launch, and armFallback reuses it for each later round.
    // Without a random source the midpoint 0.5 is used.
    double u = services_.randomUnit ? services_.randomUnit() : 0.5;
    double seconds = volumes::FinderRootRefreshSchedule::fallbackInterval(u);
    armFallback(std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds)));
    // The cast drops the fraction, so an interval of 90.7 s is recorded as "90" while the alarm
    // uses the full value.
    diagnostics_.record("root-fallback-scheduled", {{"seconds", std::to_string(int64_t(seconds))}});
}

void FinderSyncHost::armFallback(runtime::Duration interval) {
    QPointer<FinderSyncHost> self(this);
    auto alive = alive_;
    // The alarm is rearmed by hand after it fires. That happens in the posted block, so fallback_
    // is replaced on the event loop and not on the clock's thread.
    fallback_ = clock_.afterBootDelay(interval, [self, alive, interval] {
        if (!*alive) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, interval] {
                if (!self) return;
                self->requestRootRefresh("fallback-timer");
                self->armFallback(interval);
            },
            Qt::QueuedConnection);
    });
}

// The second request catches what the helper reports only after the mount has settled. Several
// events close together each add their own alarm, and the gate handles requests that overlap.
void FinderSyncHost::mountEvent(const std::string& trigger) {
    requestRootRefresh(trigger);
    QPointer<FinderSyncHost> self(this);
    auto alive = alive_;
    auto alarm = clock_.afterBootDelay(std::chrono::seconds(2), [self, alive] {
        if (!*alive) return;
        QMetaObject::invokeMethod(
            self.data(), [self] { if (self) self->requestRootRefresh("mount-settle"); }, Qt::QueuedConnection);
    });
    // Only the latest settle alarms can still be pending.
    if (settles_.size() > 16) settles_.erase(settles_.begin());
    // Fired alarms stay in the list until pushed out. The size is tested before the push, so the
    // list holds at most 17: at 17 the oldest goes, leaving 16, and the new one is added.
    settles_.push_back(std::move(alarm));
}

void FinderSyncHost::requestRootRefresh(const std::string& trigger) {
    // No id means nothing starts now, and this trigger's name is not logged; a follow-up that
    // finish() asks for runs as "coalesced".
    if (auto id = gate_.request()) performRootRefresh(trigger, *id);
}

void FinderSyncHost::performRootRefresh(const std::string& trigger, uint64_t id) {
    log("root refresh " + std::to_string(id) + " starting trigger=" + trigger);
    diagnostics_.record("root-refresh-start", {{"id", std::to_string(id)}, {"trigger", trigger}});
    // Copied so that the worker calls its own function object and does not reach into services_
    // while the host may be going away.
    auto fetch = services_.finderSyncRoots;
    callHelper<Result<std::vector<FinderSyncRoot>>>([fetch] { return fetch(); },
                                                    [this, id](auto result) { applyRoots(id, result); });
}

// Every way out must call finishRootRefresh with this id, or the gate would go on counting the
// refresh as active. After a failure or a refusal the earlier roots and observed folders stay in
// force.
void FinderSyncHost::applyRoots(uint64_t id, const Result<std::vector<FinderSyncRoot>>& result) {
    const std::string ids = std::to_string(id);
    if (!result) {
        log("root refresh " + ids + " failed: " + result.error().localizedDescription());
        diagnostics_.record("root-refresh-failed", {{"id", ids}, {"error", diagnosticErrorName(result.error())}});
        return finishRootRefresh(id);
    }
    auto byMount = volumes::FinderRootPolicy::rootsByMount(*result);
    // Both checks run before anything is stored, so a payload refused by either one changes
    // neither the table nor the observed set. If both refuse, the first refusal is reported.
    auto paths = volumes::FinderRootPolicy::observedPaths(*result);
    const volumes::FinderRootPolicyError* refusal = std::get_if<volumes::FinderRootPolicyError>(&byMount);
    if (!refusal) refusal = std::get_if<volumes::FinderRootPolicyError>(&paths);
    if (refusal) {
        const std::string text = policyErrorText(*refusal);
        log("root refresh " + ids + " rejected unsafe helper payload: " + text);
        diagnostics_.record("root-refresh-rejected", {{"id", ids}, {"error", text}});
        return finishRootRefresh(id);
    }
    roots_.replace(std::move(std::get<0>(byMount)));
    auto observed = std::move(std::get<0>(paths));
    // The table above is replaced on each accepted refresh, but listeners hear of it only when the
    // observed set differs.
    if (observed != observed_) {
        std::vector<std::string> dropped;
        // std::set keeps both ranges sorted, as set_difference requires. Going from {/a, /b, /c}
        // to {/b, /d} drops /a and /c; the new /d is announced only through rootsPublished.
        std::set_difference(observed_.begin(), observed_.end(), observed.begin(), observed.end(),
                            std::back_inserter(dropped));
        // Stored before ended_ and the signal run, so a listener that calls observed() gets the
        // new set.
        observed_ = std::move(observed);
        if (ended_)
            for (const auto& folder : dropped) ended_(folder);
        emit rootsPublished();
    }
    // Here "roots" counts observed folders and "volumes" counts the helper's entries, so the two
    // numbers can differ.
    log("root refresh " + ids + " finished roots=" + std::to_string(observed_.size()) +
        " volumes=" + std::to_string(result->size()));
    diagnostics_.record("root-refresh-finished", {{"id", ids},
                                                  {"roots", std::to_string(observed_.size())},
                                                  {"volumes", std::to_string(result->size())}});
    finishRootRefresh(id);
}

void FinderSyncHost::finishRootRefresh(uint64_t id) {
    // The next refresh reports back through a queued call, so a chain of refreshes does not nest
    // on the stack.
    if (auto next = gate_.finish(id)) performRootRefresh("coalesced", *next);
}

void FinderSyncHost::perform(FinderAction action, const std::vector<std::string>& paths,
                             const std::optional<SessionEnvironment>& session) {
    // The single-item actions below call paths.front(), which needs at least one path.
    if (paths.empty()) return;
    switch (action) {
        case FinderAction::restoreVersion:
        case FinderAction::browseHistory:
        case FinderAction::createFolderSnapshot: {
            // These three actions use the first path and ignore the rest. A path that does not
            // resolve ends the action without a message.
            auto resolved = roots_.resolve(paths.front());
            if (!resolved) return;
            if (!isValidUTF8(*resolved)) {
                log("a link carries text only; ignored a path that is not UTF-8");
                return;
            }
            // Only the versions link asks for the application to be activated; restoreVersion and
            // browseHistory produce the same link.
            if (action == FinderAction::createFolderSnapshot) handOff("snapshot", *resolved, false, session);
            else handOff("versions", *resolved, true, session);
            return;
        }
        case FinderAction::createSnapshots: {
            auto batch = snapshotBatch(roots_, paths);
            // One ineligible item refuses the whole selection. Its path is made valid UTF-8 first,
            // because the diagnostics file drops a record it cannot encode.
            if (batch.invalidPath) {
                log("snapshot selection changed to an ineligible item");
                diagnostics_.record("snapshot-selection-invalid", {{"path", decodeUTF8Lossy(*batch.invalidPath)}});
                return;
            }
            if (batch.paths.empty()) return;
            auto json = encodePaths(batch.paths);
            if (!json) {
                log("could not encode multi-volume snapshot request");
                diagnostics_.record("snapshot-batch-encode-failed", {{"pathCount", std::to_string(batch.paths.size())}});
                return;
            }
            handOffBatch(*json, session);
            return;
        }
    }
}

// Opens a versions link at once, within the call. A snapshot link waits for the helper's ticket,
// so it is opened later from the event loop.
void FinderSyncHost::handOff(const std::string& action, const std::string& path, bool activates,
                             const std::optional<SessionEnvironment>& session) {
    // Everything the link needs is captured by value, since the caller's references are gone by
    // the time a ticket arrives.
    auto open = [this, action, path, activates, session](std::optional<std::string> ticket) {
        const std::string link = action == "snapshot" ? snapshotLink(path, ticket) : versionsLink(path);
        if (!services_.openLink(link, activates, session)) log("open " + action + " failed: nobody took the link");
    };
    if (action != "snapshot") return open(std::nullopt);
    auto issue = services_.issueTicket;
    callHelper<Result<std::string>>([issue, action, path] { return issue(action, path); },
                                    [this, action, open](Result<std::string> ticket) {
                                        if (!ticket) {
                                            log("could not authorize " + action + ": " +
                                                ticket.error().localizedDescription());
                                            diagnostics_.record("action-ticket-failed",
                                                                {{"action", action},
                                                                 {"error", diagnosticErrorName(ticket.error())}});
                                            // A failed ticket does not stop the action: the link
                                            // is opened without one.
                                            return open(std::nullopt);
                                        }
                                        open(*ticket);
                                    });
}

// The same JSON text goes into the ticket request and the link. As in handOff, a failed ticket is
// recorded and the link still goes out, with no ticket value.
void FinderSyncHost::handOffBatch(const std::string& pathsJSON, const std::optional<SessionEnvironment>& session) {
    auto issue = services_.issueTicket;
    callHelper<Result<std::string>>(
        [issue, pathsJSON] { return issue("snapshots", pathsJSON); },
        [this, pathsJSON, session](Result<std::string> ticket) {
            std::optional<std::string> value;
            if (ticket) {
                value = *ticket;
            } else {
                log("could not authorize snapshot batch: " + ticket.error().localizedDescription());
                diagnostics_.record("action-ticket-failed",
                                    {{"action", "snapshots"}, {"error", diagnosticErrorName(ticket.error())}});
            }
            if (!services_.openLink(snapshotsLink(pathsJSON, value), false, session)) {
                log("snapshot batch open failed: nobody took the link");
                // There is no Error object here, so the name is written out in the domain:code
                // shape that diagnosticErrorName gives.
                diagnostics_.record("snapshot-batch-open-failed", {{"error", "com.brambleoak.tessarune.findersync:open"}});
            }
        });
}

}  // namespace tr::findersync
