/*
 * Connects the comparison window's widgets to ComparisonActions. Requests flow in from the
 * inspector's buttons, the signals of both views and the Space key; answers come back as change
 * signals, on which the show methods read the current values again and redraw the inspector,
 * preview sheet, alert or notice bar. Where a restore needs a path, the panels built here ask
 * without blocking and report through a callback. A sheet or alert dismissed by the user is
 * reported back to the actions too.
 */
#include "app/ui/comparison/DiffSelectionActions.hpp"

#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeView>

#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/ui/comparison/DiffInspector.hpp"
#include "app/ui/comparison/DiffViews.hpp"

namespace tr::app {

namespace {

// The save panel of a restore. Qt's own panel opens a folder whose name is
// typed instead of choosing it; a folder can be restored over another, so
// this one asks, as it does for a file, and chooses it.
class RestoreSavePanel final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    // Absolute path of a folder the user agreed to replace. It stays empty when Qt's own accept
    // closed the panel, and selectedFiles then gives the answer.
    QString chosen;

protected:
    // Diverts one case: a bare name that is an existing folder, not a link, in the current
    // directory. Anything else goes to Qt's accept with its own checks. "fileNameEdit" is the
    // object name of the name field inside Qt's panel; if it is not found, the text counts as
    // empty and Qt's handling applies.
    void accept() override {
        auto* field = findChild<QLineEdit*>("fileNameEdit");
        const QString typed = field ? field->text() : QString();
        const QFileInfo existing(directory(), typed);
        if (typed.isEmpty() || typed.contains('/') || !existing.isDir() || existing.isSymLink())
            return QFileDialog::accept();
        auto* ask = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                    QString("\u201C%1\u201D already exists. Do you want to replace it?").arg(typed),
                                    QMessageBox::Yes | QMessageBox::No, this);
        ask->setObjectName("replaceFolderQuestion");
        ask->setTextFormat(Qt::PlainText);
        ask->setWindowModality(Qt::WindowModal);
        ask->setAttribute(Qt::WA_DeleteOnClose);
        // Runs after accept has returned, because open does not block; the panel stays up
        // meanwhile. The path is captured when the question is put, so Yes confirms exactly that
        // folder, and any other answer leaves the panel open.
        connect(ask, &QMessageBox::finished, this, [this, ask, path = existing.absoluteFilePath()] {
            if (ask->clickedButton() != ask->button(QMessageBox::Yes)) return;
            chosen = path;
            // QDialog's accept, since QFileDialog's would enter the folder instead of closing. The
            // path must be stored first: finished is emitted from within this call and its handler
            // reads it.
            QDialog::accept();
        });
        ask->open();
    }
};

// A window-modal panel that answers once: the chosen path, or empty.
void askForPath(QFileDialog* dialog, std::function<void(QString)> done) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // Held through a pointer so that copies of the handler share one flag, and because a lambda's
    // by-value captures are const.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done, answered](int result) {
        if (*answered) return;
        *answered = true;
        // The folder panel is a plain QFileDialog, so the cast gives null and selectedFiles is
        // used. qobject_cast would need Q_OBJECT, which RestoreSavePanel does not declare.
        auto* save = dynamic_cast<RestoreSavePanel*>(dialog);
        const auto files = save && !save->chosen.isEmpty() ? QStringList{save->chosen} : dialog->selectedFiles();
        // Cancelling still calls done, with an empty string. The result is tested too, because a
        // cancelled panel can have a file selected.
        done(result == QDialog::Accepted && !files.isEmpty() ? files.front() : QString());
    });
    dialog->open();
}

// Both callbacks capture the window as a raw pointer and make it the parent of their panel, so
// they must not be run once it is gone.
ComparisonActions::Panels filePanels(QWidget* window) {
    ComparisonActions::Panels panels;
    panels.chooseFolder = [window](const QString& title, const QString& message, const QString& start,
                                   std::function<void(QString)> done) {
        auto* dialog = new QFileDialog(window, title, start);
        dialog->setObjectName("restoreFolderPanel");
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setLabelText(QFileDialog::Accept, "Restore");
        dialog->setToolTip(snapshots::plainTooltip(message));
        askForPath(dialog, std::move(done));
    };
    panels.chooseDestination = [window](const QString& name, const QString& start, std::function<void(QString)> done) {
        auto* dialog = new RestoreSavePanel(window, "Restore File", start);
        dialog->setObjectName("restoreDestinationPanel");
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        // AnyFile accepts a name that does not exist yet; ExistingFile would refuse a new
        // destination.
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setLabelText(QFileDialog::Accept, "Restore");
        dialog->setToolTip(snapshots::plainTooltip(QString("Choose where to save the recovered copy of \"%1\".").arg(name)));
        dialog->selectFile(name);
        askForPath(dialog, std::move(done));
    };
    return panels;
}

}  // namespace

// The window is the Qt parent of this object, the inspector and the notice bar, while actions_ is
// owned through a unique_ptr. The outline and the list are needed just for the wiring below.
DiffSelectionActions::DiffSelectionActions(QWidget* window, DiffWindowState& state, DiffTreeOutline& outline,
                                           DiffFlatList& list, ComparisonActionServices& services,
                                           runtime::Clock& clock, PreviewSheetFactory preview)
    : QObject(window), window_(window), state_(state), previewFactory_(std::move(preview)),
      actions_(std::make_unique<ComparisonActions>(state, services, clock, filePanels(window))),
      inspector_(new DiffInspector(window)), noticeBar_(new QWidget(window)) {
    auto* bar = new QHBoxLayout(noticeBar_);
    bar->setContentsMargins(14, 8, 14, 8);
    bar->addStretch();
    noticeText_ = new QLabel(noticeBar_);
    noticeText_->setTextFormat(Qt::PlainText);
    noticeText_->setWordWrap(true);
    bar->addWidget(noticeText_, 1);
    cancel_ = new QPushButton("Cancel", noticeBar_);
    // A push button inside a dialog is auto-default, and Return could then cancel a running copy.
    cancel_->setAutoDefault(false);
    bar->addWidget(cancel_);
    bar->addStretch();
    noticeBar_->setObjectName("comparisonNotice");
    noticeBar_->setStyleSheet("#comparisonNotice { border-top: 0.5px solid rgba(52,199,89,100); }");
    noticeBar_->hide();

    auto& a = *actions_;
    // The inspector draws on the selection as well as on values held by the actions, so a change
    // in either leads to the same full refresh.
    connect(&a, &ComparisonActions::inspectorChanged, this, &DiffSelectionActions::showInspector);
    connect(&state_, &DiffWindowState::selectionChanged, this, &DiffSelectionActions::showInspector);
    connect(&a, &ComparisonActions::previewChanged, this, &DiffSelectionActions::showPreview);
    connect(&a, &ComparisonActions::actionErrorChanged, this, &DiffSelectionActions::showAlert);
    connect(&a, &ComparisonActions::noticeChanged, this, &DiffSelectionActions::showNotice);
    connect(cancel_, &QPushButton::clicked, &a, &ComparisonActions::cancelCopy);

    connect(inspector_, &DiffInspector::previewRequested, &a, &ComparisonActions::openPreview);
    connect(inspector_, &DiffInspector::revealRequested, &a, &ComparisonActions::revealSelection);
    connect(inspector_, &DiffInspector::restoreRequested, &a, &ComparisonActions::restoreSelection);
    connect(inspector_, &DiffInspector::restoreSelectedRequested, &a, &ComparisonActions::restoreSelected);
    // Both views offer the DiffActions signals, so a command ends in the same slot whether it came
    // from the tree or the list. The list's type is spelled out because the two pointers differ in
    // type and could not be deduced.
    for (DiffActions* views : std::initializer_list<DiffActions*>{&outline, &list}) {
        connect(views, &DiffActions::revealRow, &a, &ComparisonActions::revealRow);
        connect(views, &DiffActions::revealNode, &a, &ComparisonActions::revealNode);
        connect(views, &DiffActions::restoreRow, &a, &ComparisonActions::restoreRow);
        connect(views, &DiffActions::restoreRows, &a, &ComparisonActions::restoreRows);
    }
    // The views select with Space themselves: it is taken before them.
    outline.view()->installEventFilter(this);
    list.view()->installEventFilter(this);
    // Fills the inspector for the starting state, without waiting for a first signal.
    showInspector();
}

// The finished handlers of the sheet and the alert call into actions_, so they are cut off before
// close ends the actions.
DiffSelectionActions::~DiffSelectionActions() {
    if (sheet_) sheet_->disconnect(this);
    if (alert_) alert_->disconnect(this);
    actions_->close();
}

bool DiffSelectionActions::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The result of spacePressed decides: true swallows the key, false lets the view have it.
        // Space with Shift or Ctrl skips this branch.
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) return actions_->spacePressed();
    }
    return QObject::eventFilter(watched, event);
}

void DiffSelectionActions::showInspector() {
    InspectorInput in;
    in.row = state_.selectedRowValue();
    // A selected result row wins over a tree node; the node is used when there is no row. With
    // neither, both fields stay empty and the inspector gets just the count and the actions'
    // values.
    if (!in.row && state_.selectedNode() && state_.tree()) {
        const auto& tree = *state_.tree();
        const auto& n = tree.node(*state_.selectedNode());
        in.node = InspectorNode{std::string(n.path()), std::string(n.name()), n.type, n.changeCount};
    }
    in.selectedFileCount = state_.selectedFileCount();
    in.attributes = actions_->attributes();
    in.access = actions_->previewAccess();
    in.loading = actions_->isLoadingAttributes();
    inspector_->setInput(in);
}

void DiffSelectionActions::showPreview() {
    const QString& path = actions_->previewPath();
    if (path.isEmpty()) {
        if (sheet_) {
            // Disconnected before closing, or finished would report a dismissal for a preview
            // whose path the actions have already emptied.
            sheet_->disconnect(this);
            sheet_->close();
        }
        return;
    }
    // The first path creates the sheet, and while it exists later paths are swapped into it, for
    // example after a step. Without a factory no preview is shown.
    if (!sheet_) {
        if (!previewFactory_) return;
        sheet_ = previewFactory_(path, [this](const QString&) { actions_->revealPreview(); }, window_);
        sheet_->onStep = [this](int step) { actions_->stepPreview(step); };
        connect(sheet_, &QDialog::finished, this, [this] { actions_->previewDismissed(); });
        sheet_->open();
    } else {
        sheet_->setPath(path);
    }
    // Set on both branches, since the title and loading state must match the current path whether
    // the sheet is new or reused.
    sheet_->setWindowTitle(actions_->previewTitle());
    sheet_->setLoading(actions_->isPreviewLoading());
}

void DiffSelectionActions::showAlert() {
    const QString& text = actions_->actionError();
    if (text.isEmpty()) {
        if (alert_) alert_->hide();
        return;
    }
    // Built at the first error and kept for later ones, so the dismissal handler is connected
    // once.
    if (!alert_) {
        alert_ = new QMessageBox(QMessageBox::Warning, "Action failed", "", QMessageBox::Ok, window_);
        alert_->setTextFormat(Qt::PlainText);
        alert_->setWindowModality(Qt::WindowModal);
        // Any way of closing it clears the text.
        connect(alert_, &QMessageBox::finished, this, [this] { actions_->dismissActionError(); });
    }
    alert_->setText(text);
    // An error that arrives while the box is up just replaces its text.
    if (!alert_->isVisible()) alert_->open();
}

void DiffSelectionActions::showNotice() {
    noticeText_->setText(actions_->notice());
    // Cancel shows while a copy runs, but the bar itself follows the text, so a message can stay
    // up without the button.
    cancel_->setVisible(actions_->isCopying());
    noticeBar_->setVisible(!actions_->notice().isEmpty());
}

}  // namespace tr::app
