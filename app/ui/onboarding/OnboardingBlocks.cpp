/*
 * Builds and paints the pieces the onboarding pages are made of: text rows, a callout card, a
 * strip of step capsules and a drawn picture of a settings pane. Fonts are scaled from the
 * application's font and colours come from shared tints, so the pieces follow both. Setters store
 * state and ask for a repaint, and the paint code reads it back. In the settings picture a running
 * animation sets a phase, which painting turns into the movement of an arrow and a ring.
 */
#include "app/ui/onboarding/OnboardingBlocks.hpp"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

namespace onboarding {

// Sizes are multiples of the application's font: from 10 points, title2 gives 15.5 and caption2
// gives 8. Headline is bold whatever the caller passes.
QFont typeFont(Type type, bool bold) {
    QFont f = QApplication::font();
    // Qt reports -1 points for a font whose size was set in pixels; 10 stands in for it then.
    const double base = f.pointSizeF() > 0 ? f.pointSizeF() : 10;
    double scale = 1;
    switch (type) {
    case Type::title2: scale = 1.55; break;
    case Type::title3: scale = 1.3; break;
    case Type::headline: scale = 1.05; bold = true; break;
    case Type::callout: scale = 0.95; break;
    case Type::caption: scale = 0.85; break;
    case Type::caption2: scale = 0.8; break;
    }
    f.setPointSizeF(base * scale);
    f.setBold(bold);
    return f;
}

QColor accent(const QWidget* w) { return tintColor(Tint::accent, w); }
QColor secondary(const QWidget* w) { return tintColor(Tint::secondary, w); }
// Replaces the colour's alpha instead of multiplying it, so an already faint colour can come out
// stronger.
QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(float(alpha));
    return c;
}

namespace {
QLabel* blockLabel(const QString& s, Type type, bool bold, bool dim, QWidget* parent) {
    auto* l = plainLabel(s, parent);
    l->setFont(typeFont(type, bold));
    l->setWordWrap(true);
    if (dim) setTint(l, Tint::secondary);
    return l;
}

// A symbol on a rounded square of the accent colour.
class SymbolTile : public QWidget {
public:
    // The symbol is looked up once, but the accent behind it is asked for at each paint.
    SymbolTile(const QString& symbol, QWidget* parent) : QWidget(parent), icon_(symbolIcon(symbol)) {
        setFixedSize(26, 26);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(accent(this), 0.12));
        p.drawRoundedRect(rect(), 6, 6);
        // The inset of 4 on each side leaves 26 - 8 = 18 pixels for the symbol.
        icon_.paint(&p, rect().adjusted(4, 4, -4, -4));
    }

private:
    QIcon icon_;
};
}  // namespace

QLabel* symbolLabel(const QString& symbol, int size, QWidget* parent) {
    auto* l = new QLabel(parent);
    // The label holds a finished pixmap, so it stays as drawn here until someone sets another.
    l->setPixmap(symbolIcon(symbol).pixmap(size, size));
    l->setFixedSize(size, size);
    return l;
}

// The parent owns the returned widget; without a parent the caller does. The object names let the
// two labels be looked up later.
QWidget* titleAndDetail(const QString& title, const QString& detail, Type titleType, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    auto* t = blockLabel(title, titleType, true, false, w);
    t->setObjectName("title");
    auto* d = blockLabel(detail, Type::callout, false, true, w);
    d->setObjectName("detail");
    v->addWidget(t);
    v->addWidget(d);
    return w;
}

QWidget* featureRow(const QString& symbol, const QString& title, const QString& detail, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    // Aligned to the top so that the tile stays beside the title when the detail wraps over
    // several lines.
    h->addWidget(new SymbolTile(symbol, w), 0, Qt::AlignTop);
    h->addWidget(titleAndDetail(title, detail, Type::callout, w), 1);
    return w;
}

QWidget* numberedSteps(const QStringList& texts, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* g = new QGridLayout(w);
    g->setContentsMargins(0, 0, 0, 0);
    g->setHorizontalSpacing(8);
    g->setVerticalSpacing(8);
    for (int i = 0; i < texts.size(); ++i) {
        auto* n = blockLabel(QString("%1.").arg(i + 1), Type::callout, false, true, w);
        // Undoes the wrapping that blockLabel turns on, so a number and its full stop stay on one
        // line.
        n->setWordWrap(false);
        n->setObjectName("number");
        n->setFixedWidth(16);
        // Aligning right in a column of fixed width lines up the full stops, and every text starts
        // at the same place.
        n->setAlignment(Qt::AlignRight | Qt::AlignTop);
        g->addWidget(n, i, 0, Qt::AlignTop);
        g->addWidget(blockLabel(texts[i], Type::callout, false, false, w), i, 1);
    }
    g->setColumnStretch(1, 1);
    return w;
}

}  // namespace onboarding

using namespace onboarding;

// ---- Callout ----

CalloutCard::CalloutCard(const QString& symbol, QColor tint, const QString& title, const QStringList& paragraphs,
                         QWidget* parent)
    : QWidget(parent), tint_(tint) {
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(14, 14, 14, 14);
    h->setSpacing(12);
    auto* icon = symbolLabel(symbol, 22, this);
    // The pixmap stays 22 wide; the two extra pixels only widen its column.
    icon->setFixedWidth(24);
    h->addWidget(icon, 0, Qt::AlignTop);
    auto* col = new QVBoxLayout;
    col->setSpacing(6);
    auto* t = plainLabel(title, this);
    t->setObjectName("title");
    t->setFont(typeFont(Type::callout, true));
    t->setWordWrap(true);
    col->addWidget(t);
    // An empty list is fine and leaves a card with just its title.
    for (const auto& para : paragraphs) {
        auto* l = plainLabel(para, this);
        l->setObjectName("paragraph");
        l->setFont(typeFont(Type::callout));
        l->setWordWrap(true);
        setTint(l, Tint::secondary);
        col->addWidget(l);
    }
    h->addLayout(col, 1);
}

void CalloutCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(withAlpha(tint_, 0.08));
    p.setPen(QPen(withAlpha(tint_, 0.30), 1));
    // Half a pixel inwards puts the one-pixel outline on whole pixels and keeps it from being cut
    // off at the widget's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// ---- Step capsules ----

StepCapsules::StepCapsules(QWidget* parent) : QWidget(parent) {
    // The capsule's 4 pixels plus the margins of 8 above and below set on the next line; change
    // them together.
    setFixedHeight(4 + 16);
    setContentsMargins(20, 8, 20, 8);
}

void StepCapsules::setFills(std::vector<StepFill> fills) {
    fills_ = std::move(fills);
    update();
}

QColor StepCapsules::fillColor(StepFill fill, const QWidget* w) {
    switch (fill) {
    case StepFill::passed: return withAlpha(accent(w), 0.55);
    case StepFill::current: return accent(w);
    case StepFill::aheadDone: return withAlpha(tintColor(Tint::green, w), 0.55);
    case StepFill::ahead: return withAlpha(secondary(w), 0.25);
    }
    // Reached only by a value outside the enum; the result is an invalid colour.
    return {};
}

void StepCapsules::paintEvent(QPaintEvent*) {
    // Also guards the division by the number of fills below.
    if (fills_.empty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area = contentsRect();
    const double gap = 6;
    // What the gaps leave is shared equally. A widget 400 wide has 360 inside its margins; five
    // capsules have four gaps, 24 in all, so each is 336 / 5 = 67.2 wide.
    const double width = (area.width() - gap * double(fills_.size() - 1)) / double(fills_.size());
    for (size_t i = 0; i < fills_.size(); ++i) {
        QRectF r(area.left() + double(i) * (width + gap), area.center().y() - 2, width, 4);
        p.setBrush(fillColor(fills_[i], this));
        // The outline is centred on the edge, so the current step also looks slightly thicker than
        // its neighbours.
        if (fills_[i] == StepFill::current)
            p.setPen(QPen(accent(this), 1.5));
        else
            p.setPen(Qt::NoPen);
        p.drawRoundedRect(r, 2, 2);
    }
}

// ---- Illustrations ----

namespace {
// Used by both sizeHint() and paintEvent(). The two repeat the same sums, so a change to one
// layout needs the same change in the other.
constexpr int kTitleBar = 26;
constexpr int kRowHeight = 40;
constexpr int kPad = 12;
}  // namespace

SettingsIllustration::SettingsIllustration(Kind kind, QWidget* parent)
    : QWidget(parent), kind_(kind), pulse_(new QVariantAnimation(this)) {
    pulse_->setStartValue(0.0);
    pulse_->setEndValue(1.0);
    pulse_->setDuration(900);
    pulse_->setEasingCurve(QEasingCurve::InOutSine);
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // Sixteen positions are as many as a 6-point move shows; only the
        // application's row is drawn again.
        const double phase = std::round(v.toDouble() * 16) / 16;
        // Most ticks change nothing visible: 0.51 and 0.52 both round to 8/16, and the second one
        // returns here.
        if (phase == phase_) return;
        phase_ = phase;
        // The row's place is known only after a first paint; until then the whole widget is
        // redrawn.
        if (appRow_.isEmpty())
            update();
        else
            update(appRow_.adjusted(-2, -2, 2, 2));
    });
    // Back and forth for as long as it runs.
    connect(pulse_, &QVariantAnimation::finished, this, [this] {
        // A run that reaches its end turns round and starts again. Stopping it part way does not
        // emit finished(), so updateAnimation() can end the loop.
        pulse_->setDirection(pulse_->direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                                 : QAbstractAnimation::Forward);
        pulse_->start();
    });
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString SettingsIllustration::title() const {
    return kind_ == Kind::loginItems ? "Login Items & Extensions"
                                     : QString::fromUtf8("Privacy & Security  \u203a  Full Disk Access");
}

// Built afresh at each call because the application's row depends on highlightOn_: when that is
// true its switch is on and the highlight is gone. It is the only row not dimmed, which is how
// paintRow() recognises it.
std::vector<SettingsIllustration::Row> SettingsIllustration::rows() const {
    if (kind_ == Kind::loginItems)
        return {{"shield.lefthalf.filled", "Tessarune", "BrambleOak", highlightOn_, !highlightOn_, false},
                {"circle.grid.2x2.fill", "Some other app", "", true, false, true}};
    return {{"shield.lefthalf.filled", "Tessarune", "", highlightOn_, !highlightOn_, false},
            {"terminal.fill", "Terminal", "", true, false, true},
            {"externaldrive.fill", "Backup Tool", "", false, false, true}};
}

QSize SettingsIllustration::sizeHint() const {
    const int n = int(rows().size());
    const int spacing = kind_ == Kind::loginItems ? 8 : 6;
    int content = n * kRowHeight + (n - 1) * spacing;
    if (kind_ == Kind::loginItems) content += QFontMetrics(typeFont(Type::caption, true)).height() + spacing;
    // For the three rows of the disk access pane the content is 3 × 40 + 2 × 6 = 132, and the
    // height 26 + 1 + 132 + 24 + 4 = 187. The last 4 are the strip kept for the shadow.
    return {420, kTitleBar + 1 + content + 2 * kPad + 4};
}

void SettingsIllustration::setHighlightOn(bool on) {
    highlightOn_ = on;
    // Comes before the repaint, so that a stopped animation has already put the phase back to 0.
    updateAnimation();
    update();
}

bool SettingsIllustration::isAnimating() const { return pulse_->state() == QAbstractAnimation::Running; }

// Qt has already changed isVisible() when either event arrives, so both can leave the decision to
// updateAnimation().
void SettingsIllustration::showEvent(QShowEvent*) { updateAnimation(); }
void SettingsIllustration::hideEvent(QHideEvent*) { updateAnimation(); }

void SettingsIllustration::updateAnimation() {
    // Only while shown and only while the application's row is highlighted.
    const bool want = isVisible() && !highlightOn_;
    // Checking the running state makes repeated calls harmless: a pulse under way is not thrown
    // back to its start.
    if (want && !isAnimating()) {
        phase_ = 0;
        // The last run may have been stopped on its way back, so the direction has to be set
        // again.
        pulse_->setDirection(QAbstractAnimation::Forward);
        pulse_->start();
    } else if (!want && isAnimating()) {
        pulse_->stop();
        phase_ = 0;
    }
}

void SettingsIllustration::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Leaves 4 pixels free at the bottom, into which the shadow, the same shape moved down by 2,
    // can reach.
    const QRectF frame = QRectF(rect()).adjusted(1, 0, -1, -4);
    const QColor sec = secondary(this);

    // Shadow, then the clipped pane.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 20));
    p.drawRoundedRect(frame.translated(0, 2), 10, 10);
    QPainterPath clip;
    clip.addRoundedRect(frame, 10, 10);
    p.save();
    // The fills below are plain rectangles; the clip is what gives them the pane's round corners.
    p.setClipPath(clip);
    p.fillRect(frame, palette().color(QPalette::Base));
    QRectF bar(frame.left(), frame.top(), frame.width(), kTitleBar);
    p.fillRect(bar, palette().color(QPalette::Window));
    const QColor lights[] = {QColor(255, 95, 87), QColor(254, 188, 46), QColor(40, 200, 64)};
    for (int i = 0; i < 3; ++i) {
        p.setBrush(withAlpha(lights[i], 0.85));
        p.drawEllipse(QRectF(bar.left() + 10 + i * 16, bar.center().y() - 5, 10, 10));
    }
    p.setFont(typeFont(Type::caption));
    p.setPen(sec);
    p.drawText(bar, Qt::AlignCenter, title());
    p.setPen(QPen(withAlpha(sec, 0.3), 1));
    p.drawLine(QPointF(frame.left(), bar.bottom() + 0.5), QPointF(frame.right(), bar.bottom() + 0.5));

    const int spacing = kind_ == Kind::loginItems ? 8 : 6;
    // Rows start below the title bar, its one-pixel line and the padding: 26 + 1 + 12 = 39 from
    // the top.
    int y = int(bar.bottom()) + 1 + kPad;
    const int left = int(frame.left()) + kPad, width = int(frame.width()) - 2 * kPad;
    if (kind_ == Kind::loginItems) {
        QFont f = typeFont(Type::caption, true);
        p.setFont(f);
        p.setPen(sec);
        const int h = QFontMetrics(f).height();
        p.drawText(QRect(left + 8, y, width - 8, h), Qt::AlignLeft | Qt::AlignVCenter, "Allow in the Background");
        y += h + spacing;
    }
    for (const auto& row : rows()) {
        paintRow(p, QRect(left, y, width, kRowHeight), row);
        y += kRowHeight + spacing;
    }
    // Drops the clip before the border is drawn, as the clip would shave its outer edge at the
    // corners.
    p.restore();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(withAlpha(sec, 0.25), 1));
    p.drawRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

void SettingsIllustration::paintRow(QPainter& p, const QRect& r, const Row& row) {
    const QColor acc = accent(this), sec = secondary(this);
    // Remembered for the animation, which then repaints only this row.
    if (!row.dimmed) appRow_ = r;
    if (row.highlighted) {
        p.setBrush(withAlpha(acc, 0.08));
        p.setPen(QPen(withAlpha(acc, 0.55), 1.5));
        p.drawRoundedRect(QRectF(r).adjusted(0.75, 0.75, -0.75, -0.75), 8, 8);
    }
    const QRect inner = r.adjusted(8, 6, -8, -6);
    // Icon tile.
    QRect tile(inner.left(), inner.center().y() - 14, 28, 28);
    p.setPen(Qt::NoPen);
    p.setBrush(row.highlighted ? withAlpha(acc, 0.18) : withAlpha(sec, 0.12));
    p.drawRoundedRect(tile, 6, 6);
    // The other applications' symbols use the icon's disabled look, and so does this one's once
    // its switch is on.
    symbolIcon(row.symbol).paint(&p, tile.adjusted(6, 6, -6, -6), Qt::AlignCenter,
                                 row.highlighted ? QIcon::Normal : QIcon::Disabled);

    // Switch at the trailing end, the arrow before it.
    QRectF track(inner.right() - 36, inner.center().y() - 11, 36, 22);
    if (!row.dimmed) appSwitch_ = track;
    int textRight = int(track.left()) - 10;
    if (row.highlighted) {
        // Moves the arrow from 2 left of its resting place to 4 right of it. Its tip rests 10
        // before the switch, so the distance runs from 12 down to 6 and they never touch.
        const double dx = -2 + 6 * phase_;
        QRectF arrow(track.left() - 10 - 14 + dx, inner.center().y() - 7, 14, 14);
        QPen pen(acc, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.drawLine(QPointF(arrow.left(), arrow.center().y()), QPointF(arrow.right(), arrow.center().y()));
        p.drawLine(QPointF(arrow.right() - 5, arrow.top() + 2), QPointF(arrow.right(), arrow.center().y()));
        p.drawLine(QPointF(arrow.right() - 5, arrow.bottom() - 2), QPointF(arrow.right(), arrow.center().y()));
        // The name has to end before the arrow, not just before the switch.
        textRight = int(arrow.left()) - 10;
    }
    p.save();
    if (row.dimmed) p.setOpacity(0.55);
    p.setPen(Qt::NoPen);
    p.setBrush(row.on ? tintColor(Tint::green, this) : withAlpha(sec, 0.35));
    p.drawRoundedRect(track, 11, 11);
    // The knob is 18 wide and keeps 2 from the track's end, so in a track of 36 it starts at 16
    // when on and at 2 when off.
    const double knobX = row.on ? track.right() - 2 - 18 : track.left() + 2;
    p.setBrush(QColor(0, 0, 0, 51));
    p.drawEllipse(QRectF(knobX, track.top() + 2.5, 18, 18));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(knobX, track.top() + 2, 18, 18));
    p.restore();
    if (row.highlighted) {
        // The ring pulses with the arrow.
        p.setBrush(Qt::NoBrush);
        const double w = 3 * phase_;
        // Qt draws a pen of width 0 as a one-pixel line, so the ring is left out at phase 0. The
        // next step, 1/16, already gives 0.1875.
        if (w > 0.05) {
            p.setPen(QPen(withAlpha(acc, 0.2 + 0.7 * phase_), w));
            // Pulled in by half the pen's width, the ring grows inwards and stays within the
            // track. At full phase it is 3 wide, with a radius of 9.5.
            p.drawRoundedRect(track.adjusted(w / 2, w / 2, -w / 2, -w / 2), 11 - w / 2, 11 - w / 2);
        }
    }

    // Name and subtitle.
    p.save();
    if (row.dimmed) p.setOpacity(0.55);
    QRect textArea(tile.right() + 10, inner.top(), textRight - tile.right() - 10, inner.height());
    QFont nameFont = typeFont(Type::callout, row.highlighted);
    p.setFont(nameFont);
    p.setPen(palette().color(QPalette::WindowText));
    if (row.subtitle.isEmpty()) {
        p.drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter, row.name);
    } else {
        const int nh = QFontMetrics(nameFont).height();
        QFont subFont = typeFont(Type::caption2);
        const int sh = QFontMetrics(subFont).height();
        // Centres the two lines as one block with a pixel between them: heights of 16 and 13 make
        // 30, so the top is 15 above the middle.
        const int top = textArea.center().y() - (nh + 1 + sh) / 2;
        p.drawText(QRect(textArea.left(), top, textArea.width(), nh), Qt::AlignLeft | Qt::AlignVCenter, row.name);
        p.setFont(subFont);
        p.setPen(sec);
        p.drawText(QRect(textArea.left(), top + nh + 1, textArea.width(), sh), Qt::AlignLeft | Qt::AlignVCenter,
                   row.subtitle);
    }
    p.restore();
}

}  // namespace tr::app
