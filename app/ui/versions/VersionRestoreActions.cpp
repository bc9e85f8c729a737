/*
 * Connects the version rows with RestoreMonitor, which runs and follows the restore jobs. The
 * monitor's signals lead to syncStatus, which fills the job card and outcome lines, and to
 * syncEnabled, which blocks the rows while a job runs. Show and hide events of the pane start and
 * stop the monitoring, and a change of the selected item looks for a running job anew. The pane
 * hands over fresh rows and a fresh slot through timelineBuilt after each rebuild; until then the
 * sync methods do nothing. A replace passes through a dialog whose target is fixed when it opens.
 */
#include "app/ui/versions/VersionRestoreActions.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/common/Task.hpp"
#include "app/core/versions/VersionTexts.hpp"
#include "app/ui/versions/RestoreViews.hpp"
#include "app/ui/versions/VersionControlServices.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

namespace {

// A green or red line above the rows: its symbol, then its text.
QWidget* restoreOutcomeLine(QWidget* parent, const char* name, const char* symbol, Tint tint, QLabel** text) {
    // Built hidden; syncStatus shows the line once there is a text. The label is handed back
    // through `text`, because the caller changes it later while the returned widget is what gets
    // shown and hidden.
    auto* line = new QWidget(parent);
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(12, 6, 12, 6);
    h->setSpacing(6);
    auto* mark = new QLabel(line);
    *text = plainLabel({}, line);
    (*text)->setObjectName(QString::fromLatin1(name));
    (*text)->setWordWrap(true);
    // The symbol is as high as one line of text, so aligned to the top it sits beside the first
    // line of a wrapped message.
    const int size = (*text)->fontMetrics().height();
    mark->setPixmap(symbolIcon(QString::fromLatin1(symbol)).pixmap(size, size));
    setTint(*text, tint);
    h->addWidget(mark, 0, Qt::AlignTop);
    h->addWidget(*text, 1);
    line->hide();
    return line;
}

}  // namespace

// dragOut_ is a member because each drag handle keeps a reference to it, not a copy. `model` and
// `services` are kept by reference too and have to outlive this object.
VersionRestoreActions::VersionRestoreActions(VersionTimelineModel& model, const VersionControlServices& services,
                                             const VersionRestoreServices& restore,
                                             std::function<std::string()> holder, QWidget* pane)
    : QObject(pane),
      model_(model),
      services_(services),
      dragOut_{restore.leases, services.clock, restore.drag},
      holder_(std::move(holder)),
      pane_(pane),
      monitor_({restore.endpoint, services.clock,
                [this](const std::string& path) {
                    // The callback is optional, and calling an empty std::function throws.
                    if (services_.showInFileManager) services_.showInFileManager(path);
                },
                restore.randomExtra}) {
    pane_->installEventFilter(this);
    // A job that starts or ends changes the card and also what the rows allow; the message and
    // error signals below touch the status part alone.
    connect(&monitor_, &RestoreMonitor::activeJobChanged, this, [this] {
        syncStatus();
        syncEnabled();
    });
    connect(&monitor_, &RestoreMonitor::restoreMessageChanged, this, &VersionRestoreActions::syncStatus);
    connect(&monitor_, &RestoreMonitor::restoreErrorChanged, this, &VersionRestoreActions::syncStatus);
    connect(&model_, &VersionTimelineModel::versionsRequested, this, [this] { monitor_.clearMessages(); });
    // The take-over follows the selected item.
    connect(&model_, &VersionTimelineModel::changed, this, [this] {
        // The model reports other changes as well, so the search restarts only when volume or path
        // differ from what it was started for. While the pane is hidden nothing is done: appear()
        // adopts when it comes back.
        if (shown_ && adoptedKey_ != adoptionKey()) adopt();
    });
    // A pane that is already visible sends no further Show event, so its appearance is handled
    // here.
    if (pane_->isVisible()) appear();
}

VersionRestoreActions::~VersionRestoreActions() {
    if (adoption_) adoption_->cancel();
    // The dialog's answer calls back into this object, so a dialog still open is cut off before
    // the members go.
    if (confirmation_) confirmation_->disconnect();
}

// The QPointer turns null once the dialog is deleted, so no dangling pointer is handed out.
QMessageBox* VersionRestoreActions::confirmation() const { return confirmation_; }

// Volume "V1" and path "/a" give "V1|/a"; with nothing selected the key is "|". It is a value to
// compare, so a missing part simply counts as empty.
std::string VersionRestoreActions::adoptionKey() const {
    return (model_.request() ? model_.request()->volumeID : std::string()) + "|" + model_.path().value_or("");
}

// Hidden and shown by the window or the tab; a minimised window is neither.
bool VersionRestoreActions::eventFilter(QObject* watched, QEvent* event) {
    // Spontaneous events come from the window system, the others from show and hide calls inside
    // the program. shown_ makes a repeated Show or Hide do nothing. The event is watched here and
    // passed on to the base class.
    if (watched == pane_ && !event->spontaneous()) {
        if (event->type() == QEvent::Show && !shown_) appear();
        if (event->type() == QEvent::Hide && shown_) disappear();
    }
    return QObject::eventFilter(watched, event);
}

void VersionRestoreActions::appear() {
    shown_ = true;
    // A job followed before the pane went away is followed again; only a
    // job that was never shown here is looked for in the helper's list.
    monitor_.show();
    adopt();
}

// Undoes appear(): the monitor stops following and a search still running is cancelled. The key
// goes with it, since it describes a search that no longer exists.
void VersionRestoreActions::disappear() {
    shown_ = false;
    monitor_.hide();
    if (adoption_) adoption_->cancel();
    adoption_.reset();
    adoptedKey_.reset();
}

// At most one search runs, as the previous one is cancelled first. The key is stored even when
// there is no item to ask for, so further model changes with the same empty selection do not come
// back here.
void VersionRestoreActions::adopt() {
    if (adoption_) adoption_->cancel();
    adoptedKey_ = adoptionKey();
    // Without an item no job can match: the helper is not asked.
    adoption_ = model_.request() && model_.path() ? monitor_.adoptActiveJob(model_.request()->volumeID, model_.path())
                                                  : nullptr;
}

// Runs once per rebuild and overwrites all the widget pointers. These are plain pointers into the
// slot, valid as long as slot_ is not null, which is why syncStatus tests slot_ before touching
// them. The two sync calls at the end bring a new slot and new rows to the state of a job that was
// already running.
void VersionRestoreActions::timelineBuilt(QWidget* rows, QWidget* statusSlot) {
    rows_ = rows;
    slot_ = statusSlot;
    auto* column = new QVBoxLayout(statusSlot);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    cardWrap_ = new QWidget(statusSlot);
    auto* wrap = new QVBoxLayout(cardWrap_);
    wrap->setContentsMargins(12, 0, 12, 8);
    card_ = new RestoreJobCard(cardWrap_);
    wrap->addWidget(card_);
    connect(&card_->row(), &RestoreJobRow::cancelRequested, this,
            [this](const QString& jobID) { monitor_.cancelJob(jobID.toStdString()); });
    column->addWidget(cardWrap_);
    messageLine_ = restoreOutcomeLine(statusSlot, "restoreMessage", "checkmark.circle.fill", Tint::green, &message_);
    column->addWidget(messageLine_);
    errorLine_ = restoreOutcomeLine(statusSlot, "restoreError", "exclamationmark.triangle.fill", Tint::red, &error_);
    // The failure text can be selected and copied.
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(errorLine_);
    syncStatus();
    syncEnabled();
}

void VersionRestoreActions::syncStatus() {
    if (!slot_) return;
    const auto& job = monitor_.activeJob();
    if (job) card_->row().setStatus(*job);
    // An ended job's card goes while its message stays: its space stays
    // too, so nothing under the pointer moves. The space goes with the slot.
    const bool slotShown = job || monitor_.restoreMessage() || monitor_.restoreError();
    QSizePolicy keep = cardWrap_->sizePolicy();
    // While a job runs the card keeps its space. If the job ends with a message, the flag from
    // before still holds, so the hidden card leaves its gap. Once message and error are cleared,
    // slotShown is false and the flag drops. A message that arrives in a fresh slot without a job
    // reserves nothing, because the flag was not set before.
    keep.setRetainSizeWhenHidden(slotShown && (job || keep.retainSizeWhenHidden()));
    cardWrap_->setSizePolicy(keep);
    cardWrap_->setVisible(job.has_value());
    message_->setText(monitor_.restoreMessage().value_or(QString()));
    messageLine_->setVisible(monitor_.restoreMessage().has_value());
    error_->setText(monitor_.restoreError().value_or(QString()));
    errorLine_->setVisible(monitor_.restoreError().has_value());
    // The slot comes last, when its contents are already up to date.
    slot_->setVisible(slotShown);
}

// While a job runs no version can be opened or restored; the live item's
// row stays as it is.
void VersionRestoreActions::syncEnabled() {
    if (!rows_) return;
    const bool enabled = !monitor_.jobIsRunning();
    // The lines are found by object name, which has to match the names given in versionOpenLine()
    // and versionRow(). Disabling a line disables all its children, so the Compare menu in the
    // restore line is blocked along with Restore.
    for (const char* name : {"versionOpenLine", "versionRestoreLine"})
        for (auto* line : rows_->findChildren<QWidget*>(QString::fromLatin1(name))) line->setEnabled(enabled);
}

// The pane passes a line whose layout already holds the Compare tools, and inserting at 0 puts
// Restore before them. A line without a layout gets one with a stretch, which keeps the button at
// the left.
void VersionRestoreActions::fillRestoreLine(QWidget* line, const FileVersion& version) {
    auto* layout = qobject_cast<QHBoxLayout*>(line->layout());
    if (!layout) {
        layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 2, 0, 0);
        layout->setSpacing(8);
        layout->addStretch(1);
    }
    auto* button = new QToolButton(line);
    button->setObjectName(QStringLiteral("restoreMenu"));
    button->setText(QStringLiteral("Restore"));
    button->setPopupMode(QToolButton::InstantPopup);
    // The button does not own a menu set with setMenu, so the menu is made its child.
    auto* menu = new QMenu(button);
    connect(menu->addAction(QStringLiteral("Restore a Copy")), &QAction::triggered, this,
            [this, version] { restoreCopy(version); });
    connect(menu->addAction(QStringLiteral("Replace Original\u2026")), &QAction::triggered, this,
            [this, version] { askToReplace(version); });
    button->setMenu(menu);
    layout->insertWidget(0, button);
    line->show();
}

// Volume and snapshot are fixed when the row is built. A version without a serving snapshot
// becomes xid 0, the value VersionDragHandle::Version uses for that case. A failed mount appears
// in the same red line as a failed restore.
QWidget* VersionRestoreActions::dragHandle(const FileVersion& version, QWidget* parent) {
    const auto& request = model_.request();
    VersionDragHandle::Version dragged{
        {request ? request->volumeID : std::string(), request ? request->volumeName : std::string(),
         version.servingSnapshotXID.value_or(0), version.servingSnapshotName.value_or("")},
        version.path,
        version.type};
    auto* handle = new VersionDragHandle(dragOut_, std::move(dragged), holder_, parent);
    connect(handle, &VersionDragHandle::mountFailed, this,
            [this](const QString& text) { monitor_.setRestoreError(text); });
    return handle;
}

// Starts at once, without the dialog askToReplace opens. With no request there is no volume to
// restore from and the call does nothing.
void VersionRestoreActions::restoreCopy(const FileVersion& version) {
    const auto& request = model_.request();
    if (!request) return;
    monitor_.restoreVersion(request->volumeID, model_.path(), model_.payload(), version, false, false);
}

// One dialog at a time: a second call is ignored while the first dialog exists. Volume, path and a
// serving snapshot are all required, as the target copies the first two and a version no snapshot
// holds cannot be restored.
void VersionRestoreActions::askToReplace(const FileVersion& version) {
    if (confirmation_) return;
    const auto& request = model_.request();
    const auto& path = model_.path();
    if (!request || !path || !version.servingSnapshotXID) return;
    confirmReplace_ = version;
    // What the user confirms is what the dialog showed, whatever the
    // timeline loads while it is open.
    ReplaceTarget target{request->volumeID, *path, version};
    const QString range = QString::fromStdString(versionDateRange(version, services_.now()));
    confirmation_ = openReplaceConfirmation(pane_, range, [this, target](ReplaceChoice choice) {
        // The dialog's version goes first, whatever follows.
        confirmReplace_.reset();
        const auto flags = replaceFlags(choice);
        // A choice that yields no flags ends here, before the messages are cleared, so an earlier
        // outcome stays readable.
        if (!flags) return;
        const auto& request = model_.request();
        // The model is read again at the moment of the answer, since the selection may have
        // changed or gone while the dialog was open. confirmedReplaceStart gets both the fixed
        // target and the present state and returns either a start or an error.
        auto start = confirmedReplaceStart(target, request ? std::optional(request->volumeID) : std::nullopt,
                                           model_.path(), model_.payload(), flags->takeSafetySnapshot);
        // Clearing has to come before the error is set, or it would wipe the error just reported.
        monitor_.clearMessages();
        if (!start) return monitor_.setRestoreError(QString::fromStdString(start.error().description));
        monitor_.startRestore(*start);
    });
}

}  // namespace tr::app
