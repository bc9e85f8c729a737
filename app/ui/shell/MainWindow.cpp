/*
 * Hosts the content view and its toolbar, and opens or drops two sheets to match two flags in the
 * controller. The flags' change signals and each show event lead to syncSheets, which compares
 * what is wanted with what is up. Hiding the window drops the dialogs but leaves the flags,
 * whereas a sheet that finishes by itself clears its flag. The licence sheet has precedence.
 */
#include "app/ui/shell/MainWindow.hpp"

#include <QDialog>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/core/controller/AppController.hpp"
#include "app/ui/shell/EULAView.hpp"

namespace tr::app {

namespace {

// A sheet that only its own buttons may close, when so asked.
class Sheet final : public QDialog {
public:
    Sheet(QWidget* parent, bool dismissable) : QDialog(parent), dismissable_(dismissable) {}
    // Escape and the title bar's close button both arrive here, so ignoring the call keeps the
    // sheet open. dropSheet still works, because it hides the dialog without asking.
    void reject() override {
        if (dismissable_) QDialog::reject();
    }

private:
    bool dismissable_;
};

}  // namespace

MainWindow::MainWindow(ContentServices services, RootServices root, QWidget* parent)
    : QMainWindow(parent), controller_(services.controller), root_(std::move(root)) {
    setObjectName("tessarune.main");
    setWindowTitle("Tessarune");
    // services is moved from here on; later code reaches the controller through controller_, bound
    // in the initialiser list.
    content_ = new ContentView(std::move(services), this);
    setCentralWidget(content_);
    setMinimumSize(1200, 640);
    resize(1200, 640);

    auto* toolbar = addToolBar("Toolbar");
    toolbar->setObjectName("mainToolbar");
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(24, 24));
    toolbar->addActions(content_->toolbarActions());
    if (root_.notificationBell) toolbar->addWidget(root_.notificationBell(toolbar));

    // Filling the gaps once lets syncSheets call both functions without testing them.
    if (!root_.onboardingView) root_.onboardingView = [](AppController&, QWidget* parent) { return new QWidget(parent); };
    if (!root_.eulaView)
        root_.eulaView = [](AppController& c, QWidget* parent) { return static_cast<QWidget*>(new EULAView(c, parent)); };
    connect(&controller_, &AppController::showOnboardingChanged, this, &MainWindow::syncSheets);
    connect(&controller_, &AppController::showEULASheetChanged, this, &MainWindow::syncSheets);
}

QDialog* MainWindow::onboardingSheet() const { return onboarding_; }
QDialog* MainWindow::eulaSheet() const { return eula_; }

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // bootstrap comes first so that syncSheets sees flags it may have set. Qt already counts the
    // window as visible when it delivers this event.
    controller_.bootstrap();
    syncSheets();
}

void MainWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    // The window went, not the sheets: their flags stay for the next opening.
    dropSheet(onboarding_);
    dropSheet(eula_);
}

void MainWindow::dropSheet(QPointer<QDialog>& sheet) {
    if (!sheet) return;
    QDialog* gone = sheet;
    sheet = nullptr;
    // The connection is cut before the dialog is hidden, so the finished handler cannot clear the
    // flag. Deletion is deferred because the call may come from a click on one of the sheet's own
    // buttons, which is still being handled.
    gone->disconnect(this);
    gone->hide();
    gone->deleteLater();
}

void MainWindow::syncSheets() {
    const bool shown = isVisible();
    // The licence comes first; the onboarding waits for it.
    const bool wantEULA = shown && controller_.showEULASheet();
    // With both flags set, only the licence is wanted. Once showEULASheet turns false, the next
    // call drops that sheet and opens the onboarding.
    const bool wantOnboarding = shown && controller_.showOnboarding() && !wantEULA;
    auto sync = [this](QPointer<QDialog>& sheet, bool want, bool dismissable, QString name,
                       const std::function<QWidget*(AppController&, QWidget*)>& make, void (AppController::*clear)(bool)) {
        if (!want) {
            dropSheet(sheet);
            return;
        }
        // A sheet that is already up is kept with its content, however many signals arrive.
        if (sheet) return;
        auto* dialog = new Sheet(this, dismissable);
        dialog->setObjectName(name);
        dialog->setWindowTitle("Tessarune");
        dialog->setWindowModality(Qt::WindowModal);
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(make(controller_, dialog));
        // Closing the sheet clears its flag, nothing more.
        connect(dialog, &QDialog::finished, this, [this, dialog, clear] {
            // The pointers are reset before the flag is cleared, since clearing it can lead back
            // into syncSheets, where the finished dialog must no longer count as up.
            if (onboarding_ == dialog) onboarding_ = nullptr;
            if (eula_ == dialog) eula_ = nullptr;
            dialog->deleteLater();
            (controller_.*clear)(false);
        });
        sheet = dialog;
        dialog->open();
    };
    sync(eula_, wantEULA, false, "eulaSheet", root_.eulaView, &AppController::setShowEULASheet);
    sync(onboarding_, wantOnboarding, true, "onboardingSheet", root_.onboardingView, &AppController::setShowOnboarding);
}

}  // namespace tr::app
