// The helper-wide settings mirrored for the windows. Saves run one at a
// time: a setter composes its value from the mirrors when its turn comes,
// so a second save never writes back what the first one changed, and a
// failed save's roll-back cannot undo a later save.
#include "app/core/controller/AppController.hpp"
#include "shared/client/HelperClient.hpp"

namespace tr::app {
namespace {

// Returned as an error when a save cannot first read the settings; currentHelperSettings() fails
// before anything is sent, which is what makes "nothing was changed" true.
const char* const kSettingsUnreadable =
    "Tessarune could not read its current settings from the background service, so nothing was changed. Try again "
    "in a moment.";

}  // namespace

// Takes over settings the helper has confirmed, from a load or a stored save. Optional fields
// missing from its answer get a definite value: size measurement counts as on, snapshot protection
// by monitoring and Finder badges as off.
void AppController::publishMirrors(const HelperSettings& s) {
    auto& m = mirrors_;
    m.indexingMode = s.indexingMode;
    m.indexOnBattery = s.indexOnBattery;
    m.measureSnapshotSizes = s.measureSnapshotSizes.value_or(true);
    m.excludedPathRules = s.excludedPathRules;
    m.excludedDirectoryNames = s.excludedDirectoryNames;
    m.safetySnapshotRetentionHours = s.safetySnapshotRetentionHours;
    m.monitoringEnabled = s.monitoringEnabled;
    m.monitoredPaths = s.monitoredPaths;
    m.monitoringSensitivity = s.monitoringSensitivity;
    m.monitoringAutoSnapshot = s.monitoringAutoSnapshot;
    m.monitoringProtectsSnapshots = s.monitoringProtectsSnapshots.value_or(false);
    m.finderBadgesEnabled = s.finderBadgesEnabled.value_or(false);
    m.automaticDeletionEnabled = s.automaticDeletionEnabled;
    emit helperSettingsChanged();
}

// Shows a pending save before the helper has answered, and also restores the old values if it
// fails. Monitoring, badge and size measurement fields are left out, so those change only after a
// successful answer and need no roll-back.
void AppController::publishOptimistic(const HelperSettings& s) {
    auto& m = mirrors_;
    m.indexingMode = s.indexingMode;
    m.indexOnBattery = s.indexOnBattery;
    m.excludedPathRules = s.excludedPathRules;
    m.excludedDirectoryNames = s.excludedDirectoryNames;
    m.safetySnapshotRetentionHours = s.safetySnapshotRetentionHours;
    m.automaticDeletionEnabled = s.automaticDeletionEnabled;
    emit helperSettingsChanged();
}

// Starts from a full copy of the mirrors, so a setter that changes one field sends all others as
// last known. It is meaningful only once the settings have been loaded; currentHelperSettings()
// enforces that.
HelperSettings AppController::composeFromMirrors() const {
    HelperSettings s = mirrors_;
    s.monitoringProtectsSnapshots = mirrors_.monitoringProtectsSnapshots.value_or(false);
    s.finderBadgesEnabled = mirrors_.finderBadgesEnabled.value_or(false);
    s.measureSnapshotSizes = mirrors_.measureSnapshotSizes.value_or(true);
    s.exclusionDefaultsVersion = 1;
    return s;
}

// On failure the mirrors and the loaded flag stay as they were. Since done gets no result, a
// caller has to look at helperSettingsLoaded_ afterwards.
void AppController::loadHelperSettings(Done done) {
    auto& client = services_.client;
    call<Result<HelperSettings>>([&client] { return client.getHelperSettings(); },
                                 [this, done](Result<HelperSettings> settings) {
                                     if (settings) {
                                         publishMirrors(settings.value());
                                         setHelperSettingsLoaded(true);
                                     }
                                     if (done) done();
                                 });
}

// Loads only if no load has succeeded yet. The flag is tested again inside answer because the load
// may have failed; composing then would send unread defaults back to the helper as if they were
// the user's settings.
void AppController::currentHelperSettings(std::function<void(Result<HelperSettings>)> done) {
    auto answer = [this, done] {
        if (!helperSettingsLoaded_) return done(Error{kTessaruneErrorDomain, 1099, kSettingsUnreadable});
        done(composeFromMirrors());
    };
    if (helperSettingsLoaded_) return answer();
    loadHelperSettings(answer);
}

// A job must call the Done it is given exactly once. Omitting the call would stall every later
// save, and a second call would start another job alongside the running one.
void AppController::enqueueSave(SaveJob job) {
    saveQueue_.push_back(std::move(job));
    if (!saveRunning_) runNextSave();
}

void AppController::runNextSave() {
    if (saveQueue_.empty()) {
        saveRunning_ = false;
        return;
    }
    // The flag is set and the job taken off the queue before it runs, so a save enqueued from
    // inside the job waits its turn instead of starting a second chain.
    saveRunning_ = true;
    auto job = std::move(saveQueue_.front());
    saveQueue_.pop_front();
    job([this] { runNextSave(); });
}

// Writes the value as the caller built it, without recomposing it when its turn comes. The
// caller's done runs before next, so a save it requests joins the end of the queue.
void AppController::saveHelperSettings(HelperSettings settings, std::function<void(Status)> done) {
    enqueueSave([this, settings, done](Done next) {
        saveNow(settings, [done, next](Status s) {
            if (done) done(s);
            next();
        });
    });
}

// Must run only inside a queued job: the remembered mirrors are a valid roll-back only while no
// other save can change them.
void AppController::saveNow(HelperSettings settings, std::function<void(Status)> done) {
    HelperSettings remembered = mirrors_;
    publishOptimistic(settings);
    auto& client = services_.client;
    call<Result<HelperSettings>>([&client, settings] { return client.setHelperSettings(settings); },
                                 [this, remembered, done](Result<HelperSettings> stored) {
                                     if (!stored) {
                                         publishOptimistic(remembered);
                                         return done(stored.error());
                                     }
                                     // The mirrors take what the helper stored, which may differ
                                     // from what was sent. The broadcast follows, so it goes out
                                     // only for a stored change.
                                     publishMirrors(stored.value());
                                     services_.broadcaster.settingsChanged();
                                     done(Status{});
                                 });
}

// Used by the single-setting setters. When its turn comes it reads the current settings, applies
// change and saves. With two queued saves, one for monitoring and one for indexing, the second
// composes from mirrors that already hold the first. The after step runs only on success and
// before done; a failed read goes straight to done with nothing sent.
void AppController::saveComposed(std::function<void(HelperSettings&)> change, std::function<void(Status)> after,
                                 std::function<void(Status)> done) {
    enqueueSave([this, change, after, done](Done next) {
        auto end = [done, next](Status s) {
            if (done) done(s);
            next();
        };
        currentHelperSettings([this, change, after, end](Result<HelperSettings> current) {
            if (!current) return end(current.error());
            HelperSettings settings = current.value();
            change(settings);
            saveNow(settings, [after, end](Status s) {
                if (s && after) after(s);
                end(s);
            });
        });
    });
}

// Sets the mirror again after the save, because an answer without this field would have been
// published as off even though the user had just turned it on.
void AppController::setFinderBadgesEnabled(bool enabled, std::function<void(Status)> done) {
    saveComposed([enabled](HelperSettings& s) { s.finderBadgesEnabled = enabled; },
                 [this, enabled](Status) {
                     mirrors_.finderBadgesEnabled = enabled;
                     emit helperSettingsChanged();
                 },
                 std::move(done));
}

void AppController::setMonitoringEnabled(bool enabled, std::function<void(Status)> done) {
    saveComposed([enabled](HelperSettings& s) { s.monitoringEnabled = enabled; }, {}, std::move(done));
}

// The mirror is set again for the same reason, with the opposite default: an answer without the
// field reads as on, which would undo switching it off.
void AppController::setMeasureSnapshotSizes(bool enabled, std::function<void(Status)> done) {
    // The relisting runs after the save has answered; it does not hold the
    // next save back.
    saveComposed([enabled](HelperSettings& s) { s.measureSnapshotSizes = enabled; },
                 [this, enabled](Status) {
                     mirrors_.measureSnapshotSizes = enabled;
                     emit helperSettingsChanged();
                     if (selected_) {
                         auto volume = *selected_;
                         later([this, volume] { refreshSnapshots(volume, false); });
                     }
                 },
                 std::move(done));
}

void AppController::setAutomaticDeletionEnabled(bool enabled, std::function<void(Status)> done) {
    saveComposed([enabled](HelperSettings& s) { s.automaticDeletionEnabled = enabled; }, {}, std::move(done));
}

void AppController::setIndexing(IndexingMode mode, bool onBattery, std::function<void(Status)> done) {
    saveComposed(
        [mode, onBattery](HelperSettings& s) {
            s.indexingMode = mode;
            s.indexOnBattery = onBattery;
        },
        {}, std::move(done));
}

void AppController::setSafetyRetentionHours(int64_t hours, std::function<void(Status)> done) {
    saveComposed([hours](HelperSettings& s) { s.safetySnapshotRetentionHours = hours; }, {}, std::move(done));
}

// Both lists replace the stored ones as a whole, so a caller adding one rule has to pass the
// existing rules along with it.
void AppController::saveExclusionRules(std::vector<std::string> pathRules, std::vector<std::string> directoryNames,
                                       std::function<void(Status)> done) {
    saveComposed(
        [pathRules = std::move(pathRules), directoryNames = std::move(directoryNames)](HelperSettings& s) {
            s.excludedPathRules = pathRules;
            s.excludedDirectoryNames = directoryNames;
        },
        {}, std::move(done));
}

}  // namespace tr::app
