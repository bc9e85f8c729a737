/*
 * Builds the tabbed settings view and offers helpers that find the settings window and bring it to
 * the front. Each pane sits in a scroll area that carries its id as the "paneID" property; through
 * that id the selected tab and the controller's settingsTab follow each other. The general pane's
 * switches write to their services on a user's click and take login and alert changes back by
 * signal. fitMinimumSize recomputes the smallest usable size whenever a pane is added or the view
 * is shown.
 */
#include "app/ui/settings/SettingsView.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/core/controller/AppController.hpp"
#include "app/core/settings/ApplicationPreferences.hpp"
#include "app/core/settings/Preferences.hpp"
#include "app/core/common/Task.hpp"
#include "app/core/update/Updater.hpp"
#include "app/platform/TemporalHotKey.hpp"
#include "app/ui/settings/HelperSettingsPanes.hpp"
#include "app/ui/inbox/EmailSettingsPane.hpp"

namespace tr::app {

SettingsView::SettingsView(SettingsServices services, QWidget* parent) : QWidget(parent), services_(services) {
    auto* outer = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    tabs_->setTabBarAutoHide(true);
    // Every pane's title whole: the window is never narrower than the tabs.
    tabs_->setUsesScrollButtons(false);
    tabs_->setElideMode(Qt::ElideNone);
    outer->addWidget(tabs_);

    auto* general = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(general);
    loginItem_ = settingsSwitch("Open Tessarune at login", "Keeps the tray icon and its alerts available after you log in.",
                        layout, general);
    alerts_ = settingsSwitch("Show alerts", "Desktop notifications for snapshots, failures and low space.", layout, general);
    hotKey_ = settingsSwitch("Temporal Search key (Ctrl+Alt+Y)", "Opens Temporal Search from any application.", layout,
                     general);
    // Why the switch is on but the key does nothing (Wayland, a key taken).
    hotKeyNote_ = new QLabel(general);
    hotKeyNote_->setTextFormat(Qt::PlainText);
    hotKeyNote_->setWordWrap(true);
    hotKeyNote_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(hotKeyNote_);
    update_ = new QPushButton("Check for Updates\u2026", general);
    layout->addWidget(update_, 0, Qt::AlignLeft);
    updateNote_ = new QLabel(general);
    updateNote_->setTextFormat(Qt::PlainText);
    updateNote_->setWordWrap(true);
    updateNote_->hide();
    layout->addWidget(updateNote_);
    layout->addStretch(1);
    // This pane must be added first: showTab falls back to index 0 for an unknown id.
    addPane("general", "General", general);
    addPane("snapshots", "Snapshots", new SnapshotSettingsPane(services_.controller, tabs_));
    addPane("indexing", "Indexing", new IndexingSettingsPane(services_.controller, tabs_));
    // The name the helper's mail-failure notice gives the user.
    if (services_.email) addPane("notifications", "Notifications", new EmailSettingsPane(*services_.email, tabs_));

    auto& s = services_;
    loginItem_->setChecked(s.loginItem.isEnabled());
    alerts_->setChecked(s.notifications.alertsEnabled());
    // Absent means on.
    hotKey_->setChecked(temporalHotkeyEnabled(s.preferences));
    // These switches use clicked and not toggled, because clicked is not emitted by setChecked. A
    // state reported by a service therefore updates the switch without being written back as the
    // user's choice.
    connect(loginItem_, &QCheckBox::clicked, this, [this](bool on) { services_.loginItem.userChose(on); });
    connect(&s.loginItem, &LoginItemManager::isEnabledChanged, loginItem_, &QCheckBox::setChecked);
    connect(alerts_, &QCheckBox::clicked, this, [this](bool on) { services_.notifications.setAlertsEnabled(on); });
    connect(&s.notifications, &NotificationSettings::alertsEnabledChanged, alerts_, &QCheckBox::setChecked);
    connect(hotKey_, &QCheckBox::clicked, this, [this](bool on) {
        services_.preferences.setBool(kTemporalHotkeyEnabledKey, on);
        services_.hotKey.setRegistered(on);
        // Read after the registration attempt, so that the note describes its outcome.
        showHotKeyNote();
    });
    showHotKeyNote();
    connect(update_, &QPushButton::clicked, this, [this] {
        bool started = services_.updater.checkForUpdates();
        // The reason shows only when no check started; an empty reason also hides the label.
        updateNote_->setText(started ? QString() : QString::fromStdString(services_.updater.unavailableReason()));
        updateNote_->setVisible(!updateNote_->text().isEmpty());
    });

    connect(&s.controller, &AppController::settingsTabChanged, this, &SettingsView::showTab);
    // Connected after the panes are added, since the first added tab becomes current and its
    // signal would overwrite the pane the controller asked for. The comparison stops the two sides
    // from signalling each other in a circle.
    connect(tabs_, &QTabWidget::currentChanged, this, [this] {
        auto id = currentPane();
        if (id != services_.controller.settingsTab()) services_.controller.setSettingsTab(id);
    });
    showTab();
    fitMinimumSize();
    resize(560, 480);
}

// Works in two passes, because the height of wrapped text depends on the width: first the widest
// minimum of all panes, then the tallest text at that width. With panes needing 300 and 420, the
// width is 420; with margins of 9 on each side a text gets 402, and one that wraps to 60 high asks
// for 60 + 9 + 9 = 78.
void SettingsView::fitMinimumSize() {
    std::vector<QScrollArea*> scrolls;
    int width = 0;
    for (int i = 0; i < tabs_->count(); ++i)
        if (auto* scroll = qobject_cast<QScrollArea*>(tabs_->widget(i)); scroll && scroll->widget()) {
            scrolls.push_back(scroll);
            width = std::max(width, scroll->widget()->minimumSizeHint().width());
        }
    // Panes scroll: the tallest single text must fit, wrapped at that width.
    int height = 0;
    for (auto* scroll : scrolls) {
        QWidget* pane = scroll->widget();
        const QMargins margins = pane->layout() ? pane->layout()->contentsMargins() : QMargins();
        const int inner = width - margins.left() - margins.right();
        // Hidden labels are found too and count with the text they hold now, so a note filled
        // later needs another call.
        for (auto* text : pane->findChildren<QWidget*>()) {
            if (!qobject_cast<QLabel*>(text) && !qobject_cast<QAbstractButton*>(text)) continue;
            const int tall = text->hasHeightForWidth() ? text->heightForWidth(inner) : text->sizeHint().height();
            height = std::max(height, tall + margins.top() + margins.bottom());
        }
    }
    // Horizontal scrolling is off, so room for the vertical bar is added; without it the bar would
    // cut into the width the pane needs.
    for (auto* scroll : scrolls)
        scroll->setMinimumSize(width + scroll->verticalScrollBar()->sizeHint().width(), height);
}

void SettingsView::addPane(const std::string& id, const QString& title, QWidget* pane) {
    // Wrapped notes need their height at the width they get: squeezed into
    // the smallest window they lost lines. A pane taller than the window
    // scrolls instead.
    auto* scroll = new QScrollArea(tabs_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(pane);
    // The id goes on the scroll area and not on the pane, because the scroll area is what the tab
    // widget returns as its page.
    scroll->setProperty("paneID", QString::fromStdString(id));
    tabs_->addTab(scroll, title);
    fitMinimumSize();
}

// The login item may have changed behind the manager (the desktop's own
// startup list, another start of the application, an uninstall that failed
// after removing it): read it again, as the assistant does when it appears.
void SettingsView::showEvent(QShowEvent* event) {
    services_.loginItem.refresh();
    fitMinimumSize();  // notes shown or filled since
    QWidget::showEvent(event);
}

void SettingsView::showHotKeyNote() {
    hotKeyNote_->setText(QString::fromStdString(services_.hotKey.note()));
    hotKeyNote_->setVisible(!hotKeyNote_->text().isEmpty());
}

std::string SettingsView::currentPane() const {
    auto* w = tabs_->currentWidget();
    return w ? w->property("paneID").toString().toStdString() : std::string();
}

void SettingsView::showTab() {
    const auto want = QString::fromStdString(services_.controller.settingsTab());
    // An unknown pane shows the general one.
    int index = 0;
    for (int i = 0; i < tabs_->count(); ++i)
        if (tabs_->widget(i)->property("paneID").toString() == want) index = i;
    // If an unknown id moves the selection to the general pane, the currentChanged handler writes
    // "general" back to the controller.
    tabs_->setCurrentIndex(index);
}

// Only a stored false or a number equal to zero turns the key off. A missing value, or one of
// another type such as a string, counts as on.
bool temporalHotkeyEnabled(const Preferences& preferences) {
    auto v = preferences.object(kTemporalHotkeyEnabledKey);
    if (!v) return true;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    return true;
}

// The object name decides first, so a matching name counts even for a frameless window or a popup.
// The title is tried only for ordinary windows and must end in the word: "Tessarune Settings"
// matches, "Settings for Disk" does not.
bool isSettingsWindow(const QWidget* w) {
    const QString id = w->objectName();
    if (id.contains("Settings") || id.contains("Preferences")) return true;
    const auto flags = w->windowFlags();
    const auto type = w->windowType();
    if (flags.testFlag(Qt::FramelessWindowHint) || type == Qt::Popup || type == Qt::ToolTip ||
        type == Qt::SplashScreen)
        return false;
    const QString title = w->windowTitle();
    return title.endsWith("Settings") || title.endsWith("Preferences");
}

// Hidden top-level widgets are searched as well, so the result may not be on screen; null means no
// match.
QWidget* settingsWindow() {
    for (auto* w : QApplication::topLevelWidgets())
        if (isSettingsWindow(w)) return w;
    return nullptr;
}

// Each attempt waits 50 ms before it looks, which gives a window still being opened time to
// appear; 3 attempts end after about 150 ms. The clock is held by reference across the waits and
// must outlive them.
void focusSettingsWindow(runtime::Clock& clock, int attemptsLeft) {
    if (attemptsLeft < 1) return;
    auto task = Task::make();
    task->pause(clock, std::chrono::milliseconds(50), QCoreApplication::instance(), [&clock, attemptsLeft, task] {
        task->finish();
        auto* w = settingsWindow();
        if (w) {
            // show() alone would leave a minimized window minimized.
            if (w->isMinimized()) w->showNormal();
            w->show();
            w->raise();
            w->activateWindow();
        }
        // Activation may take effect later than the request, so another attempt follows until the
        // window is seen to be active or the attempts run out.
        if (!w || QApplication::activeWindow() != w) focusSettingsWindow(clock, attemptsLeft - 1);
    });
}

}  // namespace tr::app
