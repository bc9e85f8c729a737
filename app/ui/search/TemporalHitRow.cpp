/*
 * Builds and runs one row of the search results: icon, name, badges, a subtitle and three buttons
 * that appear under the pointer. The constructor lays out what stays fixed for the item, and
 * setHit() refreshes the stored hit and the subtitle. Entering and leaving go through
 * setHovering(), which has buttons() create the buttons when first needed and then only shows or
 * hides them. The row carries out nothing itself: clicks and double clicks leave as signals for
 * the owner to act on.
 */
#include "app/ui/search/TemporalHitRow.hpp"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/search/TemporalSearchModel.hpp"
#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/core/versions/VersionControlEndpoint.hpp"
#include "app/ui/widgets/FileIconView.hpp"
#include "app/ui/versions/SheetParts.hpp"

namespace tr::app {

namespace {

// Passes the length along, so a path is not cut at an embedded null. Bytes that are not valid
// UTF-8 become replacement characters, so the result is for display and not for opening the file.
QString hitRowText(const std::string& bytes) { return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())); }

// A capsule behind plain text, painted: style sheets on every row of every
// search would cost more than the rest of the row.
class HitRowBadge final : public QLabel {
public:
    HitRowBadge(const QString& text, QColor ink, QColor fill, QWidget* parent)
        : QLabel(text, parent), ink_(ink), fill_(fill) {
        setTextFormat(Qt::PlainText);
        QFont f = font();
        f.setPointSizeF(f.pointSizeF() * 0.8);
        setFont(f);
        // The margins are part of the label's size hint, so the layout leaves 5 pixels on each
        // side for the round ends, and contentsRect() keeps the text clear of them.
        setContentsMargins(5, 1, 5, 1);
    }

protected:
    // Replaces QLabel's painting altogether, so the capsule is drawn first and the text over it. A
    // radius of half the height makes the ends full half circles: a badge 16 pixels high gets a
    // radius of 8.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill_);
        const qreal radius = height() / 2.0;
        painter.drawRoundedRect(QRectF(rect()), radius, radius);
        painter.setPen(ink_);
        painter.drawText(contentsRect(), Qt::AlignCenter, text());
    }

private:
    QColor ink_;
    QColor fill_;
};

// The style's own icon steps in when the theme lacks the named one, so a button is never blank.
// Without a focus policy, a click on it leaves the keyboard focus where it was.
QToolButton* hitRowButton(const char* theme, QStyle::StandardPixmap fallback, const QString& help, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setIcon(QIcon::fromTheme(theme, parent->style()->standardIcon(fallback)));
    b->setAutoRaise(true);
    b->setToolTip(snapshots::plainTooltip(help));
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

}  // namespace

// Name, icon and both badges are set here only. A later setHit() does not touch them, so it suits
// newer data about the same item; another item needs a row of its own.
TemporalHitRow::TemporalHitRow(const TemporalHit& hit, bool showVolume, QWidget* parent)
    : QWidget(parent), hit_(hit) {
    setObjectName("temporalHitRow");
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 3, 6, 3);
    row->setSpacing(8);

    const QString path = hitRowText(hit.item.path);
    icon_ = new FileIconView(path, hit.item.type, hit.item.isDeleted, 28, this);
    row->addWidget(icon_);

    auto* text = new QVBoxLayout;
    text->setSpacing(1);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    name_ = new QLabel(hitRowText(lastPathComponent(hit.item.path)), this);
    name_->setObjectName("hitName");
    name_->setTextFormat(Qt::PlainText);
    QFont nameFont = name_->font();
    nameFont.setWeight(QFont::Medium);
    name_->setFont(nameFont);
    if (hit.item.isDeleted) name_->setForegroundRole(QPalette::PlaceholderText);
    name_->setToolTip(snapshots::plainTooltip(path));
    nameLine->addWidget(name_);
    deleted_ = new HitRowBadge(tr("deleted"), QColor(215, 0, 21), QColor(255, 59, 48, 31), this);
    deleted_->setObjectName("deletedBadge");
    deleted_->setVisible(hit.item.isDeleted);
    nameLine->addWidget(deleted_);
    volume_ = new HitRowBadge(hitRowText(hit.volume.name), palette().color(QPalette::PlaceholderText),
                              QColor(128, 128, 128, 31), this);
    volume_->setObjectName("volumeBadge");
    volume_->setVisible(showVolume);
    nameLine->addWidget(volume_);
    nameLine->addStretch(1);
    text->addLayout(nameLine);
    subtitle_ = new MiddleElidedLabel({}, this);
    subtitle_->setObjectName("hitSubtitle");
    subtitle_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    QFont small = subtitle_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    subtitle_->setFont(small);
    text->addWidget(subtitle_);
    row->addLayout(text, 1);

    // The buttons come with the first hover: most rows are never pointed at.
    buttonSlot_ = new QHBoxLayout;
    buttonSlot_->setContentsMargins(0, 0, 0, 0);
    row->addLayout(buttonSlot_);

    setFixedHeight(kHeight);
    // Comes last because setHit() writes to the subtitle label, which must exist by then.
    setHit(hit);
}

void TemporalHitRow::setHit(const TemporalHit& hit) {
    hit_ = hit;
    subtitle_->setFullText(temporalHitSubtitle(hit));
    // The tooltip takes the full text, since the label may show it shortened in the middle.
    subtitle_->setToolTip(snapshots::plainTooltip(subtitle_->fullText()));
}

// Creates the buttons on the first call and returns the same widget afterwards. The row is their
// parent and deletes them.
QWidget* TemporalHitRow::buttons() {
    if (buttons_) return buttons_;
    buttons_ = new QWidget(this);
    auto* buttonRow = new QHBoxLayout(buttons_);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(4);
    auto* look = hitRowButton("view-preview", QStyle::SP_FileDialogContentsView, "Preview the newest version", buttons_);
    look->setObjectName("quickLookButton");
    auto* restore = hitRowButton("edit-undo", QStyle::SP_ArrowBack, "Restore a copy of the newest version (Ctrl+R)", buttons_);
    restore->setObjectName("restoreButton");
    auto* timeline =
        hitRowButton("document-open-recent", QStyle::SP_BrowserReload, "Open the version timeline (\u21a9)", buttons_);
    timeline->setObjectName("timelineButton");
    buttonRow->addWidget(look);
    buttonRow->addWidget(restore);
    buttonRow->addWidget(timeline);
    connect(look, &QToolButton::clicked, this, &TemporalHitRow::quickLookRequested);
    connect(restore, &QToolButton::clicked, this, &TemporalHitRow::restoreRequested);
    connect(timeline, &QToolButton::clicked, this, &TemporalHitRow::timelineRequested);
    // A child that was not hidden explicitly would appear together with its parent. Showing is
    // left to setHovering().
    buttons_->hide();
    buttonSlot_->addWidget(buttons_);
    return buttons_;
}

void TemporalHitRow::setHovering(bool on) {
    // A repeated state ends here, so hoverChanged goes out only on a real change. The new state is
    // stored before the signal, so a slot that calls back with the same value returns at once.
    if (on == hovering_) return;
    hovering_ = on;
    buttons()->setVisible(on);
    emit hoverChanged(on);
}

void TemporalHitRow::enterEvent(QEnterEvent* event) {
    setHovering(true);
    QWidget::enterEvent(event);
}

void TemporalHitRow::leaveEvent(QEvent* event) {
    setHovering(false);
    QWidget::leaveEvent(event);
}

void TemporalHitRow::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit timelineRequested();
    // Accepted for every button, so a double click on the row does not travel on to the parent
    // widget and set off a second action there.
    event->accept();
}

}  // namespace tr::app
