/*
 * Lays out the detail pane of the selected volume and keeps it current from the host, the schedule
 * store, the free-space tracker and the index progress. The constructor builds the widgets once;
 * after that, signals lead to one of the redraw methods, each of which reads its state afresh and
 * returns early when no volume is selected. The view itself holds the chosen tab, the selected
 * snapshot names and the id of the volume last shown, and restarts the reclaim estimate when that
 * selection or volume changes. Buttons, badges and legend items are rebuilt only when their set
 * differs from the one shown.
 */
#include "app/ui/volumes/VolumeDetailPane.hpp"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "app/core/volumes/ReclaimEstimate.hpp"
#include "app/core/volumes/VolumeHost.hpp"
#include "app/core/volumes/VolumeSidebarModel.hpp"
#include "app/ui/volumes/VolumeCards.hpp"
#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

QIcon volumeIcon(const volumes::APFSVolume& volume);

// The usage bar and its legend, drawn from usageFigures().
class UsageBar : public QWidget {
public:
    explicit UsageBar(QWidget* parent) : QWidget(parent) {
        setObjectName("usageBar");
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        bar_ = new QWidget(this);
        bar_->setFixedHeight(14);
        // The bar is a plain child widget without a paintEvent of its own; its paint events are
        // handled in eventFilter() below.
        bar_->installEventFilter(this);
        layout->addWidget(bar_);
        legend_ = new QHBoxLayout;
        layout->addLayout(legend_);
        layout->addStretch();
    }
    // Compares which kinds the legend lists, and in which order. If these are unchanged only the
    // texts are replaced; otherwise the whole legend is built anew. The bar is repainted in both
    // cases.
    void setFigures(const UsageFigures& f) {
        figures_ = f;
        bar_->update();
        std::vector<UsageSegment::Kind> kinds;
        for (const auto& s : f.segments)
            if (s.inLegend) kinds.push_back(s.kind);
        // Figures move at every poll: the same items take the new texts.
        if (total_ && kinds == legendKinds_) {
            // Counts legend entries, not segments. With used, an unlisted segment and free, index
            // 0 is the text of used and index 1 that of free.
            size_t i = 0;
            for (const auto& s : f.segments)
                if (s.inLegend) legendTexts_[i++]->setText(s.label() + ": " + byteText(s.value));
            total_->setText(f.totalText());
            return;
        }
        legendKinds_ = kinds;
        legendTexts_.clear();
        // This also deletes the label total_ points to and the stretch, whose item has no widget.
        // The text pointers were cleared just before, and total_ is set again below, so neither is
        // left pointing to a deleted label.
        while (auto* item = legend_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const auto& s : f.segments) {
            if (!s.inLegend) continue;
            auto* swatch = new QLabel(this);
            swatch->setFixedSize(10, 10);
            // HexArgb keeps the alpha, which the plain name() would drop; the free segment's
            // colour is partly transparent.
            swatch->setStyleSheet("background:" + colour(s.kind).name(QColor::HexArgb) + "; border: 1px solid #888;");
            auto* text = plainLabel(s.label() + ": " + byteText(s.value), this);
            if (s.kind == UsageSegment::Kind::snapshots)
                text->setToolTip("Disk space held by snapshots. Freed only when they are deleted.");
            if (s.kind == UsageSegment::Kind::notFree)
                text->setToolTip("Space that is not free but that no other part holds as far as can be told: the "
                                 "file system\u2019s metadata and reserve, and snapshot data no total covers.");
            legend_->addWidget(swatch);
            legend_->addWidget(text);
            legendTexts_.push_back(text);
        }
        legend_->addStretch();
        total_ = plainLabel(f.totalText(), this);
        setTint(total_, Tint::secondary);
        legend_->addWidget(total_);
    }
    const UsageFigures& figures() const { return figures_; }

protected:
    // Returning true for the paint event ends its handling here, so the bar's own painting does
    // not follow. Other events, and other objects, pass on untouched.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o != bar_ || e->type() != QEvent::Paint) return false;
        QPainter p(bar_);
        p.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts the outline on pixel centres, where antialiasing keeps it from
        // spreading over two rows, and keeps it inside the widget.
        const QRectF r = QRectF(bar_->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath clip;
        clip.addRoundedRect(r, 4, 4);
        p.setClipPath(clip);
        double x = r.left();
        for (size_t i = 0; i < figures_.segments.size(); ++i) {
            const auto& s = figures_.segments[i];
            const bool last = i + 1 == figures_.segments.size();
            // The last segment takes whatever is left, so rounding leaves no gap at the right end.
            // In a bar 401 px wide, r is 400 wide: fractions 0.5 and 0.2 give 200 and 80, and the
            // last gets 120 whatever its own fraction says. A negative fraction counts as zero.
            const double w = last ? r.right() - x : std::max(0.0, s.fraction * r.width());
            p.fillRect(QRectF(x, r.top(), w, r.height()), colour(s.kind));
            x += w;
        }
        // The clip follows the same path as the outline and would cut away the outer half of its
        // line.
        p.setClipping(false);
        p.setPen(QPen(QColor(128, 128, 128, 90), 0.5));
        p.drawRoundedRect(r, 4, 4);
        return true;
    }

private:
    QColor colour(UsageSegment::Kind k) const {
        switch (k) {
        case UsageSegment::Kind::used: return palette().color(QPalette::Highlight);
        case UsageSegment::Kind::snapshots: return QColor(0xaf, 0x52, 0xde);  // purple
        case UsageSegment::Kind::otherVolumes: return QColor::fromRgbF(0.55f, 0.55f, 0.55f);
        case UsageSegment::Kind::notFree: return QColor::fromRgbF(0.75f, 0.75f, 0.75f);
        case UsageSegment::Kind::free: {
            QColor c = tintColor(Tint::secondary, this);
            c.setAlphaF(0.2f);
            return c;
        }
        }
        return {};
    }
    QWidget* bar_;
    QHBoxLayout* legend_;
    UsageFigures figures_;
    std::vector<UsageSegment::Kind> legendKinds_;
    std::vector<QLabel*> legendTexts_;
    QLabel* total_ = nullptr;
};

// By the file system's kind and the drive, never by a look at the mount:
// the GUI thread would wait in the kernel for as long as a mount hangs.
QIcon volumeIcon(const volumes::APFSVolume& volume) {
    const std::string& kind = volume.fileSystemKind;
    // rfind with position 0 can match only at the start, so it is a prefix test: "nfs4" counts as
    // remote, while "cifs" and "smb3" must match whole. Remote is tested before optical, and only
    // what is neither is told apart by isInternal.
    const bool remote = kind.rfind("fuse", 0) == 0 || kind.rfind("nfs", 0) == 0 || kind == "cifs" || kind == "smb3";
    const bool optical = kind == "iso9660" || kind == "udf";
    const char* name = remote    ? "folder-remote"
                       : optical ? "media-optical"
                       : volume.isInternal ? "drive-harddisk"
                                           : "drive-removable-media";
    // The drawn symbol steps in when the icon theme has no icon of that name.
    return QIcon::fromTheme(name, symbolIcon(volumeSymbol(volume)));
}

namespace {

// Builds an icon with a title and a detail line beside it. The two labels are handed back empty
// through the reference parameters for the caller to fill; they belong to the returned widget.
QWidget* notice(QWidget* parent, const QString& symbol, const QString& colour, QLabel*& title, QLabel*& detail) {
    auto* w = new QWidget(parent);
    w->setAutoFillBackground(true);
    // The leading dot limits the rule to widgets that are exactly QWidget. Without it, the labels
    // inside would get the translucent background a second time and look darker.
    w->setStyleSheet(".QWidget { background: " + colour + "; }");
    auto* row = new QHBoxLayout(w);
    auto* icon = new QLabel(w);
    icon->setPixmap(symbolIcon(symbol).pixmap(16, 16));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    title = plainLabel("", w);
    detail = plainLabel("", w);
    detail->setWordWrap(true);  // a sentence longer than the pane is wide
    setTint(detail, Tint::secondary);
    column->addWidget(title);
    column->addWidget(detail);
    row->addLayout(column, 1);
    return w;
}

QLabel* badgeLabel(const Badge& b, QWidget* parent) {
    auto* l = plainLabel(b.title, parent);
    const QColor c = tintColor(b.tint, parent);
    QColor fill = c;
    // 0.15 of full opacity is 38 of 255, so the fill is written as #26 followed by the colour's
    // own digits.
    fill.setAlphaF(0.15f);
    l->setStyleSheet(QString("color: %1; background: %2; border-radius: 7px; padding: 1px 6px;")
                         .arg(c.name(), fill.name(QColor::HexArgb)));
    l->setToolTip(snapshots::plainTooltip(b.tooltip));
    return l;
}

}  // namespace

VolumeDetailView::VolumeDetailView(VolumeViewsContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
    setObjectName("volumeDetail");
    estimate_ = new ReclaimEstimate(context.reclaimable, context.clock, context.offloader, this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The page order matters: the placeholder is added first and is index 0, the volume's page is
    // index 1. redraw() and showsPlaceholder() rely on these numbers.
    pages_ = new QStackedWidget(this);
    outer->addWidget(pages_);

    // No volume selected.
    auto* empty = new QWidget(pages_);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->addStretch();
    auto* emptyIcon = new QLabel(empty);
    emptyIcon->setPixmap(symbolIcon("externaldrive").pixmap(48, 48));
    emptyIcon->setAlignment(Qt::AlignCenter);
    auto* emptyTitle = plainLabel("No Volume Selected", empty);
    emptyTitle->setAlignment(Qt::AlignCenter);
    QFont ef = emptyTitle->font();
    ef.setBold(true);
    ef.setPointSizeF(ef.pointSizeF() * 1.3);
    emptyTitle->setFont(ef);
    auto* emptyText = plainLabel("Pick a btrfs volume on the left.", empty);
    emptyText->setAlignment(Qt::AlignCenter);
    setTint(emptyText, Tint::secondary);
    emptyLayout->addWidget(emptyIcon);
    emptyLayout->addWidget(emptyTitle);
    emptyLayout->addWidget(emptyText);
    emptyLayout->addStretch();
    pages_->addWidget(empty);

    auto* page = new QWidget(pages_);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The usage bar takes a row of its own under the cards: beside them its
    // legend needs more width than the minimum window leaves.
    auto* header = new QWidget(page);
    header->setObjectName("volumeHeader");
    auto* headerColumn = new QVBoxLayout(header);
    auto* headerRow = new QHBoxLayout;
    headerRow->setAlignment(Qt::AlignTop);
    headerColumn->addLayout(headerRow);
    icon_ = new QLabel(header);
    icon_->setFixedSize(64, 64);
    headerRow->addWidget(icon_, 0, Qt::AlignTop);
    auto* facts = new QVBoxLayout;
    auto* nameRow = new QHBoxLayout;
    name_ = plainLabel("", header);
    name_->setObjectName("volumeName");
    QFont nf = name_->font();
    nf.setBold(true);
    nf.setPointSizeF(nf.pointSizeF() * 1.4);
    name_->setFont(nf);
    role_ = plainLabel("", header);
    nameRow->addWidget(name_);
    nameRow->addWidget(role_);
    nameRow->addStretch();
    facts->addLayout(nameRow);
    type_ = plainLabel("", header);
    setTint(type_, Tint::secondary);
    facts->addWidget(type_);
    badges_ = new QHBoxLayout;
    facts->addLayout(badges_);
    facts->addStretch();
    headerRow->addLayout(facts, 1);
    tracking_ = new VolumeTrackingCard(context, header);
    automatic_ = new AutomaticSnapshotCard(context, header);
    headerRow->addWidget(tracking_, 0, Qt::AlignTop);
    headerRow->addWidget(automatic_, 0, Qt::AlignTop);
    backup_ = new QGroupBox(header);
    backup_->setMinimumWidth(380);
    backup_->setMaximumWidth(400);
    {
        auto* row = new QHBoxLayout(backup_);
        auto* icon = new QLabel(backup_);
        icon->setPixmap(symbolIcon("externaldrive.badge.timemachine").pixmap(20, 20));
        row->addWidget(icon, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->addWidget(plainLabel("Backup volume", backup_));
        auto* detail = plainLabel("Snapshots on this volume are managed by its backup tool. "
                                  "Tessarune lists them for reference only.",
                                  backup_);
        detail->setWordWrap(true);
        setTint(detail, Tint::secondary);
        texts->addWidget(detail);
        row->addLayout(texts, 1);
    }
    headerRow->addWidget(backup_, 0, Qt::AlignTop);
    usage_ = new UsageBar(header);
    headerColumn->addWidget(usage_);
    column->addWidget(header);

    QLabel* fdaTitle = nullptr;
    QLabel* fdaDetail = nullptr;
    lowSpace_ = notice(page, "exclamationmark.triangle.fill", "rgba(230,126,0,38)", lowSpaceTitle_, lowSpaceDetail_);
    lowSpace_->setObjectName("lowSpaceNotice");
    QFont lf = lowSpaceTitle_->font();
    lf.setBold(true);
    lowSpaceTitle_->setFont(lf);
    column->addWidget(lowSpace_);
    lowSpace_->hide();
    // Below the banner sit the tabs and the table: it comes and goes only
    // while the pointer is elsewhere or at rest.
    lowSpaceShown_ = new SteadyBanner(lowSpace_, page, context.clock);
    fda_ = notice(page, "lock.shield", "rgba(212,168,0,38)", fdaTitle, fdaDetail);
    fdaTitle->setText("Read access to every folder is recommended to enumerate snapshots reliably.");
    fdaDetail->hide();
    // Linux has no such settings page to open; the notice never shows there
    // (access counts as granted), the button stays for the text's sake.
    static_cast<QHBoxLayout*>(fda_->layout())->addWidget(new QPushButton("Open Settings\u2026", fda_));
    column->addWidget(fda_);

    auto* tabRow = new QHBoxLayout;
    tabRow->addStretch();
    tabs_ = new QHBoxLayout;
    tabs_->setSpacing(0);
    tabRow->addLayout(tabs_);
    tabRow->addStretch();
    tabButtons_ = new QButtonGroup(this);
    tabButtons_->setExclusive(true);
    column->addLayout(tabRow);

    content_ = new QStackedWidget(page);
    table_ = context.factories.snapshotTable(context, content_);
    versionControl_ = context.factories.versionControl(content_);
    content_->addWidget(table_);
    content_->addWidget(versionControl_);
    column->addWidget(content_, 1);
    connect(table_, &SnapshotTableSeam::selectionChanged, this, &VolumeDetailView::setSnapshotSelection);

    auto* status = new QWidget(page);
    status->setObjectName("statusBar");
    auto* statusRow = new QHBoxLayout(status);
    summary_ = plainLabel("", status);
    summary_->setObjectName("selectionSummary");
    setTint(summary_, Tint::secondary);
    statusRow->addWidget(summary_);
    statusRow->addStretch();
    indexBadge_ = new QWidget(status);
    auto* indexRow = new QHBoxLayout(indexBadge_);
    indexRow->setContentsMargins(0, 0, 0, 0);
    indexRow->setSpacing(6);
    // Activity, not a fraction. A helper stopped in the middle of an index
    // run sends no end: the badge stays, and must cost next to nothing.
    auto* indexBar = new BusySpinner(16, indexBadge_);
    indexBar->setAccessibleName("Indexing snapshot");
    indexText_ = plainLabel("", indexBadge_);
    setTint(indexText_, Tint::secondary);
    indexRow->addWidget(indexBar);
    indexRow->addWidget(indexText_);
    indexBadge_->setToolTip("Updating the snapshot index used for fast comparisons.");
    statusRow->addWidget(indexBadge_);
    statusRow->addStretch();
    helperStatus_ = plainLabel("", status);
    helperStatus_->setObjectName("helperStatus");
    // The connection's failure comes whole, and may be longer than the row.
    helperStatus_->setWordWrap(true);
    helperStatus_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusRow->addWidget(helperStatus_, 1);
    column->addWidget(status);
    pages_->addWidget(page);

    auto& host = context.host;
    connect(&host, &VolumeHost::selectedChanged, this, &VolumeDetailView::selectedChanged);
    connect(&host, &VolumeHost::snapshotsChanged, this, &VolumeDetailView::snapshotsChanged);
    // A tick leads to the tabs because the version control view's signal is made from the tick,
    // and redrawTabs() passes it on.
    connect(&host, &VolumeHost::refreshTickChanged, this, &VolumeDetailView::redrawTabs);
    connect(&host, &VolumeHost::hasFDAChanged, this, &VolumeDetailView::redrawNotices);
    connect(&host, &VolumeHost::snapshotUsageChanged, this, &VolumeDetailView::redrawHeader);
    connect(&context.freeSpace, &FreeSpaceTracker::statesChanged, this, &VolumeDetailView::redrawNotices);
    // The notice says whether pruning runs, which the schedule decides.
    connect(&context.schedules, &ScheduleStore::policyChanged, this, &VolumeDetailView::redrawNotices);
    connect(&host, &VolumeHost::automaticDeletionChanged, this, &VolumeDetailView::redrawNotices);
    connect(estimate_, &ReclaimEstimate::changed, this, &VolumeDetailView::redrawStatus);
    // The host may have no helper manager; the helper's status text then stays empty.
    if (auto* helper = host.helperManager()) {
        connect(helper, &HelperManager::stateChanged, this, &VolumeDetailView::redrawStatus);
        connect(helper, &HelperManager::connectionChanged, this, &VolumeDetailView::redrawStatus);
    }
    // Shows what is already selected, for which no signal will come. It has to be last, as it uses
    // the widgets, the estimate and the tab group made above.
    selectedChanged();
}

VolumeDetailView::~VolumeDetailView() = default;

bool VolumeDetailView::showsPlaceholder() const { return pages_->currentIndex() == 0; }

std::optional<uint64_t> VolumeDetailView::selectionReclaimBytes() const { return estimate_->bytes(); }

// The tab on screen can differ from the one chosen: selectedTab_ keeps the user's wish, and
// effectiveTab() settles it against what the volume and its snapshots allow.
DetailTab VolumeDetailView::shownTab() const {
    const auto& v = context_.host.selected();
    return effectiveTab(selectedTab_, v && isBackupVolume(*v), anySnapshotIndexed(context_.host.snapshots()));
}

// The titles come in the order the buttons were added, which is the order of the visible tabs.
QList<QString> VolumeDetailView::tabTitles() const {
    QList<QString> out;
    for (auto* b : tabButtons_->buttons()) out << b->text();
    return out;
}

void VolumeDetailView::chooseTab(DetailTab tab) {
    selectedTab_ = tab;
    redrawTabs();
    redrawStatus();
}

void VolumeDetailView::setSnapshotSelection(const std::set<std::string>& names) {
    // Setting the table's selection below may make it report the same names back; this test ends
    // that round, and also spares restarting the estimate for nothing.
    if (names == selection_) return;
    selection_ = names;
    table_->setSelection(selection_);
    restartEstimate();
    redrawStatus();
}

// The signal can come for the same volume with new facts. Then the selection and the estimate are
// left alone, and only the cards and the display are brought up to date.
void VolumeDetailView::selectedChanged() {
    const auto& v = context_.host.selected();
    std::optional<std::string> id;
    if (v) id = v->id;
    if (id != volumeID_) {
        // The snapshot selection is dropped when a volume is left, not when one is first shown.
        // Going from none to A keeps a selection already set; going from A to B, or from A to
        // none, clears it.
        const bool first = !volumeID_.has_value();
        volumeID_ = id;
        if (!first) {
            selection_.clear();
            table_->setSelection(selection_);
        }
        // Follows the update of volumeID_, which it reads, just as the estimate below follows the
        // clearing of the selection it is started with.
        watchIndexProgress();
        if (v) restartEstimate();
        else estimate_->cancel();
    }
    if (v) {
        tracking_->setVolume(*v);
        automatic_->setVolume(*v);
    }
    redraw();
}

void VolumeDetailView::snapshotsChanged() {
    // A value is the selection to use from now on and replaces the old one. Without one, the
    // selection stands and a running estimate is not disturbed.
    if (auto kept = keptSelection(selection_, context_.host.snapshots())) {
        selection_ = *kept;
        table_->setSelection(selection_);
        restartEstimate();
    }
    redrawTabs();
    redrawStatus();
}

void VolumeDetailView::restartEstimate() {
    // The estimate depends on the volume, the selection and the snapshot list together, so a
    // change of the selection must be stored before this is called.
    if (const auto& v = context_.host.selected()) estimate_->start(*v, selection_, context_.host.snapshots());
}

void VolumeDetailView::watchIndexProgress() {
    // Drops the previous volume's connection first, so that one volume's progress is followed at a
    // time. With no volume selected, none is.
    disconnect(indexWatch_);
    if (volumeID_)
        indexWatch_ = connect(&context_.indexProgress.progress(*volumeID_), &VolumeIndexProgress::progressChanged, this,
                              &VolumeDetailView::redrawStatus);
}

void VolumeDetailView::redraw() {
    // The page is switched even when nothing is selected; the parts below need a volume and are
    // skipped then.
    pages_->setCurrentIndex(context_.host.selected() ? 1 : 0);
    if (!context_.host.selected()) return;
    redrawHeader();
    redrawNotices();
    redrawTabs();
    redrawStatus();
}

void VolumeDetailView::redrawHeader() {
    const auto& sel = context_.host.selected();
    if (!sel) return;
    const auto& v = *sel;
    icon_->setPixmap(volumeIcon(v).pixmap(64, 64));
    icon_->setToolTip(snapshots::plainTooltip(QString::fromStdString(v.volumeType)));
    name_->setText(QString::fromStdString(v.name));
    role_->setVisible(v.role.has_value());
    if (v.role) {
        role_->setText(QString::fromStdString(*v.role));
        role_->setStyleSheet("background: rgba(0,122,255,38); border-radius: 7px; padding: 1px 6px;");
    }
    type_->setText(QString::fromStdString(v.volumeType));
    std::vector<Badge> badges;
    if (auto b = encryptionBadge(v)) badges.push_back(*b);
    badges.push_back(connectionBadge(v));
    // The badges are replaced only when they differ, since this also runs whenever snapshot usage
    // changes. The connection badge is always in the list, so it is never empty and the first draw
    // builds it.
    if (badges != shownBadges_) {
        shownBadges_ = badges;
        while (auto* item = badges_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const auto& b : badges) badges_->addWidget(badgeLabel(b, this));
        badges_->addStretch();
    }
    // A backup volume shows its notice in place of the two cards, so either the box or both cards
    // are visible.
    const bool backup = isBackupVolume(v);
    tracking_->setVisible(!backup);
    automatic_->setVisible(!backup);
    backup_->setVisible(backup);
    usage_->setFigures(usageFigures(v, context_.host.snapshotUsage(v.id)));
}

void VolumeDetailView::redrawNotices() {
    const auto& sel = context_.host.selected();
    if (!sel) return;
    const auto deletion = context_.host.automaticDeletion();
    // Nothing is said about pruning while the schedule is unknown: the
    // policy last read may no longer be the helper's.
    const bool known = context_.schedules.knowledge(sel->id) == ScheduleStore::Knowledge::known;
    // An unknown schedule is passed as no policy at all, not as a policy with pruning off. The
    // host's switch for automatic deletion and its pause are separate inputs, read together once
    // above.
    const auto pruning = lowSpacePruning(known ? context_.schedules.policy(sel->id) : std::nullopt,
                                         context_.schedules.prunesOnLowSpace(sel->id), deletion.switchedOn,
                                         deletion.pausedByHealth);
    // lowSpaceFor_ tells whether the notice is already up for this same volume. It must be read
    // here before the next line replaces it: after a change from A to B, a notice shown for A does
    // not count as shown for B.
    auto n = app::lowSpaceNotice(*sel, context_.freeSpace.state(sel->id), lowSpaceFor_ == sel->id, pruning);
    lowSpaceFor_ = n ? std::optional(sel->id) : std::nullopt;
    lowSpaceShown_->setWanted(n.has_value());
    if (n) {
        lowSpaceTitle_->setText(n->title);
        lowSpaceDetail_->setText(n->detail);
    }
    fda_->setVisible(!context_.host.hasFDA());
}

void VolumeDetailView::redrawTabs() {
    const auto& sel = context_.host.selected();
    if (!sel) return;
    const bool backup = isBackupVolume(*sel);
    const bool indexed = anySnapshotIndexed(context_.host.snapshots());
    const auto visible = visibleTabs(backup, indexed);
    const auto shown = effectiveTab(selectedTab_, backup, indexed);
    // The same tabs keep their buttons: one rebuilt between a press and its
    // release loses the click.
    if (visible != shownTabs_) {
        shownTabs_ = visible;
        // buttons() returns a copy of the list, so taking buttons out of the group during the loop
        // is fine. Each leaves the group before it is deleted.
        for (auto* b : tabButtons_->buttons()) {
            tabButtons_->removeButton(b);
            delete b;
        }
        for (auto tab : visible) {
            auto* b = new QPushButton(symbolIcon(tabSymbol(tab)), tabTitle(tab), this);
            b->setCheckable(true);
            tabButtons_->addButton(b);
            tabs_->addWidget(b);
            connect(b, &QPushButton::clicked, this, [this, tab] { chooseTab(tab); });
        }
    }
    const auto buttons = tabButtons_->buttons();
    // Relies on the buttons standing in the group in the order of the visible tabs, as they were
    // added above. The shown tab's button is checked and raised, the others are flat.
    for (size_t i = 0; i < visible.size() && i < static_cast<size_t>(buttons.size()); ++i) {
        // In an exclusive group Qt ignores unchecking the checked button; it goes off when another
        // is checked. The order of this loop therefore does not matter.
        buttons[static_cast<qsizetype>(i)]->setChecked(visible[i] == shown);
        static_cast<QPushButton*>(buttons[static_cast<qsizetype>(i)])->setFlat(visible[i] != shown);
    }
    if (shown == DetailTab::snapshots) {
        content_->setCurrentWidget(table_);
    } else {
        content_->setCurrentWidget(versionControl_);
        VersionControlRequest request{sel->id, sel->name, sel->mountPath, homeFocusPath(*sel)};
        // Called on each redraw while this tab is shown, even if the tab was already open, so new
        // snapshots and refresh ticks reach the view. While the snapshots tab is shown it gets
        // nothing.
        versionControl_->present(request, versionControlSignal(context_.host.snapshots(), context_.host.refreshTick()));
    }
}

void VolumeDetailView::redrawStatus() {
    const auto& sel = context_.host.selected();
    if (!sel) return;
    // Selection summary and index badge belong to the snapshots tab and are hidden on the other;
    // the helper's status is shown on both.
    const bool snapshots = shownTab() == DetailTab::snapshots;
    summary_->setVisible(snapshots);
    const auto bytes = estimate_->bytes();
    summary_->setText(selectionSummary(static_cast<int>(selection_.size()),
                                       static_cast<int>(context_.host.snapshots().size()), bytes));
    // Tests whether an estimate exists, not its size: an estimate of zero bytes still gets the
    // tooltip, while a missing one does not.
    summary_->setToolTip(bytes ? "Space freed if the selected snapshots were deleted together" : QString());
    auto text = indexBadgeText(context_.indexProgress.progress(sel->id).progress());
    // The badge needs both the snapshots tab and a text; without a text its label is emptied as
    // well, so no old progress remains in it.
    indexBadge_->setVisible(snapshots && text.has_value());
    indexText_->setText(text.value_or(QString()));
    if (auto* helper = context_.host.helperManager()) {
        auto s = helperStatus(helper->state(), helper->connection(), context_.host.installationRemoved());
        helperStatus_->setText(s.text);
        // The tooltip repeats the whole status, which can be long enough to wrap over several
        // lines in the row.
        helperStatus_->setToolTip(snapshots::plainTooltip(s.text));
        setTint(helperStatus_, s.tint);
    }
}

}  // namespace tr::app
