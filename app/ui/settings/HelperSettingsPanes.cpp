/*
 * Builds the settings panes whose values live in a helper behind AppController, and keeps their
 * controls in step with it. Values come in through followController, which has the concrete pane
 * copy the controller's mirrors into its controls; changes go out through controller setters, with
 * a callback from answer() that shows a refusal and puts the mirrored values back. Both directions
 * touch the same controls, so showing_ marks the incoming one and the change handlers send nothing
 * while it is set. A concrete pane creates its layout and controls, calls finishLayout, and only
 * then connects its handlers.
 */
#include "app/ui/settings/HelperSettingsPanes.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

#include "app/core/controller/AppController.hpp"

namespace tr::app {

namespace {

// A view need not end in a null byte, so its length goes along with the pointer.
QString fromView(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// One entry a line; blank lines and the blanks around an entry go.
std::vector<std::string> entryLines(const QString& text) {
    // Order and repeated entries are kept: " /a \n\n/b" gives "/a" and "/b". An empty editor
    // splits into one empty line, which is dropped, so the list is empty.
    std::vector<std::string> out;
    for (const auto& line : text.split('\n')) {
        const QString entry = line.trimmed();
        if (!entry.isEmpty()) out.push_back(entry.toStdString());
    }
    return out;
}

QString lineText(const std::vector<std::string>& entries) {
    QStringList lines;
    for (const auto& e : entries) lines << QString::fromStdString(e);
    return lines.join('\n');
}

}  // namespace

// Plain text keeps a character such as < from being read as markup. The left margin sets the note
// in under its switch.
QLabel* settingsNote(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setContentsMargins(24, 0, 0, 8);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
    label->setPalette(p);
    return label;
}

QCheckBox* settingsSwitch(const QString& title, const QString& note, QVBoxLayout* layout, QWidget* parent) {
    auto* box = new QCheckBox(title, parent);
    layout->addWidget(box);
    layout->addWidget(settingsNote(note, parent));
    return box;
}

// The error line starts hidden and outside any layout, because the concrete pane makes the layout
// later; finishLayout places it under the controls.
HelperSettingsPane::HelperSettingsPane(AppController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    error_ = new QLabel(this);
    error_->setObjectName("helperSettingsError");
    error_->setTextFormat(Qt::PlainText);  // the helper's sentence as sent
    error_->setWordWrap(true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette p = error_->palette();
    p.setColor(QPalette::WindowText, QColor(0xc0, 0x39, 0x2b));
    error_->setPalette(p);
    error_->hide();
}

// Call this from the concrete pane's constructor, once its QVBoxLayout and every control that
// showSettings touches exist. The layout is cast and used unchecked, and followController calls
// the pane's own showSettings, which this base class's constructor could not reach.
void HelperSettingsPane::finishLayout() {
    auto* layout = qobject_cast<QVBoxLayout*>(this->layout());
    layout->addWidget(error_);
    layout->addStretch(1);
    connect(&controller_, &AppController::helperSettingsChanged, this, &HelperSettingsPane::followController);
    connect(&controller_, &AppController::helperSettingsLoadedChanged, this, &HelperSettingsPane::followController);
    followController();
    if (!controller_.helperSettingsLoaded()) controller_.loadHelperSettings();
}

// Labels are passed over when the controls are enabled or disabled, so selectable text can still
// be copied before the first read. Only direct children are visited; widgets inside them follow
// their parent.
void HelperSettingsPane::followController() {
    // Setting a control emits its change signal at once, so the flag must surround showSettings;
    // otherwise showing the helper's values would send them back as a user's change.
    showing_ = true;
    showSettings();
    showing_ = false;
    // Until the helper's values are read, a change would write defaults.
    for (auto* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child != error_ && !qobject_cast<QLabel*>(child)) child->setEnabled(controller_.helperSettingsLoaded());
}

std::function<void(Status)> HelperSettingsPane::answer() {
    // The answer may arrive after the pane is gone; the guarded pointer is null then and the
    // callback does nothing.
    QPointer<HelperSettingsPane> self(this);
    return [self](Status s) {
        if (!self) return;
        self->error_->setText(s ? QString() : QString::fromStdString(s.error().localizedDescription()));
        self->error_->setVisible(!s);
        // A refused change: the controls show the helper's values again.
        if (!s) self->followController();
    };
}

SnapshotSettingsPane::SnapshotSettingsPane(AppController& controller, QWidget* parent)
    : HelperSettingsPane(controller, parent) {
    auto* layout = new QVBoxLayout(this);
    badges_ = settingsSwitch("History and change badges in the file manager",
                         "Marks items that have history (green) or changed since the last snapshot (orange).", layout,
                         this);
    sizes_ = settingsSwitch("Measure snapshot sizes",
                        "Shows the space each snapshot would free. Measuring reads the disk in the background.",
                        layout, this);
    quotasNote_ = settingsNote("", this);
    quotasNote_->setObjectName("snapshotSizesQuotasNote");
    quotasNote_->setTextInteractionFlags(Qt::TextSelectableByMouse);  // the command, to copy
    layout->addWidget(quotasNote_);
    deletion_ = settingsSwitch("Delete snapshots automatically",
                           "Rotation by the schedules' counts, expired lifespans and pruning when space runs low. "
                           "Off pauses every deletion Tessarune would make by itself.",
                           layout, this);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("Keep safety snapshots for", this));
    retention_ = new QSpinBox(this);
    // The box clamps to this range: a helper value outside it shows as the nearest limit, and
    // since showing_ is set at that moment the clamped number is not sent back.
    retention_->setRange(int(kSafetyRetentionHoursMin), int(kSafetyRetentionHoursMax));
    retention_->setSuffix(" hours");
    retention_->setKeyboardTracking(false);  // one save for a typed number
    row->addWidget(retention_);
    row->addStretch(1);
    layout->addLayout(row);
    layout->addWidget(settingsNote("Safety snapshots taken before a restore or a deletion are removed after this time.",
                                this));
    finishLayout();

    // The quota note follows the volumes and not the helper's settings, so it has its own signal
    // and first call; showSettings leaves it alone.
    connect(&controller_, &AppController::volumesChanged, this, &SnapshotSettingsPane::showQuotas);
    showQuotas();
    // The switch has already moved when the setter is called. If the change is refused, answer()
    // moves it back with showing_ set, so that move is not sent as another change.
    connect(badges_, &QCheckBox::toggled, this, [this](bool on) {
        if (!showing_) controller_.setFinderBadgesEnabled(on, answer());
    });
    connect(sizes_, &QCheckBox::toggled, this, [this](bool on) {
        if (!showing_) controller_.setMeasureSnapshotSizes(on, answer());
    });
    connect(deletion_, &QCheckBox::toggled, this, [this](bool on) {
        if (!showing_) controller_.setAutomaticDeletionEnabled(on, answer());
    });
    connect(retention_, &QSpinBox::valueChanged, this, [this](int hours) {
        if (!showing_) controller_.setSafetyRetentionHours(hours, answer());
    });
}

void SnapshotSettingsPane::showEvent(QShowEvent* event) {
    HelperSettingsPane::showEvent(event);
    controller_.refreshQuotaStates();
}

void SnapshotSettingsPane::showQuotas() {
    // Quotas belong to the file system: one sentence, and one command, for
    // all of its volumes.
    std::vector<std::vector<const volumes::APFSVolume*>> fileSystems;
    // The groups keep pointers to the listed volumes, so the list must stay as it is until the
    // lines are built. Skipping volumes without a mount path is what allows the dereference of
    // mountPath below.
    for (const auto& v : controller_.volumes()) {
        if (!v.quotasOff || !v.mountPath) continue;
        // A volume with an empty container never joins a group, since two unknown containers need
        // not be the same. With A and B in c1 and C without a container, the groups are {A, B} and
        // {C}, which gives two lines.
        auto same = std::find_if(fileSystems.begin(), fileSystems.end(), [&](const auto& group) {
            return !v.container.empty() && group.front()->container == v.container;
        });
        if (same == fileSystems.end()) fileSystems.push_back({&v});
        else same->push_back(&v);
    }
    QStringList lines;
    for (const auto& group : fileSystems) {
        // Two volumes read "A and B", three "A, B and C". From four on, two are named and the rest
        // counted: five give "A, B and 3 other volumes", so the count is at least 2 and the plural
        // fits.
        std::string names = group[0]->name;
        if (group.size() == 2) names += " and " + group[1]->name;
        if (group.size() == 3) names += ", " + group[1]->name + " and " + group[2]->name;
        if (group.size() > 3)
            names += ", " + group[1]->name + " and " + std::to_string(group.size() - 2) + " other volumes";
        lines << QString::fromStdString(volumes::quotasOffText(names, *group[0]->mountPath) + ".");
    }
    quotasNote_->setText(lines.join('\n'));
    quotasNote_->setVisible(!lines.isEmpty());
}

void SnapshotSettingsPane::showSettings() {
    badges_->setChecked(controller_.finderBadgesEnabled());
    sizes_->setChecked(controller_.measureSnapshotSizes());
    deletion_->setChecked(controller_.automaticDeletionEnabled());
    retention_->setValue(int(controller_.safetyRetentionHours()));
}

IndexingSettingsPane::IndexingSettingsPane(AppController& controller, QWidget* parent)
    : HelperSettingsPane(controller, parent) {
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    mode_ = new QComboBox(this);
    // Added in array order, so a box index is also an index into kAllIndexingModes. saveIndexing
    // and showSettings both rely on that; sorting the box would save the wrong mode.
    for (auto m : kAllIndexingModes) mode_->addItem(fromView(displayName(m)));
    form->addRow("Indexing", mode_);
    layout->addLayout(form);
    modeDetail_ = settingsNote("", this);
    layout->addWidget(modeDetail_);
    onBattery_ = settingsSwitch("Index on battery power", "Off: indexing waits until the computer is plugged in.", layout,
                            this);
    layout->addWidget(new QLabel("Excluded paths, one a line", this));
    pathRules_ = new QPlainTextEdit(this);
    pathRules_->setObjectName("excludedPathRules");
    layout->addWidget(pathRules_);
    layout->addWidget(new QLabel("Excluded folder names, anywhere, one a line", this));
    directoryNames_ = new QPlainTextEdit(this);
    directoryNames_->setObjectName("excludedDirectoryNames");
    layout->addWidget(directoryNames_);
    layout->addWidget(settingsNote("Excluded items get no version history and cannot be searched.", this));
    saveExclusions_ = new QPushButton("Save Exclusions", this);
    layout->addWidget(saveExclusions_, 0, Qt::AlignLeft);
    finishLayout();

    connect(mode_, &QComboBox::currentIndexChanged, this, &IndexingSettingsPane::saveIndexing);
    connect(onBattery_, &QCheckBox::toggled, this, &IndexingSettingsPane::saveIndexing);
    for (auto* edit : {pathRules_, directoryNames_})
        connect(edit, &QPlainTextEdit::textChanged, this, [this] {
            if (!showing_) exclusionsEdited_ = true;
        });
    connect(saveExclusions_, &QPushButton::clicked, this, [this] {
        auto done = answer();
        // On a refusal exclusionsEdited_ stays set, so the followController call made by answer()
        // leaves the typed text in place to be corrected.
        controller_.saveExclusionRules(entryLines(pathRules_->toPlainText()),
                                       entryLines(directoryNames_->toPlainText()),
                                       [this, done, self = QPointer<IndexingSettingsPane>(this)](Status s) {
                                           // Saved: the helper's cleaned lists replace the typed ones.
                                           if (self && s) {
                                               // Cleared first, because showSettings skips the
                                               // lists while it is set. showing_ then keeps the
                                               // textChanged signals of the new text from setting
                                               // it again.
                                               exclusionsEdited_ = false;
                                               showing_ = true;
                                               showSettings();
                                               showing_ = false;
                                           }
                                           done(s);
                                       });
    });
}

// A change to either control sends both values, as the setter takes them together. A box without a
// selection has index -1, which must not reach the array.
void IndexingSettingsPane::saveIndexing() {
    if (showing_ || mode_->currentIndex() < 0) return;
    controller_.setIndexing(kAllIndexingModes[mode_->currentIndex()], onBattery_->isChecked(), answer());
}

void IndexingSettingsPane::showSettings() {
    const auto mode = controller_.indexingMode();
    // A mode missing from the array gives the index one past the last entry, which leaves the box
    // without a selection.
    mode_->setCurrentIndex(int(std::find(std::begin(kAllIndexingModes), std::end(kAllIndexingModes), mode) -
                               std::begin(kAllIndexingModes)));
    modeDetail_->setText(fromView(detail(mode)));
    onBattery_->setChecked(controller_.indexOnBattery());
    // Filling the editors would discard unsaved typing. The mode and battery controls above still
    // follow the controller meanwhile.
    if (exclusionsEdited_) return;
    pathRules_->setPlainText(lineText(controller_.excludedPathRules()));
    directoryNames_->setPlainText(lineText(controller_.excludedDirectoryNames()));
}

}  // namespace tr::app
