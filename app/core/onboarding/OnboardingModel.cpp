/*
 * Runs the setup assistant: a walk through pages, the background watches behind those pages, and
 * the writing of automatic-snapshot choices at the end. The walk is one step number, checked
 * against a page list that depends on the host, so moving on and filling capsules read live host
 * state and the last extension probe. Watches are chains of probe and pause, each held by a shared
 * Task; hiding a card or the window cancels them. Choices gather from stored schedules, defaults
 * and the user's switches, and finish() writes them volume by volume before the window closes.
 */
#include "app/core/onboarding/OnboardingModel.hpp"

#include <algorithm>

#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/VolumeEndpoint.hpp"
#include "app/platform/ExtensionRegistry.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::app {

using volumes::APFSVolume;
using K = OnboardingPageKind;

// Host changes are passed straight on as hostChanged, so a view needs to listen to the model
// alone.
OnboardingModel::OnboardingModel(Services services, QObject* parent) : QObject(parent), s_(std::move(services)) {
    connect(&s_.host, &OnboardingHost::changed, this, &OnboardingModel::hostChanged);
}

OnboardingModel::~OnboardingModel() {
    // Dropping the pointers would not stop a running watch, because its callbacks or the host hold
    // their own references to the Task. The cancel is what ends it.
    for (auto* t : {&extensionWatch_, &accessWatch_, &autoEnable_})
        if (*t) (*t)->cancel();
}

// ---- Walk ----

std::vector<OnboardingPageKind> OnboardingModel::pages() const {
    // The repair walk has no welcome or closing page, so step 0 is the helper page there and the
    // finder page is the last.
    if (s_.host.isRepairWalk()) return {K::helper, K::fullDiskAccess, K::finder};
    return {K::welcome, K::helper, K::fullDiskAccess, K::finder, K::allSet};
}

OnboardingPage OnboardingModel::page(OnboardingPageKind kind, bool repair) {
    switch (kind) {
    case K::welcome:
        return {"camera.aperture", "Welcome to Tessarune",
                "Undo for your computer, built on btrfs snapshots. Worth a minute before you rely on it."};
    case K::helper:
        return {"gearshape.2", "Background helper",
                repair ? "Tessarune's system service needs to be reconnected before it can continue."
                       : "Tessarune needs a small system service to work with snapshots. Here is what it does."};
    case K::fullDiskAccess:
        return {"lock.shield", "File access", "Why Tessarune needs it, and why your files stay on this computer."};
    case K::finder:
        return {"macwindow.on.rectangle", "File manager integration",
                "Restore earlier versions from the right-click menu, without leaving your file manager."};
    case K::allSet:
        return {"checkmark.seal", "You are all set", "A quick tour, and a chance to turn on automatic snapshots."};
    }
    return {"", "", ""};
}

// step_ can lie past the end when the host switches to the shorter walk: step 4 of the full walk
// becomes index 2, the finder page, among the three repair pages. Index pages() with this value,
// not with step_.
int OnboardingModel::currentIndex() const {
    const int count = int(pages().size());
    return std::clamp(step_, 0, count - 1);
}

OnboardingPageKind OnboardingModel::currentPage() const { return pages()[size_t(currentIndex())]; }

// Compares with >= so that a step left beyond a shortened list still counts as the last page and
// next() cannot push it further.
bool OnboardingModel::isLastPage() const { return step_ >= int(pages().size()) - 1; }

bool OnboardingModel::canProceed() const {
    switch (currentPage()) {
    case K::helper: return s_.host.helperOnline();
    case K::fullDiskAccess: return s_.host.hasFullDiskAccess();
    // Only a probe that answered "off" blocks the user. With no answer yet, or none to be had, the
    // comparison holds and the walk goes on.
    case K::finder: return extensionState_ != std::optional<bool>(false);
    case K::welcome:
    case K::allSet: return true;
    }
    return true;
}

// Steps behind the current one count as passed by position alone, even if their condition has
// since lapsed. Pages ahead show as done when their condition already holds, for example full disk
// access granted before the user gets there.
StepFill OnboardingModel::stepFill(int index) const {
    if (index < step_) return StepFill::passed;
    if (index == step_) return StepFill::current;
    auto list = pages();
    if (index < 0 || size_t(index) >= list.size()) return StepFill::ahead;
    bool done = false;
    switch (list[size_t(index)]) {
    case K::helper: done = s_.host.helperOnline(); break;
    case K::fullDiskAccess: done = s_.host.hasFullDiskAccess(); break;
    // Stricter than canProceed(): an unknown extension state lets the user go on but does not mark
    // the page done.
    case K::finder: done = extensionState_ == std::optional<bool>(true); break;
    case K::welcome:
    case K::allSet: break;
    }
    return done ? StepFill::aheadDone : StepFill::ahead;
}

// Does no range check. The callers keep the range: back() stops at 0 and next() at the last page.
void OnboardingModel::setStep(int s) {
    step_ = s;
    emit stepChanged();
}

void OnboardingModel::back() {
    if (step_ >= 1) setStep(step_ - 1);
}

void OnboardingModel::next() {
    if (!isLastPage() && canProceed()) setStep(step_ + 1);
}

void OnboardingModel::closeOrQuit() {
    const bool couldFinish = s_.host.canFinish();  // before anything below changes it
    // Clearing the flag can turn canFinish() false when manual presentation was the only reason it
    // held. Asked after this line, such a user would quit the application instead of closing the
    // window.
    s_.host.setPresentedManually(false);
    if (!couldFinish) {
        s_.host.quit();
        return;
    }
    // Being allowed to finish is weaker than being ready, so the window may close here without
    // setup being recorded as complete.
    if (s_.host.isSetupReady()) s_.host.markCompleted();
    s_.host.close();
}

// The applying flag stays set until the last write has ended, so a second press cannot start a
// parallel run over the same volumes. The window closes only after that, from the callback.
void OnboardingModel::finish() {
    if (applying_) return;
    setApplying(true);
    QPointer<OnboardingModel> self(this);
    applyAutoSnapshotChoices([self] {
        if (!self) return;
        self->setApplying(false);
        self->s_.host.close();
    });
}

void OnboardingModel::dismiss() {
    // On the repair walk the last page is the finder page, so a probe that answered "off" keeps
    // the window open.
    if (canProceed()) s_.host.close();
}

void OnboardingModel::setApplying(bool v) {
    applying_ = v;
    emit applyingChanged();
}

// ---- While the window is shown ----

void OnboardingModel::windowShown() {
    s_.loginItem.refresh();
    loadStoredSchedules();
    // The refreshes above run on each show, but a watch still in place is kept, or two probe loops
    // would run side by side.
    if (extensionWatch_) return;
    extensionWatch_ = Task::make();
    extensionPass(extensionWatch_);
}

// Resetting the pointers as well as cancelling lets the next show start fresh watches. The step
// and the choices are left as they are.
void OnboardingModel::windowHidden() {
    for (auto* t : {&extensionWatch_, &accessWatch_, &autoEnable_}) {
        if (*t) (*t)->cancel();
        t->reset();
    }
}

// One round of the loop: probe, publish, pause, then start again. The pause begins when the answer
// arrives, so probes of one watch never overlap; a probe that takes 0.5 s puts the starts 2.5 s
// apart.
void OnboardingModel::extensionPass(std::shared_ptr<Task> task) {
    auto& registry = s_.extensions;
    s_.probes.call<std::optional<bool>>(
        this, [&registry] { return registry.probeEnabled(); },
        [this, task](std::optional<bool> state) {
            // An answer that arrives after cancelling is dropped, leaving the last published state
            // in place.
            if (task->isCancelled()) return task->finish();
            extensionState_ = state;
            emit extensionStateChanged();
            task->pause(s_.clock, kExtensionProbeSpacing, this, [this, task] {
                if (task->isCancelled()) return task->finish();
                extensionPass(task);
            });
        });
}

// ---- Helper card ----

void OnboardingModel::helperCardShown() {
    // The task stays stored after the host is done with it, so showing the card again starts a new
    // run only once the card or window was hidden.
    if (!autoEnable_) {
        autoEnable_ = Task::make();
        s_.host.autoEnableHelper(autoEnable_);
    }
    s_.loginItem.enableByDefaultIfUndecided();
}

void OnboardingModel::helperCardHidden() {
    if (autoEnable_) autoEnable_->cancel();
    autoEnable_.reset();
}

void OnboardingModel::setLoginItemEnabled(bool enabled) { s_.loginItem.userChose(enabled); }

void OnboardingModel::tryAgain() { s_.host.registerHelper(); }

void OnboardingModel::openLoginItems() {
    // Calling an empty std::function throws, so an action that was not supplied is turned into a
    // no-op.
    if (s_.openLoginItems) s_.openLoginItems();
}

// ---- Access card ----

void OnboardingModel::accessCardShown() {
    if (accessWatch_) return;
    // Tested before anything opens, so a user who already granted access is not sent to the
    // settings and no watch starts.
    s_.host.recheckAccess();
    if (s_.host.hasFullDiskAccess()) return;
    openFullDiskAccess();
    accessWatch_ = Task::make();
    accessPass(accessWatch_);
}

void OnboardingModel::accessCardHidden() {
    if (accessWatch_) accessWatch_->cancel();
    accessWatch_.reset();
}

// Each round waits first, since accessCardShown() has just tested. The loop ends on access or on
// cancelling.
void OnboardingModel::accessPass(std::shared_ptr<Task> task) {
    task->pause(s_.clock, kAccessRetest, this, [this, task] {
        // A cancelled pause still probes once, then ends.
        s_.host.recheckAccess();
        if (task->isCancelled() || s_.host.hasFullDiskAccess()) {
            task->finish();
            // The card may have been hidden and shown again during the pause. A cancelled loop
            // must then leave the newer watch in its place, so it clears the pointer only if it is
            // still its own.
            if (accessWatch_ == task) accessWatch_.reset();
            return;
        }
        accessPass(task);
    });
}

void OnboardingModel::recheckAccess() { s_.host.recheckAccess(); }

void OnboardingModel::openFullDiskAccess() {
    if (s_.openFullDiskAccess) s_.openFullDiskAccess();
}

void OnboardingModel::openExtensionSettings() {
    if (s_.openExtensionSettings) s_.openExtensionSettings();
}

// ---- Automatic snapshots ----

bool OnboardingModel::isEligible(const APFSVolume& v) {
    if (!v.mountPath || !v.supportsSnapshots()) return false;
    if (!v.role) return true;
    for (const char* r : {"System", "Preboot", "Recovery", "VM", "Update"})
        if (*v.role == r) return false;
    return !volumes::isBackupRole(v.role);
}

std::vector<APFSVolume> OnboardingModel::eligibleVolumes(const std::vector<APFSVolume>& list) {
    std::vector<APFSVolume> out;
    for (const auto& v : list)
        if (isEligible(v)) out.push_back(v);
    return out;
}

bool OnboardingModel::isMacDataVolume(const APFSVolume& volume, const std::vector<APFSVolume>& list,
                                      const std::optional<std::string>& homeMount) {
    if (!volume.isInternal || !volume.mountPath) return false;
    auto mountedAt = [&list](const std::string& path) {
        return std::any_of(list.begin(), list.end(),
                           [&path](const APFSVolume& v) { return v.mountPath && *v.mountPath == path; });
    };
    // The home mount counts only if some listed volume sits there; with home at "/home" and only
    // "/" listed, "/" is taken. If an external volume holds "/home", no volume qualifies, because
    // "/" is then not the data mount and the external one is not internal.
    std::string dataMount = homeMount && mountedAt(*homeMount) ? *homeMount : "/";
    return *volume.mountPath == dataMount;
}

bool OnboardingModel::isMacDataVolume(const APFSVolume& volume) const {
    return isMacDataVolume(volume, s_.host.volumes(), s_.host.homeMount());
}

// The order of precedence is the entry in choices_, then the stored schedule, then on for the data
// volume and off for the rest. choices_ uses the id as given, while stored ids are looked up in
// lower case.
bool OnboardingModel::choice(const APFSVolume& volume) const {
    if (auto it = choices_.find(volume.id); it != choices_.end()) return it->second;
    if (storedEnabled_)
        if (auto it = storedEnabled_->find(lowerCased(volume.id)); it != storedEnabled_->end()) return it->second;
    return isMacDataVolume(volume);
}

void OnboardingModel::setChoice(const std::string& volumeID, bool on) {
    choices_[volumeID] = on;
    // Marks the choice as the user's own: a later load will not overwrite it, and it is written
    // even when the stored schedules could not be read.
    chosenByUser_.insert(volumeID);
    emit choicesChanged();
}

void OnboardingModel::featuresPageShown() {
    seedChoices();
    if (s_.askNotificationPermission) s_.askNotificationPermission();
}

void OnboardingModel::loadStoredSchedules() {
    QPointer<OnboardingModel> self(this);
    s_.helper.listSchedules([self](Result<std::map<std::string, SchedulePolicy>> r) {
        if (!self) return;
        if (!r.ok()) {
            // Without the stored schedules a seed is a guess; writing it
            // would turn off schedules the user set up.
            self->storedSchedulesError_ = r.error().localizedDescription();
            // No choice changed here; the signal lets the view pick up the error text.
            emit self->choicesChanged();
            return;
        }
        self->storedSchedulesError_.reset();
        std::map<std::string, bool> enabled;
        for (const auto& [id, policy] : r.value()) enabled[lowerCased(id)] = policy.enabled;
        self->storedEnabled_ = std::move(enabled);
        // Seeds the user has not touched follow what is stored.
        for (auto& [id, on] : self->choices_)
            if (!self->chosenByUser_.count(id))
                if (auto it = self->storedEnabled_->find(lowerCased(id)); it != self->storedEnabled_->end())
                    on = it->second;
        emit self->choicesChanged();
    });
}

std::string OnboardingModel::unreadableSchedulesText(const std::string& error) {
    return "Tessarune could not read the schedules already set up (" + error +
           "). Volumes you do not switch here keep their schedules as they are.";
}

void OnboardingModel::seedChoices() {
    bool added = false;
    for (const auto& v : eligibleVolumes(s_.host.volumes())) {
        if (choices_.count(v.id)) continue;
        // With no entry yet, choice() falls through to the stored value or the default, which is
        // then fixed as the seed.
        choices_[v.id] = choice(v);
        added = true;
    }
    if (added) emit choicesChanged();
}

// Missing counts get the fill value and the rest are clamped: a stored daily count of 30 becomes
// 7, an hourly count of 0 becomes 1, and a missing monthly count becomes 1 although up to 12 is
// kept. A free-space floor of 2 GB rises to 5 GB, while 8 GB stays.
SchedulePolicy OnboardingModel::appliedPolicy(SchedulePolicy p, bool enabled) {
    struct Bounds {
        SnapshotCadence cadence;
        int64_t fill, max;
    };
    static const Bounds kBounds[] = {{SnapshotCadence::freq, 4, 4},
                                     {SnapshotCadence::hourly, 24, 24},
                                     {SnapshotCadence::daily, 7, 7},
                                     {SnapshotCadence::weekly, 4, 4},
                                     {SnapshotCadence::monthly, 1, 12}};
    p.enabled = enabled;
    for (const auto& b : kBounds) {
        auto it = p.retention.find(b.cadence);
        int64_t count = it == p.retention.end() ? b.fill : it->second;
        p.retention[b.cadence] = std::clamp<int64_t>(count, 1, b.max);
    }
    p.lowSpaceBytes = std::max(p.lowSpaceBytes, kLowSpaceFloorBytes);
    return p;
}

void OnboardingModel::applyAutoSnapshotChoices(std::function<void()> done) {
    // The list is taken once and shared by all steps, so indexes stay valid if the host's volumes
    // change during the writes.
    auto list = std::make_shared<std::vector<APFSVolume>>(eligibleVolumes(s_.host.volumes()));
    applyNext(std::move(list), 0, std::move(done));
}

// Handles one volume and calls itself for the next from the callback, so writes run one after
// another. The end branch runs once, also for an empty list. If the model is destroyed midway the
// chain stops and done is never called.
void OnboardingModel::applyNext(std::shared_ptr<std::vector<APFSVolume>> list, size_t index,
                                std::function<void()> done) {
    QPointer<OnboardingModel> self(this);
    if (index >= list->size()) {
        s_.host.restartAutoRefresh();
        if (done) done();
        return;
    }
    const APFSVolume volume = (*list)[index];
    auto next = [self, list, index, done] {
        if (self) self->applyNext(list, index + 1, done);
    };
    // A fresh read first: a volume whose stored policy cannot be read is
    // left alone, so its cadences, retention and flags are never replaced
    // by defaults.
    if (storedSchedulesError_ && !chosenByUser_.count(volume.id)) return next();
    s_.schedules.load(volume.id, [self, volume, next](Result<SchedulePolicy> read) {
        if (!self) return;
        if (!read.ok()) return next();
        const bool on = self->choice(volume);  // read when the volume's turn comes
        // Volumes switched off are written too, with enabled set to false. The choice is captured
        // by value, so a switch flipped after this point does not reach this write.
        self->s_.schedules.change(
            volume.id, [on](SchedulePolicy& p) { p = appliedPolicy(p, on); },
            [next](Result<SchedulePolicy>) { next(); });  // a failed write is skipped
    });
}

}  // namespace tr::app
