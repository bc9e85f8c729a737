/*
 * Shows the version history of the selected item: a header, and below it one of four stacked
 * pages. The model's changed signal leads to sync(), which refreshes the header, picks the page
 * and rebuilds the rows when their inputs differ from those last built. rebuildTimeline() puts the
 * live item's row above the version rows, hands rows and status slot to the restore actions if
 * there are any, and starts a timer that keeps the dates current. Open and compare clicks go to
 * the pane's own VersionOpenActions.
 */
#include "app/ui/versions/VersionTimelinePane.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

#include "app/core/common/Task.hpp"
#include "app/core/versions/VersionTexts.hpp"
#include "app/ui/widgets/FileIconView.hpp"
#include "app/ui/versions/VersionControlServices.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "app/ui/versions/VersionOpenLine.hpp"
#include "app/ui/versions/VersionRestoreActions.hpp"
#include "shared/core/ByteCount.hpp"

namespace tr::app {

namespace {

using Content = VersionTimelineModel::Content;

// The secondary tone leaves the switch and takes the tint for this widget; the others have fixed
// colours. There is no default branch, so a compiler that checks enum switches can point out a
// tone added later.
QColor toneColor(BadgeTone tone, const QWidget* w) {
    switch (tone) {
    case BadgeTone::teal:
        return QColor(48, 176, 199);
    case BadgeTone::blue:
        return QColor(0, 122, 255);
    case BadgeTone::purple:
        return QColor(175, 82, 222);
    case BadgeTone::orange:
        return QColor(255, 149, 0);
    case BadgeTone::secondary:
        break;
    }
    return tintColor(Tint::secondary, w);
}

// `scale` multiplies the label's own font size, so 0.85 turns 10 pt into 8.5 pt.
QLabel* smallLabel(const QString& text, QWidget* parent, double scale, Tint tint) {
    auto* l = plainLabel(text, parent);
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * scale);
    l->setFont(f);
    setTint(l, tint);
    return l;
}

// The marker column: a dot, and the line down to the next row.
class TimelineMarker final : public QWidget {
public:
    TimelineMarker(QColor color, bool showsLine, QWidget* parent)
        : QWidget(parent), color_(color), showsLine_(showsLine) {
        // The fixed width gives all rows the same column, so dots and lines stand exactly below
        // one another.
        setFixedWidth(12);
        setObjectName(showsLine ? "markerWithLine" : "marker");
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Without a pen the shapes keep exactly the sizes given, with no outline around them.
        p.setPen(Qt::NoPen);
        p.setBrush(color_);
        p.drawEllipse(QRectF(1.5, 5, 9, 9));
        if (showsLine_) {
            QColor line = palette().color(QPalette::WindowText);
            line.setAlphaF(0.25);
            p.setBrush(line);
            p.drawRect(QRectF(5.25, 14, 1.5, height() - 14));
        }
    }

private:
    QColor color_;
    bool showsLine_;
};

// A row of the timeline: its marker and its content on a rounded card.
QWidget* timelineRow(QColor color, bool showsLine, QWidget* content, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(12, 0, 12, 0);
    h->setSpacing(10);
    h->addWidget(new TimelineMarker(color, showsLine, row));
    auto* card = new QFrame(row);
    card->setObjectName("timelineCard");
    // The selector by object name keeps the background on the card itself; without it the labels
    // and buttons inside would take the style too.
    card->setStyleSheet("#timelineCard { background: palette(base); border-radius: 8px; }");
    auto* c = new QVBoxLayout(card);
    c->setContentsMargins(10, 10, 10, 10);
    // Callers create the content without a parent; from here on the card owns it.
    content->setParent(card);
    c->addWidget(content);
    auto* wrap = new QVBoxLayout;
    // The gap between two cards belongs to the row, as a margin under the card. The marker is as
    // high as the row, so its line runs on through the gap; spacing in the outer column would
    // break it.
    wrap->setContentsMargins(0, 0, 0, 8);
    wrap->addWidget(card);
    h->addLayout(wrap, 1);
    return row;
}

QLabel* badgeLabel(const ChangeBadge& badge, QWidget* parent) {
    auto* l = plainLabel(QString::fromStdString(badge.text), parent);
    l->setObjectName("changeBadge");
    const QColor c = toneColor(badge.tone, parent);
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * 0.75);
    l->setFont(f);
    // The tone colours the text and, with an alpha of 36 out of 255, the background. Teal gives
    // #30b0c7 on rgba(48,176,199,36).
    l->setStyleSheet(QString("QLabel { color: %1; background: rgba(%2,%3,%4,36); border-radius: 7px; padding: 1px 6px; }")
                         .arg(c.name())
                         .arg(c.red())
                         .arg(c.green())
                         .arg(c.blue()));
    return l;
}

}  // namespace

// Builds the parts that last as long as the pane. The rows and the slot for the job card are not
// made here, as rebuildTimeline() replaces them.
VersionTimelinePane::VersionTimelinePane(VersionTimelineModel& model, const VersionControlServices& services,
                                         QWidget* parent)
    : QWidget(parent), model_(model), services_(services) {
    setObjectName("versionTimeline");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(10, 10, 10, 10);
    h->setSpacing(10);
    icon_ = new FileIconView(header);
    icon_->setIconSize(44);
    h->addWidget(icon_, 0, Qt::AlignTop);
    // Icon and clock share the place at the left of the header: sync() shows the icon when there
    // is a path and the clock when there is none.
    clock_ = new QLabel(header);
    clock_->setFixedSize(44, 44);
    clock_->setAlignment(Qt::AlignCenter);
    clock_->setPixmap(QIcon::fromTheme("document-open-recent").pixmap(32, 32));
    h->addWidget(clock_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = plainLabel("", header);
    title_->setObjectName("timelineTitle");
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    path_ = smallLabel("", header, 0.85, Tint::secondary);
    path_->setObjectName("timelinePath");
    summary_ = smallLabel("", header, 0.85, Tint::secondary);
    summary_->setObjectName("liveSummary");
    texts->addWidget(title_);
    texts->addWidget(path_);
    texts->addWidget(summary_);
    h->addLayout(texts, 1);
    layout->addWidget(header);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    content_ = new QStackedWidget(this);
    // 0: placeholder (with Retry for a failed load), 1: progress, 2: timeline, 3: nothing.
    auto* placeholder = unavailableContent("", "", content_, &placeholderTitle_, &placeholderText_);
    retry_ = new QPushButton("Retry", placeholder);
    retry_->setObjectName("retryVersions");
    // The cast is unchecked and relies on unavailableContent using a QVBoxLayout. Position 4
    // counts the items of that layout, so a change there moves the button.
    static_cast<QVBoxLayout*>(placeholder->layout())->insertWidget(4, retry_, 0, Qt::AlignHCenter);
    connect(retry_, &QPushButton::clicked, this, [this] { model_.retry(); });
    // A page's index follows from the order of the addWidget calls. sync() and placeholderTitle()
    // use the bare numbers, so a page inserted between the others shifts them.
    content_->addWidget(placeholder);
    auto* progress = new QWidget(content_);
    auto* p = new QVBoxLayout(progress);
    auto* bar = new QProgressBar(progress);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumWidth(120);
    p->addStretch();
    p->addWidget(bar, 0, Qt::AlignHCenter);
    p->addStretch();
    content_->addWidget(progress);
    // The timeline: the rows, and under them the restore job card and the
    // outcome lines. Above the rows they pushed the row under the pointer
    // down as they came; here they take room from the bottom of the view.
    auto* timeline = new QWidget(content_);
    timelineColumn_ = new QVBoxLayout(timeline);
    timelineColumn_->setContentsMargins(0, 0, 0, 0);
    timelineColumn_->setSpacing(0);
    scroll_ = new QScrollArea(timeline);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The stretch gives the rows all the spare height. The job card slot, added below without
    // stretch, takes just what it needs.
    timelineColumn_->addWidget(scroll_, 1);
    content_->addWidget(timeline);
    content_->addWidget(new QWidget(content_));
    layout->addWidget(content_, 1);

    // The holder is asked for at the time of use, so mountHolder_ may be set after construction.
    // Until then the answer is an empty string.
    open_ = new VersionOpenActions(
        {model_, services_.open, [this] { return mountHolder_ ? mountHolder_() : std::string(); },
         services_.showInFileManager, services_.now, this},
        this);
    connect(&model_, &VersionTimelineModel::changed, this, &VersionTimelinePane::sync);
    // The model may already have content, and no changed signal would announce it. This call needs
    // every widget above to exist.
    sync();
}

// sync() rebuilds a timeline that is already showing, because restore_ is one of the inputs the
// rows are compared by. The new rows then get their Restore menus and drag handles.
void VersionTimelinePane::setRestoreActions(VersionRestoreActions* actions) {
    restore_ = actions;
    // One red line above the timeline: the open and compare failures join
    // the restore's.
    if (restore_)
        connect(open_, &VersionOpenActions::errorChanged, restore_, [this] {
            // An error that is present is passed on. When the open error is cleared the restore's
            // line stays as it is, since it may hold a restore failure by then.
            if (restore_ && open_->error()) restore_->monitor().setRestoreError(open_->error());
        });
    sync();
}

QString VersionTimelinePane::headerTitle() const { return title_->text(); }
// isVisible() is also false while a parent widget is hidden, so the answer is empty until the pane
// itself is on screen.
QString VersionTimelinePane::headerPath() const { return path_->isVisible() ? path_->text() : QString(); }
QString VersionTimelinePane::placeholderTitle() const {
    // The label keeps its last text when another page is shown, so the current page is checked
    // first.
    return content_->currentIndex() == 0 ? placeholderTitle_->text() : QString();
}

// Takes everything from the model, so it can run at any time and as often as needed. Header and
// placeholder are set on each call; the rows, which cost more, are rebuilt when something they
// show has changed.
void VersionTimelinePane::sync() {
    const auto& path = model_.path();
    icon_->setVisible(path.has_value());
    clock_->setVisible(!path);
    title_->setText(QString::fromStdString(model_.title()));
    path_->setVisible(path.has_value());
    path_->setText(path ? QString::fromStdString(*path) : QString());
    const QString summary = QString::fromStdString(model_.liveSummary());
    summary_->setVisible(!summary.isEmpty());
    summary_->setText(summary);
    if (path) icon_->setEntry(QString::fromStdString(*path), model_.headerIconType(), false);

    const auto content = model_.content();
    // Away from the timeline the record of what was built is dropped, so coming back builds fresh
    // rows. The dated labels are forgotten and their timer is cancelled, as there is nothing on
    // screen to keep current.
    if (content != Content::timeline) {
        builtFrom_.reset();
        datedRows_.clear();
        if (dateRefresh_) dateRefresh_->cancel();
    }
    auto placeholder = [this](const QString& title, const QString& text, bool retry) {
        placeholderTitle_->setText(title);
        placeholderText_->setText(text);
        retry_->setVisible(retry);
        content_->setCurrentIndex(0);
    };
    switch (content) {
    case Content::selectFile:
        placeholder("Select a File", "Pick a file or folder to see every version captured by your snapshots.", false);
        break;
    case Content::loading:
        content_->setCurrentIndex(1);
        break;
    case Content::error:
        // The error is dereferenced unchecked: the model has to report Content::error only while
        // payloadError() holds a value.
        placeholder("Version History Unavailable", QString::fromStdString(*model_.payloadError()), true);
        break;
    case Content::notIndexed:
        placeholder("Not Indexed",
                    "This location is excluded from indexing (in Settings, Indexing), so no version history is "
                    "recorded for it. You can still browse snapshots directly from the snapshot table.",
                    false);
        break;
    case Content::noHistory:
        placeholder("No Snapshot Index",
                    "This volume has no snapshot index yet. Index snapshots from the snapshot table, then version "
                    "history appears here.",
                    false);
        break;
    case Content::noRecordedVersions:
        placeholder("No Recorded Versions",
                    "No snapshot has captured this item yet. Versions appear once a snapshot that includes it is "
                    "indexed.",
                    false);
        break;
    case Content::timeline: {
        RowInputs inputs{path, model_.payload() && model_.payload()->currentExists, model_.versions(), restore_};
        // An empty builtFrom_ differs from any inputs, so the first timeline is built. With equal
        // inputs the widgets stay, and with them the scroll position and a menu the user has open.
        if (builtFrom_ != inputs) {
            rebuildTimeline();
            builtFrom_ = std::move(inputs);
        }
        // The page is switched after the rebuild, so outdated rows do not come into view.
        content_->setCurrentIndex(2);
        break;
    }
    case Content::nothing:
        content_->setCurrentIndex(3);
        break;
    }
}

// All rows are measured against one `now`, so their ages agree with each other.
void VersionTimelinePane::refreshDates() {
    const Date now = services_.now();
    const auto& versions = model_.versions();
    for (const auto& row : datedRows_) {
        // Rows remember an index into the model's list. The list may have become shorter since
        // they were built, so an index past its end is skipped.
        if (row.version >= versions.size()) continue;
        const auto& version = versions[row.version];
        const QString age = QString::fromStdString(relativeVersionDate(version, now));
        const QString dates = QString::fromStdString(versionDateRange(version, now));
        if (row.age && row.age->text() != age) row.age->setText(age);
        if (row.dates && row.dates->text() != dates) row.dates->setText(dates);
    }
}

// Arms a single pause, and its callback arms the next one. Cancelling the previous task first
// keeps one chain running, however often the timeline is rebuilt.
void VersionTimelinePane::armDateRefresh() {
    if (dateRefresh_) dateRefresh_->cancel();
    dateRefresh_.reset();
    // Without dated rows the chain ends here and stays stopped until the next rebuild.
    if (datedRows_.empty()) return;
    // Every second while an age is counted in seconds or minutes, then every
    // minute: nothing is asked of the helper, only labels that changed are set.
    const Date now = services_.now();
    bool recent = false;
    for (const auto& version : model_.versions()) {
        const auto seen = version.lastSeenAt ? version.lastSeenAt : version.firstSeenAt;
        // One such version is enough. Last seen 40 minutes ago is 2400 seconds, below 3600, so the
        // labels refresh every second; if the newest is two hours old, 7200, once a minute will
        // do. The absolute value also covers a date slightly ahead of the clock, and a version
        // without dates does not count.
        if (seen && std::fabs(now.sinceReferenceDate - seen->sinceReferenceDate) < 3600) recent = true;
    }
    auto task = Task::make();
    dateRefresh_ = task;
    // The callback holds its own task, so it can tell that it was cancelled even when dateRefresh_
    // already points to a newer one.
    task->pause(services_.clock, recent ? std::chrono::seconds(1) : std::chrono::seconds(60), this, [this, task] {
        if (task->isCancelled()) return;
        refreshDates();
        // The interval is chosen anew each time, so the pace drops from a second to a minute once
        // no version is recent.
        armDateRefresh();
    });
}

// Replaces rows and job card slot as a whole. The dated rows are emptied first because
// versionRow() fills the list again while the loop below runs.
void VersionTimelinePane::rebuildTimeline() {
    datedRows_.clear();
    // Created without a parent; the scroll area takes it over at the end.
    rows_ = new QWidget;
    rows_->setObjectName("timelineRows");
    auto* column = new QVBoxLayout(rows_);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(0);
    // The restore job card and the outcome lines go under the rows; the
    // previous timeline's go with it.
    delete jobCard_;
    jobCard_ = new QWidget(timelineColumn_->parentWidget());
    jobCard_->setObjectName("restoreJobCard");
    jobCard_->setContentsMargins(0, 8, 0, 0);
    // Hidden until the restore actions have something to show, as its top margin would otherwise
    // take room even when empty.
    jobCard_->hide();
    timelineColumn_->addWidget(jobCard_);
    // Without restore actions the failures of opening and comparing need a line of their own. With
    // them they go to the restore's red line.
    if (!restore_) column->addWidget(openErrorLine(*open_, rows_));
    const auto& versions = model_.versions();
    const bool exists = model_.payload() && model_.payload()->currentExists;
    if (versions.empty() && exists) {
        auto* none = plainLabel("Not in any snapshot yet. Take a snapshot to start tracking versions of this item.", rows_);
        none->setObjectName("notInAnySnapshot");
        none->setWordWrap(true);
        none->setContentsMargins(12, 6, 12, 6);
        setTint(none, Tint::secondary);
        column->addWidget(none);
    }
    // The live item's marker draws its line down when there is a version row below to lead to.
    column->addWidget(currentItemRow(exists, !versions.empty()));
    // The last row gets no line: of three versions, rows 0 and 1 draw it and row 2 does not.
    for (size_t i = 0; i < versions.size(); ++i) column->addWidget(versionRow(i, i + 1 < versions.size()));
    column->addStretch();
    // setWidget deletes the previous rows and takes ownership of the new ones. The layout has to
    // be in place by then, or the rows would not be visible.
    scroll_->setWidget(rows_);
    // Comes after all rows are added, because the restore actions search them by name to enable or
    // disable their lines.
    if (restore_) restore_->timelineBuilt(rows_, jobCard_);
    armDateRefresh();
}

// The content has no parent until timelineRow() puts it on a card. A deleted item gets the title
// and remark without buttons, since there is no live item to open or compare with.
QWidget* VersionTimelinePane::currentItemRow(bool exists, bool showsLine) {
    auto* content = new QWidget;
    content->setObjectName("currentItemRow");
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    auto* header = new QHBoxLayout;
    auto* title = plainLabel(exists ? "Current" : "Deleted", content);
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    header->addWidget(title);
    header->addWidget(smallLabel(exists ? "on the live volume" : "no longer on the live volume", content, 0.85,
                                 Tint::secondary));
    header->addStretch();
    v->addLayout(header);
    if (exists) {
        auto* actions = new QHBoxLayout;
        actions->setSpacing(8);
        addLiveItemActions(actions, *open_, model_.versions(), content);
        actions->addStretch();
        v->addLayout(actions);
    }
    // Green for an item that still exists, red for a deleted one. The row is returned without a
    // parent and gets one when the caller adds it to its column.
    return timelineRow(exists ? QColor(52, 199, 89) : QColor(255, 59, 48), showsLine, content, nullptr);
}

QWidget* VersionTimelinePane::versionRow(size_t index, bool showsLine) {
    // A reference into the model's list, good for building the row but not beyond. Handlers that
    // run later have to copy the version.
    const FileVersion& version = model_.versions()[index];
    const FileVersion* previous = model_.previous(index);
    const Date now = services_.now();
    auto* content = new QWidget;
    content->setObjectName("versionRow");
    auto* outer = new QHBoxLayout(content);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(10);
    auto* v = new QVBoxLayout;
    v->setSpacing(4);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(6);
    auto* title = plainLabel(QString("Version %1").arg(model_.versionNumber(index)), content);
    title->setObjectName("versionTitle");
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    titleLine->addWidget(title);
    auto* age = smallLabel(QString::fromStdString(relativeVersionDate(version, now)), content, 0.85, Tint::secondary);
    age->setObjectName("versionAge");
    titleLine->addWidget(age);
    // A size is shown for plain files only; folders and other entry types go without.
    if (version.type == DiffResult::EntryType::file)
        titleLine->addWidget(smallLabel(QString::fromStdString(byteCountText(version.size)), content, 0.85,
                                        Tint::secondary));
    titleLine->addWidget(badgeLabel(changeBadge(version, previous), content));
    titleLine->addStretch();
    v->addLayout(titleLine);
    auto* facts = new QHBoxLayout;
    facts->setSpacing(6);
    auto* range = smallLabel(QString::fromStdString(versionDateRange(version, now)), content, 0.85, Tint::secondary);
    range->setObjectName("versionDates");
    range->setWordWrap(true);
    // The index is stored instead of the version, so refreshDates() reads the dates from the model
    // and rewrites just these two labels.
    datedRows_.push_back({index, age, range});
    facts->addWidget(range);
    facts->addWidget(
        smallLabel(QString::fromStdString(snapshotCountText(version.snapshotCount)), content, 0.85, Tint::secondary));
    facts->addStretch();
    v->addLayout(facts);
    // With no snapshot left to read from, the row keeps its facts but offers no opening,
    // comparing, restoring or dragging.
    if (!version.servingSnapshotXID) {
        auto* gone = smallLabel("The snapshots holding this version have been deleted.", content, 0.75, Tint::orange);
        gone->setObjectName("versionGone");
        v->addWidget(gone);
    } else {
        v->addWidget(versionOpenLine(*open_, version, content));
        // The restore line: the Restore menu goes first, then Compare.
        auto* restore = new QWidget(content);
        // syncEnabled() looks for this name. Under another one, Restore and Compare would stay
        // usable while a job runs.
        restore->setObjectName("versionRestoreLine");
        auto* restoreLine = new QHBoxLayout(restore);
        restoreLine->setContentsMargins(0, 2, 0, 0);
        restoreLine->setSpacing(8);
        // The tools are added even without restore actions, so comparing works on its own and the
        // line then holds nothing else.
        addCompareTools(restoreLine, *open_, version, previous, restore);
        restoreLine->addStretch();
        if (restore_) restore_->fillRestoreLine(restore, version);
        v->addWidget(restore);
    }
    outer->addLayout(v, 1);
    if (version.servingSnapshotXID) {
        // Without restore actions an empty widget takes the handle's place and stays hidden, so no
        // room is used for a drag that cannot start.
        QWidget* handle = restore_ ? restore_->dragHandle(version, content) : new QWidget(content);
        handle->setObjectName("versionDragHandle");
        handle->setVisible(restore_ != nullptr);
        outer->addWidget(handle);
    }
    return timelineRow(palette().color(QPalette::Highlight), showsLine, content, nullptr);
}

}  // namespace tr::app
