/*
 * Builds the main window's content and keeps it in step with the controller. The constructor
 * creates the splitter, the notices and the gate, connects the controller's change signals to
 * showGate and showActionError, and calls each once so that state set earlier is shown too. User
 * actions run the other way, from toolbar and gate to the functions in ContentServices or to the
 * controller. The storage notice has no signal here: refreshStorageNotice must be called again
 * when the inbox's problem changes.
 */
#include "app/ui/shell/ContentView.hpp"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "app/core/controller/AppController.hpp"
#include "app/core/inbox/NotificationInbox.hpp"
#include "app/ui/helper/HelperHealthBanner.hpp"
#include "app/ui/widgets/PlainMessageBox.hpp"
#include "app/ui/onboarding/SetupGateOverlay.hpp"
#include "app/ui/volumes/VolumeDetailPane.hpp"
#include "app/ui/volumes/VolumeSidebar.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

// A relative path or a file that cannot be executed is turned down before a process is started;
// QProcess would look a bare name up in PATH. True means only that the program was started: it
// runs on its own and its exit status is not seen.
bool launchProgram(const QString& program) {
    QFileInfo info(program);
    if (!info.isAbsolute() || !info.isExecutable()) return false;
    // argv only, no shell.
    return QProcess::startDetached(program, {});
}

namespace {

// Hands the message label back through the reference so that its text can change later. The strip
// owns both labels.
QWidget* storageStrip(QWidget* parent, QLabel*& message) {
    auto* w = new QWidget(parent);
    w->setObjectName("storageNotice");
    w->setAttribute(Qt::WA_StyledBackground, true);
    // The selector limits the background to the strip itself; a rule without one would reach the
    // child labels as well. Alpha 36 of 255 is about 14 percent.
    w->setStyleSheet("#storageNotice { background: rgba(215,55,47,36); }");
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    auto* icon = new QLabel(w);
    icon->setPixmap(symbolIcon("externaldrive.badge.exclamationmark").pixmap(22, 22));
    row->addWidget(icon);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* title = plainLabel("Notification storage is degraded", w);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    message = plainLabel("", w);
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTint(message, Tint::secondary);
    column->addWidget(title);
    column->addWidget(message);
    row->addLayout(column, 1);
    return w;
}

}  // namespace

ContentView::ContentView(ContentServices services, QWidget* parent) : QWidget(parent), services_(std::move(services)) {
    // The header leaves these two functions empty by default. They are filled before the toolbar
    // is built, because isInstalled is called there and calling an empty std::function throws.
    if (!services_.launch) services_.launch = launchProgram;
    if (!services_.isInstalled) services_.isInstalled = [](const QString& p) { return QFileInfo(p).isExecutable(); };
    auto& controller = services_.controller;
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    split_ = new QSplitter(Qt::Horizontal, this);
    sidebar_ = new VolumeListView(services_.volumes, split_);
    sidebar_->setMinimumWidth(290);
    sidebar_->setMaximumWidth(360);

    auto* column = new QWidget(split_);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    banner_ = new HelperHealthBanner(controller.helperManager(), services_.clock, column);
    storage_ = storageStrip(column, storageText_);
    detail_ = new VolumeDetailView(services_.volumes, column);
    stack->addWidget(banner_);
    stack->addWidget(storage_);
    stack->addWidget(detail_, 1);
    split_->addWidget(sidebar_);
    split_->addWidget(column);
    split_->setStretchFactor(1, 1);
    // 300 lies within the sidebar's limits of 290 and 360. When the window grows, the stretch
    // factor of 1 gives the extra width to the detail column, as the sidebar keeps the default of
    // 0.
    split_->setSizes({300, 900});
    outer->addWidget(split_);
    // This first reading hides the strip again when the inbox has no message.
    refreshStorageNotice();

    // Toolbar.
    auto* terminal = new QAction(QIcon::fromTheme("utilities-terminal"), "Terminal", this);
    terminal->setToolTip("Open Terminal");
    connect(terminal, &QAction::triggered, this, [this] { services_.launch(kTerminalProgram); });
    auto* disks = new QAction(QIcon::fromTheme("gnome-disks"), "Disks", this);
    disks->setToolTip("Open Disks");
    connect(disks, &QAction::triggered, this, [this] { services_.launch(kDiskUtilityProgram); });
    // A tool that is not installed would fail without a word: it is not offered.
    terminal->setVisible(services_.isInstalled(kTerminalProgram));
    disks->setVisible(services_.isInstalled(kDiskUtilityProgram));
    auto* search = new QAction(symbolIcon("rectangle.and.text.magnifyingglass"), "Temporal Search", this);
    search->setToolTip("Search every file you ever had, live or deleted (Ctrl+Alt+Y)");
    connect(search, &QAction::triggered, this, [this] {
        if (auto* w = window()) w->activateWindow();
        services_.openWindow("tessarune.search");
    });
    toolbar_ = {terminal, disks, search};

    // Setup gate over the whole content.
    gate_ = new SetupGateOverlay(this);
    connect(gate_, &SetupGateOverlay::openLoginItems, this, [this] { services_.openLoginItems(); });
    connect(gate_, &SetupGateOverlay::openFullDiskAccess, this, [this] { services_.openFullDiskAccess(); });
    // The controller keeps at most one healing task: a second retry starts none.
    connect(gate_, &SetupGateOverlay::retry, this, [this] { services_.controller.retryHealing(); });
    connect(gate_, &SetupGateOverlay::dismissAdvisory, this, [this] {
        // Only the full disk access state can be dismissed. If the readiness has moved to another
        // kind by the time the click arrives, the flag is left alone.
        auto& c = services_.controller;
        if (c.readiness().is(SetupReadiness::Kind::needsFullDiskAccess)) c.setAdvisoryGateDismissed(true);
    });
    // The loop needs signals of one and the same signature. Each leads to a fresh read in
    // showGate, so the order in which they arrive does not matter.
    for (auto signal : {&AppController::readinessChanged, &AppController::advisoryGateDismissedChanged,
                        &AppController::offlineGraceActiveChanged})
        connect(&controller, signal, this, &ContentView::showGate);
    showGate();

    connect(&controller, &AppController::actionErrorChanged, this, &ContentView::showActionError);
    showActionError();
}

// The box is kept after it closes and used again, so its existence alone does not mean that an
// alert is up.
QMessageBox* ContentView::actionAlert() const { return alert_ && alert_->isVisible() ? alert_.data() : nullptr; }

void ContentView::refreshStorageNotice() {
    // An empty text still reports a problem.
    auto message = services_.inbox.persistenceMessage();
    storageText_->setText(message ? QString::fromStdString(*message) : QString());
    storage_->setVisible(message.has_value());
}

// An empty optional means no gate: the overlay is hidden and keeps its last readiness. The overlay
// is a direct child outside the layout, and raise puts it over its siblings instead of beside
// them.
void ContentView::showGate() {
    auto readiness = services_.controller.gateReadiness();
    if (readiness) gate_->setReadiness(*readiness);
    gate_->setVisible(readiness.has_value());
    gate_->raise();
}

// One box serves every error. It is made on the first one and refilled afterwards, so an error
// that arrives while the box is open replaces the text in place.
void ContentView::showActionError() {
    const auto& error = services_.controller.actionError();
    if (!error) {
        if (alert_) alert_->hide();
        return;
    }
    if (!alert_) {
        alert_ = new QMessageBox(QMessageBox::Warning, "", "", QMessageBox::Ok, this);
        alert_->setTextFormat(Qt::PlainText);
        alert_->setWindowModality(Qt::WindowModal);
        // Closing the alert by any way clears the error; OK is one of them.
        connect(alert_, &QMessageBox::finished, this, [this] {
            // If the controller announces the reset, showActionError runs again, finds no error
            // and hides the box. The test avoids a reset when the error is already gone.
            if (services_.controller.actionError()) services_.controller.setActionError(std::nullopt);
        });
    }
    alert_->setWindowTitle(QString::fromStdString(error->title));
    alert_->setText(QString::fromStdString(error->title));
    // Helper texts are never read as markup.
    setPlainInformativeText(*alert_, QString::fromStdString(error->message));
    // open returns at once, unlike exec, so the code that reported the error is not held up until
    // the user answers.
    if (!alert_->isVisible()) alert_->open();
}

}  // namespace tr::app
