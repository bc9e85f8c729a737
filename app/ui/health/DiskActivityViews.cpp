/*
 * Shows live read and write rates with SMART health, as a compact card for a volume and as a full
 * window for its disk. In both, a VolumeIOMonitor signals new readings: the card then rewrites its
 * labels and repaints its chart, while the window refreshes its rate labels without rebuilding the
 * report. The report is rebuilt when the window's model signals a change, after a load at first
 * show, every 30 seconds or on Refresh. A double click on the card passes an encoded request to
 * the window opener, and makeDiskHealthWindow turns such a value back into a window.
 */
#include "app/ui/health/DiskActivityViews.hpp"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QProgressBar>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

#include "app/ui/shell/AppScenes.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

namespace {

// Shared by the chart lines, the card's dots and the window's legend, so a line and its key cannot
// drift apart in colour.
const QColor kRead(52, 168, 83);
const QColor kWrite(242, 140, 40);
constexpr double kMiB = 1048576.0;

// A size of 0 keeps the font that plainLabel gave; only a positive size replaces it.
QLabel* label(const QString& text, QWidget* parent, double points = 0, bool secondary = false) {
    auto* l = plainLabel(text, parent);
    if (points > 0) {
        QFont f = l->font();
        f.setPointSizeF(points);
        l->setFont(f);
    }
    if (secondary) setTint(l, Tint::secondary);
    return l;
}

QWidget* dot(const QColor& colour, int size, QWidget* parent) {
    auto* w = new QLabel(parent);
    // Twice the pixels at a device pixel ratio of 2 keeps the dot sharp on dense screens, while
    // painting still uses logical units: size 5 gives a 10 by 10 pixmap painted from 0 to 5.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    // A new pixmap holds undefined pixels, so the corners around the circle must be cleared first.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(0, 0, size, size));
    w->setPixmap(pixmap);
    w->setFixedSize(size, size);
    return w;
}

// HealthTint::none leaves the switch and takes the ordinary text colour of `w`, so the caller must
// pass a widget whose own text colour was not changed.
QColor healthColour(HealthTint tint, const QWidget* w) {
    switch (tint) {
    case HealthTint::red: return tintColor(Tint::red, w);
    case HealthTint::orange: return tintColor(Tint::orange, w);
    case HealthTint::green: return tintColor(Tint::green, w);
    case HealthTint::none: break;
    }
    return w->palette().color(QPalette::WindowText);
}

struct LevelLook {
    Tint tint;
    const char* symbol;
    const char* title;
};

// Pre-fail and failed share red and differ only by symbol and title. The return after the switch
// catches a value outside the enumerators and treats it as unavailable.
LevelLook look(DiskHealthLevel level) {
    switch (level) {
    case DiskHealthLevel::unavailable: return {Tint::secondary, "dialog-question", "Unavailable"};
    case DiskHealthLevel::healthy: return {Tint::green, "emblem-ok-symbolic", "Healthy"};
    case DiskHealthLevel::warning: return {Tint::yellow, "dialog-warning", "Warning"};
    case DiskHealthLevel::preFail: return {Tint::red, "dialog-error", "Pre-fail"};
    case DiskHealthLevel::failed: return {Tint::red, "process-stop", "Failed"};
    }
    return {Tint::secondary, "dialog-question", "Unavailable"};
}

QString sourceBadge(DiskHealthSource source) {
    switch (source) {
    case DiskHealthSource::smartctl: return "Detailed SMART";
    case DiskHealthSource::diskutil: return "Disk utility SMART";
    case DiskHealthSource::unavailable: break;
    }
    return "No SMART data";
}

// A rounded card: fill and outline of one colour at two strengths.
class Card final : public QFrame {
public:
    Card(QColor fill, QColor stroke, double lineWidth, int radius, QWidget* parent)
        : QFrame(parent), fill_(fill), stroke_(stroke), width_(lineWidth), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A pen is centred on its path, so the rectangle shrinks by half the line width on each
        // side. At width 1 that is 0.5; without it the outer half of the outline would be cut off
        // at the widget's edge.
        const QRectF r = QRectF(rect()).adjusted(width_ / 2, width_ / 2, -width_ / 2, -width_ / 2);
        p.setPen(QPen(stroke_, width_));
        p.setBrush(fill_);
        p.drawRoundedRect(r, radius_, radius_);
    }

private:
    QColor fill_, stroke_;
    double width_;
    int radius_;
};

// Works on its own copy and replaces the opacity rather than multiplying it, with `a` from 0 to 1.
QColor alpha(QColor c, double a) {
    c.setAlphaF(static_cast<float>(a));
    return c;
}

}  // namespace

// ---- Chart

ActivityChart::ActivityChart(const VolumeIOMonitor& monitor, int height, bool axisTitle, QWidget* parent)
    : QWidget(parent), monitor_(monitor), axisTitle_(axisTitle) {
    setFixedHeight(height);
    setMinimumWidth(60);
}

void ActivityChart::changeEvent(QEvent* e) {
    // Dropping the font makes the next paint measure the margin, line height and texts again;
    // without this the chart would keep its old metrics after a font change.
    if (e->type() == QEvent::FontChange) tickFont_.reset();
    QWidget::changeEvent(e);
}

// Needs tickFont_ to be set, which paintEvent sees to before calling. Each entry keeps its tick
// value, so a later paint can tell whether the laid-out texts still fit the scale.
void ActivityChart::layOutLabels(const std::vector<double>& ticks) {
    labels_.clear();
    const QFontMetricsF metrics(*tickFont_);
    for (double v : ticks) {
        const QString text = chartTickLabel(v);
        QStaticText laidOut(text);
        laidOut.setTextFormat(Qt::PlainText);
        // Prepared with the same font that paintEvent sets on the painter, so the layout work is
        // done here and not at drawing time.
        laidOut.prepare(QTransform(), *tickFont_);
        labels_.push_back({v, std::move(laidOut), metrics.horizontalAdvance(text)});
    }
}

void ActivityChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& samples = monitor_.samples();
    uint64_t peak = 0;
    // Reads and writes share one peak and therefore one scale, which keeps the heights of the two
    // lines comparable.
    for (const auto& s : samples) peak = std::max({peak, s.readBps, s.writeBps});
    const auto ticks = chartTicks(static_cast<double>(peak) / kMiB, 2);
    // An idle disk can leave the top tick at 0; a ceiling of 1 then avoids dividing by zero, and
    // the lines lie on the bottom edge.
    const double ceiling = ticks.back() > 0 ? ticks.back() : 1;
    if (!tickFont_) {
        QFont small = font();
        small.setPointSizeF(8);
        tickFont_ = small;
        const QFontMetricsF metrics(small);
        // The margin is measured from a fixed sample text, not from the current ticks, so the
        // plot's left edge stays put when the scale changes.
        labelWidth_ = QFontMetrics(small).horizontalAdvance("000.0") + 4;
        lineHeight_ = metrics.ascent() + metrics.descent();
        // Texts laid out in the former font are thrown away here, which forces layOutLabels below
        // even if the tick values are unchanged.
        labels_.clear();
        title_ = QStaticText("MB/s");
        title_.setTextFormat(Qt::PlainText);
        title_.prepare(QTransform(), small);
    }
    // The sizes are compared first because std::equal reads as many labels as there are ticks and
    // would run past a shorter list.
    if (labels_.size() != ticks.size() ||
        !std::equal(ticks.begin(), ticks.end(), labels_.begin(), [](double v, const TickLabel& l) { return v == l.value; }))
        layOutLabels(ticks);
    p.setFont(*tickFont_);
    // Four points stay free above and below for the lines and labels. At a height of 44 the plot
    // is 36 high and runs from 4 to 40, so with a ceiling of 10 a tick of 5 lies at 40 - 5 / 10 *
    // 36 = 22.
    const QRectF plot(labelWidth_, 4, width() - labelWidth_ - 2, height() - 8);
    const QColor grid = alpha(palette().color(QPalette::WindowText), 0.15);
    const QColor tickText = alpha(palette().color(QPalette::WindowText), 0.6);
    p.setPen(tickText);
    for (const auto& label : labels_) {
        const double y = plot.bottom() - label.value / ceiling * plot.height();
        // A 1-point line with square caps, as a rectangle: the raster
        // engine fills it far faster than it strokes an antialiased line.
        p.fillRect(QRectF(plot.left() - 0.5, y - 0.5, plot.width() + 1, 1), grid);
        // Right-aligned and centred in a 12-point box left of the plot.
        p.drawStaticText(QPointF(labelWidth_ - 3 - label.width, y - 6 + (12 - lineHeight_) / 2), label.text);
    }
    if (axisTitle_) p.drawStaticText(QPointF(plot.left() + 2, 0), title_);
    // One sample makes no line, and front() and back() below need a filled list. The grid and
    // labels are already drawn, so a new monitor shows an empty chart.
    if (samples.size() < 2) return;
    const auto first = samples.front().t, last = samples.back().t;
    // Samples with equal times would give a span of zero; the tiny minimum keeps the division
    // below defined.
    const double span = std::max(1e-9, std::chrono::duration<double>(last - first).count());
    // Separate segments rather than one path: the raster engine draws
    // solid lines of square caps with its line rasterizer, while a stroked
    // path of tall spikes overflows its outline pool and is redone in bands.
    // A level run (an idle disk) is one segment.
    std::vector<double> xs(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        xs[i] = plot.left() + std::chrono::duration<double>(samples[i].t - first).count() / span * plot.width();
    std::vector<QLineF> segments;
    segments.reserve(samples.size());
    for (int series = 0; series < 2; ++series) {
        segments.clear();
        QPointF previous;
        for (size_t i = 0; i < samples.size(); ++i) {
            const double v = static_cast<double>(series == 0 ? samples[i].readBps : samples[i].writeBps) / kMiB;
            // Rates above the top tick are held at the plot's upper edge instead of running out of
            // it.
            const QPointF point(xs[i], plot.bottom() - std::min(v / ceiling, 1.0) * plot.height());
            if (i > 0) {
                // The last segment is stretched only if it is level and the new point has the same
                // height. Heights 40, 40, 40, 22 thus give two segments: one from the first point
                // to the third, one from the third to the fourth.
                if (!segments.empty() && segments.back().y1() == point.y() && segments.back().y2() == point.y())
                    segments.back().setP2(point);
                else
                    segments.emplace_back(previous, point);
            }
            // Moves on even when a segment was only stretched, so the next one starts at the end
            // of the level run.
            previous = point;
        }
        // Writes are drawn second and cover reads where the two lines meet.
        p.setPen(QPen(series == 0 ? kRead : kWrite, 1.5, Qt::SolidLine, Qt::SquareCap));
        p.drawLines(segments.data(), static_cast<int>(segments.size()));
    }
}

// ---- Card

DiskHealthRequest healthRequest(const volumes::APFSVolume& v) {
    // The device name and bus go along because the window falls back on them when the SMART report
    // names no model or protocol.
    DiskHealthRequest r;
    r.volumeID = v.id;
    r.volumeName = v.name;
    r.bsdName = v.bsdName;
    r.mountPath = v.mountPath;
    r.deviceName = v.deviceName;
    r.connectionBus = v.connectionBus;
    r.isInternal = v.isInternal;
    return r;
}

VolumeActivityCard::VolumeActivityCard(const volumes::APFSVolume& volume, std::shared_ptr<VolumeIOMonitor> monitor,
                                       DiskActivityServices services, QWidget* parent)
    : QFrame(parent), volume_(volume), physical_(physicalBSDName(volume.bsdName)), monitor_(std::move(monitor)),
      services_(std::move(services)) {
    setObjectName("volumeActivity");
    setToolTip("Double-click to open physical-disk SMART details");
    setAccessibleDescription("Double-click to open physical-disk SMART details");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 6, 8, 6);
    outer->setSpacing(8);

    auto* top = new QVBoxLayout;
    top->setSpacing(2);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    // Hands the value label back through a reference to the member pointer, since redraw() writes
    // to it later. Both rate labels must exist before the redraw() that ends the constructor.
    const auto rateItem = [&](const QColor& c, const QString& letter, QLabel*& value) {
        auto* item = new QHBoxLayout;
        item->setSpacing(3);
        item->addWidget(dot(c, 5, this));
        item->addWidget(label(letter, this, 9, true));
        value = label(QString::fromUtf8("—"), this, 9);
        value->setMinimumWidth(56);
        item->addWidget(value);
        header->addLayout(item);
    };
    rateItem(kRead, "R", read_);
    rateItem(kWrite, "W", write_);
    header->addStretch(1);
    auto* name = label(QString::fromStdString(volume.name), this, 9, true);
    name->setObjectName("activityVolumeName");
    // An explicit small minimum overrides the label's text width, so a long volume name gives way
    // instead of forcing the card wider.
    name->setMinimumWidth(10);
    header->addWidget(name);
    top->addLayout(header);
    chart_ = new ActivityChart(*monitor_, 44, false, this);
    top->addWidget(chart_);
    outer->addLayout(top);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet("color: rgba(128,128,128,60);");
    outer->addWidget(divider);

    auto* facts = new QGridLayout;
    facts->setHorizontalSpacing(14);
    facts->setVerticalSpacing(1);
    const auto cell = [&](int row, int column, const QString& caption, QLabel*& value, const char* objectName) {
        auto* box = new QHBoxLayout;
        box->setSpacing(6);
        box->addWidget(label(caption, this, 10, true));
        box->addSpacing(4);
        box->addStretch(1);
        value = label(QString::fromUtf8("—"), this, 10);
        value->setObjectName(objectName);
        box->addWidget(value);
        facts->addLayout(box, row, column);
    };
    cell(0, 0, "Total Read", totalRead_, "factTotalRead");
    cell(0, 1, "Health", health_, "factHealth");
    cell(1, 0, "Total Write", totalWrite_, "factTotalWrite");
    cell(1, 1, "Temperature", temperature_, "factTemperature");
    outer->addLayout(facts);

    connect(monitor_.get(), &VolumeIOMonitor::changed, this, &VolumeActivityCard::redraw);
    // A monitor taken over for the same disk goes on running and keeps its samples. It is started
    // only when idle or when it watches another disk.
    if (!monitor_->isRunning() || monitor_->bsd() != physical_) monitor_->start(physical_);
    // A monitor taken over may already hold readings, which are shown at once rather than after
    // its next signal.
    redraw();
}

// Undoes the stop made by hideEvent. On the first show the constructor has usually started the
// monitor, and the check avoids a second start.
void VolumeActivityCard::showEvent(QShowEvent*) {
    if (!monitor_->isRunning()) monitor_->start(physical_);
}

void VolumeActivityCard::hideEvent(QHideEvent*) { monitor_->stop(); }

void VolumeActivityCard::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    // The opener may be unset, and calling an empty std::function would throw; a double click then
    // does nothing.
    if (services_.openWindow) services_.openWindow(kDiskHealthWindowID, healthRequest(volume_).encode());
}

void VolumeActivityCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Stroked inside the border: the line stays within the card.
    const QRectF r = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    p.setBrush(palette().color(QPalette::Base));
    p.setPen(QPen(alpha(palette().color(QPalette::WindowText), 0.18), 0.5));
    p.drawRoundedRect(r, 6, 6);
}

void VolumeActivityCard::redraw() {
    read_->setText(formatByteRate(monitor_->currentReadBps()));
    write_->setText(formatByteRate(monitor_->currentWriteBps()));
    const auto texts = smartFactTexts(monitor_->smart());
    totalRead_->setText(texts.totalRead);
    totalWrite_->setText(texts.totalWrite);
    health_->setText(texts.health);
    temperature_->setText(texts.temperature);
    QPalette pal = health_->palette();
    // The fallback colour is taken from the card, not from health_, whose palette may still hold
    // the red or orange of an earlier reading.
    pal.setColor(QPalette::WindowText, healthColour(smartHealthTint(monitor_->smart()), this));
    health_->setPalette(pal);
    chart_->update();
}

// Copies of the returned function share one `last` slot through the shared_ptr. The slot holds a
// weak pointer, so the factory alone does not keep a monitor alive.
std::function<QWidget*(const volumes::APFSVolume&, QWidget*)> volumeActivityFactory(DiskActivityServices services) {
    // The last card's monitor, taken over by a card of the same disk.
    auto last = std::make_shared<std::weak_ptr<VolumeIOMonitor>>();
    return [services, last](const volumes::APFSVolume& volume, QWidget* parent) -> QWidget* {
        auto monitor = last->lock();
        // The comparison is by physical disk, so two volumes on one disk use the same monitor. A
        // first card, an expired monitor or another disk gets a new one.
        if (!monitor || monitor->bsd() != physicalBSDName(volume.bsdName))
            monitor = std::make_shared<VolumeIOMonitor>(services.clock, services.counters, services.smart);
        *last = monitor;
        auto* card = new VolumeActivityCard(volume, monitor, services, parent);
        // Carried over a moment longer, so the next card can take it.
        QObject::connect(card, &QObject::destroyed, [monitor]() mutable {
            // The queued function does nothing but own the monitor. Until the event loop has run
            // and dropped it, `last` can still be locked by a card created right after this one is
            // destroyed.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [m = std::move(monitor)] {}, Qt::QueuedConnection);
        });
        return card;
    };
}

// ---- Window

DiskHealthWindow::DiskHealthWindow(const DiskHealthRequest& request, DiskActivityServices services,
                                   DiskHealthWindowModel::DiskResolver resolve, QWidget* parent)
    : QWidget(parent), services_(services), model_(request, services.smart, services.clock, std::move(resolve)),
      monitor_(services.clock, services.counters, services.smart) {
    setObjectName("diskHealthWindow");
    setWindowTitle(QString::fromStdString(request.volumeName) + " Health");
    setMinimumSize(700, 620);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* toolbar = new QToolBar(this);
    refresh_ = new QPushButton(QIcon::fromTheme("view-refresh"), "Refresh", toolbar);
    refresh_->setObjectName("refreshHealth");
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    toolbar->addWidget(refresh_);
    layout->addWidget(toolbar);
    connect(refresh_, &QPushButton::clicked, this, [this] { model_.load(); });

    // The order of the pages matters: redraw() and isShowingReport() take index 0 as the loading
    // page and index 1 as the report.
    stack_ = new QStackedWidget(this);
    auto* loading = new QWidget(stack_);
    loading->setObjectName("healthLoading");
    auto* l = new QVBoxLayout(loading);
    l->addStretch(1);
    auto* bar = new QProgressBar(loading);
    // An equal minimum and maximum turn the bar into a busy indicator, as the load reports no
    // progress.
    bar->setRange(0, 0);
    bar->setMaximumWidth(200);
    l->addWidget(bar, 0, Qt::AlignHCenter);
    l->addSpacing(10);
    l->addWidget(label("Reading SMART data…", loading, 0, true), 0, Qt::AlignHCenter);
    l->addStretch(1);
    stack_->addWidget(loading);
    auto* scroll = new QScrollArea(stack_);
    scroll->setWidgetResizable(true);
    // gridWidth() always subtracts the scroll bar, so it has to be there always; one that came and
    // went would change the usable width and make that sum wrong.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    report_ = new QWidget(scroll);
    report_->setObjectName("healthReport");
    reportLayout_ = new QVBoxLayout(report_);
    reportLayout_->setContentsMargins(20, 20, 20, 20);
    reportLayout_->setSpacing(16);
    scroll->setWidget(report_);
    stack_->addWidget(scroll);
    layout->addWidget(stack_);

    connect(&model_, &DiskHealthWindowModel::changed, this, &DiskHealthWindow::redraw);
    connect(&monitor_, &VolumeIOMonitor::changed, this, [this] {
        // The legend labels exist only while a report is built, yet the monitor can signal during
        // the first load, hence the null checks.
        if (read_) read_->setText(formatByteRate(monitor_.currentReadBps()));
        if (write_) write_->setText(formatByteRate(monitor_.currentWriteBps()));
        if (auto* chart = findChild<ActivityChart*>()) chart->update();
    });
    redraw();
}

// Covers a window destroyed without being closed. After a close it runs a second time, on a task
// already cancelled.
DiskHealthWindow::~DiskHealthWindow() { shutDown(); }

bool DiskHealthWindow::isShowingReport() const { return stack_->currentIndex() == 1; }

void DiskHealthWindow::showEvent(QShowEvent*) {
    // Show events repeat, for example after the window was hidden. The task marks that the work
    // has begun, so a second show does not add another chain of periodic loads.
    if (task_) return;
    monitor_.start(model_.request().bsdName);
    task_ = Task::make();
    model_.load(task_);
    periodic(task_);
}

// Each call waits for one round, and the callback starts the next, so loads follow the one in
// showEvent at about 30, 60 and 90 seconds. The callback holds the task weakly and does not itself
// keep it alive; a task gone or cancelled ends the chain.
void DiskHealthWindow::periodic(const std::shared_ptr<Task>& task) {
    std::weak_ptr<Task> weak = task;
    task->pause(services_.clock, std::chrono::seconds(30), this, [this, weak] {
        auto t = weak.lock();
        if (!t || t->isCancelled()) return;
        model_.load(t);
        periodic(t);
    });
}

// n cards need 280 * n + 10 * (n - 1) = 290 * n - 10 points, which gives the division here. A
// width of 570 holds two cards, 569 only one. The minimum of 1 also protects the division by the
// column count in redraw().
int indicatorColumns(int gridWidth) { return std::max(1, (gridWidth + 10) / 290); }

// The report's width less its padding, the section's and the scroll bar's.
int DiskHealthWindow::gridWidth() const {
    // The 20 and 14 repeat the margins set on the report and section layouts and must change with
    // them. A window 700 wide with a 14-point scroll bar leaves 700 - 40 - 28 - 14 = 618, enough
    // for two columns.
    return std::max(0, width() - 2 * 20 - 2 * 14 - style()->pixelMetric(QStyle::PM_ScrollBarExtent));
}

void DiskHealthWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // A redraw rebuilds the whole report, so it is done only when the column count changes.
    // columns_ is 0 until a grid was first built, and then there is nothing to rearrange.
    if (model_.snapshot() && columns_ != 0 && indicatorColumns(gridWidth()) != columns_) redraw();
}

void DiskHealthWindow::shutDown() {
    monitor_.stop();
    // There is no task if the window was never shown.
    if (task_) task_->cancel();
}

void DiskHealthWindow::closeEvent(QCloseEvent* e) {
    shutDown();
    QWidget::closeEvent(e);
}

void DiskHealthWindow::redraw() {
    refresh_->setEnabled(!model_.isLoading());
    const auto& snapshot = model_.snapshot();
    // Only a missing snapshot brings up the loading page. While a reload runs with a snapshot at
    // hand, the report stays visible and just the Refresh button is disabled.
    if (!snapshot) {
        stack_->setCurrentIndex(0);
        return;
    }
    stack_->setCurrentIndex(1);
    // takeAt() hands over the layout item but not its widget, so both are deleted; for the closing
    // stretch the widget is null. Labels created with report_ as parent moved into their card
    // along with its layout, so they go with the card.
    while (auto* item = reportLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Both labels were just deleted with their section. Cleared pointers keep the rest of the
    // class from reaching them until the legend is built again.
    read_ = write_ = nullptr;
    const auto& s = *snapshot;
    const auto& r = model_.request();
    const LevelLook lk = look(s.level);
    const QColor levelColour = tintColor(lk.tint, this);

    // Header card.
    auto* header = new Card(alpha(levelColour, 0.08), alpha(levelColour, 0.28), 1, 12, report_);
    header->setObjectName("healthHeader");
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(16, 16, 16, 16);
    h->setSpacing(14);
    auto* symbol = new QLabel(header);
    symbol->setObjectName("levelSymbol");
    // Keeps the symbol's name readable from the widget, since the pixmap may come from the
    // fallback icon when the theme lacks it.
    symbol->setProperty("symbolName", lk.symbol);
    symbol->setPixmap(QIcon::fromTheme(lk.symbol, style()->standardIcon(QStyle::SP_MessageBoxInformation)).pixmap(34));
    symbol->setFixedWidth(44);
    symbol->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    h->addWidget(symbol, 0, Qt::AlignTop);
    auto* middle = new QVBoxLayout;
    middle->setSpacing(4);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto* title = label(lk.title, header, 16);
    title->setObjectName("levelTitle");
    // Starts from the label's present font, so the 16-point size survives the change to bold.
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    titleRow->addWidget(title);
    auto* badge = label(sourceBadge(s.source), header, 9, true);
    badge->setObjectName("sourceBadge");
    badge->setContentsMargins(7, 3, 7, 3);
    badge->setStyleSheet("background: rgba(128,128,128,31); border-radius: 8px;");
    titleRow->addWidget(badge);
    titleRow->addStretch(1);
    middle->addLayout(titleRow);
    auto* summary = label(s.summary, header, 0, true);
    summary->setWordWrap(true);
    summary->setObjectName("healthSummary");
    middle->addWidget(summary);
    if (s.detail) {
        auto* detail = label(*s.detail, header, 9, true);
        detail->setWordWrap(true);
        detail->setObjectName("healthDetail");
        middle->addWidget(detail);
    }
    // The stretch gives spare width to the summary, while the symbol and the right column keep
    // their natural widths.
    h->addLayout(middle, 1);
    auto* right = new QVBoxLayout;
    right->setSpacing(3);
    auto* volumeName = label(QString::fromStdString(r.volumeName), header);
    right->addWidget(volumeName, 0, Qt::AlignRight);
    auto* device = label("/dev/" + s.bsdName, header, 9, true);
    device->setObjectName("headerDevice");
    device->setFont(QFont("monospace", 9));
    right->addWidget(device, 0, Qt::AlignRight);
    right->addWidget(label(QLocale().toString(s.collectedAt.time(), QLocale::ShortFormat), header, 9, true), 0,
                     Qt::AlignRight);
    h->addLayout(right);
    reportLayout_->addWidget(header);

    // Appends a titled card to the report and returns the card's layout for the caller to fill.
    // The order of the calls is therefore the order of the sections on screen.
    const auto section = [&](const QString& titleText, const char* objectName) {
        auto* card = new Card(palette().color(QPalette::Base), alpha(palette().color(QPalette::WindowText), 0.14), 0.5,
                              12, report_);
        card->setObjectName(objectName);
        auto* v = new QVBoxLayout(card);
        v->setContentsMargins(14, 14, 14, 14);
        v->setSpacing(12);
        auto* t = label(titleText, card);
        QFont f = t->font();
        f.setBold(true);
        t->setFont(f);
        v->addWidget(t);
        reportLayout_->addWidget(card);
        return v;
    };

    // Live activity.
    auto* live = section("Live drive activity", "sectionActivity");
    auto* legend = new QHBoxLayout;
    legend->setSpacing(18);
    const auto legendItem = [&](const QColor& c, const QString& name, QLabel*& value) {
        auto* item = new QHBoxLayout;
        item->setSpacing(5);
        item->addWidget(dot(c, 7, report_));
        item->addWidget(label(name, report_, 0, true));
        value = label(QString::fromUtf8("—"), report_);
        item->addWidget(value);
        legend->addLayout(item);
    };
    legendItem(kRead, "Read", read_);
    legendItem(kWrite, "Write", write_);
    read_->setObjectName("legendRead");
    write_->setObjectName("legendWrite");
    // A rebuild can fall between two monitor signals; without these lines the dashes would stand
    // until the next one.
    read_->setText(formatByteRate(monitor_.currentReadBps()));
    write_->setText(formatByteRate(monitor_.currentWriteBps()));
    legend->addStretch(1);
    legend->addWidget(label("Last 60 seconds", report_, 9, true));
    live->addLayout(legend);
    live->addWidget(new ActivityChart(monitor_, 110, true, report_));

    // Indicators.
    auto* indicators = section("Health indicators", "sectionIndicators");
    if (s.indicators.empty()) {
        indicators->addWidget(label("No SMART indicators were exposed for this drive.", report_, 0, true));
    } else {
        auto* grid = new QGridLayout;
        grid->setObjectName("indicatorGrid");
        grid->setHorizontalSpacing(10);
        grid->setVerticalSpacing(10);
        // Remembered so that resizeEvent can tell when a new width calls for another number of
        // columns.
        const int columns = columns_ = indicatorColumns(gridWidth());
        int at = 0;
        for (const auto& i : s.indicators) {
            const QColor c = tintColor(look(i.level).tint, this);
            // Goes by the declared order of the enumerators: a level at or past warning gets an
            // outline of 0.35, a lower one 0.08.
            const bool strong = i.level >= DiskHealthLevel::warning;
            auto* card = new Card(alpha(palette().color(QPalette::WindowText), 0.06), alpha(c, strong ? 0.35 : 0.08), 1,
                                  8, report_);
            card->setObjectName("indicator-" + i.id);
            card->setMinimumHeight(82);
            auto* v = new QVBoxLayout(card);
            v->setContentsMargins(10, 10, 10, 10);
            v->setSpacing(5);
            auto* row = new QHBoxLayout;
            row->addWidget(dot(c, 7, card));
            row->addWidget(label(i.title, card));
            row->addStretch(1);
            row->addWidget(label(i.value, card));
            v->addLayout(row);
            if (i.rawValue) v->addWidget(label(*i.rawValue, card, 9, true));
            auto* e = label(i.explanation, card, 9, true);
            e->setWordWrap(true);
            v->addWidget(e);
            // Keeps the text at the top when a taller neighbour stretches the card.
            v->addStretch(1);
            // Fills row by row: with two columns, the fourth card has `at` 3 and lands in row 1,
            // column 1.
            grid->addWidget(card, at / columns, at % columns);
            ++at;
        }
        // Equal stretch makes the columns equally wide, whatever the length of their texts.
        for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
        indicators->addLayout(grid);
    }

    // Device.
    auto* deviceSection = section("Device", "sectionDevice");
    auto* table = new QGridLayout;
    table->setHorizontalSpacing(18);
    table->setVerticalSpacing(7);
    int row = 0;
    // `row` advances only when a line is added, so optional facts that are left out leave no gap.
    const auto add = [&](const QString& name, const QString& value) {
        auto* n = label(name, report_, 0, true);
        n->setAlignment(Qt::AlignRight);
        auto* v = label(value, report_);
        v->setObjectName("device-" + name);
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
        table->addWidget(n, row, 0);
        table->addWidget(v, row, 1);
        ++row;
    };
    // The SMART report's value comes first, then the one from the volume, then "Unknown". A value
    // that is present but empty still wins.
    const auto orText = [](const std::optional<QString>& a, const std::optional<std::string>& b) {
        if (a) return *a;
        if (b) return QString::fromStdString(*b);
        return QString("Unknown");
    };
    add("Model", orText(s.model, r.deviceName));
    add("Connection", orText(s.protocolName, r.connectionBus));
    add("Location", r.isInternal ? "Internal" : "External");
    add("Device", "/dev/" + s.bsdName);
    // Firmware, serial number and mount point have no fallback; their lines are left out when
    // absent.
    if (s.firmwareVersion) add("Firmware", *s.firmwareVersion);
    if (s.serialNumber) add("Serial number", *s.serialNumber);
    if (r.mountPath) add("Volume mount", QString::fromStdString(*r.mountPath));
    table->setColumnStretch(1, 1);
    deviceSection->addLayout(table);

    auto* note = label("SMART is an early-warning signal. Tessarune uses conservative published thresholds and does "
                       "not predict a failure date.",
                       report_, 9, true);
    note->setWordWrap(true);
    reportLayout_->addWidget(note);
    // Takes up the spare height, so a short report stays at the top instead of spreading out.
    reportLayout_->addStretch(1);
}

QWidget* makeDiskHealthWindow(const std::string& value, DiskActivityServices services) {
    auto request = DiskHealthRequest::decode(value);
    if (!request) return new QWidget;
    // The resolver captures nothing and so depends on no object's lifetime. If no backing stores
    // are found, the volume's physical disk name stands in, so the list has at least one entry.
    return new DiskHealthWindow(*request, services, [](const std::string& bsd) {
        auto stores = ProcDiskIOCounters().resolve(bsd);
        if (stores.empty()) stores.push_back(physicalBSDName(bsd));
        return stores;
    });
}

}  // namespace tr::app
