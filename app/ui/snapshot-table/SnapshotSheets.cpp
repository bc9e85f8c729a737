/*
 * Builds the dialogs and small views that the snapshot table opens, and finds the icon that goes
 * with a snapshot's name. The create sheet hands its result to a callback and closes itself; the
 * tag editor instead emits a signal for Save and Cancel and stays open until its owner decides, so
 * that a refused tag can be shown with the typed text intact. The icon cache tries the candidate
 * identifiers of a name in order and remembers hits and misses alike, which keeps repeated
 * painting away from the file system.
 */
#include "app/ui/snapshot-table/SnapshotSheets.hpp"

#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

namespace {

QLabel* sheetHeadline(const QString& text, QWidget* parent) {
    auto* l = plainLabel(text, parent);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

// Adding the button to the layout makes the new widget its parent, whatever parent it was created
// with. The caption is indented by 24 so that it lines up with the button's text and not with its
// circle.
QWidget* sheetOption(QRadioButton* button, const QString& explanation, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(1);
    col->addWidget(button);
    auto* e = captionLabel(explanation, w);
    e->setContentsMargins(24, 0, 0, 0);
    col->addWidget(e);
    return w;
}

}  // namespace

// The retention in hours is used for the explanation text alone; the expiry itself is not passed
// on. The callback is moved into the sheet and runs at most once for a click on Create, since
// create() then closes the sheet.
CreateSnapshotSheet::CreateSnapshotSheet(int64_t hours, std::function<void(const QString&, bool)> onCreate,
                                         QWidget* parent)
    : QDialog(parent), onCreate_(std::move(onCreate)) {
    setObjectName("createSnapshotSheet");
    setWindowModality(Qt::WindowModal);
    setWindowTitle("Create Snapshot");
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(12);
    col->addWidget(sheetHeadline("Create Snapshot", this));
    label_ = new QLineEdit(this);
    label_->setPlaceholderText("Enter Label (optional)");
    label_->setFixedWidth(380);
    col->addWidget(label_);
    expiring_ = new QRadioButton("Safety Snapshot (Auto-expiry)", this);
    keep_ = new QRadioButton("Protected Snapshot", this);
    expiring_->setChecked(true);
    col->addWidget(sheetOption(expiring_,
                          "Removed automatically after " + snapshots::retentionText(hours) +
                              " (adjustable in Settings)",
                          this));
    col->addWidget(sheetOption(keep_,
                          "Kept until you delete it. Skipped by automatic pruning, and deleting it asks for "
                          "confirmation.",
                          this));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton("Cancel", this);
    // A focused auto-default button would take over the Enter key, so Cancel gives that up and
    // Enter in the label field creates the snapshot.
    cancel->setAutoDefault(false);
    auto* create = new QPushButton("Create", this);
    create->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(create);
    col->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(create, &QPushButton::clicked, this, &CreateSnapshotSheet::create);
}

// The callback runs before accept(), while the fields are certain to exist. An empty label is
// passed on as it is, and an empty callback just closes the sheet.
void CreateSnapshotSheet::create() {
    if (onCreate_) onCreate_(label_->text(), keep_->isChecked());
    accept();
}

void CreateSnapshotSheet::keyPressEvent(QKeyEvent* event) {
    // QDialog rejects on Escape. Accepting the event here marks it as handled and keeps it from
    // the base class, so a stray key press does not throw away the typed label.
    if (event->matches(QKeySequence::Cancel)) return event->accept();
    QDialog::keyPressEvent(event);
}

// The buttons here close nothing: they emit saveRequested and cancelRequested, and the owner calls
// accept() or reject(). Escape is left to QDialog, which rejects without emitting cancelRequested,
// so cleanup belongs on the rejected signal.
SnapshotTagEditor::SnapshotTagEditor(const QString& snapshotLabel, const QString& text, QWidget* parent)
    : QDialog(parent) {
    setObjectName("snapshotTagEditor");
    setWindowModality(Qt::WindowModal);
    setWindowTitle("Tag");
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(12);
    col->addWidget(sheetHeadline("Tag for " + snapshotLabel, this));
    col->addWidget(captionLabel("One tag per snapshot. Any text works, including JSON. The tag is searchable and, on "
                           "external volumes, travels with the disk.",
                           this));
    editor_ = new QPlainTextEdit(this);
    editor_->setPlainText(text);
    editor_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    editor_->setMinimumSize(380, 110);
    col->addWidget(editor_);
    error_ = plainLabel("", this);
    error_->setObjectName("tagError");
    error_->setWordWrap(true);
    // Lets the user select and copy the message, for instance to look it up.
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTint(error_, Tint::red);
    error_->hide();
    col->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setAutoDefault(false);
    auto* save = new QPushButton("Save", this);
    save->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    col->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &SnapshotTagEditor::cancelRequested);
    connect(save, &QPushButton::clicked, this, &SnapshotTagEditor::saveRequested);
}

QString SnapshotTagEditor::text() const { return editor_->toPlainText(); }

// Text and visibility change together: a message gets the warning sign in front and is shown,
// while nullopt empties the line and gives its space back to the layout.
void SnapshotTagEditor::setError(const std::optional<QString>& message) {
    error_->setText(message ? "\u26a0 " + *message : QString());
    error_->setVisible(message.has_value());
}

QWidget* makeStorageAdvisory(QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName("storageAdvisory");
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(10);
    col->addWidget(sheetHeadline("How snapshots affect storage", w));
    auto* first = plainLabel("A snapshot keeps a point-in-time view of the volume by referencing existing file "
                             "blocks. Deleting a file does not free its space until every snapshot that references "
                             "it is also deleted.",
                             w);
    first->setWordWrap(true);
    col->addWidget(first);
    // Fixed text of ours: the one label that reads markup.
    auto* second = new QLabel(w);
    second->setTextFormat(Qt::RichText);
    second->setWordWrap(true);
    second->setText("The <b>Private Size</b> column shows the space referenced only by that snapshot, which is about "
                    "what you get back by deleting it. Space shared with other snapshots is not counted, so deleting "
                    "several can free more than their private sizes add up to. Old snapshots can hold a lot of "
                    "space, so review and prune them from time to time.");
    col->addWidget(second);
    // Both texts wrap, so the fixed width is what determines the height of the popup around them.
    w->setFixedWidth(360);
    return w;
}

// Both ways of finding an icon come in as functions, so the search can run without installed
// programs or an icon theme.
SnapshotIconCache::SnapshotIconCache(Locate locate, FromTheme fromTheme)
    : locate_(std::move(locate)), fromTheme_(std::move(fromTheme)) {}

SnapshotIconCache& SnapshotIconCache::shared() {
    // Built on the first call and kept until the process ends. A program installed after its
    // identifier was looked up therefore keeps its remembered miss until the next start.
    static SnapshotIconCache cache(
        [](const QString& id) { return QStandardPaths::locate(QStandardPaths::ApplicationsLocation, id + ".desktop"); },
        [](const QString& name) { return QIcon::fromTheme(name); });
    return cache;
}

namespace {

// Reads the icon name from the main group of a desktop entry. The group has to be tracked because
// action groups in the same file may carry an Icon= of their own. For "Icon=camera" the five
// characters of the key are cut off and "camera" is returned; a file that cannot be opened or has
// no such line gives an empty string.
QString iconKey(const QString& desktopFile) {
    QFile f(desktopFile);
    if (!f.open(QIODevice::ReadOnly)) return {};
    bool inEntry = false;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.startsWith('[')) inEntry = line == "[Desktop Entry]";
        else if (inEntry && line.startsWith("Icon=")) return line.mid(5).trimmed();
    }
    return {};
}

}  // namespace

// Returns the icon of the first candidate that has one. With two candidates where the first is a
// known miss, the loop skips it without a new lookup and goes on to the second. If none has an
// icon the result is a null QIcon, and the caller draws its own substitute.
QIcon SnapshotIconCache::icon(const std::string& name) {
    // The system's own snapshots carry the application's icon.
    const auto candidates = snapshots::isOwnName(name) ? std::vector<std::string>{"com.brambleoak.Tessarune"}
                                                       : snapshots::iconCandidates(name);
    for (const auto& id : candidates) {
        // The map has three states: no entry means not tried yet, an entry without a value is a
        // remembered miss, and an entry with a value is a hit.
        if (auto it = cache_.find(id); it != cache_.end()) {
            if (it->second) return *it->second;
            continue;
        }
        ++lookups_;
        std::optional<QIcon> found;
        if (id == "com.brambleoak.Tessarune") {
            QIcon i = fromTheme_("com.brambleoak.tessarune");
            if (!i.isNull()) found = i;
        } else if (const QString path = locate_(QString::fromStdString(id)); !path.isEmpty()) {
            const QString key = iconKey(path);
            if (!key.isEmpty()) {
                // An absolute Icon= names a file; else a theme name.
                QIcon i = key.startsWith('/') ? QIcon(key) : fromTheme_(key);
                if (!i.isNull()) found = i;
            }
        }
        // Stored before the return and also when nothing was found, or a name without an icon
        // would search the disk again on each repaint.
        cache_[id] = found;
        if (found) return *found;
    }
    return {};
}

}  // namespace tr::app
