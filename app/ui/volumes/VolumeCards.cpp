/*
 * Shows one volume's snapshot schedule in two cards and turns their switches and the Configure
 * button into changes of the shared schedule store. The policy itself stays in the store: a redraw
 * asks for it again, and only the next run time derived from it is kept. A switch goes through
 * beginChange(), which sets inFlight_ and so locks it, then through an asynchronous store call,
 * and ends in failChange() or in a reload that clears inFlight_ and redraws. Those callbacks hold
 * card and host by QPointer, since either may be destroyed before the answer arrives.
 */
#include "app/ui/volumes/VolumeCards.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/ScheduleTexts.hpp"
#include "app/core/common/Task.hpp"
#include "app/core/volumes/VolumeHost.hpp"
#include "app/ui/volumes/VolumeSheets.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "shared/volumes/SnapshotCapability.hpp"

namespace tr::app {
namespace {

// open() returns at once and the box deletes itself when closed, so keep the result in a QPointer
// only. Plain text is forced because error descriptions are shown here, and something like <name>
// in one could be taken for markup.
QMessageBox* openAlert(QWidget* parent, const QString& title, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    box->addButton("OK", QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
    return box;
}

const char* const kConfigureHelp = "Configure cadences, retention, and free-space safety.";

// Only the volume's side is lower-cased, so the key must arrive in lower case: id "AB-12" matches
// key "ab-12" but not key "AB-12".
bool sameVolume(const std::optional<volumes::APFSVolume>& v, const QString& key) {
    return v && lowerCased(v->id) == key.toStdString();
}

}  // namespace

// ---- Both cards ------------------------------------------------------------

VolumeScheduleCard::VolumeScheduleCard(VolumeViewsContext& context, const QString& toggleText,
                                       const QString& toggleDescription, const QString& errorTitle, QWidget* parent)
    : QGroupBox(parent), context_(context), errorTitle_(errorTitle) {
    toggle_ = new QCheckBox(toggleText, this);
    toggle_->setAccessibleDescription(toggleDescription);
    // This only loads. The redraw comes from the derived cards, which listen to the store's
    // policyChanged.
    connect(&context_.host, &VolumeHost::refreshTickChanged, this, [this] {
        if (!volume_) return;
        context_.schedules.load(volume_->id);
        context_.schedules.loadListed(volume_->id);
    });
}

QMessageBox* VolumeScheduleCard::alert() const { return alert_; }

bool VolumeScheduleCard::showVolume(const volumes::APFSVolume& volume, const QString& accessibleName) {
    // Compared before volume_ is overwritten. A volume with the same id still replaces the stored
    // one, so a new name or capability is taken over, but its schedule is not loaded again.
    const bool changed = !volume_ || volume_->id != volume.id;
    volume_ = volume;
    setAccessibleName(accessibleName);
    if (changed) {
        context_.schedules.load(volume.id);
        context_.schedules.loadListed(volume.id);
    }
    return changed;
}

// An empty result means either that no volume is shown or that the volume can hold snapshots.
// Callers that need a volume must test volume_ themselves.
std::optional<QString> VolumeScheduleCard::cannotHoldSnapshots() const {
    if (!volume_) return std::nullopt;
    auto refusal = volumes::cannotHoldSnapshots(*volume_);
    if (!refusal) return std::nullopt;
    return QString::fromStdString(*refusal);
}

// A click has already flipped the checkbox when this runs, so each refusal redraws to put it back
// to what the store says. After true, the caller must see to it that inFlight_ is cleared again,
// or the switch stays disabled.
bool VolumeScheduleCard::beginChange() {
    if (inFlight_ || !volume_) {
        redraw();
        return false;
    }
    // The switch is disabled for such a volume, but the public setters that lead here can be
    // called without it.
    if (auto refusal = cannotHoldSnapshots()) {
        alert_ = openAlert(this, errorTitle_, *refusal);
        redraw();
        return false;
    }
    inFlight_ = true;
    redraw();
    return true;
}

void VolumeScheduleCard::failChange(const std::string& description) {
    alert_ = openAlert(this, errorTitle_, QString::fromStdString(description));
    // Cleared before the redraw, which enables the switch only while inFlight_ is false. The same
    // redraw returns the checkbox to the policy in the store.
    inFlight_ = false;
    redraw();
}

// ---- Tracking --------------------------------------------------------------

VolumeTrackingCard::VolumeTrackingCard(VolumeViewsContext& context, QWidget* parent)
    : VolumeScheduleCard(context, "Track Volume", "When off, Tessarune does not snapshot or index this volume.",
                         "Could not change tracking", parent) {
    setObjectName("volumeTrackingCard");
    setFixedWidth(150);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(4);
    caption_ = plainLabel("", this);
    // Two lines rather than a clipped one in the card's 150 px.
    caption_->setWordWrap(true);
    setTint(caption_, Tint::secondary);
    layout->addWidget(toggle_);
    layout->addWidget(caption_);
    // Qt emits clicked for the user's action but not for setChecked(), so a redraw cannot start a
    // change by itself.
    connect(toggle_, &QCheckBox::clicked, this, [this](bool on) { setTracked(on); });
    connect(&context_.schedules, &ScheduleStore::policyChanged, this, [this](const QString& key) {
        if (sameVolume(volume_, key)) redraw();
    });
    redraw();
}

VolumeTrackingCard::~VolumeTrackingCard() = default;

void VolumeTrackingCard::setVolume(const volumes::APFSVolume& volume) {
    showVolume(volume, "Tracking for " + QString::fromStdString(volume.name));
    redraw();
}

// Before a volume is set, the switch stands checked but disabled.
void VolumeTrackingCard::redraw() {
    const auto refusal = cannotHoldSnapshots();
    // Nothing snapshots or indexes a volume that cannot hold snapshots: not tracked.
    const bool tracked = refusal ? false : volume_ ? context_.schedules.shownPolicy(volume_->id).isTracked() : true;
    {
        QSignalBlocker block(toggle_);
        toggle_->setChecked(tracked);
    }
    if (refusal) {
        toggle_->setEnabled(false);
        caption_->setText("Cannot hold snapshots");
        setToolTip(snapshots::plainTooltip(*refusal));
        return;
    }
    // Enabled state, caption and tooltip are all set again here, because an earlier volume may
    // have left them as the refusal branch above sets them.
    toggle_->setEnabled(!inFlight_ && volume_);
    caption_->setText(tracked ? "Snapshots and indexing" : "Not tracked");
    setToolTip(tracked ? "Tessarune snapshots and indexes this volume. Turn off to leave it alone."
                       : "Tessarune is leaving this volume alone. Existing snapshots stay listed and can still be "
                         "deleted by hand.");
}

void VolumeTrackingCard::setTracked(bool tracked) {
    if (!beginChange()) return;
    QPointer<VolumeTrackingCard> self(this);
    QPointer<VolumeHost> host(&context_.host);
    // Onto what is in force: the defaults of a volume without a stored
    // schedule would switch its low-space pruning on.
    context_.schedules.edit(
        volume_->id,
        [tracked](SchedulePolicy& p) -> std::optional<Error> {
            p.tracked = tracked;
            // Turning tracking off also turns automatic snapshots off, but turning it on leaves
            // them as they are. Off and on again therefore ends with a tracked volume whose
            // automatic snapshots are still off.
            if (!tracked) p.enabled = false;
            return std::nullopt;
        },
        [self, host](Result<SchedulePolicy> r) {
            if (!self) return;
            if (!r.ok()) return self->failChange(r.error().description);
            if (!host) return;
            // The switch stays locked until the host has reloaded too, so that the next change
            // starts from fresh lists. The card is checked once more inside, as it may be closed
            // during the reload.
            host->reloadVolumesThenSnapshots(true, [self] {
                if (!self) return;
                self->inFlight_ = false;
                self->redraw();
            });
        });
}

// ---- Automatic snapshots -----------------------------------------------------

AutomaticSnapshotCard::AutomaticSnapshotCard(VolumeViewsContext& context, QWidget* parent)
    : VolumeScheduleCard(context, "Automatic Snapshot",
                         "Enables or disables periodic automatic snapshots for this volume.",
                         "Schedule update failed", parent) {
    setObjectName("automaticSnapshotCard");
    setMinimumWidth(375);
    setMaximumWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(4);

    auto* row1 = new QHBoxLayout;
    row1->setSpacing(10);
    row1->addWidget(toggle_);
    row1->addStretch();
    auto* next = new QVBoxLayout;
    next->setSpacing(1);
    nextTitle_ = plainLabel("Next snapshot", this);
    setTint(nextTitle_, Tint::secondary);
    nextTitle_->setAlignment(Qt::AlignRight);
    nextRun_ = plainLabel("", this);
    nextRun_->setObjectName("nextRun");
    nextRun_->setAlignment(Qt::AlignRight);
    next->addWidget(nextTitle_);
    next->addWidget(nextRun_);
    row1->addLayout(next);
    noCadences_ = plainLabel("No cadences", this);
    setTint(noCadences_, Tint::orange);
    row1->addWidget(noCadences_);
    layout->addLayout(row1);

    auto* row2 = new QHBoxLayout;
    row2->setSpacing(10);
    dot_ = new QLabel(this);
    // The style sheet's 2 px margins left and right leave 6 by 6 of these 10 by 6 pixels, which
    // the 3 px radius turns into a circle.
    dot_->setFixedSize(10, 6);
    row2->addWidget(dot_);
    status_ = plainLabel("", this);
    status_->setObjectName("scheduleStatus");
    setTint(status_, Tint::secondary);
    row2->addWidget(status_, 1);
    configure_ = new QPushButton(symbolIcon("gearshape"), "Configure\u2026", this);
    configure_->setAccessibleName("Configure snapshot schedule");
    configure_->setAccessibleDescription("Opens the cadence and retention settings for this volume.");
    configure_->setToolTip(kConfigureHelp);
    row2->addWidget(configure_);
    layout->addLayout(row2);

    connect(toggle_, &QCheckBox::clicked, this, [this](bool on) { setAutomaticEnabled(on); });
    connect(configure_, &QPushButton::clicked, this, &AutomaticSnapshotCard::openSettings);
    connect(&context_.schedules, &ScheduleStore::policyChanged, this, [this](const QString& key) {
        if (!sameVolume(volume_, key)) return;
        // Must come before the redraw, which only reads nextScheduled_.
        recomputeNextScheduled();
        redraw();
    });
    connect(&context_.freeSpace, &FreeSpaceTracker::statesChanged, this, &AutomaticSnapshotCard::redraw);
    armTimer();
    redraw();
}

ScheduleSettingsSheet* AutomaticSnapshotCard::settings() const { return settings_; }

AutomaticSnapshotCard::~AutomaticSnapshotCard() {
    if (timer_) timer_->cancel();
}

// Each pause fires once and then arms the next with a new Task, so texts that depend on the
// current time move on without any signal. The callback holds its own task rather than timer_, so
// it tests the cancellation of the very pause it belongs to. The destructor cancels the one in
// progress.
void AutomaticSnapshotCard::armTimer() {
    timer_ = Task::make();
    auto task = timer_;
    task->pause(context_.clock, kRefreshInterval, this, [this, task] {
        if (task->isCancelled()) return;
        recomputeNextScheduled();
        redraw();
        armTimer();
    });
}

SchedulePolicy AutomaticSnapshotCard::policy() const {
    return volume_ ? context_.schedules.shownPolicy(volume_->id).normalized() : SchedulePolicy::defaults();
}

// The context's clock is also the one the timer waits on, so the times shown and the refreshes
// follow the same time.
Date AutomaticSnapshotCard::now() const { return Date::fromTimePoint(context_.clock.now()); }

void AutomaticSnapshotCard::setVolume(const volumes::APFSVolume& volume) {
    showVolume(volume, "Automatic snapshot settings for " + QString::fromStdString(volume.name));
    recomputeNextScheduled();
    redraw();
}

// The app:: is needed: inside the class the plain name finds the accessor nextScheduled() instead
// of the free function.
void AutomaticSnapshotCard::recomputeNextScheduled() { nextScheduled_ = app::nextScheduled(policy(), now()); }

void AutomaticSnapshotCard::redraw() {
    auto p = policy();
    // Whether the schedule runs is the store's isOn(), which overrides the flag in the policy for
    // everything drawn below.
    if (volume_) p.enabled = context_.schedules.isOn(volume_->id);
    using Knowledge = ScheduleStore::Knowledge;
    // A volume that cannot hold snapshots has no schedule to know: off, as
    // before any answer.
    const Knowledge knowledge = volume_ && volume_->supportsSnapshots() ? context_.schedules.knowledge(volume_->id)
                                                                         : Knowledge::reading;
    const Date t = now();
    {
        QSignalBlocker block(toggle_);
        // Neither on nor off while the helper does not answer.
        if (knowledge == Knowledge::unreadable) {
            toggle_->setCheckState(Qt::PartiallyChecked);
        } else {
            // Setting PartiallyChecked above makes Qt turn tristate on. Without turning it off
            // again, the user's clicks would go on cycling through the third state after the
            // helper has answered.
            toggle_->setTristate(false);
            toggle_->setChecked(p.enabled);
        }
    }
    // A switch needs a state to switch from.
    toggle_->setEnabled(!inFlight_ && knowledge == Knowledge::known);
    // With the schedule on, either the next run or "No cadences" is shown, depending on whether a
    // run could be computed. With it off, both are hidden.
    const bool showNext = p.enabled && nextScheduled_;
    nextTitle_->setVisible(showNext);
    nextRun_->setVisible(showNext);
    noCadences_->setVisible(p.enabled && !nextScheduled_);
    if (showNext) {
        const QDateTime at = localDateTime(*nextScheduled_);
        nextRun_->setText(nextRunText(at, localDateTime(t)));
        const QString when = QLocale().toString(at.date(), QLocale::ShortFormat) + " " +
                             QLocale().toString(at.time(), QLocale::ShortFormat);
        nextRun_->setToolTip("Next scheduled snapshot: " + when);
        nextRun_->setAccessibleName("Next snapshot " + when);
    }

    std::optional<protocol::VolumeFreeSpaceState> state;
    if (volume_) state = context_.freeSpace.state(volume_->id);
    dot_->setVisible(p.enabled);
    status_->setToolTip({});
    // The order ranks the cases: an unreadable schedule hides what was last known, a running
    // schedule comes before the pruning check, and pruning is mentioned only while automatic
    // snapshots are off.
    if (knowledge == Knowledge::unreadable) {
        status_->setText(scheduleUnknownText());
        status_->setVisible(true);
    } else if (p.enabled) {
        // Without a free-space state yet, the schedule counts as not held back and the dot is
        // green.
        const bool held = state && scheduleHeldBack(state->freeBytes, state->lowSpaceBytesThreshold);
        const QColor c = tintColor(held ? Tint::orange : Tint::green, this);
        dot_->setStyleSheet(QString("margin: 0 2px; border-radius: 3px; background: %1;").arg(c.name()));
        dot_->setToolTip(held ? "Paused: free space is below the threshold." : QString());
        status_->setText(scheduleSummary(p));
        status_->setVisible(true);
    } else if (state && state->nextPruneCheckAt) {
        status_->setText(pruningStatusText(*state->nextPruneCheckAt, t));
        status_->setToolTip("The low-space pruning you enabled stays active while automatic snapshots are off. "
                            "Expiring snapshots and natural lifespans also keep running on their clocks.");
        status_->setVisible(true);
    } else {
        status_->setVisible(false);
    }

    const bool tracked = p.isTracked();
    // Neither the switch nor Configure… for a volume that cannot hold
    // snapshots: the helper refuses it any schedule.
    const auto refusal = cannotHoldSnapshots();
    // Qt disables the children of a disabled group box, so the switch needs both this and its own
    // setEnabled() above to be usable.
    QGroupBox::setEnabled(tracked && volume_ && !refusal);
    setToolTip(refusal   ? snapshots::plainTooltip(*refusal)
               : tracked ? QString()
                         : "Turn on Track Volume to schedule snapshots here.");
    // The button's own tooltip is the one shown over it.
    configure_->setToolTip(refusal ? snapshots::plainTooltip(*refusal) : kConfigureHelp);
}

void AutomaticSnapshotCard::setAutomaticEnabled(bool enabled) {
    if (!beginChange()) return;
    QPointer<AutomaticSnapshotCard> self(this);
    QPointer<VolumeHost> host(&context_.host);
    // Copied because the card may show another volume by the time the answer comes; the reload
    // must still go to the volume that was changed.
    const std::string id = volume_->id;
    context_.schedules.change(id, [enabled](SchedulePolicy& p) { p.enabled = enabled; },
                              [self, host, id](Result<SchedulePolicy> r) {
                                  if (!self) return;
                                  if (!r.ok()) return self->failChange(r.error().description);
                                  // The result of this reload is ignored: the change itself has
                                  // succeeded, so the switch is released either way and the redraw
                                  // shows what the store knows. The host is told first, even if
                                  // the card is gone.
                                  self->context_.schedules.load(id, [self, host](Result<SchedulePolicy>) {
                                      if (host) host->restartSnapshotAutoRefresh();
                                      if (!self) return;
                                      self->inFlight_ = false;
                                      self->recomputeNextScheduled();
                                      self->redraw();
                                  });
                              });
}

void AutomaticSnapshotCard::openSettings() {
    // settings_ becomes null when the closed sheet deletes itself, which allows the next one.
    // Until then a second request does nothing.
    if (!volume_ || settings_ || cannotHoldSnapshots()) return;
    QPointer<AutomaticSnapshotCard> self(this);
    QPointer<VolumeHost> host(&context_.host);
    // The sheet belongs to the window and may outlive this card, so its callback captures the
    // store, the host and the id, not the card. The store is a plain pointer and must outlive the
    // sheet.
    auto* store = &context_.schedules;
    const auto volume = *volume_;
    // The policy last read, never defaults standing in for one.
    auto* sheet = new ScheduleSettingsSheet(
        volume, context_.schedules.editablePolicy(volume.id), context_.schedules,
        [store, host, id = volume.id](const SchedulePolicy&) {
            // The store holds the stored policy already; read it once more,
            // and the stored list that says whether it runs.
            store->load(id);
            store->loadListed(id);
            if (host) host->restartSnapshotAutoRefresh();
        },
        window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // finished comes after a cancel as well as after a save, so the snapshots are refreshed in
    // both cases. The volume is the copy the sheet was opened for.
    connect(sheet, &QDialog::finished, this, [host, volume] {
        if (host) host->refreshSnapshots(volume, false);
    });
    settings_ = sheet;
    sheet->open();
}

}  // namespace tr::app
