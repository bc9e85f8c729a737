#include "app/ui/shell/ActivityWindow.hpp"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "app/core/shell/ActivityStore.hpp"

namespace tr::app {
namespace {

// A failure reads as one in the operation's own cell: where the list is
// narrow (the volume pane) the Result column is out of sight. So does a skip.
QString operationText(HelperEvent::Kind k, bool succeeded, bool skipped) {
    if (skipped && k == HelperEvent::Kind::createSnapshot) return "Snapshot skipped";
    if (skipped) return "Skipped";
    switch (k) {
    case HelperEvent::Kind::createSnapshot: return succeeded ? "Snapshot created" : "Snapshot creation failed";
    case HelperEvent::Kind::deleteSnapshot: return succeeded ? "Snapshot deleted" : "Snapshot deletion failed";
    case HelperEvent::Kind::mountSnapshot: return succeeded ? "Snapshot mounted" : "Snapshot mount failed";
    case HelperEvent::Kind::unmountSnapshot: return succeeded ? "Snapshot unmounted" : "Snapshot unmount failed";
    case HelperEvent::Kind::diffSnapshots: return succeeded ? "Snapshots compared" : "Comparison failed";
    case HelperEvent::Kind::indexSnapshot: return succeeded ? "Snapshot indexed" : "Indexing failed";
    case HelperEvent::Kind::setProtection: return succeeded ? "Protection changed" : "Protection change failed";
    case HelperEvent::Kind::setTag: return succeeded ? "Tag changed" : "Tag change failed";
    case HelperEvent::Kind::restoreFile: return succeeded ? "File restored" : "File restore failed";
    case HelperEvent::Kind::monitorAlarm: return succeeded ? "Mass change" : "Mass change check failed";
    }
    return {};
}

// The helper's own message for a skip already says so ("Skipped frequent
// snapshot on …"): the word once.
QString skippedResult(const QString& why) {
    if (why.isEmpty()) return "Skipped";
    if (why.startsWith("Skipped", Qt::CaseInsensitive)) return why;
    return "Skipped: " + why;
}

// The name the volume had when the helper recorded the operation. A record
// without one (the helper could not name the volume, or an older helper's
// record of a volume that cannot hold snapshots) says so rather than show
// its UUID as a name; the UUID is the tooltip.
QString volumeText(const HelperEvent& e) {
    return e.volumeName.empty() ? QString("Unknown volume") : QString::fromStdString(e.volumeName);
}

}  // namespace

ActivityPanel::ActivityPanel(ActivityStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    table_ = new QTableWidget(0, 5, this);
    table_->setObjectName("activityTable");
    table_->setHorizontalHeaderLabels({"Time", "Operation", "Volume", "Snapshot", "Result"});
    // Time, Operation and Volume are as wide as their contents; the Snapshot
    // column as its contents up to half the room left (fitColumns), and the
    // Result takes the rest. Both elide in the middle (a snapshot's label and
    // a failure's reason are at their ends) and the whole Result is its
    // tooltip: a long failure had squeezed the snapshot's name to two
    // characters.
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(kSnapshotColumn, QHeaderView::Interactive);
    table_->horizontalHeader()->setSectionResizeMode(kResultColumn, QHeaderView::Stretch);
    table_->setTextElideMode(Qt::ElideMiddle);
    table_->setWordWrap(false);
    table_->viewport()->installEventFilter(this);
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    empty_ = new QLabel("No activity yet.", this);
    empty_->setAlignment(Qt::AlignCenter);
    layout->addWidget(table_);
    layout->addWidget(empty_);
    connect(&store_, &ActivityStore::changed, this, &ActivityPanel::reload);
    reload();
}

std::vector<ActivityPanel::ShownRow> ActivityPanel::rowsOf(const std::vector<HelperEvent>& events) {
    std::vector<ShownRow> rows;
    rows.reserve(events.size());
    for (const auto& e : events) {
        const auto when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(e.timestamp.sinceReferenceDate + 978307200));
        const QString why = QString::fromStdString(e.errorMessage.value_or(""));
        const QString result = e.succeeded ? "Succeeded" : e.skipped ? skippedResult(why) : "Failed: " + why;
        rows.push_back({e.id,
                        e.volumeName.empty() ? QString::fromStdString(e.volumeUUID) : QString(),
                        {when.toString("yyyy-MM-dd HH:mm:ss"), operationText(e.kind, e.succeeded, e.skipped),
                         volumeText(e),
                         QString::fromStdString(e.snapshotName.value_or("")), result}});
    }
    return rows;
}

void ActivityPanel::setCells(int row, const ShownRow& shown) {
    for (int col = 0; col < shown.cells.size(); ++col) {
        auto* item = table_->item(row, col);
        if (!item) {
            item = new QTableWidgetItem(shown.cells[col]);
            table_->setItem(row, col, item);
        } else if (item->text() != shown.cells[col]) {
            item->setText(shown.cells[col]);
        }
        // The elided Result whole; a volume without a name by its UUID.
        const QString tip = col == kResultColumn ? shown.cells[col] : col == kVolumeColumn ? shown.volumeTip : QString();
        if (item->toolTip() != tip) item->setToolTip(tip);
    }
}

void ActivityPanel::reload() {
    // Read off the GUI thread by the store's last pass.
    const auto& recent = store_.recent();
    std::vector<HelperEvent> events(recent.begin(), recent.begin() + std::min(recent.size(), size_t(kRows)));
    auto rows = rowsOf(events);
    // Each item set re-measures the columns: only what changed is touched,
    // so an unchanged list costs nothing and a new record one row.
    if (rows != shown_) {
        std::set<std::string> ids;
        for (const auto& r : rows) ids.insert(r.id);
        for (int row = static_cast<int>(shown_.size()) - 1; row >= 0; --row)
            if (!ids.count(shown_[size_t(row)].id)) {
                table_->removeRow(row);
                shown_.erase(shown_.begin() + row);
            }
        // The rows kept stay in their order among the new ones (newest
        // first); else every row is set in place.
        size_t kept = 0;
        for (const auto& r : rows)
            if (kept < shown_.size() && shown_[kept].id == r.id) ++kept;
        if (kept == shown_.size()) {
            for (size_t i = 0; i < rows.size(); ++i) {
                if (i >= shown_.size() || shown_[i].id != rows[i].id) {
                    table_->insertRow(static_cast<int>(i));
                    shown_.insert(shown_.begin() + static_cast<std::ptrdiff_t>(i), rows[i]);
                }
                setCells(static_cast<int>(i), rows[i]);
            }
        } else {
            table_->setRowCount(static_cast<int>(rows.size()));
            for (size_t i = 0; i < rows.size(); ++i) setCells(static_cast<int>(i), rows[i]);
        }
        shown_ = std::move(rows);
        fitColumns();
    }
    table_->setVisible(!shown_.empty());
    empty_->setVisible(shown_.empty());
}

void ActivityPanel::fitColumns() {
    auto* header = table_->horizontalHeader();
    int fixed = 0;
    for (int col = 0; col < kSnapshotColumn; ++col) fixed += header->sectionSize(col);
    const int room = std::max(0, table_->viewport()->width() - fixed);
    const int contents = std::max(static_cast<QAbstractItemView*>(table_)->sizeHintForColumn(kSnapshotColumn),
                                  header->sectionSizeHint(kSnapshotColumn));
    const int width = std::max(header->sectionSizeHint(kSnapshotColumn), std::min(contents, room / 2));
    if (header->sectionSize(kSnapshotColumn) != width) header->resizeSection(kSnapshotColumn, width);
}

bool ActivityPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_->viewport() && event->type() == QEvent::Resize) fitColumns();
    return QWidget::eventFilter(watched, event);
}

ActivityWindow::ActivityWindow(ActivityStore& store, QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("activity");
    setWindowTitle("Activity");
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    auto* refresh = new QPushButton("Refresh", this);
    bar->addStretch();
    bar->addWidget(refresh);
    layout->addLayout(bar);
    panel_ = new ActivityPanel(store, this);
    layout->addWidget(panel_);
    connect(refresh, &QPushButton::clicked, this, [&store] { store.ingestNow(true); });
    resize(860, 420);
}

}  // namespace tr::app
