/*
 * Follows one restore job from its start to its terminal status and turns the helper's answers
 * into the job and outcome lines the timeline shows. A run loops through request, statusArrived
 * and pause; a failed status request detours through reconnect and backOff, and a terminal status
 * leads through ended and linger to finish. Callbacks and waits carry their own Run, whose task
 * holds the cancellation they check. current_ is the run in progress, while generation_,
 * followedJobID_ and followedMode_ outlive it, so a late answer can be judged and show() can
 * resume the job.
 */
#include "app/core/versions/RestoreMonitor.hpp"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "app/core/common/Task.hpp"
#include "app/core/versions/VersionRestore.hpp"

namespace tr::app {

namespace {

// The helper's sentence for a job it does not know. A client-side failure
// (time-out, lost connection, undecodable reply) also has code 1099 but
// never this text.
constexpr const char* kUnknownRestoreJob = "Unknown restore job";

double uniformExtra(double limit) {
    static std::mt19937_64 generator{std::random_device{}()};
    // The negated comparison also sends a NaN limit to 0; the distribution needs a range that is
    // not reversed.
    if (!(limit > 0)) return 0;
    // The distribution leaves out its upper bound, so the bound is the next double above limit and
    // the draw is then capped: limit itself can come up.
    std::uniform_real_distribution<double> extra(0, std::nextafter(limit, std::numeric_limits<double>::max()));
    return std::min(extra(generator), limit);
}

// Takes the attempt counted from 1. The text must go on starting with kInterruptedPrefix, by which
// statusArrived finds the line to take it back.
QString reconnectingText(int attempt) {
    return QStringLiteral("Restore monitoring was interrupted; the helper job may still be running. Reconnecting "
                          "(attempt %1 of %2)\u2026")
        .arg(attempt)
        .arg(RestoreMonitor::kReconnectAttempts);
}

// Fills in what the start call already tells, so the card has a job before the first status answer
// replaces it.
RestoreJobStatus placeholder(const std::string& jobID, const RestoreStart& start) {
    RestoreJobStatus status;
    status.jobID = jobID;
    status.volumeUUID = start.volumeUUID;
    status.path = start.path;
    return status;
}

// For volume UUIDs, whose letter case may differ between two sources; adoptActiveJob compares
// paths exactly.
bool sameTextIgnoringCase(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

bool isUnknownRestoreJob(const Error& error) {
    // The whole sentence must match: if its wording changed on one side only, a job that is gone
    // would be taken for a lost connection and go through all the reconnect attempts.
    return error.domain == kTessaruneErrorDomain && error.code == int64_t(TessaruneErrorCode::internalError) &&
           error.description == kUnknownRestoreJob;
}

// Shared by the pending callbacks, so it stays valid after current_ has moved on to another run.
struct RestoreMonitor::Run {
    std::string jobID;
    RestoreMode mode = RestoreMode::undetermined;
    // The value of generation_ when this run began; the two differ once startJobPolling was called
    // again.
    uint64_t generation = 0;
    int attempt = 0;  // consecutive failed status requests
    std::shared_ptr<Task> task = Task::make();
};

RestoreMonitor::RestoreMonitor(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      endpoint_(dependencies.endpoint),
      clock_(dependencies.clock),
      reveal_(std::move(dependencies.reveal)),
      randomExtra_(dependencies.randomExtra ? std::move(dependencies.randomExtra) : RandomExtra(uniformExtra)) {}

RestoreMonitor::~RestoreMonitor() {
    if (current_) current_->task->cancel();
}

void RestoreMonitor::setActiveJob(std::optional<RestoreJobStatus> job) {
    activeJob_ = std::move(job);
    emit activeJobChanged();
}

void RestoreMonitor::setRestoreMessage(std::optional<QString> text) {
    restoreMessage_ = std::move(text);
    emit restoreMessageChanged();
}

void RestoreMonitor::setRestoreError(std::optional<QString> text) {
    restoreError_ = std::move(text);
    emit restoreErrorChanged();
}

void RestoreMonitor::clearMessages() {
    setRestoreMessage(std::nullopt);
    setRestoreError(std::nullopt);
}

bool RestoreMonitor::isFollowing() const { return current_ && current_->task->isRunning(); }

bool RestoreMonitor::restoreVersion(const std::string& volumeUUID, const std::optional<std::string>& path,
                                    const std::optional<protocol::FileVersionsPayload>& payload,
                                    const protocol::FileVersion& version, bool replaceOriginal,
                                    bool takeSafetySnapshot) {
    auto start = restoreStartFor(volumeUUID, path, payload, version, replaceOriginal, takeSafetySnapshot);
    if (!start) return false;
    clearMessages();
    startRestore(*start);
    return true;
}

void RestoreMonitor::startRestore(const RestoreStart& start) {
    QPointer<RestoreMonitor> self(this);
    endpoint_.startFileRestore(start, [self, start](Result<std::string> jobID) {
        if (!self) return;
        if (!jobID) return self->setRestoreError(QString::fromStdString(jobID.error().localizedDescription()));
        // The job goes on the card before polling starts: while the timeline is hidden
        // startJobPolling returns early, and show() finds the job through activeJob_.
        self->setActiveJob(placeholder(*jobID, start));
        self->startJobPolling(*jobID, start.replaceOriginal ? RestoreMode::replace : RestoreMode::copy);
    });
}

void RestoreMonitor::startJobPolling(const std::string& jobID, RestoreMode mode) {
    if (current_) current_->task->cancel();
    current_.reset();
    // Raised even when hidden, so a late status of the previous run can no longer overwrite the
    // card.
    ++generation_;
    followedJobID_ = jobID;
    followedMode_ = mode;
    // A job started while the timeline is away is followed once it shows.
    if (hidden_) return;
    auto run = std::make_shared<Run>();
    run->jobID = jobID;
    run->mode = mode;
    run->generation = generation_;
    current_ = run;
    request(run);
}

void RestoreMonitor::hide() {
    hidden_ = true;
    // generation_ stays as it is, so a status already asked for still updates the job while the
    // timeline is away.
    if (current_) current_->task->cancel();
    current_.reset();
}

void RestoreMonitor::show() {
    hidden_ = false;
    if (isFollowing() || !activeJob_) return;
    if (activeJob_->isTerminal()) return setActiveJob(std::nullopt);
    // The mode is known only for the job last followed. Another job on the card ends with the
    // neutral text and no reveal.
    const auto mode = activeJob_->jobID == followedJobID_ ? followedMode_ : RestoreMode::undetermined;
    startJobPolling(activeJob_->jobID, mode);
}

std::shared_ptr<Task> RestoreMonitor::adoptActiveJob(const std::string& volumeUUID,
                                                     const std::optional<std::string>& path) {
    auto task = Task::make();
    if (activeJob_) {
        // Nothing is asked while a job is shown; the caller gets a task that has already finished.
        task->finish();
        return task;
    }
    QPointer<RestoreMonitor> self(this);
    endpoint_.activeRestoreJobs([self, task, volumeUUID, path](Result<std::vector<RestoreJobStatus>> jobs) {
        task->finish();
        if (!self || task->isCancelled() || !jobs || !path) return;
        // A job shown meanwhile (a restore started while the list was asked for) stays.
        if (self->activeJob_) return;
        for (const auto& job : *jobs) {
            // The first match in the helper's order wins, and later jobs of the same item are
            // ignored.
            if (!sameTextIgnoringCase(job.volumeUUID, volumeUUID) || job.path != *path) continue;
            self->setActiveJob(job);
            self->startJobPolling(job.jobID, RestoreMode::undetermined);
            return;
        }
    });
    return task;
}

void RestoreMonitor::cancelJob(const std::string& jobID) {
    // The run is left alone: its next status shows whether the job stopped.
    endpoint_.cancelRestoreJob(jobID, [](Status) {});
}

void RestoreMonitor::request(const std::shared_ptr<Run>& run) {
    if (run->task->isCancelled()) return finish(run);
    QPointer<RestoreMonitor> self(this);
    endpoint_.restoreJobStatus(run->jobID, [self, run](Result<RestoreJobStatus> status) {
        if (self) self->statusArrived(run, std::move(status));
    });
}

void RestoreMonitor::statusArrived(const std::shared_ptr<Run>& run, Result<RestoreJobStatus> status) {
    if (!status) {
        // A failure seen by a cancelled run says nothing about the job, so it ends without
        // touching the texts.
        if (run->task->isCancelled()) return finish(run);
        if (isUnknownRestoreJob(status.error())) {
            // The job is gone: a card left showing it would disable every
            // restore of the window for good.
            if (activeJob_ && activeJob_->jobID == run->jobID) setActiveJob(std::nullopt);
            setRestoreError(QString::fromStdString(status.error().localizedDescription()));
            return finish(run);
        }
        return reconnect(run);
    }
    // A status asked for before this run was cancelled still counts, unless
    // a newer run has started since: it reports the job itself.
    if (run->task->isCancelled() && run->generation != generation_) return finish(run);
    setActiveJob(*status);
    // Only the reconnecting line is taken back; an error with another text stays.
    if (restoreError_ && restoreError_->startsWith(kInterruptedPrefix)) setRestoreError(std::nullopt);
    if (status->isTerminal()) return ended(run, *status);
    pause(run, kPollInterval, [this, run] {
        // An answered status ends the row of failures: the next one counts as attempt 1 again,
        // with the shortest wait.
        run->attempt = 0;
        request(run);
    });
}

void RestoreMonitor::ended(const std::shared_ptr<Run>& run, const RestoreJobStatus& status) {
    using Phase = RestoreJobStatus::Phase;
    // A terminal phase other than done or failed sets no text, but the job still lingers.
    if (status.phase == Phase::done) {
        switch (run->mode) {
            case RestoreMode::replace: setRestoreMessage(QStringLiteral("Original replaced with the selected version.")); break;
            case RestoreMode::copy: setRestoreMessage(QStringLiteral("Restored a copy next to the original.")); break;
            case RestoreMode::undetermined: setRestoreMessage(QStringLiteral("Restore complete.")); break;
        }
        // Only a job known to be a copy is revealed, and only when the helper named the path it
        // restored to.
        if (run->mode == RestoreMode::copy && status.restoredPath && reveal_) reveal_(*status.restoredPath);
    } else if (status.phase == Phase::failed) {
        setRestoreError(status.error ? QString::fromStdString(*status.error) : QStringLiteral("Restore failed"));
    }
    linger(run);
}

void RestoreMonitor::linger(const std::shared_ptr<Run>& run) {
    pause(run, kLinger, [this, run] {
        // A newer job on the card is never hidden by an older run.
        if (activeJob_ && activeJob_->jobID == run->jobID) setActiveJob(std::nullopt);
        finish(run);
    });
}

void RestoreMonitor::reconnect(const std::shared_ptr<Run>& run) {
    setRestoreError(reconnectingText(run->attempt + 1));
    QPointer<RestoreMonitor> self(this);
    endpoint_.activeRestoreJobs([self, run](Result<std::vector<RestoreJobStatus>> jobs) {
        if (!self) return;
        if (run->task->isCancelled()) return self->finish(run);
        // A failed list, or one without the job, decides nothing: the status request after the
        // back-off tells whether the job is gone.
        if (jobs) {
            auto it = std::find_if(jobs->begin(), jobs->end(), [&](const auto& j) { return j.jobID == run->jobID; });
            if (it != jobs->end()) self->setActiveJob(*it);
        }
        self->backOff(run);
    });
}

void RestoreMonitor::backOff(const std::shared_ptr<Run>& run) {
    // attempt is 0 at the first failure, so the sixth failure in a row (attempt 5) gives up
    // without another wait.
    if (run->attempt >= kReconnectAttempts - 1) {
        // The card keeps the job as last seen: a later timeline adopts or drops it.
        setRestoreError(QStringLiteral("Restore monitoring could not reconnect. The helper job may still be running; "
                                       "reopen Version Control to reattach before retrying."));
        return finish(run);
    }
    // Doubles from half a second: attempts 0 to 4 give 0.5, 1, 2, 4 and 8 seconds, 15.5 in all
    // before any extra.
    const double base = std::min(std::ldexp(1.0, run->attempt) / 2, 8.0);
    // The clamp holds whatever source was passed in to a quarter of the base: attempt 2 waits
    // between 2 and 2.5 seconds.
    const double seconds = base + std::clamp(randomExtra_(base * 0.25), 0.0, base * 0.25);
    pause(run, std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds)), [this, run] {
        ++run->attempt;
        request(run);
    });
}

// Every wait of a run: a cancelled run ends there, quietly.
void RestoreMonitor::pause(const std::shared_ptr<Run>& run, runtime::Duration delay, std::function<void()> next) {
    QPointer<RestoreMonitor> self(this);
    run->task->pause(clock_, delay, this, [self, run, next = std::move(next)] {
        // The continuations capture the monitor unguarded, so this check has to come before next()
        // runs.
        if (!self) return;
        if (run->task->isCancelled()) return self->finish(run);
        next();
    });
}

void RestoreMonitor::finish(const std::shared_ptr<Run>& run) {
    run->task->finish();
    // A replaced run may finish late and must not clear the one that took its place.
    if (current_ == run) current_.reset();
}

}  // namespace tr::app
