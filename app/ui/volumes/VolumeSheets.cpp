/*
 * Builds three window-modal sheets for an APFS volume: editing its snapshot schedule, adding a
 * volume to a container, and moving a mount point. In each, input handlers change a draft or the
 * fields, and redraw() derives the state of the buttons from those and a busy flag. Submitting
 * raises the flag, sends the request through the schedule store or the helper, and returns at
 * once. The reply may come after the sheet is gone, so callbacks hold QPointers and test them
 * before each use. Success closes the sheet; failure lowers the flag and shows the reason in the
 * error line, leaving the input for another try.
 */
#include "app/ui/volumes/VolumeSheets.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/ScheduleTexts.hpp"
#include "app/core/volumes/VolumeEndpoint.hpp"
#include "app/core/volumes/VolumeHost.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {
namespace {

// Starts hidden, so an empty line takes no room in the layout. showError() is what reveals it, and
// the sheets' error getters rely on that visibility.
QLabel* errorLine(QWidget* parent) {
    auto* l = plainLabel("", parent);
    l->setWordWrap(true);
    setTint(l, Tint::red);
    l->hide();
    return l;
}

// No text both clears and hides the label, so a stale message cannot come back when the label is
// next shown.
void showError(QLabel* label, const std::optional<QString>& text) {
    label->setText(text.value_or(""));
    label->setVisible(text.has_value());
}

QGroupBox* section(const QString& title, const QString& symbol, QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    Q_UNUSED(symbol);
    return box;
}

}  // namespace

// Returns an empty string when the user cancels. Callers must test for that, or a cancelled choice
// would wipe the path already typed.
QString chooseFolder(QWidget* parent) {
    return QFileDialog::getExistingDirectory(parent, "Choose", QString(), QFileDialog::ShowDirsOnly);
}

// ---- Schedule settings -----------------------------------------------------

ScheduleSettingsSheet::ScheduleSettingsSheet(const volumes::APFSVolume& volume,
                                             const std::optional<SchedulePolicy>& initial, ScheduleStore& store,
                                             std::function<void(const SchedulePolicy&)> onSave, QWidget* parent)
    : QDialog(parent),
      volume_(volume),
      store_(store),
      onSave_(std::move(onSave)) {
    // Without an initial policy edits_ stays empty, and that is the sheet's "not read yet" state:
    // every handler returns early on it, Save is disabled, and follow() fills it once the store
    // has an answer.
    if (initial) edits_.emplace(*initial);
    setObjectName("scheduleSettingsSheet");
    setWindowTitle("Snapshot Schedule");
    setWindowModality(Qt::WindowModal);
    // 600 by 600, larger only where the desktop's fonts need it.
    setMinimumSize(600, 600);
    auto* outer = new QVBoxLayout(this);
    auto* layout = outer;

    auto* header = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon("clock.arrow.circlepath").pixmap(24, 24));
    header->addWidget(icon);
    auto* titles = new QVBoxLayout;
    auto* title = plainLabel("Snapshot Schedule", this);
    QFont tf = title->font();
    tf.setBold(true);
    tf.setPointSizeF(tf.pointSizeF() * 1.4);
    title->setFont(tf);
    titles->addWidget(title);
    auto* name = plainLabel(QString::fromStdString(volume.name), this);
    setTint(name, Tint::secondary);
    titles->addWidget(name);
    header->addLayout(titles, 1);
    outer->addLayout(header);
    // The sections scroll where they do not fit: squeezed, their rows overlapped.
    auto* scroll = form_ = new QScrollArea(this);
    scroll->setObjectName("scheduleForm");
    // Makes the form take the viewport's width; without it the form would keep its own size hint
    // and not follow the sheet when that is resized.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* form = new QWidget(scroll);
    // From here on layout is the scrolling column that takes the sections, while outer keeps what
    // must stay in view whatever the scroll position: the header, the changed-elsewhere notice,
    // the error line and the buttons.
    layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(form);
    outer->addWidget(scroll, 1);

    auto* status = section("Status", "power", this);
    auto* statusLayout = new QVBoxLayout(status);
    enabled_ = new QCheckBox("Enable automatic snapshots", status);
    statusLayout->addWidget(enabled_);
    statusLayout->addWidget(captionLabel("Take snapshots on the schedule below and prune old ones automatically.", status));
    layout->addWidget(status);
    // Runs for the user's clicks only, since redraw() sets the box with its signals blocked. That
    // matters because the pruning step below must happen once per switch, not on each redraw.
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        if (!edits_) return;
        edited().enabled = on;
        // Switched on where nothing is stored, the schedule is the default
        // one with its low-space pruning, as the card's switch, the setup
        // assistant and trune store it; shown before it is saved.
        const auto read = store_.policy(volume_.id);
        // Moves the pruning tick along with the switch, but only while it still has the value the
        // switch would have left it at. Say the base has pruning off and the store's default has
        // it on: switching on compares with off and sets on, switching off compares with on and
        // sets off again. If the user unticked pruning in between, the draft holds off where on is
        // expected, so it is left alone.
        if (read && !store_.hasStoredPolicy(volume_.id)) {
            const bool before = on ? edits_->base().pruneOnLowSpace : read->pruneOnLowSpace;
            if (edited().pruneOnLowSpace == before)
                edited().pruneOnLowSpace = on ? read->pruneOnLowSpace : edits_->base().pruneOnLowSpace;
        }
        redraw();
    });

    auto* schedule = section("Schedule", "clock.arrow.circlepath", this);
    auto* grid = new QGridLayout(schedule);
    int r = 0;
    // One grid row per cadence. The widgets redraw() needs later are gathered in row and stored
    // under the cadence's index, so rows_ must have a slot for each index that allCases() yields.
    for (auto c : SnapshotCadence::allCases()) {
        const auto texts = cadenceTexts(c);
        CadenceRow row{};
        row.on = new QCheckBox(schedule);
        row.on->setAccessibleName(texts.name + " cadence");
        row.on->setAccessibleDescription("Toggle the " + texts.name.toLower() + " snapshot cadence.");
        row.symbol = new QLabel(schedule);
        row.symbol->setPixmap(symbolIcon(texts.symbol).pixmap(16, 16));
        row.symbol->setFixedWidth(22);
        auto* label = new QWidget(schedule);
        auto* labelColumn = new QVBoxLayout(label);
        labelColumn->setContentsMargins(0, 0, 0, 0);
        labelColumn->setSpacing(0);
        labelColumn->addWidget(plainLabel(texts.name, label));
        labelColumn->addWidget(captionLabel(texts.description, label));
        auto* keepWord = plainLabel("Keep", schedule);
        setTint(keepWord, Tint::secondary);
        row.keep = plainLabel("", schedule);
        row.keep->setMinimumWidth(22);
        row.keep->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row.stepper = new QSpinBox(schedule);
        row.stepper->setRange(SnapshotCadence::retentionMin(), c.retentionMax());
        row.stepper->setAccessibleName(texts.name + " retention");
        auto* upto = captionLabel("Upto " + QString::number(c.retentionMax()), schedule);
        auto* stepColumn = new QVBoxLayout;
        stepColumn->setSpacing(0);
        stepColumn->addWidget(row.stepper);
        stepColumn->addWidget(upto);
        grid->addWidget(row.on, r, 0);
        grid->addWidget(row.symbol, r, 1);
        grid->addWidget(label, r, 2);
        grid->setColumnStretch(3, 1);
        grid->addWidget(keepWord, r, 4);
        grid->addWidget(row.keep, r, 5);
        grid->addLayout(stepColumn, r, 6);
        // Captures the cadence by value, as the loop variable is gone by the time the box is
        // toggled. Erasing a cadence leaves its retention number in the draft, so switching it on
        // again brings back the same count.
        connect(row.on, &QCheckBox::toggled, this, [this, c](bool on) {
            if (!edits_) return;
            if (on) edited().enabledCadences.insert(c);
            else edited().enabledCadences.erase(c);
            redraw();
        });
        // Connected after setRange() on purpose: setting the range can move the box's initial
        // value and emit valueChanged, and the handler would then call redraw() before the total,
        // the pruning field and the Save button exist.
        connect(row.stepper, &QSpinBox::valueChanged, this, [this, c](int v) {
            // A value equal to the one already shown is no edit, so the draft is not touched and
            // the cadence's retention does not count as changed by the user.
            if (!edits_ || shownRetention(edited(), c) == v) return;
            edited().retention[c] = v;
            redraw();
        });
        // Copies pointers only; the widgets belong to their Qt parents. It has to come after the
        // last assignment to row, or the stored copy would lack that widget.
        rows_[c.index()] = row;
        ++r;
    }
    // After the loop r is the first free row: with five cadences in rows 0 to 4, the total goes in
    // row 5 and the caption below it in row 6, across all seven columns.
    auto* totalTitle = plainLabel("Total kept", schedule);
    setTint(totalTitle, Tint::secondary);
    total_ = plainLabel("", schedule);
    total_->setObjectName("totalKept");
    grid->addWidget(totalTitle, r, 2);
    grid->addWidget(total_, r, 5, 1, 2);
    grid->addWidget(captionLabel("Snapshots are taken on local clock boundaries. Times missed while the computer is asleep are "
                            "skipped, not caught up later.",
                            schedule),
                    r + 1, 0, 1, 7);
    layout->addWidget(schedule);

    auto* pruning = section("Pruning", "scissors", this);
    auto* pruneColumn = new QVBoxLayout(pruning);
    auto* pruneRow = new QHBoxLayout;
    pruneColumn->addLayout(pruneRow);
    prune_ = new QCheckBox(pruning);
    prune_->setAccessibleName("Prune when free space drops below");
    pruneRow->addWidget(prune_);
    auto* pruneText = new QVBoxLayout;
    pruneText->addWidget(plainLabel("Prune when free space drops below", pruning));
    pruneText->addWidget(captionLabel(pruneMinimumCaption(), pruning));
    inForce_ = captionLabel("", pruning);
    inForce_->setObjectName("lowSpaceInForce");
    pruneText->addWidget(inForce_);
    pruneRow->addLayout(pruneText, 1);
    gigabytes_ = new QLineEdit(pruning);
    gigabytes_->setFixedWidth(70);
    gigabytes_->setAlignment(Qt::AlignRight);
    gigabytes_->setAccessibleName("Minimum free space in gigabytes");
    pruneRow->addWidget(gigabytes_);
    auto* gb = plainLabel("GB", pruning);
    setTint(gb, Tint::secondary);
    pruneRow->addWidget(gb);
    auto* pruneFooter =
        captionLabel("Low-space pruning runs regularly, even when automatic snapshots are off. It removes unprotected "
                "snapshots oldest first, always keeping the newest of each type and the last snapshot on the volume. "
                "Automatic snapshots also expire on their own after a natural lifespan: frequent 1 hour, hourly 1 day, "
                "daily 1 week, weekly 1 month, monthly 1 year. Protected and system snapshots are never touched.",
                pruning);
    pruneFooter->setObjectName("pruningFooter");
    pruneColumn->addWidget(pruneFooter);
    layout->addWidget(pruning);
    connect(prune_, &QCheckBox::toggled, this, [this](bool on) {
        if (!edits_) return;
        edited().pruneOnLowSpace = on;
        redraw();
    });
    // editingFinished comes on Return or when the field loses focus, not on each key. Committing
    // per key would let redraw() rewrite the text while the user is still typing a number.
    connect(gigabytes_, &QLineEdit::editingFinished, this, &ScheduleSettingsSheet::commitGigabytes);

    auto* protection = section("Protection", "lock.shield", this);
    auto* protectLayout = new QVBoxLayout(protection);
    protect_ = new QCheckBox("Protect other tools' snapshots", protection);
    protectLayout->addWidget(protect_);
    protectLayout->addWidget(captionLabel("Snapshots made by other apps are never rotated or expired by Tessarune, whichever "
                                     "way this stands. It only decides whether they may be removed when the volume "
                                     "runs low on space.",
                                     protection));
    protectLayout->addWidget(captionLabel("To protect a single snapshot, right-click it in the snapshot list and choose "
                                     "Protect.",
                                     protection));
    layout->addWidget(protection);
    connect(protect_, &QCheckBox::toggled, this, [this](bool on) {
        if (!edits_) return;
        edited().protectForeignSnapshots = on;
        redraw();
    });

    // Outside the scrolling form, so the notice is seen even when the section it speaks of is
    // scrolled away. redraw() fills and hides it from the draft's list of fields changed
    // elsewhere.
    changedNotice_ = plainLabel("", this);
    changedNotice_->setObjectName("scheduleChangedElsewhere");
    changedNotice_->setWordWrap(true);
    setTint(changedNotice_, Tint::orange);
    changedNotice_->hide();
    outer->addWidget(changedNotice_);

    // A refusal on a row of its own, the sheet's width and as many lines as
    // it needs (the form above scrolls): beside the buttons and cut to two
    // lines, the helper's refusal to a user who is not an administrator lost
    // its first and last lines.
    error_ = errorLine(this);
    error_->setObjectName("scheduleSaveError");
    outer->addWidget(error_);
    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    auto* cancel = new QPushButton("Cancel", this);
    save_ = new QPushButton("Save", this);
    save_->setDefault(true);
    footer->addWidget(cancel);
    footer->addWidget(save_);
    outer->addLayout(footer);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &ScheduleSettingsSheet::save);

    // Only the form is hidden here; its widgets exist already, because redraw() writes to them
    // regardless and follow() merely has to show the form again.
    if (!edits_) {
        // No policy to show: defaults would pass for the volume's.
        scroll->hide();
        showError(error_, scheduleUnreadText());
    }
    // The signal serves all volumes, so the key picks out this one. It is compared with the id in
    // lower case; an id passed as it stands would not match if it held capitals. With this sheet
    // as the receiver, Qt drops the connection when the sheet is destroyed.
    connect(&store_, &ScheduleStore::policyChanged, this, [this](const QString& key) {
        if (key == QString::fromStdString(volume_.id).toLower()) follow();
    });
    // Has to come last in the constructor, as redraw() touches the widgets of each section as well
    // as the notice and the Save button.
    redraw();
}

// Returns a reference, so the fallback for an unread policy is a static and outlives the call.
// Those defaults reach the widgets through redraw(), but the form is hidden and Save disabled
// meanwhile, so they are neither seen nor stored.
const SchedulePolicy& ScheduleSettingsSheet::draft() const {
    static const SchedulePolicy unread = SchedulePolicy::defaults();
    return edits_ ? edits_->draft() : unread;
}

// isVisible() is also false while the sheet itself is not on screen, so this yields text only for
// an error the user can actually see.
QString ScheduleSettingsSheet::lastError() const { return error_->isVisible() ? error_->text() : QString(); }

// Takes in a policy that was stored while the sheet is open. The first one becomes the starting
// point for the edits; a later one goes to the existing draft, which keeps the user's changes and
// reports through changedElsewhere() what redraw() has to announce.
void ScheduleSettingsSheet::follow() {
    // A failed read keeps the policy last read: unknown changes nothing here.
    const auto stored = store_.editablePolicy(volume_.id);
    if (!stored) return;
    if (!edits_) {
        // Opened before the first read answered: that answer is the start.
        edits_.emplace(*stored);
        // Undoes what the constructor did for an unread policy: the form comes back and the
        // message about the failed read goes.
        form_->show();
        showError(error_, std::nullopt);
    } else {
        edits_->follow(*stored);
    }
    redraw();
}

void ScheduleSettingsSheet::commitGigabytes() {
    if (!edits_) return;
    // Return on the text as shown changes nothing: the field shows whole
    // gigabytes, and a stored 7,500,000,000 would become 7,000,000,000.
    if (gigabytes_->text().trimmed() == gigabyteFieldText(edited().lowSpaceBytes)) return;
    // Text that gives no byte count leaves the draft as it was, and the redraw() after it puts the
    // old number back in the field, so what is shown and what would be saved agree again.
    if (auto bytes = committedLowSpaceBytes(gigabytes_->text())) edited().lowSpaceBytes = *bytes;
    redraw();
}

// Writes the whole draft into the widgets and changes nothing in it. It can be called after any
// change, in any order, and also while no policy is read.
void ScheduleSettingsSheet::redraw() {
    const SchedulePolicy& draft_ = draft();
    {
        // setChecked() would otherwise emit toggled, whose handlers write to the draft and call
        // redraw() again. The pruning step behind the enable box would then run for changes the
        // user never made.
        QSignalBlocker a(enabled_), b(prune_), c(protect_);
        enabled_->setChecked(draft_.enabled);
        prune_->setChecked(draft_.pruneOnLowSpace);
        protect_->setChecked(draft_.protectForeignSnapshots);
    }
    const QStringList elsewhere = edits_ ? edits_->changedElsewhere() : QStringList();
    changedNotice_->setText(elsewhere.isEmpty() ? QString() : changedElsewhereText(elsewhere));
    changedNotice_->setVisible(!elsewhere.isEmpty());
    for (auto c : SnapshotCadence::allCases()) {
        auto& row = rows_[c.index()];
        const bool on = draft_.enabledCadences.count(c) > 0;
        const auto keep = shownRetention(draft_, c);
        // The stepper needs blocking too: it clamps a value outside its range, and an unblocked
        // valueChanged would write the clamped number to the draft as if the user had chosen it.
        QSignalBlocker block(row.on), blockStepper(row.stepper);
        row.on->setChecked(on);
        row.keep->setText(QString::number(keep));
        row.stepper->setValue(static_cast<int>(keep));
        row.stepper->setEnabled(on);
        row.stepper->setAccessibleDescription("Keep " + QString::number(keep) + " of up to " +
                                              QString::number(c.retentionMax()));
        row.keep->setEnabled(on);  // dimmed while off
        row.symbol->setEnabled(on);
    }
    const auto total = totalKept(draft_);
    total_->setText(totalText(total));
    setTint(total_, totalAboveCeiling(total) ? Tint::orange : Tint::primary);
    // Set before the field is enabled or disabled. Disabling a focused field takes its focus and
    // can emit editingFinished; commitGigabytes() then finds the text equal to the draft's and
    // returns without a change.
    gigabytes_->setText(gigabyteFieldText(draft_.lowSpaceBytes));
    gigabytes_->setEnabled(draft_.pruneOnLowSpace);
    inForce_->setText(lowSpaceInForceText(draft_.lowSpaceBytes, volume_.totalBytes));
    inForce_->setVisible(!inForce_->text().isEmpty());
    // The one place that decides whether Save can be pressed, so each change to saving_ or edits_
    // while the sheet stays open needs a redraw() after it.
    save_->setEnabled(edits_ && !saving_);
}

// Sends the edits in two steps: the first callback gets the stored policy and either refuses or
// applies the changes to it, the second gets the outcome. The sheet stays open until that outcome
// is in.
void ScheduleSettingsSheet::save() {
    if (saving_ || !edits_) return;
    saving_ = true;
    redraw();
    // A copy, because the callback that uses it must not depend on the sheet still being there.
    const ScheduleDraft sent = *edits_;
    QPointer<ScheduleSettingsSheet> self(this);
    auto onSave = onSave_;
    // Shared between the two callbacks: the first records that it was the one to refuse, the
    // second reads it. That tells a conflict apart from a failure of the write itself, which
    // arrives as the same kind of error result.
    auto refused = std::make_shared<bool>(false);
    // Only the fields the user changed, onto the schedule stored when the
    // write's turn comes; one that changed there since the sheet last showed
    // it is not written over unseen: the sheet has followed it by then and
    // says so, and a second Save stores the values shown.
    store_.edit(
        volume_.id,
        [sent, refused](SchedulePolicy& p) -> std::optional<Error> {
            // The check and the change work on the same p, so a conflict is judged against the
            // very policy that would be overwritten. Returning the error before applyTo() leaves p
            // unmodified.
            const QStringList under = sent.changedUnder(p);
            *refused = !under.isEmpty();
            if (*refused)
                return TessaruneError::make(TessaruneErrorCode::internalError,
                                            changedElsewhereText(under).toStdString());
            sent.applyTo(p);
            return std::nullopt;
        },
        [self, onSave, refused](Result<SchedulePolicy> r) {
            if (r.ok()) {
                // Reported even when the sheet is gone, since the schedule was stored all the
                // same. self is tested only afterwards, because onSave is the caller's code and
                // might close and destroy the sheet.
                if (onSave) onSave(r.value());
                if (self) {
                    self->accept();
                    self->saving_ = false;
                }
                return;
            }
            if (!self) return;
            // A refusal is the notice the sheet shows by now.
            const bool noticed = *refused && !self->edits_->changedElsewhere().isEmpty();
            showError(self->error_, noticed ? std::nullopt
                                            : std::optional(QString::fromStdString(r.error().description)));
            self->saving_ = false;
            self->redraw();
        });
}

// ---- Add volume ------------------------------------------------------------

AddVolumeSheet::AddVolumeSheet(std::string container, QString containerLabel, VolumeHost& host, VolumeEndpoint& helper,
                               QWidget* parent)
    : QDialog(parent), container_(std::move(container)), host_(host), helper_(helper) {
    setObjectName("addVolumeSheet");
    setWindowTitle(addVolumeTitle(containerLabel));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(460);
    auto* layout = new QVBoxLayout(this);
    auto* title = plainLabel(addVolumeTitle(containerLabel), this);
    QFont tf = title->font();
    tf.setBold(true);
    title->setFont(tf);
    layout->addWidget(title);

    auto* form = new QFormLayout;
    name_ = new QLineEdit(this);
    form->addRow("Name", name_);
    format_ = new QComboBox(this);
    // The titles double as keys: form() turns the current title back into a format, so each title
    // has to be one that formatFromTitle() recognises.
    for (auto f : kVolumeFormats) format_->addItem(formatTitle(f));
    format_->setCurrentText(formatTitle(kDefaultVolumeFormat));
    form->addRow("Format", format_);
    layout->addLayout(form);

    secret_ = new QWidget(this);
    auto* secretForm = new QFormLayout(secret_);
    secretForm->setContentsMargins(0, 0, 0, 0);
    passphrase_ = new QLineEdit(secret_);
    passphrase_->setEchoMode(QLineEdit::Password);
    verify_ = new QLineEdit(secret_);
    verify_->setEchoMode(QLineEdit::Password);
    hint_ = new QLineEdit(secret_);
    mismatch_ = plainLabel("Passphrases don't match.", secret_);
    setTint(mismatch_, Tint::red);
    secretForm->addRow("Passphrase", passphrase_);
    secretForm->addRow("Verify", verify_);
    secretForm->addRow("Hint (optional)", hint_);
    secretForm->addRow(mismatch_);
    layout->addWidget(secret_);

    auto* sizes = new QGroupBox("Size Options (optional)", this);
    auto* sizeForm = new QFormLayout(sizes);
    // Fills the two members passed by reference, so one body serves both Reserve and Quota. The
    // units are added in the order of kSizeUnits, which form() relies on when it uses the combo
    // box's index to look the unit up.
    auto sizeRow = [&](const QString& title, const QString& tip, QLineEdit*& field, QComboBox*& unit) {
        auto* row = new QHBoxLayout;
        field = new QLineEdit(sizes);
        field->setToolTip(tip);
        unit = new QComboBox(sizes);
        unit->setFixedWidth(70);
        for (auto u : kSizeUnits) unit->addItem(unitTitle(u));
        unit->setCurrentText(unitTitle(SizeUnit::gb));
        row->addWidget(field, 1);
        row->addWidget(unit);
        sizeForm->addRow(title, row);
        // Captures the pointer itself by value, as the reference parameter ends with the call.
        // setText() emits textChanged again, so this runs a second time for the filtered text and
        // stops there once the filter has nothing more to remove.
        connect(field, &QLineEdit::textChanged, this, [field](const QString& text) {
            const QString kept = filteredSizeText(text);
            if (kept != text) field->setText(kept);
        });
    };
    sizeRow("Reserve", "Guaranteed minimum space for this volume.", reserve_, reserveUnit_);
    sizeRow("Quota", "Maximum space this volume may use.", quota_, quotaUnit_);
    layout->addWidget(sizes);

    auto* mountBox = new QGroupBox("Mount Point (optional)", this);
    auto* mountLayout = new QVBoxLayout(mountBox);
    auto* mountRow = new QHBoxLayout;
    mount_ = new QLineEdit(mountBox);
    mount_->setPlaceholderText(kAddMountPlaceholder);
    auto* choose = new QPushButton("Choose\u2026", mountBox);
    mountRow->addWidget(mount_, 1);
    mountRow->addWidget(choose);
    mountLayout->addLayout(mountRow);
    mountLayout->addWidget(captionLabel("A custom location is made persistent via /etc/fstab. No spaces.", mountBox));
    layout->addWidget(mountBox);
    connect(choose, &QPushButton::clicked, this, [this] {
        const QString dir = chooseFolder(this);
        if (!dir.isEmpty()) mount_->setText(dir);
    });

    error_ = errorLine(this);
    layout->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton("Cancel", this);
    add_ = new QPushButton("Add", this);
    add_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(add_);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(add_, &QPushButton::clicked, this, &AddVolumeSheet::add);
    // Connected only now, with all widgets in place: redraw() reads the complete form, and setting
    // the default format further up would have triggered it too early.
    for (auto* field : {name_, passphrase_, verify_})
        connect(field, &QLineEdit::textChanged, this, &AddVolumeSheet::redraw);
    connect(format_, &QComboBox::currentTextChanged, this, &AddVolumeSheet::redraw);
    redraw();
}

// Takes a snapshot of the fields as plain values, so the checks in redraw() and add() and the
// request itself all work from the same reading of the input.
AddVolumeForm AddVolumeSheet::form() const {
    AddVolumeForm f;
    f.name = name_->text();
    f.format = formatFromTitle(format_->currentText()).value_or(kDefaultVolumeFormat);
    f.reserveValue = reserve_->text();
    // currentIndex() is -1 when nothing is selected; as a size_t that would index far outside the
    // array, so it is raised to 0, the first unit.
    f.reserveUnit = kSizeUnits[static_cast<size_t>(std::max(reserveUnit_->currentIndex(), 0))];
    f.quotaValue = quota_->text();
    f.quotaUnit = kSizeUnits[static_cast<size_t>(std::max(quotaUnit_->currentIndex(), 0))];
    f.mountPath = mount_->text();
    f.passphrase = passphrase_->text();
    f.passphraseConfirm = verify_->text();
    f.passphraseHint = hint_->text();
    return f;
}

QString AddVolumeSheet::errorText() const { return error_->isVisible() ? error_->text() : QString(); }

// Runs on each change of the name, passphrases or format. The passphrase block follows the format,
// and as the mismatch line sits inside it, that line cannot show for an unencrypted format.
void AddVolumeSheet::redraw() {
    const auto f = form();
    secret_->setVisible(isEncrypted(f.format));
    mismatch_->setVisible(passphraseMismatch(f));
    add_->setEnabled(addAllowed(f, creating_));
    add_->setText(creating_ ? "\u2026" : "Add");
}

void AddVolumeSheet::add() {
    const auto f = form();
    if (!addAllowed(f, creating_)) return;  // Return on a disabled button
    const auto request = createRequest(container_, f);
    creating_ = true;
    showError(error_, std::nullopt);
    redraw();
    QPointer<AddVolumeSheet> self(this);
    auto* host = &host_;
    // The host is guarded separately from the sheet, since either one can be gone when the helper
    // answers. Cancelling the sheet does not call the request back.
    QPointer<VolumeHost> hostGuard(host);
    helper_.createVolume(request, [self, hostGuard](Result<std::string> r) {
        if (r.ok()) {
            // Also after the sheet was cancelled.
            if (hostGuard) hostGuard->refreshVolumes(false);
            if (self) {
                // Lowered before accept(), because closing goes through done(), where clearing the
                // passphrase fields emits textChanged and so runs redraw() once more.
                self->creating_ = false;
                self->accept();
            }
            return;
        }
        if (!self) return;
        self->creating_ = false;
        showError(self->error_, QString::fromStdString(r.error().description));
        self->redraw();
    });
}

// Accepting and rejecting a QDialog both end up here, so one override covers Add, Cancel and
// Escape. A request already sent is not affected, as it was built from form()'s copies of the
// text.
void AddVolumeSheet::done(int result) {
    // The passphrase lives no longer than the sheet shows.
    passphrase_->clear();
    verify_->clear();
    QDialog::done(result);
}

// ---- Change mount point ----------------------------------------------------

ChangeMountpointSheet::ChangeMountpointSheet(const volumes::APFSVolume& volume, VolumeHost& host,
                                             VolumeEndpoint& helper, QWidget* parent)
    : QDialog(parent), volume_(volume), host_(host), helper_(helper) {
    setObjectName("changeMountpointSheet");
    setWindowTitle("Change Mount Point");
    setWindowModality(Qt::WindowModal);
    setFixedWidth(500);
    auto* layout = new QVBoxLayout(this);
    auto* title = plainLabel("Change Mount Point: " + QString::fromStdString(volume.name), this);
    QFont tf = title->font();
    tf.setBold(true);
    title->setFont(tf);
    layout->addWidget(title);
    auto* current = new QFormLayout;
    current->addRow("Current", plainLabel(QString::fromStdString(volume.mountPath.value_or("\u2014")), this));
    layout->addLayout(current);
    layout->addWidget(plainLabel("New Mount Point", this));
    auto* row = new QHBoxLayout;
    path_ = new QLineEdit(QString::fromStdString(volume.mountPath.value_or("")), this);
    path_->setPlaceholderText(mountPlaceholder(volume.name));
    auto* choose = new QPushButton("Choose\u2026", this);
    row->addWidget(path_, 1);
    row->addWidget(choose);
    layout->addLayout(row);
    layout->addWidget(captionLabel(mountHint(volume.name), this));
    error_ = errorLine(this);
    layout->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    default_ = new QPushButton("Default", this);
    // Push buttons in a dialog are auto-default, so one with the focus would take Return for
    // itself. With that off here and on Cancel, Return goes to Change instead.
    default_->setAutoDefault(false);
    buttons->addWidget(default_);
    buttons->addStretch();
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setAutoDefault(false);
    change_ = new QPushButton("Change", this);
    change_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(change_);
    layout->addLayout(buttons);
    connect(choose, &QPushButton::clicked, this, [this] {
        const QString dir = chooseFolder(this);
        if (!dir.isEmpty()) path_->setText(dir);
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // An emptied field is passed on as an empty string, not as no value. Only the Default button
    // passes nullopt, and mountpointArgument() turns either into what the helper is given.
    connect(change_, &QPushButton::clicked, this, [this] { apply(trimmedWhiteSpace(path_->text())); });
    connect(default_, &QPushButton::clicked, this, [this] { apply(std::nullopt); });
}

QString ChangeMountpointSheet::errorText() const { return error_->isVisible() ? error_->text() : QString(); }

void ChangeMountpointSheet::redraw() {
    change_->setEnabled(!working_);
    default_->setEnabled(!working_);
    change_->setText(working_ ? "\u2026" : "Change");
}

// Serves both Change and Default. working_ blocks a second request while one is under way, and it
// is lowered on each reply that still finds the sheet.
void ChangeMountpointSheet::apply(std::optional<QString> path) {
    if (working_) return;
    working_ = true;
    showError(error_, std::nullopt);
    redraw();
    QPointer<ChangeMountpointSheet> self(this);
    QPointer<VolumeHost> host(&host_);
    helper_.setVolumeMountpoint(volume_.bsdName, volume_.id, volume_.role, mountpointArgument(path),
                                [self, host](Result<std::string> r) {
                                    if (r.ok()) {
                                        if (host) host->refreshVolumes(false);
                                        // self is tested anew after each call to the host, as
                                        // refreshing or setting the status can run other code that
                                        // closes the sheet. The helper's success text goes to the
                                        // host's status line because this sheet is about to
                                        // disappear.
                                        if (self) self->working_ = false;
                                        if (host) host->setStatusMessage(QString::fromStdString(r.value()));
                                        if (self) self->accept();
                                        return;
                                    }
                                    if (!self) return;
                                    self->working_ = false;
                                    showError(self->error_, QString::fromStdString(r.error().description));
                                    self->redraw();
                                });
}

}  // namespace tr::app
