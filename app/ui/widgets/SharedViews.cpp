/*
 * Supplies small pieces that several views share: icons by symbol name, tint colours, plain-text
 * labels, an empty-state panel, a busy spinner and a gate that holds back a banner's appearance or
 * disappearance. The gate records the wanted state in setWanted and applies it at once if the
 * pointer is outside the area. Otherwise an event filter on the application and a restartable rest
 * task wait until the pointer leaves or stays still. The spinner's timer runs only between its
 * show and hide events.
 */
#include "app/ui/widgets/SharedViews.hpp"

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimerEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>

#include "app/core/common/Task.hpp"
#include "shared/core/Paths.hpp"

namespace tr::app {

QIcon installedMenuBarIcon() {
    return menuBarIcon(QString::fromStdString(paths::installPrefix() + "/share/Tessarune/icons/MenuBarIcon.png"));
}

// Gives a null icon when the base image is missing, even if the larger one exists; symbolIcon
// relies on that to fall back to its table.
QIcon menuBarIcon(const QString& path) {
    if (!QFile::exists(path)) return {};
    QIcon icon;
    icon.addFile(path, QSize(18, 18));
    QString twice = path;
    twice.replace(".png", "@2x.png");
    if (QFile::exists(twice)) icon.addFile(twice, QSize(36, 36));
    // Marks the image as a mask, so that the platform may recolour it to suit the bar it sits on.
    icon.setIsMask(true);
    return icon;
}

// Each entry pairs a theme icon name with the style's stock icon: "trash" looks for "edit-delete"
// in the theme and falls back to SP_TrashIcon. The table is built on the first call and kept,
// while the icon itself is looked up anew on each call.
QIcon symbolIcon(const QString& symbol) {
    // Freedesktop names for the symbols the volume views use.
    static const std::map<QString, std::pair<const char*, QStyle::StandardPixmap>> table = {
        {"plus", {"list-add", QStyle::SP_FileDialogNewFolder}},
        {"internaldrive", {"drive-harddisk", QStyle::SP_DriveHDIcon}},
        {"internaldrive.fill", {"drive-harddisk", QStyle::SP_DriveHDIcon}},
        {"externaldrive", {"drive-removable-media", QStyle::SP_DriveFDIcon}},
        {"externaldrive.fill", {"drive-removable-media", QStyle::SP_DriveFDIcon}},
        {"externaldrive.badge.timemachine", {"drive-removable-media", QStyle::SP_DriveFDIcon}},
        {"cable.connector", {"drive-removable-media-usb", QStyle::SP_DriveFDIcon}},
        {"bolt.horizontal.fill", {"network-wired", QStyle::SP_DriveNetIcon}},
        {"lock.fill", {"changes-prevent", QStyle::SP_MessageBoxWarning}},
        {"lock.shield", {"security-medium", QStyle::SP_MessageBoxInformation}},
        {"lock.shield.fill", {"security-high", QStyle::SP_MessageBoxInformation}},
        {"exclamationmark.triangle", {"dialog-warning", QStyle::SP_MessageBoxWarning}},
        {"exclamationmark.triangle.fill", {"dialog-warning", QStyle::SP_MessageBoxWarning}},
        {"clock", {"chronometer", QStyle::SP_BrowserReload}},
        {"clock.arrow.circlepath", {"view-history", QStyle::SP_BrowserReload}},
        {"camera.aperture", {"camera-photo", QStyle::SP_DialogSaveButton}},
        {"gearshape", {"configure", QStyle::SP_FileDialogDetailedView}},
        {"scissors", {"edit-cut", QStyle::SP_TrashIcon}},
        {"shield.lefthalf.filled", {"security-medium", QStyle::SP_MessageBoxInformation}},
        {"sidebar.leading", {"sidebar-show", QStyle::SP_ArrowLeft}},
        {"arrow.clockwise", {"view-refresh", QStyle::SP_BrowserReload}},
        {"power", {"system-shutdown", QStyle::SP_DialogYesButton}},
        {"timer", {"chronometer", QStyle::SP_BrowserReload}},
        {"sun.max", {"weather-clear", QStyle::SP_DialogApplyButton}},
        {"calendar", {"view-calendar", QStyle::SP_FileDialogInfoView}},
        {"calendar.badge.clock", {"view-calendar", QStyle::SP_FileDialogInfoView}},
        {"wrench.and.screwdriver.fill", {"preferences-system", QStyle::SP_MessageBoxCritical}},
        {"externaldrive.badge.exclamationmark", {"drive-harddisk", QStyle::SP_MessageBoxCritical}},
        {"doc.on.doc", {"edit-copy", QStyle::SP_FileDialogContentsView}},
        {"checkmark", {"object-select", QStyle::SP_DialogApplyButton}},
        {"xmark", {"window-close", QStyle::SP_TitleBarCloseButton}},
        {"rectangle.and.text.magnifyingglass", {"system-search", QStyle::SP_FileDialogContentsView}},
        {"magnifyingglass", {"system-search", QStyle::SP_FileDialogContentsView}},
        {"camera", {"camera-photo", QStyle::SP_DialogSaveButton}},
        {"bell.badge", {"preferences-desktop-notification", QStyle::SP_MessageBoxInformation}},
        // The setup assistant's.
        {"gearshape.2", {"preferences-system", QStyle::SP_FileDialogDetailedView}},
        {"macwindow.on.rectangle", {"system-file-manager", QStyle::SP_DirIcon}},
        {"checkmark.seal", {"emblem-default", QStyle::SP_DialogApplyButton}},
        {"checkmark.shield", {"security-high", QStyle::SP_MessageBoxInformation}},
        {"arrow.uturn.backward.circle.fill", {"edit-undo", QStyle::SP_ArrowBack}},
        {"chart.bar.doc.horizontal", {"x-office-spreadsheet", QStyle::SP_FileDialogInfoView}},
        {"externaldrive.badge.checkmark", {"drive-harddisk", QStyle::SP_DriveHDIcon}},
        {"externaldrive.badge.questionmark", {"drive-harddisk", QStyle::SP_MessageBoxQuestion}},
        {"bolt.fill", {"weather-storm", QStyle::SP_MediaPlay}},
        {"arrow.up.right.square", {"document-open", QStyle::SP_DirOpenIcon}},
        {"circle", {"radio", QStyle::SP_DialogNoButton}},
        {"circle.circle", {"emblem-default", QStyle::SP_DialogNoButton}},
        {"ellipsis.circle", {"content-loading-symbolic", QStyle::SP_BrowserReload}},
        {"checkmark.circle.fill", {"emblem-ok-symbolic", QStyle::SP_DialogApplyButton}},
        {"xmark.circle.fill", {"dialog-error", QStyle::SP_DialogCancelButton}},
        {"xmark.octagon.fill", {"dialog-error", QStyle::SP_MessageBoxCritical}},
        {"questionmark.circle", {"help-about", QStyle::SP_MessageBoxQuestion}},
        {"rectangle.split.2x1", {"view-split-left-right", QStyle::SP_FileDialogDetailedView}},
        {"clock.badge.checkmark", {"view-history", QStyle::SP_BrowserReload}},
        {"menubar.arrow.up.rectangle", {"preferences-desktop", QStyle::SP_TitleBarMenuButton}},
        {"terminal.fill", {"utilities-terminal", QStyle::SP_ComputerIcon}},
        {"circle.grid.2x2.fill", {"applications-other", QStyle::SP_DesktopIcon}},
        // The inbox's.
        {"bell", {"preferences-desktop-notification", QStyle::SP_MessageBoxInformation}},
        {"bell.fill", {"preferences-desktop-notification", QStyle::SP_MessageBoxInformation}},
        {"bell.badge.fill", {"preferences-desktop-notification-bell", QStyle::SP_MessageBoxInformation}},
        {"bell.slash", {"notifications-disabled", QStyle::SP_MessageBoxInformation}},
        {"chart.pie.fill", {"office-chart-pie", QStyle::SP_FileDialogInfoView}},
        {"sparkle.magnifyingglass", {"system-search", QStyle::SP_FileDialogContentsView}},
        {"eject.circle", {"media-eject", QStyle::SP_MediaStop}},
        {"internaldrive.badge.exclamationmark", {"drive-harddisk", QStyle::SP_MessageBoxWarning}},
        {"externaldrive.trianglebadge.exclamationmark", {"drive-removable-media", QStyle::SP_MessageBoxCritical}},
        {"envelope.open", {"mail-mark-read", QStyle::SP_DialogApplyButton}},
        {"envelope.badge", {"mail-mark-unread", QStyle::SP_DialogResetButton}},
        {"trash", {"edit-delete", QStyle::SP_TrashIcon}},
        {"arrow.up.forward.app", {"document-open", QStyle::SP_DirOpenIcon}},
        {"square.3.layers.3d", {"com.brambleoak.tessarune", QStyle::SP_DesktopIcon}},
        // The comparison window's header and filter bar.
        {"arrow.right", {"go-next", QStyle::SP_ArrowRight}},
        {"folder.fill", {"folder", QStyle::SP_DirIcon}},
        {"list.bullet.indent", {"view-list-tree", QStyle::SP_FileDialogListView}},
        {"sidebar.trailing", {"sidebar-show-right", QStyle::SP_FileDialogDetailedView}},
        {"line.3.horizontal.decrease.circle", {"view-filter", QStyle::SP_FileDialogListView}},
        {"eye.slash", {"view-hidden", QStyle::SP_DialogNoButton}},
        {"equal.circle", {"dialog-information", QStyle::SP_MessageBoxInformation}},
    };
    // The tray item's own image where it is installed, not a stand-in.
    if (symbol == "menubar.arrow.up.rectangle")
        if (QIcon tray = installedMenuBarIcon(); !tray.isNull()) return tray;
    auto it = table.find(symbol);
    // An unknown symbol gives a null icon, not a placeholder, so a new symbol needs its own row in
    // the table.
    if (it == table.end()) return {};
    return QIcon::fromTheme(it->second.first, QApplication::style()->standardIcon(it->second.second));
}

// The first three tints follow the palette of the widget, or of the application when widget is
// null; the other four are fixed colours, the same in light and dark schemes.
QColor tintColor(Tint tint, const QWidget* widget) {
    const QPalette p = widget ? widget->palette() : QApplication::palette();
    switch (tint) {
    case Tint::primary: return p.color(QPalette::WindowText);
    case Tint::secondary: return p.color(QPalette::PlaceholderText);
    case Tint::accent: return p.color(QPalette::Highlight);
    case Tint::red: return QColor(0xd7, 0x37, 0x2f);
    case Tint::orange: return QColor(0xe6, 0x7e, 0x00);
    case Tint::green: return QColor(0x2e, 0x9e, 0x44);
    case Tint::yellow: return QColor(0xd4, 0xa8, 0x00);
    }
    return {};
}

// As a child of the banner, the gate is deleted along with it.
SteadyBanner::SteadyBanner(QWidget* banner, QWidget* area, runtime::Clock& clock)
    : QObject(banner), banner_(banner), area_(area), clock_(clock) {
    // isHidden tells whether the banner itself was hidden; isVisible would also be false merely
    // because a parent is not on screen yet.
    wanted_ = !banner->isHidden();
}

// Cancels the pending rest, whose callback refers to this object, and takes the filter off the
// application.
SteadyBanner::~SteadyBanner() { watch(false); }

void SteadyBanner::setWanted(bool shown) {
    wanted_ = shown;
    // isHidden differing from shown means that the banner is already as wanted. A change still
    // waiting is dropped: a request to hide, then one to show before the pointer rests, leaves the
    // banner untouched.
    if (banner_->isHidden() != shown) return watch(false);
    if (!pointerOver()) return apply();
    watch(true);
}

// The widget under the pointer, not the area's rectangle: a window over it
// takes the pointer.
bool SteadyBanner::pointerOver() const {
    // An area that is not on screen cannot be disturbed, so the change goes through without
    // waiting.
    if (!area_->isVisible()) return false;
    QWidget* at = QApplication::widgetAt(QCursor::pos());
    return at && (at == area_ || area_->isAncestorOf(at));
}

void SteadyBanner::apply() {
    // Once the filter is off, the button's release would go unseen, so a held press must not carry
    // over into the next wait.
    pressed_ = false;
    // Must come before setVisible: hiding the banner sends a Hide event, which the filter would
    // otherwise catch and answer by calling apply again.
    watch(false);
    if (banner_->isHidden() == wanted_) banner_->setVisible(wanted_);
}

// Only while a change waits: every pointer move or leave is looked at then.
void SteadyBanner::watch(bool on) {
    // The rest is dropped or restarted before the check on watching_, so a repeated call still
    // renews the wait although the filter stays as it is.
    if (!on && rest_) rest_->cancel();
    if (!on) rest_.reset();
    if (on) awaitRest();
    if (on == watching_) return;
    watching_ = on;
    if (on) qApp->installEventFilter(this);
    else qApp->removeEventFilter(this);
}

// A pointer at rest is between two interactions: the change may come then.
void SteadyBanner::awaitRest() {
    // Each call replaces the wait, so kRest counts from the latest event. The callback keeps its
    // own pointer to the task, because rest_ may by then be reset or hold a newer one.
    if (rest_) rest_->cancel();
    rest_ = Task::make();
    auto task = rest_;
    task->pause(clock_, kRest, this, [this, task] {
        // A held button is one interaction: its release starts the rest.
        if (!task->isCancelled() && !pressed_) apply();
    });
}

bool SteadyBanner::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
        // A press after the pointer rested still aims at what is there:
        // nothing may move until its release, and a rest after that.
        pressed_ = static_cast<QMouseEvent*>(event)->buttons() != Qt::NoButton;
        // A press or release also goes through the pointer check below and, inside the area,
        // restarts the rest.
        [[fallthrough]];
    case QEvent::MouseMove:
    case QEvent::Leave:
    case QEvent::Hide:
    case QEvent::WindowDeactivate:
        // Leaving the area applies the change at once, even with a button held. Leave, Hide and
        // WindowDeactivate also arrive while the pointer is still inside, as when it crosses from
        // one child to another; they do not lengthen the wait.
        if (!pointerOver()) apply();
        else if (event->type() != QEvent::Leave && event->type() != QEvent::Hide &&
                 event->type() != QEvent::WindowDeactivate)
            awaitRest();
        break;
    default:
        break;
    }
    // The filter only observes; returning true would swallow input meant for the whole
    // application.
    return false;
}

BusySpinner::BusySpinner(int side, QWidget* parent) : QWidget(parent), side_(side) {
    setFixedSize(side, side);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    setAccessibleName("Loading");
}

QSize BusySpinner::sizeHint() const { return {side_, side_}; }

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QPointF centre(width() / 2.0, height() / 2.0);
    // For a side of 28 the dots are 4 across and their centres lie 10 from the middle, so they
    // reach 12 of the 14 available.
    const double dot = side_ / 7.0;
    const double radius = side_ / 2.0 - dot;
    QColor colour = palette().color(QPalette::Text);
    for (int i = 0; i < 8; ++i) {
        // The bright dot and a fading tail behind it.
        const int behind = (step_ - i + 8) % 8;
        // Opacity falls with distance behind the bright dot: 0.48, 0.36, 0.24, then the floor of
        // 0.15 from the fourth on. The 8 added above keeps the remainder from going negative: step
        // 1 and dot 6 give 3.
        colour.setAlphaF(behind == 0 ? 0.85 : std::max(0.15, 0.6 - 0.12 * behind));
        p.setBrush(colour);
        // Dot 0 sits at the top and the rest follow clockwise by 45 degrees, since x uses the sine
        // and y the negated cosine.
        const double angle = i * 3.14159265358979 / 4;
        p.drawEllipse(QPointF(centre.x() + radius * std::sin(angle), centre.y() - radius * std::cos(angle)), dot / 2,
                      dot / 2);
    }
}

void BusySpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    steps_ = 0;
    // A second show event without a hide between must not start another timer, whose predecessor's
    // id would be lost.
    if (!timer_) timer_ = startTimer(kStepMilliseconds, Qt::CoarseTimer);
}

void BusySpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (timer_) killTimer(timer_);
    // Zero stands for no timer, which lets the next showEvent start one.
    timer_ = 0;
}

void BusySpinner::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_) return QWidget::timerEvent(event);
    step_ = (step_ + 1) % 8;
    // The equality holds once per showing, since steps_ goes on counting, so the timer is swapped
    // a single time. The old one is killed first, or both would tick.
    if (++steps_ == kQuickSteps) {
        killTimer(timer_);
        timer_ = startTimer(kSlowStepMilliseconds, Qt::CoarseTimer);
    }
    update();
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The default Qt::AutoText would render text that looks like a tag as markup, so names and
    // messages go through here.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

void setTint(QLabel* label, Tint tint) {
    // Works on a copy of the label's palette, so its other colours stay as they were.
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, tintColor(tint, label));
    label->setPalette(p);
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* l = plainLabel(text, parent);
    l->setWordWrap(true);
    setTint(l, Tint::secondary);
    QFont f = l->font();
    // A 10-point font becomes 8.5 points.
    f.setPointSizeF(f.pointSizeF() * 0.85);
    l->setFont(f);
    return l;
}

// The returned box belongs to parent and owns everything inside it. The two label pointers are
// optional and serve callers that change the texts later; they stay valid only as long as the box.
QWidget* unavailableContent(const QString& title, const QString& description, QWidget* parent, QLabel** titleLabel,
                            QLabel** descriptionLabel) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->addStretch();
    auto* icon = new QLabel(box);
    icon->setPixmap(QIcon::fromTheme("appointment-missed", QIcon::fromTheme("dialog-information")).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* t = plainLabel(title, box);
    QFont f = t->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.3);
    t->setFont(f);
    t->setAlignment(Qt::AlignCenter);
    layout->addWidget(t);
    auto* d = plainLabel(description, box);
    d->setWordWrap(true);
    d->setAlignment(Qt::AlignCenter);
    d->setMaximumWidth(460);
    // Centred by stretches, not by an alignment: an aligned item gets its
    // size hint's height, which cuts a wrapped text short.
    auto* centred = new QHBoxLayout;
    // The weight of 100 gives the text nearly all the width until it reaches its maximum of 460;
    // the side stretches share the remainder. In a row 800 wide, each side gets 170.
    centred->addStretch(1);
    centred->addWidget(d, 100);
    centred->addStretch(1);
    layout->addLayout(centred);
    layout->addStretch();
    if (titleLabel) *titleLabel = t;
    if (descriptionLabel) *descriptionLabel = d;
    return box;
}

}  // namespace tr::app
