// The restore jobs of one version timeline: starting a job, following its
// status until it ends, reconnecting after a lost connection, and the job
// and outcome texts the timeline shows. GUI thread only.
//
// One monitor run follows one job at a time; starting another cancels the
// previous run. Pauses count boot time (Task), so a wait spans a suspend.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/versions/RestoreEndpoint.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app {

class Task;

// How a followed job was started; a job taken over from the helper has no
// known mode.
enum class RestoreMode { copy, replace, undetermined };

// True for the helper's answer about a job it does not know (never ran, or
// pruned after its end): the job is gone, so there is nothing to reconnect to.
bool isUnknownRestoreJob(const Error& error);

class RestoreMonitor : public QObject {
    Q_OBJECT
public:
    // Shows a restored copy in the file manager; returns at once.
    using Reveal = std::function<void(const std::string& path)>;
    // The random extra of a back-off: seconds in [0, limit].
    using RandomExtra = std::function<double(double limit)>;

    struct Dependencies {
        RestoreEndpoint& endpoint;
        runtime::Clock& clock;
        Reveal reveal;
        RandomExtra randomExtra;  // empty: uniform
    };

    static constexpr auto kPollInterval = std::chrono::milliseconds(500);
    static constexpr auto kLinger = std::chrono::seconds(4);
    static constexpr int kReconnectAttempts = 6;
    static constexpr const char* kInterruptedPrefix = "Restore monitoring was interrupted";

    explicit RestoreMonitor(Dependencies dependencies, QObject* parent = nullptr);
    ~RestoreMonitor() override;

    // The job the timeline shows and follows; absent when there is none.
    const std::optional<RestoreJobStatus>& activeJob() const { return activeJob_; }
    void setActiveJob(std::optional<RestoreJobStatus> job);
    // A job runs from its start until its first terminal status: the
    // timeline's open and restore actions are disabled meanwhile.
    bool jobIsRunning() const { return activeJob_ && !activeJob_->isTerminal(); }
    // The last outcome lines; they outlive the job.
    const std::optional<QString>& restoreMessage() const { return restoreMessage_; }
    const std::optional<QString>& restoreError() const { return restoreError_; }
    void setRestoreMessage(std::optional<QString> text);
    void setRestoreError(std::optional<QString> text);
    void clearMessages();

    // A version row's restore: nothing at all when the row may not start one
    // (restoreStartFor); otherwise the earlier outcome lines go at once and
    // the job starts. False when nothing started.
    bool restoreVersion(const std::string& volumeUUID, const std::optional<std::string>& path,
                        const std::optional<protocol::FileVersionsPayload>& payload,
                        const protocol::FileVersion& version, bool replaceOriginal, bool takeSafetySnapshot);
    // Asks the helper for the job and follows it. A refusal shows the
    // helper's sentence and no job. The caller clears the messages first.
    void startRestore(const RestoreStart& start);
    // Follows a job, replacing any run in progress.
    void startJobPolling(const std::string& jobID, RestoreMode mode);
    // Takes over the first unfinished job of the item, unless a job is shown
    // already. Cancelling the returned task drops a late answer.
    std::shared_ptr<Task> adoptActiveJob(const std::string& volumeUUID, const std::optional<std::string>& path);
    // Asks the helper to stop the job; the outcome is not reported.
    void cancelJob(const std::string& jobID);

    // The timeline left the screen: following stops, the job stays known.
    void hide();
    // The timeline is back: a job still running is followed again with the
    // mode it had; a job that had ended is dropped (its linger was cut short).
    void show();
    bool isFollowing() const;

signals:
    void activeJobChanged();
    void restoreMessageChanged();
    void restoreErrorChanged();

private:
    struct Run;
    void request(const std::shared_ptr<Run>& run);
    void statusArrived(const std::shared_ptr<Run>& run, Result<RestoreJobStatus> status);
    void reconnect(const std::shared_ptr<Run>& run);
    void backOff(const std::shared_ptr<Run>& run);
    void ended(const std::shared_ptr<Run>& run, const RestoreJobStatus& status);
    void linger(const std::shared_ptr<Run>& run);
    void finish(const std::shared_ptr<Run>& run);
    void pause(const std::shared_ptr<Run>& run, runtime::Duration delay, std::function<void()> next);

    RestoreEndpoint& endpoint_;
    runtime::Clock& clock_;
    Reveal reveal_;
    RandomExtra randomExtra_;

    std::optional<RestoreJobStatus> activeJob_;
    std::optional<QString> restoreMessage_;
    std::optional<QString> restoreError_;
    std::shared_ptr<Run> current_;
    uint64_t generation_ = 0;  // of the latest run started
    // The job last followed and its mode, so show() follows it as it was.
    std::string followedJobID_;
    RestoreMode followedMode_ = RestoreMode::undetermined;
    bool hidden_ = false;
};

}  // namespace tr::app
