/*
 * Builds the tray's popup panel and the tray icon that toggles it. The panel's constructor lays
 * the sections out once, then connects the controller, the free-space tracker and the model to
 * redraw methods, which read the current state afresh. Clicks go to the model, and those that open
 * a window hide the panel first. Rebuilt volume rows and low-space lines end in fitHeight, as the
 * panel's width is fixed and its height is not. redrawLicence stores acts_, which
 * redrawSnapshotting then relies on.
 */
#include "app/ui/shell/MenuBarPanel.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/controller/AppController.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/shell/MenuBarPanelModel.hpp"
#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/ui/widgets/HorizontalDivider.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "shared/core/Paths.hpp"

namespace tr::app {
namespace {

// Shared by the bar's snapshot part and its legend entry, so the two match.
const QColor kPurple(0xaf, 0x52, 0xde);

// Works on the widget's present point size, so repeated calls multiply: 0.8 twice gives 0.64. The
// weight is set each time and falls back to normal when left out.
void scaleFont(QWidget* w, double factor, QFont::Weight weight = QFont::Normal) {
    QFont f = w->font();
    f.setPointSizeF(f.pointSizeF() * factor);
    f.setWeight(weight);
    w->setFont(f);
}

// A small coloured dot 3 px before its text.
QWidget* legendItem(const QString& text, const QColor& colour, QWidget* parent) {
    auto* item = new QWidget(parent);
    auto* row = new QHBoxLayout(item);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(3);
    auto* dot = plainLabel(QString(QChar(0x25CF)), item);
    QFont df = dot->font();
    df.setPointSizeF(6);
    dot->setFont(df);
    auto* label = plainLabel(text, item);
    // VolumeRow finds the label by this name to change its text later; under another name
    // findChild would return null there.
    label->setObjectName("text");
    scaleFont(label, 0.8);
    for (auto* l : {dot, label}) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, colour);
        l->setPalette(p);
        row->addWidget(l);
    }
    return item;
}

// Live data, snapshots and the rest, in a 6 px capsule.
class UsageShareBar final : public QWidget {
public:
    UsageShareBar(double live, double snapshots, QWidget* parent) : QWidget(parent), live_(live), snapshots_(snapshots) {
        setFixedHeight(6);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setShares(double live, double snapshots) {
        live_ = live;
        snapshots_ = snapshots;
        // Only schedules a repaint, so several changes in a row can share one.
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = rect();
        QPainterPath capsule;
        // The radius is half the height, 3 px for the 6 px bar, which makes both ends semicircles.
        // The clip must be set before the fills, since those are plain rectangles.
        capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
        p.setClipPath(capsule);
        QColor rest = tintColor(Tint::secondary, this);
        rest.setAlphaF(0.18f);
        p.fillRect(r, rest);
        QColor accent = palette().color(QPalette::Highlight), purple = kPurple;
        accent.setAlphaF(0.85f);
        purple.setAlphaF(0.85f);
        // The shares are fractions of the width. In a bar 300 px wide, 0.5 live and 0.2 snapshots
        // fill 150 px and 60 px, and the remaining 90 px keep the tint beneath. The clip cuts off
        // whatever would run past the end.
        const double liveWidth = r.width() * live_, snapWidth = r.width() * snapshots_;
        p.fillRect(QRectF(r.left(), r.top(), liveWidth, r.height()), accent);
        p.fillRect(QRectF(r.left() + liveWidth, r.top(), snapWidth, r.height()), purple);
    }

private:
    double live_, snapshots_;
};

// One volume: name and free space, the usage bar, the legend; the whole
// rectangle is the button.
class VolumeRow final : public QFrame {
public:
    VolumeRow(const APFSVolume& volume, const PanelRowFigures& f, std::function<void()> clicked, QWidget* parent)
        : QFrame(parent), clicked_(std::move(clicked)) {
        setObjectName(QString::fromStdString(volume.id));
        setToolTip(snapshots::plainTooltip("Open " + QString::fromStdString(volume.name) + " in Tessarune"));
        setCursor(Qt::PointingHandCursor);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(3);

        auto* top = new QHBoxLayout;
        auto* name = plainLabel(QString::fromStdString(volume.name), this);
        name->setObjectName("name");
        scaleFont(name, 0.95, QFont::Medium);
        free_ = plainLabel(f.freeText(), this);
        free_->setObjectName("free");
        scaleFont(free_, 0.85);
        setTint(free_, Tint::secondary);
        top->addWidget(name, 1);
        top->addWidget(free_);
        column->addLayout(top);

        bar_ = new UsageShareBar(f.liveShare(), f.snapshotShare(), this);
        column->addWidget(bar_);

        auto* legend = new QHBoxLayout;
        legend->setSpacing(8);
        auto* live = legendItem(f.liveText(), palette().color(QPalette::Highlight), this);
        live->setObjectName("live");
        live_ = live->findChild<QLabel*>("text");
        legend->addWidget(live);
        snapshots_ = legendItem(f.snapshotText(), kPurple, this);
        snapshots_->setObjectName("snapshots");
        snapshots_->setVisible(f.showsSnapshotLegend());
        legend->addWidget(snapshots_);
        legend->addStretch(1);
        column->addLayout(legend);
    }

    // New figures of the same volume, in the widgets there are.
    void setFigures(const PanelRowFigures& f) {
        // The name and the tooltip stay as they are: redrawVolumes builds new rows when an id or a
        // name changes, and comes here only when both are the same.
        free_->setText(f.freeText());
        bar_->setShares(f.liveShare(), f.snapshotShare());
        live_->setText(f.liveText());
        snapshots_->findChild<QLabel*>("text")->setText(f.snapshotText());
        snapshots_->setVisible(f.showsSnapshotLegend());
    }

protected:
    // Acts on release, and only inside the row, so moving off the row before letting go cancels
    // the click.
    void mouseReleaseEvent(QMouseEvent* e) override {
        // A copy: the click may redraw the panel, which deletes this row.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && clicked_) {
            auto clicked = clicked_;
            clicked();
        }
    }

private:
    std::function<void()> clicked_;
    QLabel* free_;
    UsageShareBar* bar_;
    QLabel* live_;
    QWidget* snapshots_;
};

QPushButton* smallButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    scaleFont(b, 0.9);
    return b;
}

}  // namespace

// As a Qt::Popup the panel closes by itself when the user clicks outside it. The notifications
// factory is used only during construction and is not kept.
MenuBarPanel::MenuBarPanel(MenuBarPanelModel& model, NotificationsFactory notifications, QWidget* parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint), model_(model) {
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(kWidth);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* title = plainLabel("Tessarune", this);
    scaleFont(title, 1.0, QFont::Bold);
    search_ = new QToolButton(this);
    search_->setIcon(symbolIcon("magnifyingglass"));
    search_->setToolTip("Temporal Search: find any file you ever had (Ctrl+Alt+Y)");
    open_ = smallButton("Open", this);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(search_);
    header->addWidget(open_);
    stack->addLayout(header);

    // The section is left out both when the factory is empty and when it returns null.
    if (notifications)
        if (auto* recent = notifications(this)) stack->addWidget(recent);

    lowSpace_ = new QWidget(this);
    lowSpaceLines_ = new QVBoxLayout(lowSpace_);
    lowSpaceLines_->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(lowSpace_);
    stack->addWidget(horizontalDivider(this));

    volumes_ = new QWidget(this);
    volumeRows_ = new QVBoxLayout(volumes_);
    volumeRows_->setContentsMargins(0, 0, 0, 0);
    volumeRows_->setSpacing(10);
    // This label stays in the row layout for good and is only shown or hidden, which is why rows()
    // has to skip it.
    scanning_ = plainLabel(MenuBarPanelModel::kScanningText, volumes_);
    scaleFont(scanning_, 0.85);
    setTint(scanning_, Tint::secondary);
    volumeRows_->addWidget(scanning_);
    stack->addWidget(volumes_);
    stack->addWidget(horizontalDivider(this));

    auto* snapshotRow = new QHBoxLayout;
    snapshotButton_ = new QPushButton(symbolIcon("camera"), "Snapshot All Volumes Now", this);
    snapshotButton_->setFlat(true);
    snapshotButton_->setStyleSheet("text-align: left");
    snapshotButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    spinner_ = new QProgressBar(this);
    // Equal limits put the bar into Qt's busy mode, which shows activity without a percentage.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(48, 10);
    snapshotRow->addWidget(snapshotButton_, 1);
    snapshotRow->addWidget(spinner_);
    stack->addLayout(snapshotRow);
    snapshotAction_ = new QAction("Snapshot All Volumes Now", this);
    snapshotAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    // The application context lets the shortcut match while another window of the application has
    // the focus. Qt considers the action only once it belongs to a widget, hence addAction below.
    snapshotAction_->setShortcutContext(Qt::ApplicationShortcut);
    addAction(snapshotAction_);

    monitoring_ = new QCheckBox("Change Monitoring", this);
    monitoring_->setIcon(symbolIcon("bell.badge"));
    scaleFont(monitoring_, 0.9);
    stack->addWidget(monitoring_);
    stack->addWidget(horizontalDivider(this));

    auto* footer = new QHBoxLayout;
    settings_ = smallButton("Settings\u2026", this);
    about_ = smallButton("About", this);
    quit_ = smallButton("Quit", this);
    footer->addWidget(settings_);
    footer->addWidget(about_);
    footer->addStretch(1);
    footer->addWidget(quit_);
    stack->addLayout(footer);

    // m names the model itself, not a local copy, so the lambdas can use it after the constructor
    // returns. The model has to outlive the panel.
    auto& m = model_;
    connect(search_, &QToolButton::clicked, this, [this, &m] {
        // The popup goes first, because a visible popup grabs mouse and keyboard input that the
        // new window needs.
        hide();
        m.openSearch();
    });
    connect(open_, &QPushButton::clicked, this, [this, &m] {
        hide();
        m.openMainWindow();
    });
    // The button goes through the action, so a click and the shortcut share one path to the model.
    connect(snapshotButton_, &QPushButton::clicked, snapshotAction_, &QAction::trigger);
    connect(snapshotAction_, &QAction::triggered, &m, &MenuBarPanelModel::snapshotAllVolumes);
    // The switch stores nothing: it goes back to the controller's value at
    // once and moves when a save publishes the helper's answer.
    connect(monitoring_, &QCheckBox::clicked, this, [this, &m](bool on) {
        // Qt has already flipped the box when clicked arrives; on still holds the user's choice
        // after the reset. Unlike toggled, clicked is not emitted by setChecked, so the reset does
        // not lead back here.
        syncMonitoring();
        m.setMonitoring(on);
    });
    connect(settings_, &QPushButton::clicked, this, [this, &m] {
        hide();
        m.openSettings();
    });
    connect(about_, &QPushButton::clicked, this, [this, &m] {
        hide();
        m.openAbout();
    });
    connect(quit_, &QPushButton::clicked, &m, &MenuBarPanelModel::quit);

    auto& c = m.controller();
    connect(&c, &AppController::volumesChanged, this, &MenuBarPanel::redrawVolumes);
    connect(&c, &AppController::snapshotUsageByVolumeChanged, this, &MenuBarPanel::redrawVolumes);
    connect(&c, &AppController::helperSettingsChanged, this, &MenuBarPanel::syncMonitoring);
    connect(&m.freeSpace(), &FreeSpaceTracker::statesChanged, this, &MenuBarPanel::redrawLowSpace);
    connect(&m, &MenuBarPanelModel::isSnapshottingChanged, this, &MenuBarPanel::redrawSnapshotting);
    connect(&m, &MenuBarPanelModel::actsNowChanged, this, &MenuBarPanel::redrawLicence);
    redraw();
}

// Apart from the scanning label, the layout holds nothing but VolumeRow widgets, in the order of
// the model's list. The cast in redrawVolumes depends on this, so another kind of widget must not
// be added to it.
std::vector<QWidget*> MenuBarPanel::rows() const {
    std::vector<QWidget*> out;
    for (int i = 0; i < volumeRows_->count(); ++i)
        if (auto* w = volumeRows_->itemAt(i)->widget(); w && w != scanning_) out.push_back(w);
    return out;
}

// redrawSnapshotting is not called here because redrawLicence ends with it.
void MenuBarPanel::redraw() {
    redrawLowSpace();
    redrawVolumes();
    redrawLicence();
    syncMonitoring();
}

void MenuBarPanel::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    redrawLicence();
    model_.appeared();
}

void MenuBarPanel::redrawVolumes() {
    const auto list = model_.rows();
    std::vector<std::string> keys;
    // Each key joins id and name, so "a" and "Data" give "a\nData". A volume added, removed,
    // renamed or moved in the list changes the keys and rebuilds the rows; new figures alone do
    // not.
    for (const auto& v : list) keys.push_back(v.id + "\n" + v.name);
    // The same volumes take new figures in their rows: the one under the
    // pointer stays, and its click with it.
    if (keys == rowKeys_) {
        // Equal keys mean that row and volume agree index by index. The second bound keeps the
        // loop within the rows that exist.
        auto shown = rows();
        for (size_t i = 0; i < list.size() && i < shown.size(); ++i)
            static_cast<VolumeRow*>(shown[i])->setFigures(model_.figures(list[i]));
        // A first call with no volumes ends here too, as both key lists are empty, and the
        // scanning label stays visible from construction.
        return;
    }
    rowKeys_ = std::move(keys);
    for (auto* row : rows()) {
        volumeRows_->removeWidget(row);
        // A click can lead here while the row's own mouseReleaseEvent is still running, so that
        // method must not touch the row after its callback returns.
        delete row;
    }
    scanning_->setVisible(list.empty());
    // A kept row outlives its record (a remount moves the mount path): the
    // click opens the volume as it is listed then.
    for (const auto& v : list)
        volumeRows_->addWidget(new VolumeRow(v, model_.figures(v), [this, id = v.id] {
            // The lambda keeps only the id. If that volume is no longer listed, the loop finds no
            // match and the click just closes the panel.
            hide();
            for (const auto& current : model_.rows())
                if (current.id == id) return model_.openVolume(current);
        }, volumes_));
    fitHeight();
}

void MenuBarPanel::fitHeight() {
    // 340 px wide; the height follows the rows.
    layout()->activate();
    // heightForWidth is negative when nothing in the layout depends on the width; the size hint
    // then gives the height. The layout is activated first so that both reflect widgets just
    // added, removed or hidden.
    resize(kWidth, heightForWidth(kWidth) > 0 ? heightForWidth(kWidth) : sizeHint().height());
}

void MenuBarPanel::redrawLowSpace() {
    // takeAt returns null once the layout is empty, which ends the loop. It releases the item but
    // does not delete the widget, so both are deleted here.
    while (auto* item = lowSpaceLines_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto lines = lowSpaceSummary(model_.freeSpace());
    const QIcon warning = symbolIcon("exclamationmark.triangle.fill");
    for (const auto& text : lines) {
        auto* line = new QWidget(lowSpace_);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel(line);
        icon->setPixmap(warning.pixmap(14, 14));
        auto* label = plainLabel(text, line);
        label->setObjectName("lowSpaceText");
        row->addWidget(icon);
        row->addWidget(label, 1);
        lowSpaceLines_->addWidget(line);
    }
    // No low volume: the section takes no space.
    lowSpace_->setVisible(!lines.empty());
    fitHeight();
}

// Uses acts_ as redrawLicence last stored it, so the end of a snapshot enables the button again
// only if that answer was true.
void MenuBarPanel::redrawSnapshotting() {
    const bool running = model_.isSnapshotting();
    // A disabled action's shortcut does nothing, from the panel and the main window alike.
    snapshotButton_->setEnabled(!running && acts_);
    snapshotAction_->setEnabled(!running && acts_);
    // The spinner follows the running state alone: before the licence is accepted the button is
    // off, yet no spinner turns.
    spinner_->setVisible(running);
}

void MenuBarPanel::redrawLicence() {
    // Read on each showing and on Accept, not on every settings change:
    // the rule reads the licence file.
    acts_ = model_.actsNow();
    const QString why = acts_ ? QString() : MenuBarPanelModel::kBeforeLicenceText;
    snapshotButton_->setToolTip(why);
    monitoring_->setEnabled(acts_);
    monitoring_->setToolTip(why);
    // The button and its action depend on acts_ together with the running state, so both are
    // worked out again with the new value.
    redrawSnapshotting();
}

void MenuBarPanel::syncMonitoring() {
    // Keeps the box silent while code sets it; the block ends with the scope.
    const QSignalBlocker quiet(monitoring_);
    monitoring_->setChecked(model_.controller().monitoringEnabled());
}

// The panel is held by reference and not owned, so it must outlive this object. The tray icon is a
// child and goes with it.
MenuBarExtra::MenuBarExtra(MenuBarPanel& panel, const QIcon& icon, QObject* parent)
    : QObject(parent), panel_(panel), tray_(new QSystemTrayIcon(this)) {
    tray_->setIcon(icon);
    tray_->setToolTip("Tessarune");
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A plain click and a request for the context menu both toggle the panel; other reasons,
        // such as a double or middle click, are ignored.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) togglePanel();
    });
    // Shown after the icon is set, because Qt warns about a tray entry that has none.
    tray_->show();
}

bool MenuBarExtra::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void MenuBarExtra::togglePanel() {
    if (panel_.isVisible()) {
        panel_.hide();
        return;
    }
    // The size has to be settled first, since the anchor and the limits below are computed from
    // it.
    panel_.adjustSize();
    const QRect icon = tray_->geometry();
    // Centres the panel under the icon with a gap. For an icon with its centre at x 1011 and its
    // bottom at y 23, a panel 340 px wide starts at x 841 and y 27. Where the platform reports no
    // geometry, the pointer's position is used instead.
    const QPoint anchor = icon.isValid() ? QPoint(icon.center().x() - panel_.width() / 2, icon.bottom() + 4)
                                         : QCursor::pos();
    QRect place(anchor, panel_.size());
    // For a point on no screen this is null, and the panel keeps the unadjusted anchor.
    if (const QScreen* screen = QGuiApplication::screenAt(icon.isValid() ? icon.center() : QCursor::pos())) {
        const QRect area = screen->availableGeometry();
        // A tray at the bottom: the panel opens above the icon.
        if (icon.isValid() && place.bottom() > area.bottom()) place.moveBottom(icon.top() - 4);
        // std::clamp needs its upper limit not to be below the lower one; the max ensures this for
        // a panel larger than the area, which then starts at the area's left or top edge. With an
        // area from 0 to 1919 and a width of 340 the limit is 1579, so a left edge of 1700 becomes
        // 1579.
        place.moveLeft(std::clamp(place.left(), area.left(), std::max(area.left(), area.right() - place.width())));
        place.moveTop(std::clamp(place.top(), area.top(), std::max(area.top(), area.bottom() - place.height())));
    }
    // Moved before it is shown, so it does not appear at its old place first.
    panel_.move(place.topLeft());
    panel_.show();
}

}  // namespace tr::app
