#include "app/ui/shell/ActivityWindow.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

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

}  // namespace

ActivityPanel::ActivityPanel(ActivityStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    table_ = new QTableWidget(0, 5, this);
    table_->setObjectName("activityTable");
    table_->setHorizontalHeaderLabels({"Time", "Operation", "Volume", "Snapshot", "Result"});
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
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

void ActivityPanel::reload() {
    // Read off the GUI thread by the store's last pass.
    auto events = store_.recent();
    if (events.size() > size_t(kRows)) events.resize(size_t(kRows));
    table_->setRowCount(static_cast<int>(events.size()));
    for (int row = 0; row < static_cast<int>(events.size()); ++row) {
        const auto& e = events[static_cast<size_t>(row)];
        const auto when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(e.timestamp.sinceReferenceDate + 978307200));
        const QString why = QString::fromStdString(e.errorMessage.value_or(""));
        const QString result = e.succeeded ? "Succeeded" : e.skipped ? "Skipped: " + why : "Failed: " + why;
        const QStringList cells = {when.toString("yyyy-MM-dd HH:mm:ss"), operationText(e.kind, e.succeeded, e.skipped),
                                   QString::fromStdString(e.volumeName.empty() ? e.volumeUUID : e.volumeName),
                                   QString::fromStdString(e.snapshotName.value_or("")), result};
        for (int col = 0; col < cells.size(); ++col) table_->setItem(row, col, new QTableWidgetItem(cells[col]));
    }
    table_->setVisible(!events.empty());
    empty_->setVisible(events.empty());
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
